// The Windows backend's protocol code against the test web-view environment: the asset protocol, page
// calls over web messages, the origin check, event delivery, the document scripts and the shortcuts the
// web view must not act on. One application is built for the test program (the backend allows one a
// process) with the two windows of the program's own shape; the cases run from its message loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo_windows.hpp"
#include "facilities/builtin.hpp"
#include "fake_webview2.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/memory_assets.hpp"
#include "win/loader.hpp"
#include "win/permissions.hpp"

namespace {

using fw::json;
using wv2fake::View;
namespace fac = pelmark::facilities;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

std::shared_ptr<fw::MemoryAssets> site() {
  return std::make_shared<fw::MemoryAssets>(fw::MemoryAssets{
      {"/index.html", "<index>"},
      {"/splash.html", "<splash>"},
      {"/server.html", "<server>"},
      {"/stats.txt", "stats payload"},
      {"/404.html", "<not found>"},
      {"/logo.png", kPng},
      {"/font.woff2", "wOF2...."},
      {"/app.js", "js"},
      {"/style.css", "css"},
      {"/icon.svg", "<svg/>"},
      {"/docs/index.html", "<docs>"},
      {"/a b.txt", "spaced"},
  });
}

// Every group but printing is blocked, so a printing shortcut shows that only the chosen groups are.
const std::uint32_t kBlocked = fac::block_find | fac::block_caret_browsing | fac::block_devtools |
                               fac::block_downloads | fac::block_focus_move | fac::block_reload |
                               fac::block_view_source | fac::block_open_file | fac::block_context_menu;

fac::KeyBlockSettings key_settings() {
  fac::KeyBlockSettings s;
  s.flags = kBlocked;
  return s;
}

fw::AppHandle* g_app = nullptr;
int g_commands = 0;  // calls that reached the application's command handler
// The command "later": answers once released, and counts its answers.
std::atomic<bool> g_later_release{false};
std::atomic<int> g_later_answered{0};

View view_of(const std::string& title) {
  for (const View& v : wv2fake::views()) {
    char text[64] = {};
    GetWindowTextA(v.parent(), text, sizeof text);
    if (title == text && !v.closed()) return v;
  }
  throw std::runtime_error("no web view in the window " + title);
}
View main_view() { return view_of("WV Main"); }
View splash_view() { return view_of("WV Splash"); }

// ---- the page side of the wire ----------------------------------------------------------------------

struct Reply {
  bool arrived = false;
  bool ok = false;
  json value;
};

std::uint64_t g_next_reply = 41000;

// Sends one page call as the bridge does and waits for its answer (a bounded wait: none may come).
Reply call(View v, const std::string& source, json message, int wait_ms = 3000) {
  const std::uint64_t id = ++g_next_reply;
  message["__reply"] = id;
  const std::size_t before = v.posted().size();
  v.post_from_page(source, message.dump());
  const std::string prefix = std::to_string(id) + " ";
  Reply r;
  wv2fake::pump(
      [&] {
        for (std::size_t i = before; i < v.posted().size(); ++i) {
          const std::string& t = v.posted()[i].text;
          if (t.rfind(prefix, 0) == 0 && t.size() > prefix.size()) {
            r.arrived = true;
            r.ok = t[prefix.size()] == '1';
            r.value = json::parse(t.substr(prefix.size() + 1), nullptr, false);
            return true;
          }
        }
        return false;
      },
      wait_ms);
  return r;
}

json invoke(const std::string& cmd, json payload = json::object()) {
  return json{{"cmd", cmd}, {"callback", 1}, {"error", 2}, {"payload", payload}, {"options", nullptr}};
}

// Goes to another document and waits until it is loaded (or its load refused).
const wv2fake::Load& go(View v, const std::string& uri,
                        COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT) {
  const std::size_t before = v.loads().size();
  v.navigate(uri, kind);
  if (!wv2fake::pump([&] { return v.loads().size() > before; })) throw std::runtime_error("no load of " + uri);
  return v.loads().back();
}

// A foreign document that is there all the same (the navigation guard had no say): what reaches it
// still depends on its origin.
const wv2fake::Load& arrive(View v, const std::string& uri) {
  const std::size_t before = v.loads().size();
  v.arrive(uri);
  if (!wv2fake::pump([&] { return v.loads().size() > before; })) throw std::runtime_error("no load of " + uri);
  return v.loads().back();
}

// The framework's log records, from the start of the run.
struct Record {
  fw::LogLevel level;
  std::string message;
};
std::mutex g_log_m;
std::vector<Record> g_log;

std::size_t log_size() {
  std::lock_guard l(g_log_m);
  return g_log.size();
}

bool logged(fw::LogLevel level, const std::string& part, std::size_t from = 0) {
  std::lock_guard l(g_log_m);
  for (std::size_t i = from; i < g_log.size(); ++i)
    if (g_log[i].level == level && g_log[i].message.find(part) != std::string::npos) return true;
  return false;
}

constexpr const char* kMain = "http://app.localhost/index.html";
constexpr const char* kForeign = "http://127.0.0.1:9/foreign.html";

// ---- the asset protocol -----------------------------------------------------------------------------

struct AssetCase {
  const char* uri;
  const char* method;
  int status;
  const char* type;
  const char* body;
};

void PrintTo(const AssetCase& c, std::ostream* os) { *os << c.method << " " << c.uri; }

class WinAssetRequest : public ::testing::TestWithParam<AssetCase> {};

TEST_P(WinAssetRequest, AnswersFromTheAssets) {
  const AssetCase& c = GetParam();
  auto a = main_view().request(c.uri, c.method);
  ASSERT_TRUE(a.answered) << c.uri;
  EXPECT_EQ(a.status, c.status) << c.uri;
  EXPECT_EQ(a.reason, c.status == 200 ? "OK" : "Not Found") << c.uri;
  EXPECT_EQ(a.header("Content-Type"), c.type) << c.uri;
  EXPECT_EQ(a.body, c.body) << c.uri;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WinAssetRequest,
    ::testing::Values(AssetCase{"http://app.localhost/", "GET", 200, "text/html", "<index>"},
                      AssetCase{"http://app.localhost/index.html", "GET", 200, "text/html", "<index>"},
                      AssetCase{"http://app.localhost/splash", "GET", 200, "text/html", "<splash>"},
                      AssetCase{"http://app.localhost/server/", "GET", 200, "text/html", "<server>"},
                      AssetCase{"http://app.localhost/stats.txt?x=1", "GET", 200, "text/plain", "stats payload"},
                      AssetCase{"http://app.localhost/splash?_rsc=1#x", "GET", 200, "text/html", "<splash>"},
                      AssetCase{"http://app.localhost/nothing-here.txt", "GET", 200, "text/html", "<index>"},
                      AssetCase{"http://app.localhost/docs", "GET", 200, "text/html", "<docs>"},
                      AssetCase{"http://app.localhost/a%20b.txt", "GET", 200, "text/plain", "spaced"},
                      AssetCase{"http://app.localhost/logo%2Epng", "HEAD", 200, "image/png", ""},
                      AssetCase{"http://app.localhost/font.woff2", "GET", 200, "application/font-woff", "wOF2...."},
                      AssetCase{"http://app.localhost/app.js", "GET", 200, "text/javascript", "js"},
                      AssetCase{"http://app.localhost/style.css", "GET", 200, "text/css", "css"},
                      AssetCase{"http://app.localhost/icon.svg", "GET", 200, "image/svg+xml", "<svg/>"},
                      AssetCase{"http://app.localhost/splash", "HEAD", 200, "text/html", ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(WinAssets, OneFilterForThePageOrigin) {
  for (View v : {main_view(), splash_view()}) {
    const auto filters = v.filters();
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].uri, "http://app.localhost/*");
    EXPECT_EQ(filters[0].context, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  }
}

TEST(WinAssets, BinaryBodyAndTheDocumentsOfBothWindows) {
  EXPECT_EQ(main_view().request("http://app.localhost/logo.png").body, kPng);
  // The first documents came through the same handler.
  const auto& m = main_view().loads().front();
  EXPECT_EQ(m.uri, kMain);
  EXPECT_EQ(m.answer.status, 200);
  EXPECT_EQ(m.answer.body, "<index>");
  const auto& s = splash_view().loads().front();
  EXPECT_EQ(s.uri, "http://app.localhost/splash");
  EXPECT_EQ(s.answer.body, "<splash>");
  EXPECT_EQ(s.answer.header("Content-Type"), "text/html");
}

TEST(WinAssets, OtherOriginsAreNotTheApplications) {
  // Addresses of other hosts are either outside the handler's filter or answered 404, never an asset;
  // the custom scheme the pages had once is one of them.
  for (const char* uri : {"http://app.localhost.evil/index.html", "http://app.localhost:8080/index.html",
                          "https://app.localhost/index.html", "app://localhost/index.html", "app://other/index.html"}) {
    auto a = main_view().request(uri);
    EXPECT_TRUE(!a.answered || a.status == 404) << uri;
    EXPECT_EQ(a.body, "") << uri;
  }
  EXPECT_FALSE(main_view().request("http://localhost/index.html").answered);
}

// ---- page calls ------------------------------------------------------------------------------------

TEST(WinBridge, CallsFromTheApplicationsPagesAreAnswered) {
  const int before = g_commands;
  json v = {{"z", 1}, {"a", {1, 2, {{"b", nullptr}}}}, {"s", "quote \" backslash \\ line\n é ✓"}};
  Reply r = call(main_view(), kMain, invoke("echo", v));
  ASSERT_TRUE(r.arrived);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, v);
  EXPECT_EQ(g_commands, before + 1);

  r = call(main_view(), kMain, invoke("fail"));
  EXPECT_TRUE(r.arrived && !r.ok);
  EXPECT_EQ(r.value, "a failure with \"quotes\"\nand a line break");

  r = call(main_view(), kMain, invoke("set_server"));
  EXPECT_TRUE(r.arrived && !r.ok);
  EXPECT_EQ(r.value, "Command set_server not found");

  // The splash page is not granted the event commands; plugins outside the grant are refused anywhere.
  r = call(splash_view(), "http://app.localhost/splash",
           invoke("plugin:event|listen", {{"event", "x"}, {"handler", 3}}));
  EXPECT_TRUE(r.arrived && !r.ok);
  EXPECT_EQ(r.value, "Command plugin:event|listen not allowed by ACL");
  r = call(main_view(), kMain, invoke("plugin:demo|hello"));
  EXPECT_TRUE(r.arrived && !r.ok);
  EXPECT_EQ(r.value, "Command plugin:demo|hello not allowed by ACL");
}

TEST(WinBridge, MalformedMessages) {
  const int before = g_commands;
  // A call object without a text command name is answered as malformed.
  Reply r = call(main_view(), kMain, json{{"cmd", 7}, {"payload", json::object()}});
  EXPECT_TRUE(r.arrived && !r.ok);
  EXPECT_EQ(r.value, "malformed page call");
  // Without a reply number there is no one to answer: nothing is sent and nothing runs.
  View v = main_view();
  const std::size_t posted = v.posted().size();
  for (const char* text : {"not json", "[1,2]", R"({"cmd":"echo","payload":{}})", R"({"cmd":"echo","__reply":-3})"})
    v.post_from_page(kMain, text);
  wv2fake::pump([] { return false; }, 300);
  EXPECT_EQ(v.posted().size(), posted);
  EXPECT_EQ(g_commands, before);
}

TEST(WinBridge, CallsFromOtherOriginsAreRefused) {
  const int before = g_commands;
  // Only the one page origin: neither its look-alikes nor the custom scheme the pages had once.
  for (const char* source :
       {kForeign, "http://app.localhost.evil/index.html", "http://app.localhost:8080/", "https://app.localhost/",
        "http://app.localhost@evil.example/", "app://localhost/index.html", "app://other/", "file:///C:/index.html",
        "about:blank", ""}) {
    Reply r = call(main_view(), source, invoke("echo", {{"x", 1}}));
    EXPECT_TRUE(r.arrived && !r.ok) << source;
    EXPECT_EQ(r.value, "page calls are only taken from the application's own pages") << source;
  }
  EXPECT_EQ(g_commands, before) << "no refused call reaches the application";
}

// ---- events ------------------------------------------------------------------------------------------

std::size_t scripts_naming(View v, const std::string& text, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t i = from; i < v.executed().size(); ++i)
    if (v.executed()[i].text.find(text) != std::string::npos) ++n;
  return n;
}

int listen(View v, const std::string& source, const std::string& event) {
  Reply r =
      call(v, source, invoke("plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", 9}}));
  EXPECT_TRUE(r.arrived && r.ok) << r.value.dump();
  return r.value.is_number_integer() ? r.value.get<int>() : -1;
}

