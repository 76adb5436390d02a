// The test web-view environment itself, driven the way a backend drives the runtime: creation through
// the loader's entry point, a controller in a real window, navigations answered by a resource handler,
// messages from the page, keys, closing and reference counts.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "com.hpp"
#include "fake_webview2.hpp"

namespace {

using namespace wv2fake;

class SchemeReg : public ComObject<wv2stub::ICoreWebView2CustomSchemeRegistration_Stub> {
 public:
  explicit SchemeReg(bool secure) : secure_(secure) {}
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* out) override { return *out = co_string(L"app"), S_OK; }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* out) override { return *out = secure_ ? TRUE : FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* out) override { return *out = TRUE, S_OK; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* n, LPWSTR** out) override {
    *n = 1;
    *out = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
    (*out)[0] = co_string(L"app://localhost");
    return S_OK;
  }

 private:
  bool secure_;
};

// The custom scheme "app", registered as a secure context or not.
class Options
    : public ComObject<wv2stub::ICoreWebView2EnvironmentOptions_Stub, wv2stub::ICoreWebView2EnvironmentOptions4_Stub> {
 public:
  explicit Options(bool secure) : secure_(secure) {}
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* n,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    *n = 1;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(CoTaskMemAlloc(sizeof(void*)));
    (*out)[0] = new SchemeReg(secure_);
    return S_OK;
  }

 private:
  bool secure_;
};

// A backend in a few lines: environment, controller, the app:// filter and a handler answering from a
// tiny table.
struct MiniBackend {
  // The host window is built in the member initializer, before the constructor body runs, so it
  // already exists when make_controller is handed it as the parent of the view's child window.
  HWND host = host_window(L"self-test");
  Ref<ICoreWebView2Environment> env;
  Ref<ICoreWebView2Controller> controller;
  Ref<ICoreWebView2> webview;
  std::vector<std::string> seen_messages;
  // Kept as a member, unlike the resource handler's token, so a test can unregister the message
  // handler later with remove_WebMessageReceived.
  EventRegistrationToken message_token{};

