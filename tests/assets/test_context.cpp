// The application context: its values, its asset table and icon, and the thread that builds it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <tuple>

#include "app_settings/settings.hpp"
#include "framework/panic.hpp"
#include "lib/context_creation.hpp"

namespace {
namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Built on first use and then shared by every test in this file; C++ guarantees the static is
// initialised only once, even if several threads reach it.
const fw::Context& context() {
  static const fw::Context ctx = app_lib::create_app_context(app_lib::embedded_asset_descriptor());
  return ctx;
}

TEST(Context, Identity) {
  const auto& c = context().config;
  EXPECT_EQ(c.product_name, "Pelmark");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "com.quorvanta.dev");
  EXPECT_FALSE(c.main_binary_name.has_value());
  EXPECT_FALSE(c.schema.has_value());
  const auto& p = context().package_info;
  EXPECT_EQ(p.name, "Pelmark");
  EXPECT_EQ(p.version, "0.1.0");
  EXPECT_EQ(p.crate_name, "pelmark");
  // std::tie against make_tuple compares all three version numbers in one check and reports them
  // together.
  EXPECT_EQ(std::tie(p.semver.major, p.semver.minor, p.semver.patch), std::make_tuple(0u, 1u, 0u));
  EXPECT_TRUE(p.semver.pre.empty());
  EXPECT_TRUE(p.semver.build.empty());
}

TEST(Context, TwoWindowsMainFirst) {
  const auto& w = context().config.windows;
  ASSERT_EQ(w.size(), 2u);
  const fw::WindowConfig& main = w[0];
  const fw::WindowConfig& splash = w[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(splash.label, "splashscreen");

  // Each row gives a setting's key, its expected value for each window, and a pointer to the
  // member that holds it.
  const struct {
    const char* key;
    bool main_value, splash_value;
    bool fw::WindowConfig::*field;
  } flags[] = {
      {"visible", false, true, &fw::WindowConfig::visible},
      {"center", false, true, &fw::WindowConfig::center},
      {"resizable", true, false, &fw::WindowConfig::resizable},
      {"decorations", true, false, &fw::WindowConfig::decorations},
      {"transparent", false, true, &fw::WindowConfig::transparent},
      {"alwaysOnTop", false, true, &fw::WindowConfig::always_on_top},
      {"create", true, true, &fw::WindowConfig::create},
      {"focus", true, true, &fw::WindowConfig::focus},
      {"closable", true, true, &fw::WindowConfig::closable},
      {"maximizable", true, true, &fw::WindowConfig::maximizable},
      {"fullscreen", false, false, &fw::WindowConfig::fullscreen},
      {"skipTaskbar", false, false, &fw::WindowConfig::skip_taskbar},
      {"useHttpsScheme", false, false, &fw::WindowConfig::use_https_scheme},
      {"javascriptDisabled", false, false, &fw::WindowConfig::javascript_disabled},
      {"incognito", false, false, &fw::WindowConfig::incognito},
  };
  for (const auto& f : flags) {
    // f.field is a pointer to a member, so main.*(f.field) reads that setting from the main
    // window.
    EXPECT_EQ(main.*(f.field), f.main_value) << "main " << f.key;
    EXPECT_EQ(splash.*(f.field), f.splash_value) << "splashscreen " << f.key;
  }
  EXPECT_EQ(main.title, "Browser");
  EXPECT_EQ(splash.title, "Splash");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(splash.url, "/splash");
  // Both URLs, though written differently (relative "index.html" and absolute "/splash"), are
  // flagged as pages of the application.
  EXPECT_TRUE(main.url_is_app_page && splash.url_is_app_page);
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1000.0, 800.0));
  EXPECT_EQ(std::make_pair(splash.width, splash.height), std::make_pair(500.0, 400.0));
  for (const auto* win : {&main, &splash}) {
    // Each of these unset or empty settings must test false, so one check covers them all; the
    // window label in the message shows which window failed.
    EXPECT_FALSE(win->x || win->y || win->min_width || win->max_height || win->theme || win->parent || win->devtools ||
                 win->background_color || win->user_agent)
        << win->label;
    EXPECT_EQ(win->title_bar_style, fw::TitleBarStyle::Visible);
    EXPECT_EQ(win->scroll_bar_style, fw::ScrollBarStyle::Default);
  }
}