bool emit(const std::string& event) {
  auto res = g_app->emit(event, json{{"Success", {{"port", 13579}}}});
  wv2fake::pump([] { return false; }, 200);  // anything posted to the loop runs
  return bool(res);
}

TEST(WinEvents, EmitReachesTheListeningAppPageOnly) {
  View m = main_view(), s = splash_view();
  go(m, kMain);
  const int id = listen(m, kMain, "test::ping");
  const std::size_t m0 = m.executed().size(), s0 = s.executed().size();
  ASSERT_TRUE(emit("test::ping"));
  ASSERT_EQ(scripts_naming(m, "test::ping", m0), 1u);
  const auto& sent = m.executed().back();
  EXPECT_EQ(sent.document, kMain);
  EXPECT_NE(sent.text.find("[" + std::to_string(id) + "]"), std::string::npos) << sent.text;
  EXPECT_EQ(scripts_naming(s, "test::ping", s0), 0u) << "the splash page does not listen";

  // The same window on a foreign page gets nothing, and the subscription went with the document.
  arrive(m, kForeign);
  const std::size_t m1 = m.executed().size();
  emit("test::ping");
  EXPECT_EQ(scripts_naming(m, "test::ping", m1), 0u);
  go(m, kMain);
  emit("test::ping");
  EXPECT_EQ(scripts_naming(m, "test::ping", m1), 0u) << "a new document starts without subscriptions";
}