  // The order is fixed: the environment must exist before a controller can be made, and the web
  // view must come from the controller before filters and handlers can be attached. Each step
  // depends on the one before.
  explicit MiniBackend(bool scheme_secure = true) {
    bool env_done = false;
    HRESULT hr = create_environment(
        nullptr, L"C:\\data\\dev.pelmark", make<Options>(scheme_secure).get(),
        callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>([&](HRESULT r,
                                                                                 ICoreWebView2Environment* e) {
          EXPECT_EQ(r, S_OK);
          env = retain(e);
          env_done = true;
          return S_OK;
        }).get());
    EXPECT_EQ(hr, S_OK);
    EXPECT_FALSE(env_done) << "the completion comes from the message queue, never from inside the call";
    // pump returns whether its predicate became true. If the completion handler never sets
    // env_done, the EXPECT fails, env stays empty and make_controller gets a null environment.
    EXPECT_TRUE(pump([&] { return env_done; }));
    // Without a controller nothing below can run (no display, or a broken environment).
    controller = make_controller(env.get(), host, 5000);
    if (!controller) throw std::runtime_error("no controller was made");
    controller->get_CoreWebView2(webview.put());
    webview->AddWebResourceRequestedFilter(L"app://localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    // This token is not kept, so the resource handler stays registered for the backend's whole
    // life.
    EventRegistrationToken t;
    webview->add_WebResourceRequested(
        callback<ICoreWebView2WebResourceRequestedEventHandler>([this](ICoreWebView2*,
                                                                       ICoreWebView2WebResourceRequestedEventArgs* a) {
          const std::string u = request_uri(a);
          const bool found = u == "app://localhost/" || u == "app://localhost/page";
          a->put_Response(html_answer(env.get(), found ? "<p>page</p>" : "", found).get());
          return S_OK;
        }).get(),
        &t);
    webview->add_WebMessageReceived(
        callback<ICoreWebView2WebMessageReceivedEventHandler>([this](ICoreWebView2*,
                                                                     ICoreWebView2WebMessageReceivedEventArgs* a) {
          LPWSTR src = nullptr, text = nullptr;
          a->get_Source(&src);
          a->TryGetWebMessageAsString(&text);
          seen_messages.push_back(take(src) + " " + take(text));
          return S_OK;
        }).get(),
        &message_token);
  }
  // The web view, controller and environment are released in the reverse order of their creation.
  // reset() runs next, and only after that is the host window that parents the view destroyed.
  ~MiniBackend() {
    webview = {};
    controller = {};
    env = {};
    reset();
    DestroyWindow(host);
  }

  // The most recently recorded view is taken as this backend's. That holds while one MiniBackend
  // is alive per test.
  View view() { return views().back(); }
  // SetPermissionState of the web view's profile, once answered: its result.
  HRESULT set_permission(COREWEBVIEW2_PERMISSION_KIND kind, const std::string& origin) {
    // Any missing interface or failed profile fetch along the chain is collapsed into
    // E_NOINTERFACE, so the caller cannot tell which step failed.
    Ref<ICoreWebView2_13> v13;
    if (FAILED(webview->QueryInterface(wv2stub::Iid<ICoreWebView2_13>::value, reinterpret_cast<void**>(v13.put()))))
      return E_NOINTERFACE;
    Ref<ICoreWebView2Profile> profile;
    Ref<ICoreWebView2Profile4> p4;
    if (FAILED(v13->get_Profile(profile.put())) ||
        FAILED(profile->QueryInterface(wv2stub::Iid<ICoreWebView2Profile4>::value, reinterpret_cast<void**>(p4.put()))))
      return E_NOINTERFACE;
    // The completion result arrives through the message queue, so it is held as an optional until
    // pump sees it set.
    std::optional<HRESULT> result;
    HRESULT hr = p4->SetPermissionState(kind, wide(origin).c_str(), COREWEBVIEW2_PERMISSION_STATE_ALLOW,
                                        callback<ICoreWebView2SetPermissionStateCompletedHandler>([&](HRESULT r) {
                                          result = r;
                                          return S_OK;
                                        }).get());
    // A call that fails at once is returned as it is. Otherwise the handler's result is returned,
    // which is how E_ACCESSDENIED reaches the secure-context tests. E_PENDING is returned if pump
    // gives up before the handler runs.
    if (FAILED(hr)) return hr;
    return pump([&] { return result.has_value(); }) ? *result : E_PENDING;
  }
  const Load& navigate(const std::string& uri) {
    // The load count is sampled before Navigate so the wait ends only when a new Load has been
    // appended. The returned entry is that new one.
    std::size_t before = view().loads().size();
    EXPECT_EQ(webview->Navigate(wide(uri).c_str()), S_OK);
    EXPECT_TRUE(pump([&] { return view().loads().size() > before; })) << uri;
    return view().loads().back();
  }
};

// The recorded environment must echo exactly what Options and SchemeReg reported. Bounds and
// visibility set on the controller must show up on the real child window.
TEST(FakeEnvironment, RecordsTheCreationAndMakesARealChildWindow) {
  MiniBackend b;
  auto envs = environments();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].user_data_folder, "C:\\data\\dev.pelmark");
  ASSERT_EQ(envs[0].schemes.size(), 1u);
  EXPECT_EQ(envs[0].schemes[0].scheme, "app");
  EXPECT_TRUE(envs[0].schemes[0].treat_as_secure);
  EXPECT_EQ(envs[0].schemes[0].allowed_origins, std::vector<std::string>{"app://localhost"});

  View v = b.view();
  EXPECT_TRUE(IsWindow(v.window()));
  EXPECT_EQ(GetParent(v.window()), b.host);
  b.controller->put_Bounds(RECT{0, 0, 300, 200});
  RECT r{};
  GetClientRect(v.window(), &r);
  EXPECT_EQ(r.right, 300);
  EXPECT_EQ(r.bottom, 200);
  b.controller->put_IsVisible(FALSE);
  EXPECT_FALSE(IsWindowVisible(v.window()));
}