TEST(Context, SecurityBuildAndPackaging) {
  const auto& c = context().config;
  EXPECT_FALSE(c.security.csp.has_value());
  EXPECT_FALSE(c.security.dev_csp.has_value());
  EXPECT_FALSE(c.security.freeze_prototype || c.security.asset_protocol_enabled || c.security.isolation);
  EXPECT_TRUE(c.security.headers.empty() && c.security.capabilities.empty() && c.security.asset_protocol_scope.empty());
  EXPECT_FALSE(c.tray_icon || c.macos_private_api || c.with_global_api || c.enable_gtk_app_id);
  EXPECT_EQ(c.build.frontend_dist, "../client/out");
  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_EQ(c.build.dev_url.host, "localhost");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.linux_release, "1");
  EXPECT_EQ(c.bundle.android_min_sdk_version, 24u);
  EXPECT_TRUE(c.plugins.empty());
  EXPECT_FALSE(context().app_icon.has_value());
  EXPECT_FALSE(context().plugin_global_api_scripts.has_value());
}

TEST(Context, CarriesTheCompiledInAccessControl) {
  const auto& acl = context().acl;
  EXPECT_TRUE(acl.allows("main", "window", "title"));
  // The same command is allowed for the main window but not the splash screen, so grants are per
  // window.
  EXPECT_FALSE(acl.allows("splashscreen", "window", "title"));
  const auto expected = pelmark::settings::access_grant();
  ASSERT_EQ(acl.allowed_commands.size(), expected.size());
  // Compares only the first element of each grant, in order, so the command names match the
  // settings' grant list; the second parts are not compared.
  EXPECT_TRUE(std::equal(acl.allowed_commands.begin(), acl.allowed_commands.end(), expected.begin(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }));
  EXPECT_EQ(acl.catalogue.size(), pelmark::settings::permission_catalogue().size());
}

TEST(Context, AssetTableServesThePackage) {
  const auto& assets = *context().assets;
  EXPECT_EQ(assets.get("/index.html"), read_bytes(fs::path(PAGES_DIR) / "index.html"));
  std::size_t files = 0, scripts = 0;
  for (const auto& e : fs::recursive_directory_iterator(PAGES_DIR)) {
    files += e.is_regular_file() ? 1 : 0;
    scripts += e.is_regular_file() && e.path().extension() == ".js" ? 1 : 0;
  }
  // The context hands its assets out through a general interface; the cast fails, and the test
  // stops, unless the object is the embedded table.
  const auto* table = dynamic_cast<const fw::EmbeddedAssetTable*>(&assets);
  ASSERT_NE(table, nullptr);
  const auto& d = table->descriptor();
  const auto original = app_lib::embedded_asset_descriptor();
  // The table's descriptor lives at a different address from the freshly built one, so the table
  // holds a descriptor of its own.
  EXPECT_NE(&d, &original);  // a copy of its own
  EXPECT_EQ(d.asset_entries.count, files);
  // Same items pointer: the copy shares the compiled-in entry array instead of duplicating it.
  EXPECT_EQ(d.asset_entries.items, original.asset_entries.items);  // the data itself is not copied
  // The same one-pair-per-five-keys rule as the generator tests, applied to the packaged pages.
  EXPECT_EQ(d.asset_displacements.count, (files + 4) / 5);
  EXPECT_EQ(d.global_script_hashes.count, scripts);
  EXPECT_EQ(d.page_hash_entries.count, 0u);
  // The page name plays no part: any page gets every global script digest.
  EXPECT_EQ(assets.script_hashes("/stats.html").size(), scripts);
}