TEST(WinEvents, ANewDocumentDropsTheSubscriptions) {
  View m = main_view();
  go(m, kMain);
  listen(m, kMain, "test::reload");
  go(m, kMain);  // the same address again is a new document
  const std::size_t m0 = m.executed().size();
  emit("test::reload");
  EXPECT_EQ(scripts_naming(m, "test::reload", m0), 0u);
  listen(m, kMain, "test::reload");
  emit("test::reload");
  EXPECT_EQ(scripts_naming(m, "test::reload", m0), 1u) << "the new document's own subscription works";
}

// A call whose answer comes late, from another thread: while its document stays, the answer arrives;
// once the document was replaced, it is dropped. Either way the command ran and answered.
TEST(WinEvents, AnAnswerForAReplacedDocumentIsNotSent) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "document replaced" : "same document");
    View m = main_view();
    go(m, kMain);
    const int ran = g_commands;
    const int answered = g_later_answered;
    const std::uint64_t id = ++g_next_reply;
    json msg = invoke("later");
    msg["__reply"] = id;
    m.post_from_page(kMain, msg.dump());
    ASSERT_TRUE(wv2fake::pump([&] { return g_commands > ran; })) << "the command ran";
    if (replaced) go(m, kMain);
    g_later_release = true;  // the answer only now, after the new document is loaded
    ASSERT_TRUE(wv2fake::pump([&] { return g_later_answered > answered; })) << "the command answered";
    const std::string prefix = std::to_string(id) + " ";
    auto sent = [&] {
      for (const auto& p : m.posted())
        if (p.text.rfind(prefix, 0) == 0) return true;
      return false;
    };
    // The answer reaches the loop within milliseconds; a dropped one is given far longer.
    EXPECT_EQ(wv2fake::pump(sent, replaced ? 700 : 5000), !replaced);
  }
}

