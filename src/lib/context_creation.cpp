#include "lib/context_creation.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "app_settings/settings.hpp"
#include "framework/panic.hpp"

namespace app_lib {
namespace {

// ---- Default window icon -------------------------------------------------------------------------
// The splash logo's motif at 32 x 32: a blue shield outline around a server tower, joined by dotted
// lines to four monitors, on a light grey ground.

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kGround{240, 240, 240};
constexpr Rgb kBlue{37, 99, 235};
constexpr Rgb kPaleBlue{147, 177, 245};
constexpr Rgb kGreen{34, 197, 94};
constexpr int kSide = static_cast<int>(kIconSide);

using Pixels = std::array<std::uint8_t, kIconSide * kIconSide * 4>;

constexpr void put(Pixels& px, int x, int y, Rgb c) {
  if (x < 0 || y < 0 || x >= kSide || y >= kSide) return;
  const auto i = static_cast<std::size_t>((y * kSide + x) * 4);
  px[i] = c.r;
  px[i + 1] = c.g;
  px[i + 2] = c.b;
  px[i + 3] = 255;
}

constexpr void frame(Pixels& px, int x0, int y0, int x1, int y1, Rgb c) {
  for (int x = x0; x <= x1; ++x) put(px, x, y0, c), put(px, x, y1, c);
  for (int y = y0; y <= y1; ++y) put(px, x0, y, c), put(px, x1, y, c);
}

// Inside the shield: straight sides from the top edge down to row 17, then narrowing to a point.
constexpr bool in_shield(int x, int y) {
  if (y < 5 || y > 28) return false;
  const int half2 = y <= 17 ? 14 : 14 - (y - 17) * 14 / 11;  // twice the half width
  const int dx2 = 2 * x + 1 - 32;                               // twice the distance from the middle
  return dx2 >= -half2 && dx2 <= half2;
}

// A monitor: a 7 x 5 screen outline with a stand below it.
constexpr void monitor(Pixels& px, int x0, int y0) {
  frame(px, x0, y0, x0 + 6, y0 + 4, kBlue);
  put(px, x0 + 3, y0 + 5, kBlue);
  for (int x = x0 + 2; x <= x0 + 4; ++x) put(px, x, y0 + 6, kBlue);
}

// Every other pixel of the straight line from (x0, y0) to (x1, y1).
constexpr void dotted(Pixels& px, int x0, int y0, int x1, int y1) {
  const int steps = std::max(x1 > x0 ? x1 - x0 : x0 - x1, y1 > y0 ? y1 - y0 : y0 - y1);
  for (int s = 0; s <= steps; s += 2)
    put(px, x0 + (x1 - x0) * s / steps, y0 + (y1 - y0) * s / steps, kPaleBlue);
}

constexpr Pixels draw_icon() {
  Pixels px{};
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) put(px, x, y, kGround);

  dotted(px, 8, 9, 12, 12);
  dotted(px, 23, 9, 19, 12);
  dotted(px, 8, 22, 12, 19);
  dotted(px, 23, 22, 19, 19);
  monitor(px, 1, 5);
  monitor(px, 24, 5);
  monitor(px, 1, 18);
  monitor(px, 24, 18);

  // The shield's outline: inside pixels with a neighbour outside.
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      if (in_shield(x, y) && !(in_shield(x - 1, y) && in_shield(x + 1, y) && in_shield(x, y - 1) && in_shield(x, y + 1)))
        put(px, x, y, kBlue);

  // The server tower: a cabinet with two drive slots and two status lights.
  frame(px, 13, 9, 18, 21, kBlue);
  for (int x = 15; x <= 16; ++x) put(px, x, 12, kBlue), put(px, x, 14, kBlue);
  put(px, 14, 19, kGreen);
  put(px, 17, 19, kGreen);
  return px;
}

constexpr Pixels kIconPixels = draw_icon();

// ---- Context thread ------------------------------------------------------------------------------

using BuildFn = std::function<fw::Context(EmbeddedAssetDescriptor)>;

struct ThreadStart {
  EmbeddedAssetDescriptor descriptor;
  std::shared_ptr<ContextSlot> slot;
  BuildFn build;
};

void run_thread(ThreadStart* start) {
  std::unique_ptr<ThreadStart> s(start);
  context_creation_thread(s->descriptor, std::move(s->slot), s->build);
}

// The operating system's own text for its error code (GetLastError's on Windows, errno's elsewhere).
std::string os_error_debug(int code) {
#ifdef _WIN32
  const std::string message = std::system_category().message(code);
#else
  const std::string message = std::strerror(code);
#endif
  return "Os { code: " + std::to_string(code) + ", message: " + fw::debug_quote(message) + " }";
}

[[noreturn]] void thread_start_failed(int code) {
  fw::panic("unable to create thread with 8MiB stack: " + os_error_debug(code));
}

#ifdef _WIN32
// Names the calling thread where the system can (SetThreadDescription came with Windows 10 1607).
void name_this_thread(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto set = kernel ? reinterpret_cast<SetDescription>(
                          reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "SetThreadDescription")))
                    : nullptr;
  if (set == nullptr) return;
  const std::wstring wide(name.begin(), name.end());  // the name is ASCII
  set(::GetCurrentThread(), wide.c_str());
}

