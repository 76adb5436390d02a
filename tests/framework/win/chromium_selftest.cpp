// The Chromium web-view environment itself (its WebView2Loader.dll, loaded as the backend loads it),
// driven the way the backend drives the runtime, against a real headless Chromium that
// chromium_selftest.py starts (PELMARK_CDP_PORT): navigation events and their order, cancelling, the
// navigation kind, frames' navigations, scripts, web messages both ways, resource answers and the
// viewport.
//
// usage: chromium_selftest.exe (the DLL's path in PELMARK_CDP_LOADER)
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "com.hpp"
#include "fake_webview2.hpp"

namespace {

using namespace wv2fake;
using Factory = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// Reads PELMARK_CDP_LOADER into a MAX_PATH buffer. GetEnvironmentVariableW returns 0 when the
// variable is unset, and MAX_PATH or more when the path would not fit, so both cases throw instead
// of loading a truncated path. The entry point is looked up by name in the loaded library.
Factory factory() {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"PELMARK_CDP_LOADER", path, MAX_PATH);
  HMODULE dll = n > 0 && n < MAX_PATH ? LoadLibraryW(path) : nullptr;
  if (!dll) throw std::runtime_error("PELMARK_CDP_LOADER names no loadable library");
  return reinterpret_cast<Factory>(
      reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
}

// The page answered for app pages. It has the element "p" whose text the tests read. Its script
// sends every message from the host back as an object {echo: data}, so each echo arrives as JSON
// rather than text.
const char* kPage = R"(<title>t</title><p id=p>page</p><script>
window.chrome.webview.addEventListener('message', e => window.chrome.webview.postMessage({echo: e.data}));
</script>)";

// One web view with the backend's kind of filter and handler; what happens is recorded as lines.
struct Backend {
  // Each Backend has its own top-level host window. The destructor destroys it after the
  // controller is closed.
  HWND host = host_window(L"self-test");
  Ref<ICoreWebView2Environment> env;
  Ref<ICoreWebView2Controller> controller;
  Ref<ICoreWebView2> webview;
  // Every line ends in the navigation id, so a test can cut the id off at the last space and
  // compare the rest.
  std::vector<std::string> events;    // "starting <uri> <kind> <id>", "loading <id>", "completed <ok> <status> <id>"
  std::vector<std::string> messages;  // "<source> <json> <text or !>"
  // A one-shot switch: the next NavigationStarting cancels its navigation and resets it to false
  // through std::exchange.
  bool cancel_next = false;