// Each navigation shows one outcome: a served page, a 404 that still commits, a URL outside the
// filter that succeeds unanswered, and an unregistered scheme that never commits. A relative URI
// is refused before anything is recorded.
TEST(FakeEnvironment, NavigationAsksTheResourceHandler) {
  MiniBackend b;
  // A script added before navigating must appear in the scripts of the next document load.
  b.webview->AddScriptToExecuteOnDocumentCreated(L"window.first = 1", nullptr);
  const Load& page = b.navigate("app://localhost/page");
  EXPECT_TRUE(page.success);
  EXPECT_EQ(page.answer.status, 200);
  EXPECT_EQ(page.answer.body, "<p>page</p>");
  EXPECT_EQ(page.answer.header("content-type"), "text/html");
  EXPECT_EQ(page.scripts, std::vector<std::string>{"window.first = 1"});
  EXPECT_EQ(b.view().source(), "app://localhost/page");
  LPWSTR src = nullptr;
  b.webview->get_Source(&src);
  EXPECT_EQ(take(src), "app://localhost/page");

  const Load& missing = b.navigate("app://localhost/none");
  EXPECT_FALSE(missing.success);
  EXPECT_TRUE(missing.committed) << "a 404 answer is a document too";
  EXPECT_EQ(missing.answer.status, 404);

  const Load& web = b.navigate("http://127.0.0.1:9/foreign.html");
  EXPECT_TRUE(web.success);
  EXPECT_FALSE(web.answer.answered) << "outside the filter: off to the network";

  const Load& unknown = b.navigate("other://localhost/");
  EXPECT_FALSE(unknown.committed) << "an unregistered scheme has nothing behind it";
  EXPECT_EQ(b.view().source(), "http://127.0.0.1:9/foreign.html") << "a failed navigation keeps the document";

  // "index.html" has no scheme, so Navigate rejects it with E_INVALIDARG instead of recording a
  // load.
  EXPECT_EQ(b.webview->Navigate(L"index.html"), E_INVALIDARG);
}

TEST(FakeEnvironment, NavigationStartingCanCancel) {
  MiniBackend b;
  EventRegistrationToken t;
  b.webview->add_NavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>([](ICoreWebView2*,
                                                               ICoreWebView2NavigationStartingEventArgs* a) {
        LPWSTR uri = nullptr;
        a->get_Uri(&uri);
        // Any URI containing "blocked" is cancelled. The next navigation to "/page" shows that
        // cancelling did not stop later navigations.
        if (take(uri).find("blocked") != std::string::npos) a->put_Cancel(TRUE);
        return S_OK;
      }).get(),
      &t);
  EXPECT_TRUE(b.navigate("app://localhost/blocked").cancelled);
  EXPECT_TRUE(b.navigate("app://localhost/page").success);
}

TEST(FakeEnvironment, RequestsMatchFiltersByWildcardAndContext) {
  MiniBackend b;
  b.webview->AddWebResourceRequestedFilter(L"http://example.test/*.js", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT);
  View v = b.view();
  EXPECT_EQ(v.request("app://localhost/page").status, 200);
  // The uppercase URI still matches the filter, so it reaches the handler. The handler's exact
  // lowercase comparison then fails, which gives 404.
  EXPECT_EQ(v.request("APP://LOCALHOST/page").status, 404) << "the pattern ignores case, the handler need not";
  EXPECT_TRUE(v.request("http://example.test/a/b.js", "GET", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT).answered);
  // The URL matches the .js pattern, but the filter was added for script requests only, so an
  // image request is not answered.
  EXPECT_FALSE(v.request("http://example.test/a/b.js", "GET", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE).answered);
  EXPECT_FALSE(v.request("http://example.test/a/b.css", "GET", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT).answered);
  EXPECT_FALSE(v.request("app://localhostx/").answered);
}

// Script sent to the page is recorded together with the document it ran in, and posted strings are
// recorded verbatim.
TEST(FakeEnvironment, RecordsWhatThePageIsSentAndDeliversItsMessages) {
  MiniBackend b;
  b.navigate("app://localhost/page");
  b.webview->ExecuteScript(L"dispatch(1)", nullptr);
  b.webview->PostWebMessageAsString(L"7 1\"ok\"");
  View v = b.view();
  ASSERT_EQ(v.executed().size(), 1u);
  EXPECT_EQ(v.executed()[0].text, "dispatch(1)");
  EXPECT_EQ(v.executed()[0].document, "app://localhost/page");
  ASSERT_EQ(v.posted().size(), 1u);
  EXPECT_EQ(v.posted()[0].text, "7 1\"ok\"");

  // post_from_page returns true while a WebMessageReceived handler is registered. Once the handler
  // is removed at the token, the same call returns false.
  EXPECT_TRUE(v.post_from_page("http://evil.test/", "{\"cmd\":\"x\"} é"));
  EXPECT_EQ(b.seen_messages, std::vector<std::string>{"http://evil.test/ {\"cmd\":\"x\"} é"});
  b.webview->remove_WebMessageReceived(b.message_token);
  EXPECT_FALSE(v.post_from_page("app://localhost/page", "{}"));
}