DWORD WINAPI thread_entry(LPVOID arg) {
  name_this_thread(kContextThreadName);
  run_thread(static_cast<ThreadStart*>(arg));
  return 0;
}

void start_and_join(std::unique_ptr<ThreadStart> start) {
  HANDLE h = CreateThread(nullptr, kContextThreadStack, &thread_entry, start.get(),
                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == nullptr) thread_start_failed(static_cast<int>(GetLastError()));
  start.release();
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}
#else
void* thread_entry(void* arg) {
  const std::string name(kContextThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
  run_thread(static_cast<ThreadStart*>(arg));
  return nullptr;
}

void start_and_join(std::unique_ptr<ThreadStart> start) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) thread_start_failed(rc);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) thread_start_failed(rc);
  start.release();  // the thread owns it now
  pthread_join(thread, nullptr);
}
#endif

}  // namespace

std::span<const std::uint8_t> default_window_icon_rgba() { return kIconPixels; }

fw::Context assemble_app_context(ContextParts parts) {
  fw::Context ctx;
  ctx.config = std::move(parts.config);
  ctx.package_info = std::move(parts.package_info);
  ctx.acl = std::move(parts.acl);
  ctx.assets = std::make_shared<fw::EmbeddedAssetTable>(*parts.assets);
  ctx.app_icon = std::nullopt;
  ctx.plugin_global_api_scripts = std::nullopt;
  ctx.default_window_icon.width = kIconSide;
  ctx.default_window_icon.height = kIconSide;
  const auto rgba = default_window_icon_rgba();
  ctx.default_window_icon.rgba.assign(rgba.begin(), rgba.end());
  return ctx;
}

fw::Context build_app_context(EmbeddedAssetDescriptor descriptor) {
  ContextParts parts;
  parts.config = pelmark::settings::app_config();  // identity, windows, security, build, packaging
  parts.assets = std::make_unique<EmbeddedAssetDescriptor>(descriptor);
  parts.package_info = pelmark::settings::package_info();
  parts.acl = pelmark::settings::access_control();  // catalogue, then the grant
  return assemble_app_context(std::move(parts));
}

void context_creation_thread(EmbeddedAssetDescriptor descriptor, std::shared_ptr<ContextSlot> slot) {
  context_creation_thread(descriptor, std::move(slot), &build_app_context);
}

void context_creation_thread(EmbeddedAssetDescriptor descriptor, std::shared_ptr<ContextSlot> slot,
                             const BuildFn& build) {
  try {
    slot->outcome = build(descriptor);
  } catch (const std::bad_alloc&) {
    // Running out of memory is not a panic of the construction: it ends the process at once.
    std::fputs("memory allocation failed while creating the application context\n", stderr);
    std::abort();
  } catch (...) {
    slot->outcome = std::current_exception();
  }
  slot.reset();
}

fw::Context create_app_context(EmbeddedAssetDescriptor descriptor) {
  return create_app_context(descriptor, &build_app_context);
}

fw::Context create_app_context(EmbeddedAssetDescriptor descriptor, BuildFn build) {
  auto slot = std::make_shared<ContextSlot>();
  start_and_join(std::make_unique<ThreadStart>(ThreadStart{descriptor, slot, std::move(build)}));
  if (auto* ctx = std::get_if<fw::Context>(&slot->outcome)) return std::move(*ctx);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kContextPanicLine.size()), kContextPanicLine.data());
  std::fflush(stderr);
  fw::show_fatal_error(kContextPanicLine);
  std::_Exit(101);
}

}  // namespace app_lib