  Backend() {
    // The loader is loaded once per process and shared by every Backend. If factory() throws, the
    // static stays uninitialised and the next construction tries again.
    static Factory create = factory();
    create(nullptr, nullptr, nullptr,
           callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>([&](HRESULT r,
                                                                                    ICoreWebView2Environment* e) {
             EXPECT_EQ(r, S_OK);
             env = retain(e);
             return S_OK;
           }).get());
    // Creation completes through the callback, so the loop is pumped until env is set. Pump
    // returns false when the limit passes first.
    if (!pump([&] { return bool(env); }, 20000)) throw std::runtime_error("no environment");
    controller = make_controller(env.get(), host, 20000);
    if (!controller) throw std::runtime_error("no controller");
    controller->get_CoreWebView2(webview.put());
    EventRegistrationToken t;
    webview->AddWebResourceRequestedFilter(L"http://app.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    webview->add_WebResourceRequested(
        callback<ICoreWebView2WebResourceRequestedEventHandler>([this](ICoreWebView2*,
                                                                       ICoreWebView2WebResourceRequestedEventArgs* a) {
          const std::string u = request_uri(a);
          // This is a prefix test, so "/page?second", "/page?framed" and "/page?file" also get
          // kPage. Any other path, such as "/missing", gets the short page with found false, which
          // the tests treat as a 404 failure.
          const bool found = u.rfind("http://app.localhost/page", 0) == 0;
          a->put_Response(html_answer(env.get(), found ? kPage : "<p>missing</p>", found).get());
          return S_OK;
        }).get(),
        &t);
    webview->add_NavigationStarting(
        callback<ICoreWebView2NavigationStartingEventHandler>([this](ICoreWebView2*,
                                                                     ICoreWebView2NavigationStartingEventArgs* a) {
          LPWSTR uri = nullptr;
          a->get_Uri(&uri);
          UINT64 id = 0;
          a->get_NavigationId(&id);
          // The navigation kind is only on the Args3 interface. If the query fails, kind stays
          // value-initialised at 0.
          Ref<ICoreWebView2NavigationStartingEventArgs3> a3;
          COREWEBVIEW2_NAVIGATION_KIND kind{};
          if (SUCCEEDED(a->QueryInterface(wv2stub::Iid<ICoreWebView2NavigationStartingEventArgs3>::value,
                                          reinterpret_cast<void**>(a3.put()))))
            a3->get_NavigationKind(&kind);
          events.push_back("starting " + take(uri) + " " + std::to_string(kind) + " " + std::to_string(id));
          if (std::exchange(cancel_next, false)) a->put_Cancel(TRUE);
          return S_OK;
        }).get(),
        &t);
    webview->add_ContentLoading(
        callback<ICoreWebView2ContentLoadingEventHandler>([this](ICoreWebView2*,
                                                                 ICoreWebView2ContentLoadingEventArgs* a) {
          UINT64 id = 0;
          a->get_NavigationId(&id);
          events.push_back("loading " + std::to_string(id));
          return S_OK;
        }).get(),
        &t);
    webview->add_NavigationCompleted(
        callback<ICoreWebView2NavigationCompletedEventHandler>([this](ICoreWebView2*,
                                                                      ICoreWebView2NavigationCompletedEventArgs* a) {
          // These defaults are what gets recorded if a getter fails.
          BOOL ok = FALSE;
          COREWEBVIEW2_WEB_ERROR_STATUS status{};
          UINT64 id = 0;
          a->get_IsSuccess(&ok);
          a->get_WebErrorStatus(&status);
          a->get_NavigationId(&id);
          events.push_back("completed " + std::to_string(ok) + " " + std::to_string(status) + " " + std::to_string(id));
          return S_OK;
        }).get(),
        &t);
    webview->add_WebMessageReceived(
        callback<ICoreWebView2WebMessageReceivedEventHandler>([this](ICoreWebView2*,
                                                                     ICoreWebView2WebMessageReceivedEventArgs* a) {
          LPWSTR src = nullptr, json = nullptr, text = nullptr;
          a->get_Source(&src);
          a->get_WebMessageAsJson(&json);
          // The call fails for any message that was not posted as a string. That case is recorded
          // as "!", so posting {n: 1} gives "<source> {\"n\":1} !".
          const bool is_text = SUCCEEDED(a->TryGetWebMessageAsString(&text));
          messages.push_back(take(src) + " " + take(json) + " " + (is_text ? take(text) : std::string("!")));
          return S_OK;
        }).get(),
        &t);
  }
  ~Backend() {
    // The controller is closed before its host window is destroyed.
    if (controller) controller->Close();
    DestroyWindow(host);
  }

  // Navigates and waits for the completion; the events of this navigation.
  std::vector<std::string> navigate(const std::string& uri) {
    // Clearing first makes the returned vector hold only this navigation's events. The wait ends
    // on the first line beginning with "completed" (rfind at position 0 is a prefix test).
    events.clear();
    EXPECT_EQ(webview->Navigate(wide(uri).c_str()), S_OK);
    EXPECT_TRUE(pump([&] { return !events.empty() && events.back().rfind("completed", 0) == 0; }, 20000)) << uri;
    return events;
  }
  // The JSON result of a script.
  std::string run(const std::string& script) {
    // If the wait times out, result stays empty. Callers comparing with a JSON literal then simply
    // fail.
    std::string result;
    bool done = false;
    webview->ExecuteScript(wide(script).c_str(),
                           callback<ICoreWebView2ExecuteScriptCompletedHandler>([&](HRESULT r, LPCWSTR json) {
                             EXPECT_EQ(r, S_OK);
                             result = utf8(json);
                             done = true;
                             return S_OK;
                           }).get());
    EXPECT_TRUE(pump([&] { return done; }, 20000)) << script;
    return result;
  }
  std::string source() {
    LPWSTR s = nullptr;
    webview->get_Source(&s);
    return take(s);
  }
};