// press_key returns whether a handler marked the key as handled: VK_F5 is handled, 'A' is not.
TEST(FakeEnvironment, KeysReachTheAcceleratorHandler) {
  MiniBackend b;
  EventRegistrationToken t;
  b.controller->add_AcceleratorKeyPressed(
      callback<ICoreWebView2AcceleratorKeyPressedEventHandler>([](ICoreWebView2Controller*,
                                                                  ICoreWebView2AcceleratorKeyPressedEventArgs* a) {
        UINT key = 0;
        a->get_VirtualKey(&key);
        if (key == VK_F5) a->put_Handled(TRUE);
        return S_OK;
      }).get(),
      &t);
  EXPECT_TRUE(b.view().press_key(VK_F5));
  EXPECT_FALSE(b.view().press_key('A'));
}

TEST(FakeEnvironment, InterfacesAndReferenceCounts) {
  MiniBackend b;
  Ref<ICoreWebView2Controller2> c2;
  ASSERT_EQ(
      b.controller->QueryInterface(wv2stub::Iid<ICoreWebView2Controller2>::value, reinterpret_cast<void**>(c2.put())),
      S_OK);
  // COREWEBVIEW2_COLOR lists alpha first. Alpha 0 is accepted, while alpha 128 is refused with
  // E_INVALIDARG and leaves the stored alpha at 0.
  EXPECT_EQ(c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0}), S_OK);
  EXPECT_EQ(c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{128, 0, 0, 0}), E_INVALIDARG);
  EXPECT_EQ(b.view().background()->A, 0);
  Ref<IUnknown> unk1, unk2;
  // Querying IUnknown from two different interfaces must give the same pointer, since a COM object
  // has a single identity.
  b.controller->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unk1.put()));
  c2->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unk2.put()));
  EXPECT_EQ(unk1.get(), unk2.get()) << "one identity";
  Ref<ICoreWebView2Settings> s;
  b.webview->get_Settings(s.put());
  Ref<ICoreWebView2Settings3> s3;
  EXPECT_EQ(s->QueryInterface(wv2stub::Iid<ICoreWebView2Settings3>::value, reinterpret_cast<void**>(s3.put())), S_OK);
  s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  EXPECT_EQ(b.view().settings().at("AreBrowserAcceleratorKeysEnabled"), false);
  // The non-null sentinel shows that a failed QueryInterface writes null into its out pointer, as
  // COM requires.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(b.webview->QueryInterface(wv2stub::Iid<ICoreWebView2_14>::value, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(b.webview->OpenDevToolsWindow(), E_NOTIMPL);

  // A handler given to the environment is released once it is no longer needed.
  static int alive = 0;
  // The lambda captures probe by value, so every copy held inside the handler raises alive. alive
  // returns to 0 only once the handler and its copies are destroyed after the script completes.
  struct Counted {
    Counted() { ++alive; }
    Counted(const Counted&) { ++alive; }
    ~Counted() { --alive; }
  };
  {
    Counted probe;
    b.webview->ExecuteScript(
        L"1", callback<ICoreWebView2ExecuteScriptCompletedHandler>([probe](HRESULT, LPCWSTR) { return S_OK; }).get());
  }
  EXPECT_TRUE(pump([] { return alive == 0; }));
}