TEST(Context, DefaultWindowIcon) {
  const auto& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels at four bytes (RGBA) each is 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  std::size_t blue = 0;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(icon.rgba[i + 3], 255) << "pixel " << i / 4;
    // A pixel counts as blue when its blue channel is at least 200 and its red channel at most 80.
    if (icon.rgba[i + 2] >= 200 && icon.rgba[i] <= 80) ++blue;
  }
  // Light grey ground in all four corners, a blue drawing on it.
  for (std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u})
    EXPECT_EQ(std::make_tuple(icon.rgba[corner * 4], icon.rgba[corner * 4 + 1], icon.rgba[corner * 4 + 2]),
              std::make_tuple(240, 240, 240))
        << "pixel " << corner;
  EXPECT_GE(blue, 8u);
  const auto made = app_lib::default_window_icon_rgba();
  // The context's icon must be byte-for-byte the generated pixel array.
  EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), made.begin(), made.end()));
}

// The calling thread as the system sees it: an identity, its reserved stack and its name.
struct ThreadFacts {
  std::uint64_t id = 0;
  std::size_t stack = 0;
  std::string name;
};

#ifdef _WIN32
ThreadFacts this_thread_facts() {
  ThreadFacts f;
  f.id = ::GetCurrentThreadId();
  ULONG_PTR low = 0, high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  // The span between the stack's low and high limits is the whole region reserved for this
  // thread's stack.
  f.stack = high - low;
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // GetThreadDescription is looked up at run time; where kernel32 lacks it, the pointer is null
  // and the name stays empty.
  auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR name = nullptr;
  if (get && SUCCEEDED(get(::GetCurrentThread(), &name)) && name) {
    // Each UTF-16 unit is narrowed to one char, which gives the right text only for ASCII names.
    for (PWSTR c = name; *c; ++c) f.name += static_cast<char>(*c);  // the name is ASCII
    ::LocalFree(name);
  }
  return f;
}
#else
ThreadFacts this_thread_facts() {
  ThreadFacts f;
  // pthread_t is widened to 64 bits so it compares with other threads' ids in the same field.
  f.id = static_cast<std::uint64_t>(pthread_self());
  pthread_attr_t attr;
  // pthread_getattr_np reports the attributes of the running thread, including the stack size it
  // was actually created with.
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &f.stack);
  pthread_attr_destroy(&attr);
  // Zero-filled, so the name stays empty and terminated if the lookup writes nothing.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  f.name = name;
  return f;
}
#endif

TEST(ContextThread, BuildsOnItsOwnThreadWithAnEightMebibyteStack) {
  const ThreadFacts caller = this_thread_facts();
  ThreadFacts inside;
  // Takes the builder's place, records the facts of whatever thread runs it, and then builds the
  // context as usual.
  auto probe = [&](app_lib::EmbeddedAssetDescriptor d) {
    inside = this_thread_facts();
    return app_lib::build_app_context(d);
  };
  const fw::Context ctx = app_lib::create_app_context(app_lib::embedded_asset_descriptor(), probe);
  // A different thread id shows that the build does not run on the caller's thread.
  EXPECT_NE(inside.id, caller.id);
  EXPECT_EQ(inside.stack, 8u * 1024 * 1024);
  EXPECT_EQ(inside.name, app_lib::kContextThreadName);
  EXPECT_EQ(ctx.config.windows.size(), 2u);
}