TEST(ChromiumEnvironment, NavigationRaisesItsEventsInOrderWithOneId) {
  Backend b;
  auto ev = b.navigate("http://app.localhost/page");
  // A successful top-level navigation gives exactly three lines: starting, loading and completed.
  ASSERT_EQ(ev.size(), 3u) << ::testing::PrintToString(ev);
  // The id is the last space-separated token of the starting line. The other two lines must carry
  // the same id.
  const std::string id = ev[0].substr(ev[0].rfind(' ') + 1);
  EXPECT_EQ(ev[0], "starting http://app.localhost/page " + std::to_string(COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT) +
                       " " + id);
  EXPECT_EQ(ev[1], "loading " + id);
  // A successful navigation reports IsSuccess 1 with web error status UNKNOWN.
  EXPECT_EQ(ev[2], "completed 1 " + std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN) + " " + id);
  EXPECT_EQ(b.source(), "http://app.localhost/page");
  EXPECT_EQ(b.run("document.getElementById('p').textContent"), "\"page\"") << "the handler's answer is the document";

  ev = b.navigate("http://app.localhost/missing");
  // "completed 0" is 11 characters. It checks only IsSuccess and ignores the status and id.
  EXPECT_EQ(ev.back().substr(0, 11), "completed 0") << "a 404 answer is a failed navigation";

  // A reload started by script does not go through navigate(), so the events are cleared and the
  // completion awaited here.
  b.events.clear();
  b.run("location.reload()");
  ASSERT_TRUE(pump([&] { return !b.events.empty() && b.events.back().rfind("completed", 0) == 0; }, 20000));
  // The trailing id is cut off because it is not known in advance. Only the URI and the RELOAD
  // kind are compared.
  EXPECT_EQ(b.events[0].substr(0, b.events[0].rfind(' ')),
            "starting http://app.localhost/missing " + std::to_string(COREWEBVIEW2_NAVIGATION_KIND_RELOAD));
}

TEST(ChromiumEnvironment, CancelledNavigationKeepsTheDocument) {
  Backend b;
  b.navigate("http://app.localhost/page");
  b.cancel_next = true;
  auto ev = b.navigate("http://app.localhost/page?second");
  // A cancelled navigation gives only starting and completed. There is no loading line, because no
  // content arrives.
  ASSERT_EQ(ev.size(), 2u) << ::testing::PrintToString(ev);
  EXPECT_EQ(ev[1].substr(0, ev[1].rfind(' ')),
            "completed 0 " + std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED));
  // The always-false predicate makes pump run for the full 500 so that any late event or commit is
  // delivered before the checks.
  pump([] { return false; }, 500);  // a late commit would show here
  EXPECT_EQ(b.source(), "http://app.localhost/page");
  EXPECT_EQ(b.run("document.getElementById('p').textContent"), "\"page\"");
}

TEST(ChromiumEnvironment, FrameNavigationsRaiseTheirOwnEventAndACancelKeepsThePageOut) {
  Backend b;
  std::vector<std::string> frames;
  EventRegistrationToken t;
  // The frame handler records each frame URI and cancels any whose URI contains "refused".
  // Top-level navigations still go to the Backend's handlers.
  b.webview->add_FrameNavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>([&](ICoreWebView2*,
                                                                ICoreWebView2NavigationStartingEventArgs* a) {
        LPWSTR uri = nullptr;
        a->get_Uri(&uri);
        frames.push_back(take(uri));
        if (frames.back().find("refused") != std::string::npos) a->put_Cancel(TRUE);
        return S_OK;
      }).get(),
      &t);
  b.navigate("http://app.localhost/page");
  b.events.clear();
  // Returns null while the iframe or its document is missing or unreachable. The poll below
  // therefore keeps trying until the frame's page has loaded.
  const std::string text_in_frame =
      "(function () { try { return document.getElementById('f').contentDocument.getElementById('p').textContent; }"
      " catch (e) { return null; } })()";
  b.run(
      "var f = document.createElement('iframe'); f.id = 'f'; f.src = '/page?framed'; document.body.appendChild(f); 0");
  // The script ends in 0 so that ExecuteScript has a plain value to return.
  EXPECT_TRUE(pump([&] { return b.run(text_in_frame) == "\"page\""; }, 20000))
      << "the frame's page is the handler's answer";
  EXPECT_EQ(frames, std::vector<std::string>{"http://app.localhost/page?framed"});
  // The events were cleared after the top-level navigation, so any line here would come from the
  // frame.
  EXPECT_TRUE(b.events.empty()) << "a frame raises no NavigationStarting: " << ::testing::PrintToString(b.events);

  b.run("document.getElementById('f').src = '/page?refused'; 0");
  ASSERT_TRUE(pump([&] { return frames.size() == 2; }, 20000));
  EXPECT_EQ(frames[1], "http://app.localhost/page?refused");
  // The cancelled request fails: the frame shows no page of the handler's (an error page, or the old one).
  pump([] { return false; }, 500);
  // This passes if the frame shows an error page or its old page, but fails if the refused URI
  // committed.
  EXPECT_NE(b.run("(function () { try { return document.getElementById('f').contentWindow.location.href; }"
                  " catch (e) { return null; } })()"),
            "\"http://app.localhost/page?refused\"");
  EXPECT_EQ(b.source(), "http://app.localhost/page");
}