// After Close, the child window is gone, later controller and web view calls return
// HRESULT_FROM_WIN32(ERROR_INVALID_STATE), and the page can no longer post messages.
TEST(FakeEnvironment, ClosedControllerRefusesCallsAndDropsItsWindow) {
  MiniBackend b;
  HWND child = b.view().window();
  EXPECT_EQ(b.controller->Close(), S_OK);
  EXPECT_FALSE(IsWindow(child));
  EXPECT_EQ(b.controller->put_IsVisible(TRUE), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(b.webview->Navigate(L"app://localhost/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_FALSE(b.view().post_from_page("app://localhost/", "{}"));
}

// Local Network Access as the runtime documents it: only a secure context can be granted the local
// network, a custom scheme registered without TreatAsSecure is none, and a request from a document
// that is not one fails without anyone being asked.
struct ContextCase {
  const char* page;    // the document making the request
  const char* origin;  // its origin
  bool scheme_secure;  // how the custom scheme "app" was registered
  bool secure;         // the document is a secure context
};

// Gives gtest a readable description of each parameter: the page plus how "app" was registered.
void PrintTo(const ContextCase& c, std::ostream* os) {
  *os << c.page << (c.scheme_secure ? " (app registered secure)" : " (app registered not secure)");
}

class FakeSecureContext : public ::testing::TestWithParam<ContextCase> {};

// The backend is built with the case's scheme registration and navigates to its page. Fetches are
// then checked before and after grants for the local network and for loopback.
TEST_P(FakeSecureContext, GrantsAndRequestsToTheLocalNetwork) {
  const ContextCase& c = GetParam();
  MiniBackend b(c.scheme_secure);
  ASSERT_TRUE(b.navigate(c.page).committed);
  const std::string origin = c.origin;
  View v = b.view();

  // Before any grant: a secure document is asked about (no handler answers: the request fails), one
  // that is not a secure context is not even asked. A public address needs nothing.
  NetworkRequest before = v.fetch("http://10.213.0.11:13579/api");
  EXPECT_FALSE(before.sent);
  EXPECT_EQ(before.secure_context, c.secure);
  EXPECT_EQ(before.asked, c.secure);
  EXPECT_TRUE(before.needs == std::optional(COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK));
  EXPECT_TRUE(v.fetch("http://203.0.113.5/").sent);
  EXPECT_FALSE(v.fetch("http://203.0.113.5/").needs.has_value());

  // The grant is stored for a secure context only; with it the request goes out.
  EXPECT_EQ(b.set_permission(COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK, origin), c.secure ? S_OK : E_ACCESSDENIED);
  EXPECT_EQ(stored_permissions().size(), c.secure ? 1u : 0u);
  // The three targets lie in the private ranges 10/8, 192.168/16 and 172.16/12. One stored grant
  // covers all three without asking again, and none are sent without it.
  for (const char* target : {"http://10.213.0.11:13579/api", "http://192.168.1.170:13579/", "http://172.20.0.1/"}) {
    NetworkRequest r = v.fetch(target);
    EXPECT_EQ(r.sent, c.secure) << target;
    EXPECT_FALSE(r.asked) << target;
  }
  // The local-network grant is not the loopback one.
  NetworkRequest loop = v.fetch("http://127.0.0.1:13579/");
  EXPECT_FALSE(loop.sent);
  EXPECT_TRUE(loop.needs == std::optional(COREWEBVIEW2_PERMISSION_KIND_LOOPBACK_NETWORK));
  EXPECT_EQ(b.set_permission(COREWEBVIEW2_PERMISSION_KIND_LOOPBACK_NETWORK, origin), c.secure ? S_OK : E_ACCESSDENIED);
  EXPECT_EQ(v.fetch("http://127.0.0.1:13579/").sent, c.secure);
  EXPECT_EQ(v.fetch("http://localhost:13579/").sent, c.secure);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, FakeSecureContext,
    ::testing::Values(ContextCase{"app://localhost/page", "app://localhost", false, false},
                      ContextCase{"app://localhost/page", "app://localhost", true, true},
                      ContextCase{"http://app.localhost/page", "http://app.localhost", false, true},
                      ContextCase{"https://app.test/page", "https://app.test", false, true},
                      ContextCase{"http://app.test/page", "http://app.test", false, false},
                      ContextCase{"http://app.localhost.test/page", "http://app.localhost.test", false, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A grant for another origin is no grant for the document's.
TEST(FakeSecureContext, AGrantIsTheOriginsItWasStoredFor) {
  MiniBackend b(false);
  ASSERT_TRUE(b.navigate("http://app.localhost/page").committed);
  EXPECT_EQ(b.set_permission(COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK, "https://app.localhost"), S_OK);
  EXPECT_EQ(b.set_permission(COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK, "app://localhost"), E_ACCESSDENIED);
  NetworkRequest r = b.view().fetch("http://10.213.0.11:13579/");
  EXPECT_FALSE(r.sent);
  EXPECT_TRUE(r.asked);
  EXPECT_EQ(b.set_permission(COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK, "http://app.localhost"), S_OK);
  EXPECT_TRUE(b.view().fetch("http://10.213.0.11:13579/").sent);
}

}  // namespace