// ---- what every page gets --------------------------------------------------------------------------

TEST(WinPages, EveryDocumentGetsTheBridgeThenTheKeyBlockingScript) {
  View m = main_view();
  arrive(m, kForeign);
  go(m, kMain);
  const std::string keys = fac::key_blocking_script(key_settings());
  for (View v : {main_view(), splash_view()}) {
    ASSERT_FALSE(v.loads().empty());
    for (const auto& load : v.loads()) {
      if (!load.committed) continue;
      ASSERT_GE(load.scripts.size(), 2u) << load.uri;
      EXPECT_NE(load.scripts[0].find("__PELMARK__"), std::string::npos) << "the bridge comes first";
      // The bridge is limited to top-level documents of the application's origin.
      EXPECT_NE(load.scripts[0].find("\"http://app.localhost\""), std::string::npos);
      EXPECT_NE(load.scripts[0].find("window === window.top"), std::string::npos);
      EXPECT_EQ(std::count(load.scripts.begin(), load.scripts.end(), keys), 1) << load.uri;
    }
  }
}

struct Chord {
  UINT vk;
  bool ctrl, shift, alt;
  bool blocked;
};

bool press(View v, const Chord& c, COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN) {
  BYTE state[256] = {};
  if (c.ctrl) state[VK_CONTROL] = state[VK_LCONTROL] = 0x80;
  if (c.shift) state[VK_SHIFT] = state[VK_LSHIFT] = 0x80;
  if (c.alt) state[VK_MENU] = state[VK_LMENU] = 0x80;
  SetKeyboardState(state);
  const bool handled = v.press_key(c.vk, kind);
  BYTE none[256] = {};
  SetKeyboardState(none);
  return handled;
}

TEST(WinPages, TheWebViewsOwnShortcutsAreTakenPerGroup) {
  const Chord chords[] = {
      // find
      {VK_F3, false, false, false, true},
      {'F', true, false, false, true},
      {'G', true, false, false, true},
      {'G', true, true, false, true},
      {VK_F7, false, false, false, true},  // caret browsing
      {'I', true, true, false, true},      // developer tools
      {'J', true, false, false, true},     // downloads
      {VK_TAB, false, true, false, true},  // focus move
      {VK_F5, false, false, false, true},
      {VK_F5, true, false, false, true},  // reload
      {VK_F5, false, true, false, true},
      {'R', true, false, false, true},
      {'R', true, true, false, true},
      {'U', true, false, false, true},  // view source
      {'O', true, false, false, true},  // open file
      // printing is not blocked here; plain keys and other modifiers pass
      {'P', true, false, false, false},
      {'P', true, true, false, false},
      {'F', false, false, false, false},
      {VK_TAB, false, false, false, false},
      {VK_F5, true, false, true, false},
      {'R', true, false, true, false},
      {'A', true, false, false, false},
  };
  for (View v : {main_view(), splash_view()}) {
    for (const Chord& c : chords)
      EXPECT_EQ(press(v, c), c.blocked) << "key " << c.vk << " ctrl " << c.ctrl << " shift " << c.shift << " alt "
                                        << c.alt;
    // A key going up is the runtime's business only.
    EXPECT_FALSE(press(v, {VK_F5, false, false, false, true}, COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP));
  }
}

TEST(WinPages, SettingsAndWindows) {
  auto envs = wv2fake::environments();
  ASSERT_EQ(envs.size(), 1u) << "one environment for both windows";
  EXPECT_EQ(envs[0].browser_folder, "");
  const std::string folder = envs[0].user_data_folder;
  EXPECT_EQ(folder.substr(folder.size() - std::string("\\dev.pelmark.wv2-test").size()), "\\dev.pelmark.wv2-test");
  EXPECT_TRUE(envs[0].had_options);
  // No custom scheme: a runtime has no other origin to serve the pages under than the one below.
  EXPECT_TRUE(envs[0].schemes.empty()) << envs[0].schemes.size() << " registered, the first "
                                       << envs[0].schemes[0].scheme;

  for (View v : {main_view(), splash_view()}) {
    auto s = v.settings();
    EXPECT_EQ(s["AreDefaultContextMenusEnabled"], false);
    EXPECT_EQ(s["AreDevToolsEnabled"], false);
    // The web view fills its window.
    RECT client{};
    GetClientRect(v.parent(), &client);
    RECT b = v.bounds();
    EXPECT_EQ(b.right - b.left, client.right - client.left);
    EXPECT_EQ(b.bottom - b.top, client.bottom - client.top);
    EXPECT_EQ(GetParent(v.window()), v.parent());
  }
  // Zoom as each definition says (the splash's allows it here); no swipes, no files dropped in.
  for (View v : {main_view(), splash_view()}) {
    const bool zoom = v.parent() == splash_view().parent();
    auto s = v.settings();
    EXPECT_EQ(s.at("IsZoomControlEnabled"), zoom);
    EXPECT_EQ(s.at("IsPinchZoomEnabled"), zoom);
    EXPECT_EQ(s.at("IsSwipeNavigationEnabled"), false);
    EXPECT_EQ(v.external_drop(), std::optional<bool>(false));
  }
  // A page is visible while its window is: the hidden main window's is not.
  EXPECT_TRUE(splash_view().visible());
  EXPECT_FALSE(main_view().visible());
  ASSERT_TRUE(splash_view().background().has_value()) << "the transparent splash clears its background";
  EXPECT_EQ(splash_view().background()->A, 0);
  EXPECT_FALSE(main_view().background().has_value());
}