TEST(ChromiumEnvironment, ADownloadRaisesDownloadStarting) {
  Backend b;
  Ref<ICoreWebView2_4> view4;
  ASSERT_EQ(b.webview->QueryInterface(wv2stub::Iid<ICoreWebView2_4>::value, reinterpret_cast<void**>(view4.put())),
            S_OK);
  std::vector<std::string> downloads;
  EventRegistrationToken t;
  // The download handler records the URI and cancels every download, so nothing is written.
  view4->add_DownloadStarting(
      callback<ICoreWebView2DownloadStartingEventHandler>([&](ICoreWebView2*,
                                                              ICoreWebView2DownloadStartingEventArgs* a) {
        Ref<ICoreWebView2DownloadOperation> op;
        LPWSTR uri = nullptr;
        // If the operation cannot be obtained, uri stays null.
        if (SUCCEEDED(a->get_DownloadOperation(op.put())) && op) op->get_Uri(&uri);
        downloads.push_back(take(uri));
        a->put_Cancel(TRUE);
        return S_OK;
      }).get(),
      &t);
  b.navigate("http://app.localhost/page");
  // Clicking an anchor with a download attribute starts a download instead of a navigation.
  b.run(
      "var a = document.createElement('a'); a.href = '/page?file'; a.download = 'file.html'; "
      "document.body.appendChild(a); a.click(); 0");
  ASSERT_TRUE(pump([&] { return !downloads.empty(); }, 20000));
  EXPECT_EQ(downloads, std::vector<std::string>{"http://app.localhost/page?file"});
  EXPECT_EQ(b.source(), "http://app.localhost/page") << "the page stays";
}

TEST(ChromiumEnvironment, ScriptResultsAreJson) {
  Backend b;
  b.navigate("http://app.localhost/page");
  // Pairs of script and expected JSON. Strings come back quoted and escaped, and both undefined
  // and a thrown error give "null".
  const std::pair<const char*, const char*> table[] = {
      {"1 + 1", "2"},
      {"'a\"b'", "\"a\\\"b\""},
      {"({a: [1, null]})", "{\"a\":[1,null]}"},
      {"undefined", "null"},
      {"(() => { throw new Error('x'); })()", "null"},
  };
  for (const auto& [script, json] : table) EXPECT_EQ(b.run(script), json) << script;
}

TEST(ChromiumEnvironment, WebMessagesGoBothWays) {
  Backend b;
  b.navigate("http://app.localhost/page");
  b.run("window.chrome.webview.postMessage('hi'); window.chrome.webview.postMessage({n: 1}); 0");
  ASSERT_TRUE(pump([&] { return b.messages.size() >= 2; }, 20000));
  // A posted string yields JSON "\"hi\"" and also text hi.
  EXPECT_EQ(b.messages[0], "http://app.localhost/page \"hi\" hi");
  EXPECT_EQ(b.messages[1], "http://app.localhost/page {\"n\":1} !") << "only a posted string is text";
  b.messages.clear();
  // The page wraps this string as {echo: ...}, so its echo is an object: JSON with escaped quotes
  // and no text.
  EXPECT_EQ(b.webview->PostWebMessageAsString(L"1 1\"x\""), S_OK);
  EXPECT_EQ(b.webview->PostWebMessageAsJson(L"{\"k\":[true]}"), S_OK);
  // Malformed JSON is refused at once with E_INVALIDARG and posts nothing, so only two echoes are
  // awaited.
  EXPECT_EQ(b.webview->PostWebMessageAsJson(L"{not json"), E_INVALIDARG);
  ASSERT_TRUE(pump([&] { return b.messages.size() >= 2; }, 20000));
  EXPECT_EQ(b.messages[0], "http://app.localhost/page {\"echo\":\"1 1\\\"x\\\"\"} !");
  EXPECT_EQ(b.messages[1], "http://app.localhost/page {\"echo\":{\"k\":[true]}} !");
}