TEST(ContextThread, SlotHoldsTheOutcomeAndIsReleased) {
  auto slot = std::make_shared<app_lib::ContextSlot>();
  // Called directly here, so the outcome is ready when the call returns, without any join.
  app_lib::context_creation_thread(app_lib::embedded_asset_descriptor(), slot);
  // A count of 1 means the call dropped its own copy of the shared slot before returning.
  EXPECT_EQ(slot.use_count(), 1);  // the thread let go of its reference
  EXPECT_TRUE(std::holds_alternative<fw::Context>(slot->outcome));

  auto failed = std::make_shared<app_lib::ContextSlot>();
  app_lib::context_creation_thread(app_lib::embedded_asset_descriptor(), failed,
                                   [](app_lib::EmbeddedAssetDescriptor) -> fw::Context { fw::panic("boom"); });
  EXPECT_EQ(failed.use_count(), 1);
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(failed->outcome));
  // A panic inside the builder is stored as an exception_ptr rather than escaping, and rethrowing
  // it gives the original fw::Panic back.
  EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(failed->outcome)), fw::Panic);
}

using ContextThreadDeathTest = ::testing::Test;

fw::Context panicking_build(app_lib::EmbeddedAssetDescriptor) { fw::panic("forced"); }

#ifdef _WIN32
// A windowed program has no console, so the panic is also shown in a message box, which waits for its
// OK: a thread of the dying process presses it.
BOOL CALLBACK press_ok(HWND window, LPARAM) {
  // Only dialogs owned by this process are pressed; windows of other processes are left alone.
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  wchar_t cls[16] = {};
  ::GetClassNameW(window, cls, 16);
  // "#32770" is the system class for dialog windows, which message boxes use.
  if (pid == ::GetCurrentProcessId() && std::wstring_view(cls) == L"#32770")
    ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  return TRUE;
}

void answer_message_boxes() {
  // Detached and never ending, so it keeps dismissing boxes until the dying process exits.
  std::thread([] {
    for (;;) {
      ::EnumWindows(&press_ok, 0);
      ::Sleep(50);
    }
  }).detach();
}
#else
// The panic is shown in a dialog when there is a display (and would wait for its OK): the child runs
// without one, standard error is all it has.
void answer_message_boxes() {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}
#endif

void create_with_panicking_build() {
  // Must run before the panic, so the message box is dismissed or never shown and the child can
  // exit.
  answer_message_boxes();
  app_lib::create_app_context(app_lib::embedded_asset_descriptor(), &panicking_build);
}

#ifndef _WIN32
// Leaves too little address space for an 8 MiB stack, then tries to build the context. (Windows has
// no limit of a process's address space to lower.)
void leave_no_room_for_a_stack() {
  // The first field of /proc/self/statm is the process's total size in pages.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  // Current size plus 2 MiB, which leaves less room than the 8 MiB stack the context thread asks
  // for.
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 2 * 1024 * 1024;
  const rlimit rl{limit, limit};
  setrlimit(RLIMIT_AS, &rl);
}

void create_without_room_for_the_stack() {
  leave_no_room_for_a_stack();
  try {
    // The thread cannot get its stack, which must surface here as a panic rather than a crash.
    app_lib::create_app_context(app_lib::embedded_asset_descriptor());
  } catch (const fw::Panic& p) {
    std::fputs(p.what(), stderr);
    // _Exit ends the process at once, skipping destructors and atexit handlers; 7 tells this path
    // apart from the normal exit 0, which fails the test.
    std::_Exit(7);
  }
  std::_Exit(0);
}
#endif

TEST_F(ContextThreadDeathTest, APanickingBuilderEndsTheProcessWith101AndOneLine) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The threadsafe style runs the death test in a freshly started child, so the threads started
  // above cannot upset the parent; the anchored pattern requires exactly this one line on standard
  // error.
  EXPECT_EXIT(create_with_panicking_build(), ::testing::ExitedWithCode(101),
              "^the generated application context panicked during creation\n$");
}

#ifndef _WIN32
TEST_F(ContextThreadDeathTest, AThreadThatCannotStartIsAPanic) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(create_without_room_for_the_stack(), ::testing::ExitedWithCode(7),
              "^unable to create thread with 8MiB stack: Os \\{ code: [0-9]+");
}
#endif

}  // namespace