// ---- the web view's own browsing ----------------------------------------------------------------------

struct NavigationCase {
  const char* uri;
  COREWEBVIEW2_NAVIGATION_KIND kind;
  const char* refusal;  // the log's words for it; nullptr: it goes ahead
};

void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.uri << " kind " << int(c.kind); }

class WinNavigation : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(WinNavigation, OnlyTheApplicationsPagesAndNoStepsThroughTheHistory) {
  const NavigationCase& c = GetParam();
  for (View v : {main_view(), splash_view()}) {
    go(v, kMain);
    const std::size_t log_from = log_size();
    const auto& load = go(v, c.uri, c.kind);
    if (c.refusal) {
      EXPECT_TRUE(load.cancelled);
      EXPECT_FALSE(load.committed);
      EXPECT_EQ(v.source(), kMain) << "the page stays";
      EXPECT_TRUE(logged(fw::LogLevel::Warn, std::string(c.refusal) + c.uri, log_from)) << c.uri;
    } else {
      EXPECT_FALSE(load.cancelled);
      EXPECT_TRUE(load.committed);
      EXPECT_EQ(v.source(), c.uri);
    }
  }
}

constexpr const char* kLeave = "refused to leave the application's pages for ";
constexpr const char* kHistory = "refused to go back or forward in its history to ";