TEST(ChromiumEnvironment, BoundsAreThePageViewport) {
  Backend b;
  b.navigate("http://app.localhost/page");
  // The resize reaches the page asynchronously, so innerWidth and innerHeight are polled until
  // they read 432x321.
  b.controller->put_Bounds(RECT{0, 0, 432, 321});
  std::string size;
  pump([&] { return (size = b.run("innerWidth + 'x' + innerHeight")) == "\"432x321\""; }, 10000);
  EXPECT_EQ(size, "\"432x321\"");
}

// A web view that is not visible hides its page, as the runtime's: the document is hidden and gets no
// animation frames until the web view is shown again.
TEST(ChromiumEnvironment, HiddenWebViewHidesItsPage) {
  Backend b;
  b.navigate("http://app.localhost/page");
  // A requestAnimationFrame loop counts frames in frames_seen. A count that stops changing shows
  // that no frames are being delivered.
  b.run("window.frames_seen = 0; (function tick() { frames_seen++; requestAnimationFrame(tick); })(); 0");
  // Polls document.visibilityState until it equals want or 10000 passes. It returns the last value
  // read, so a timeout shows in the failure message.
  const auto state = [&](const std::string& want) {
    std::string seen;
    pump([&] { return (seen = b.run("document.visibilityState")) == want; }, 10000);
    return seen;
  };
  ASSERT_EQ(b.controller->put_IsVisible(FALSE), S_OK);
  EXPECT_EQ(state("\"hidden\""), "\"hidden\"");
  const std::string frames = b.run("frames_seen");
  // The count taken before this pause must be unchanged after it while the view is hidden.
  Sleep(300);
  EXPECT_EQ(b.run("frames_seen"), frames) << "a hidden page gets no animation frames";
  ASSERT_EQ(b.controller->put_IsVisible(TRUE), S_OK);
  EXPECT_EQ(state("\"visible\""), "\"visible\"");
  std::string later;
  // Once shown, any change in the count is enough. Polling allows for the first frame arriving
  // late.
  pump([&] { return (later = b.run("frames_seen")) != frames; }, 10000);
  EXPECT_NE(later, frames) << "shown again, the page gets animation frames";
}

// Options that register the custom scheme "app", as a backend that wanted its pages under it would.
class AppScheme : public ComObject<wv2stub::ICoreWebView2CustomSchemeRegistration_Stub> {
 public:
  // The name is returned as a newly allocated co_string.
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* out) override { return *out = co_string(L"app"), S_OK; }
};
class SchemeOptions
    : public ComObject<wv2stub::ICoreWebView2EnvironmentOptions_Stub, wv2stub::ICoreWebView2EnvironmentOptions4_Stub> {
 public:
  // Reports one registration: an array of one pointer, allocated with CoTaskMemAlloc, holding a
  // new AppScheme.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* n,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    *n = 1;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(CoTaskMemAlloc(sizeof(void*)));
    (*out)[0] = new AppScheme();
    return S_OK;
  }
};

// Chromium shows exactly the origin the backend asks for, or nothing: options that register a custom
// scheme (which Chromium cannot serve) make no environment, and a navigation to such a scheme fails at
// once. The virtual host it serves is a secure context.
TEST(ChromiumEnvironment, NoOtherOriginThanTheOneAskedFor) {
  // Set only if a completion callback runs. The test expects it to stay false.
  bool answered = false;
  const HRESULT hr = factory()(
      nullptr, nullptr, make<SchemeOptions>().get(),
      callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>([&](HRESULT, ICoreWebView2Environment*) {
        return answered = true, S_OK;
      }).get());
  // The refusal comes back synchronously from the creation call itself.
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  // Gives a late completion 300 to arrive before asserting that none came.
  pump([&] { return answered; }, 300);
  EXPECT_FALSE(answered) << "a refused creation has no completion";

  Backend b;
  // A navigation to the custom scheme fails synchronously with E_INVALIDARG. It raises no events,
  // so navigate() is not used for it.
  EXPECT_EQ(b.webview->Navigate(L"app://localhost/page"), E_INVALIDARG);
  b.navigate("http://app.localhost/page");
  EXPECT_EQ(b.source(), "http://app.localhost/page");
  EXPECT_EQ(b.run("location.origin"), "\"http://app.localhost\"");
  // ExecuteScript returns the boolean as bare JSON true, without quotes.
  EXPECT_EQ(b.run("window.isSecureContext"), "true");
}

}  // namespace