INSTANTIATE_TEST_SUITE_P(
    Kinds, WinNavigation,
    ::testing::Values(
        NavigationCase{"http://app.localhost/server", COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT, nullptr},
        NavigationCase{"http://app.localhost/stats?x=1#y", COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT, nullptr},
        NavigationCase{kMain, COREWEBVIEW2_NAVIGATION_KIND_RELOAD, nullptr},
        // going back to / would start a new search and could post the record again
        NavigationCase{kMain, COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD, kHistory},
        NavigationCase{"http://app.localhost/stats", COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD, kHistory},
        NavigationCase{kForeign, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT, kLeave},
        NavigationCase{"https://example.com/", COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT, kLeave},
        // what a file dropped on the page would open
        NavigationCase{"file:///C:/Users/exam/report.pdf", COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT, kLeave},
        NavigationCase{"http://app.localhost.evil/index.html", COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT, kLeave},
        NavigationCase{"app://localhost/index.html", COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT, kLeave},
        NavigationCase{"about:blank", COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT, kLeave},
        NavigationCase{kForeign, COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD, kHistory}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A frame of the page is held to the same rule as the page: no frame shows someone else's page, nor
// steps through the history.
TEST_P(WinNavigation, FramesAreHeldToTheSameRule) {
  const NavigationCase& c = GetParam();
  for (View v : {main_view(), splash_view()}) {
    go(v, kMain);
    const std::size_t log_from = log_size();
    const bool allowed = v.frame_navigate(c.uri, c.kind);
    EXPECT_EQ(allowed, c.refusal == nullptr) << c.uri;
    if (c.refusal) {
      const std::string refusal = std::string(c.refusal).replace(0, std::string("refused").size(), "refused a frame");
      EXPECT_TRUE(logged(fw::LogLevel::Warn, refusal + c.uri, log_from)) << c.uri;
    }
    EXPECT_EQ(v.source(), kMain) << "the page itself stays";
  }
}

TEST(WinBrowsing, DownloadsAreCancelledBeforeTheRuntimeSavesThem) {
  for (View v : {main_view(), splash_view()}) {
    for (const char* uri :
         {"http://app.localhost/stats.txt", "https://example.com/setup.exe", "blob:http://app.localhost/1"}) {
      const std::size_t log_from = log_size();
      wv2fake::Download d = v.download(uri);
      EXPECT_TRUE(d.cancelled) << uri;
      EXPECT_TRUE(d.handled) << "no download list is shown: " << uri;
      EXPECT_TRUE(logged(fw::LogLevel::Warn, std::string("refused to download ") + uri, log_from)) << uri;
    }
    EXPECT_EQ(v.downloads(), 0);
  }
}

// The runtime places its pop-ups and reports the page's place to accessibility tools from the window's
// position, which it learns from the window only when told.
TEST(WinBrowsing, AMovedWindowTellsItsWebView) {
  for (View v : {main_view(), splash_view()}) {
    RECT r{};
    GetWindowRect(v.parent(), &r);
    const int before = v.position_notes();
    SetWindowPos(v.parent(), nullptr, r.left + 40, r.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_GT(v.position_notes(), before);
    SetWindowPos(v.parent(), nullptr, r.left, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

TEST(WinBrowsing, NewWindowsAreRefusedAndNothingOpens) {
  for (View v : {main_view(), splash_view()}) {
    for (const char* uri : {"https://example.com/", "http://app.localhost/stats", ""}) {
      const std::size_t log_from = log_size();
      wv2fake::Popup p = v.open_window(uri);
      EXPECT_TRUE(p.handled) << uri;
      EXPECT_FALSE(p.given_a_window) << uri;
      EXPECT_FALSE(p.opened) << uri;
      EXPECT_TRUE(logged(fw::LogLevel::Warn, std::string("refused to open a new window for ") + uri, log_from)) << uri;
    }
    EXPECT_EQ(v.popups(), 0);
  }
}

TEST(WinBrowsing, HistoryKeysAreTaken) {
  const Chord chords[] = {
      {VK_LEFT, false, false, true, true},
      {VK_RIGHT, false, false, true, true},
      {VK_BROWSER_BACK, false, false, false, true},
      {VK_BROWSER_FORWARD, false, false, false, true},
      {VK_BROWSER_BACK, true, false, false, true},
      // moving the caret, and other chords with the arrows, pass
      {VK_LEFT, false, false, false, false},
      {VK_RIGHT, false, false, false, false},
      {VK_LEFT, true, false, false, false},
      {VK_LEFT, false, true, false, false},
      {VK_LEFT, true, false, true, false},
      {VK_UP, false, false, true, false},
      {VK_BACK, false, false, false, false},
  };
  for (View v : {main_view(), splash_view()}) {
    for (const Chord& c : chords) {
      // with Alt down the runtime reports a system key
      auto kind = c.alt ? COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN : COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
      EXPECT_EQ(press(v, c, kind), c.blocked)
          << "key " << c.vk << " ctrl " << c.ctrl << " shift " << c.shift << " alt " << c.alt;
    }
  }
}

TEST(WinBrowsing, EveryDocumentRefusesTheMouseSideButtonsAndKeepsItsStepsOutOfTheHistory) {
  View m = main_view();
  go(m, kMain);
  const auto& load = m.loads().back();
  for (const char* part : {"e.button === 3 || e.button === 4", "history.pushState = function pushState"})
    EXPECT_EQ(std::count_if(load.scripts.begin(), load.scripts.end(),
                            [&](const std::string& s) { return s.find(part) != std::string::npos; }),
              1)
        << part;
}

// ---- permissions: every request answered without a prompt, the local network for the page origin only

constexpr auto kLocal = COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK;
constexpr auto kLoopback = COREWEBVIEW2_PERMISSION_KIND_LOOPBACK_NETWORK;
constexpr auto kAllow = COREWEBVIEW2_PERMISSION_STATE_ALLOW;
constexpr auto kDeny = COREWEBVIEW2_PERMISSION_STATE_DENY;
// The origin the Windows build serves its pages under.
constexpr const char* kAppOrigin = "http://app.localhost";

struct PermissionCase {
  COREWEBVIEW2_PERMISSION_KIND kind;
  const char* name;        // the kind in the log
  const char* requesting;  // the requesting document's address, as the runtime gives it
  const char* app_origin;  // the origin the pages are served under
  COREWEBVIEW2_PERMISSION_STATE state;
};

void PrintTo(const PermissionCase& c, std::ostream* os) {
  *os << c.name << " from \"" << c.requesting << "\" under " << c.app_origin;
}

class WinPermission : public ::testing::TestWithParam<PermissionCase> {};

// The decision; and under the build's page origin, the answer both windows give the runtime's request
// (never left to its prompt) and the log line that says so.
TEST_P(WinPermission, ByKindAndRequestingOrigin) {
  const PermissionCase& c = GetParam();
  EXPECT_EQ(fw::win::permission_answer(c.kind, c.requesting, c.app_origin), c.state);
  if (std::string(c.app_origin) != kAppOrigin) return;
  const bool allowed = c.state == kAllow;
  for (View v : {main_view(), splash_view()}) {
    const std::size_t from = log_size();
    EXPECT_EQ(v.request_permission(c.kind, c.requesting), c.state);
    EXPECT_TRUE(logged(
        allowed ? fw::LogLevel::Info : fw::LogLevel::Warn,
        std::string(allowed ? "allowed" : "refused") + " the permission " + c.name + " to " + c.requesting, from));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WinPermission,
    ::testing::Values(
        // the application's own pages
        PermissionCase{kLocal, "local-network", "http://app.localhost/index.html", kAppOrigin, kAllow},
        PermissionCase{kLocal, "local-network", "http://app.localhost", kAppOrigin, kAllow},
        PermissionCase{kLocal, "local-network", "HTTP://App.LocalHost/server?x#y", kAppOrigin, kAllow},
        PermissionCase{kLoopback, "loopback-network", "http://app.localhost/stats", kAppOrigin, kAllow},
        // the decision follows the origin it is given, a custom scheme's too
        PermissionCase{kLocal, "local-network", "app://localhost/server", "app://localhost", kAllow},
        PermissionCase{kLoopback, "loopback-network", "app://localhost/", "app://localhost", kAllow},
        // any other origin, however like the application's it looks (the custom scheme the pages had
        // once among them)
        PermissionCase{kLocal, "local-network", "http://app.localhost/", "app://localhost", kDeny},
        PermissionCase{kLocal, "local-network", "app://localhost/", kAppOrigin, kDeny},
        PermissionCase{kLoopback, "loopback-network", "app://localhost/index.html", kAppOrigin, kDeny},
        PermissionCase{kLocal, "local-network", "http://app.localhost.evil/", kAppOrigin, kDeny},
        PermissionCase{kLocal, "local-network", "http://app.localhost:8080/", kAppOrigin, kDeny},
        PermissionCase{kLocal, "local-network", "http://app.localhost@evil.example/", kAppOrigin, kDeny},
        PermissionCase{kLocal, "local-network", "http://app.localhost.evil.example/", kAppOrigin, kDeny},
        PermissionCase{kLocal, "local-network", "https://app.localhost/", kAppOrigin, kDeny},
        PermissionCase{kLoopback, "loopback-network", "http://192.168.7.2:13579/", kAppOrigin, kDeny},
        PermissionCase{kLocal, "local-network", kForeign, kAppOrigin, kDeny},
        PermissionCase{kLocal, "local-network", "about:blank", kAppOrigin, kDeny},
        PermissionCase{kLocal, "local-network", "null", kAppOrigin, kDeny},
        PermissionCase{kLocal, "local-network", "", kAppOrigin, kDeny},
        // every other kind, the application's pages included: none of them uses a device or the like
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, "geolocation", kMain, kAppOrigin, kDeny},
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND_CAMERA, "camera", kMain, kAppOrigin, kDeny},
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, "microphone", "http://app.localhost/splash", kAppOrigin,
                       kDeny},
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, "notifications", kMain, kAppOrigin, kDeny},
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, "clipboard read", kMain, kAppOrigin, kDeny},
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND_MULTIPLE_AUTOMATIC_DOWNLOADS, "multiple automatic downloads", kMain,
                       kAppOrigin, kDeny},
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND_FILE_READ_WRITE, "file read and write", kMain, kAppOrigin, kDeny},
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND_WINDOW_MANAGEMENT, "window management", kMain, kAppOrigin, kDeny},
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION, "unknown", kMain, kAppOrigin, kDeny},
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, "geolocation", "app://localhost/", "app://localhost",
                       kDeny},
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND_CAMERA, "camera", "https://app.localhost.evil/", kAppOrigin, kDeny},
        // a kind newer than this build's header
        PermissionCase{COREWEBVIEW2_PERMISSION_KIND(977), "kind 977", kMain, kAppOrigin, kDeny}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Both windows' first pages were asked for once the profile held the grants of the page origin.
TEST(WinPermissions, TheFirstPagesFindTheOriginsGrantsStored) {
  const std::vector<wv2fake::StoredPermission> grants{{kLocal, kAppOrigin, kAllow}, {kLoopback, kAppOrigin, kAllow}};
  for (View v : {main_view(), splash_view()}) {
    ASSERT_FALSE(v.loads().empty());
    auto first = v.loads().front().permissions;
    std::sort(first.begin(), first.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
    EXPECT_EQ(first, grants) << v.loads().front().uri;
  }
  EXPECT_EQ(wv2fake::stored_permissions().size(), grants.size()) << "nothing else is stored";
}

// The pages' request to the server on the local network (and to one on loopback) goes out under Local
// Network Access as the runtime applies it: their origin is a secure context and holds the grants, so
// no one is asked. Registering a custom scheme again (not a secure context: its grant is refused), or
// storing the grants for another origin than the pages', makes these requests fail.
TEST(WinPermissions, ThePagesReachTheLocalNetworkWithoutAPrompt) {
  for (View v : {main_view(), splash_view()}) {
    go(v, v.loads().front().uri);
    for (const char* target : {"http://10.213.0.11:13579/api/umir/sys/register/Automatic",
                               "http://192.168.1.170:13579/", "http://127.0.0.1:13579/"}) {
      const wv2fake::NetworkRequest r = v.fetch(target);
      EXPECT_TRUE(r.secure_context) << v.source();
      EXPECT_TRUE(r.sent) << target << " from " << v.source();
      EXPECT_FALSE(r.asked) << target;
    }
  }
}

// ---- the runtime failing -------------------------------------------------------------------------------

TEST(WinRuntime, APageWhoseRenderProcessEndedIsLoggedAndLoadedAgain) {
  for (const char* page : {kMain, "http://app.localhost/stats"}) {
    View m = main_view();
    go(m, page);
    const std::size_t loads = m.loads().size(), log_from = log_size(), splash_loads = splash_view().loads().size();
    m.process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, 0x7b);
    ASSERT_TRUE(wv2fake::pump([&] { return m.loads().size() > loads; })) << "loaded again: " << page;
    EXPECT_EQ(m.loads().back().uri, page);
    EXPECT_TRUE(m.loads().back().committed);
    EXPECT_TRUE(
        logged(fw::LogLevel::Error, "window main ended with its render process (exit code 0x0000007b)", log_from));
    EXPECT_EQ(splash_view().loads().size(), splash_loads) << "the other window keeps its page";
  }
  // A page that is not one of the application's is replaced by the window's own.
  View m = main_view();
  arrive(m, kForeign);
  const std::size_t loads = m.loads().size();
  m.process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, 1);
  ASSERT_TRUE(wv2fake::pump([&] { return m.loads().size() > loads; }));
  EXPECT_EQ(m.loads().back().uri, "http://app.localhost/index.html");
}

// An unresponsive render process is not waited on for ever: the page is loaded again (the splash's
// window here, whose reloads the case above did not use).
TEST(WinRuntime, APageWhoseRenderProcessHangsIsLoadedAgain) {
  View s = splash_view();
  const std::string page = s.source();
  const std::size_t loads = s.loads().size(), log_from = log_size();
  s.process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, 0);
  ASSERT_TRUE(wv2fake::pump([&] { return s.loads().size() > loads; })) << "loaded again";
  EXPECT_EQ(s.loads().back().uri, page);
  EXPECT_TRUE(logged(fw::LogLevel::Error, "the page of window splashscreen stopped answering", log_from));
  // A frame's render process ending leaves the page as it is.
  const std::size_t now = s.loads().size();
  s.process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, 1);
  wv2fake::pump([] { return false; }, 200);
  EXPECT_EQ(s.loads().size(), now);
}

// Shown, the hidden window's page becomes visible and reports that it was drawn; hidden again, it is not
// visible.
TEST(WinPages, AShownWindowsPageReportsItsDrawing) {
  auto main = g_app->get_window("main");
  ASSERT_TRUE(main.has_value());
  std::optional<bool> drawn;
  ASSERT_TRUE(main->show(std::chrono::milliseconds(15000), [&](bool d) { drawn = d; }).ok());
  EXPECT_TRUE(main_view().visible());
  ASSERT_TRUE(wv2fake::pump([&] { return drawn.has_value(); }, 20000));
  EXPECT_TRUE(*drawn) << "the wait ran out before the page reported";
  ASSERT_TRUE(main->hide().ok());
  EXPECT_FALSE(main_view().visible());
}

// ---- the application ---------------------------------------------------------------------------------

bool commands(fw::Invoke& inv) {
  const std::string& name = inv.message.command;
  auto& r = inv.resolver;
  if (name == "echo") {
    ++g_commands;
    r.resolve(inv.message.payload);
  } else if (name == "fail") {
    ++g_commands;
    r.reject("a failure with \"quotes\"\nand a line break");
  } else if (name == "later") {
    ++g_commands;
    // Answered from another thread once the test lets it (after it has moved on to a new document).
    g_later_release = false;
    std::thread([r] {
      for (int i = 0; i < 1000 && !g_later_release; ++i) Sleep(10);
      r.resolve("late");
      ++g_later_answered;
    }).detach();
  } else {
    return false;
  }
  return true;
}

fw::Context context() {
  fw::Context ctx;
  ctx.config.product_name = "wv2-test";
  ctx.config.identifier = "dev.pelmark.wv2-test";
  ctx.config.windows = fw_demo::demo_windows("WV");
  ctx.config.windows[1].zoom_hotkeys_enabled = true;  // unlike the program's, to show that the definition decides
  ctx.assets = site();
  return ctx;
}

int g_result = 1;

// A window procedure (CALLBACK: stdcall on 32-bit Windows, where a lambda has the wrong convention).
LRESULT CALLBACK run_cases(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_APP + 7) return DefWindowProcW(h, msg, wp, lp);
  const bool loaded = wv2fake::pump(
      [] {
        auto v = wv2fake::views();
        return v.size() == 2 && !v[0].loads().empty() && !v[1].loads().empty();
      },
      20000);
  if (!loaded) std::fprintf(stderr, "the windows' first pages were never loaded\n");
  g_result = loaded ? RUN_ALL_TESTS() : 1;
  // App::run ends the process with the code given here.
  g_app->exit(g_result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  fw::win::set_environment_factory(&wv2fake::create_environment);
  fw::set_log_sink([](fw::LogLevel level, std::string_view, std::string_view message) {
    std::lock_guard l(g_log_m);
    g_log.push_back(Record{level, std::string(message)});
  });

  fw::Builder builder;
  fw::PluginSpec demo;
  demo.name = "demo";
  demo.on_command = [](const std::string&, fw::Invoke& inv) {
    inv.resolver.resolve("hello from the plugin");
    return true;
  };
  builder.plugin(fac::key_blocking_plugin(key_settings())).plugin(demo).invoke_handler(commands);
  auto app = builder.build(context());
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().display().c_str());
    return 1;
  }
  // The cases run from a message of their own (run_cases), so that the backend's posted work keeps
  // running while they wait.
  static fw::AppHandle handle = app.value().handle();
  g_app = &handle;
  WNDCLASSW wc{};
  wc.lpfnWndProc = run_cases;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"WvProtocolTest";
  RegisterClassW(&wc);
  HWND runner = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  app.value().run([runner](const fw::AppHandle&, const fw::RunEvent& e) {
    if (e.kind == fw::RunEvent::Kind::Ready) PostMessageW(runner, WM_APP + 7, 0, 0);
  });
  return g_result;
}
