// The recording test web-view environment: environment, controller and web view, each deriving from the
// generated stubs (every method it does not serve answers E_NOTIMPL); the objects it hands the backend
// are in env_objects.hpp.
#include "fake_webview2.hpp"

#include <objbase.h>
#include <shlwapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cwctype>

#include "com.hpp"

namespace wv2fake {

namespace {

// ---- what the pages of a whole-program run do by themselves -----------------------------------------

// The frame interval of the page's animation frames.
constexpr UINT kFrameMs = 16;
// How long a visible document without painted content waits before the bridge reports it drawn.
constexpr UINT kNoContentMs = 3000;
// The page call that stands for the page's first contentful paint, not for a call.
constexpr const char* kFirstContentfulPaint = "first-contentful-paint";

struct PageCall {
  std::string uri;
  UINT delay_ms = 0;
  std::string command;
};

std::vector<PageCall>& page_calls() {
  static auto* calls = new std::vector<PageCall>();
  return *calls;
}

// How long after its document committed a page's content is painted (at once unless a page call
// `first-contentful-paint` says).
UINT content_delay(const std::string& uri) {
  for (const auto& call : page_calls())
    if (call.uri == uri && call.command == kFirstContentfulPaint) return call.delay_ms;
  return 0;
}

// A page call as the page bridge sends it.
std::string call_text(const std::string& command) {
  static std::uint64_t reply = 1000;
  ++reply;
  return "{\"cmd\":\"" + command + "\",\"callback\":" + std::to_string(2 * reply) +
         ",\"error\":" + std::to_string(2 * reply + 1) +
         ",\"payload\":{},\"options\":null,\"__reply\":" + std::to_string(reply) + "}";
}

// The origin of an address ("http://app.localhost" of "http://app.localhost/splash").
std::string origin_of(const std::string& uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return uri;
  auto path = uri.find('/', scheme_end + 3);
  return path == std::string::npos ? uri : uri.substr(0, path);
}

// ---- Local Network Access ------------------------------------------------------------------------------

// The host of an address, in lower case, without user, port or the brackets of an IPv6 address.
std::string host_of(const std::string& uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return {};
  const auto start = scheme_end + 3;
  const auto end = uri.find_first_of("/?#", start);
  std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const auto at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  return host;
}

// The address space a host is in, as Local Network Access sorts request targets. Host names other
// than localhost's are public here: this environment resolves no names.
enum class Space { loopback, local, open };

Space space_of(const std::string& host) {
  if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) ||
      host == "::1")
    return Space::loopback;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char rest = 0;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) == 4 && a < 256 && b < 256 && c < 256 &&
      d < 256) {
    if (a == 127) return Space::loopback;
    if (a == 10 || (a == 172 && b >= 16 && b < 32) || (a == 192 && b == 168) || (a == 169 && b == 254))
      return Space::local;
    return Space::open;
  }
  if (host.find(':') != std::string::npos &&
      (host.rfind("fc", 0) == 0 || host.rfind("fd", 0) == 0 || host.rfind("fe80:", 0) == 0))
    return Space::local;
  return Space::open;
}

}  // namespace

// The runtime's rule for a secure context: https; http of a loopback host (localhost, *.localhost,
// 127.0.0.0/8, [::1]); a custom scheme registered with TreatAsSecure. A custom scheme registered
// without it is not one ("treated as a Secure Context like an HTTPS site" only when set), nor is http
// of any other host, nor anything else.
bool secure_context(const std::string& origin, const std::vector<SchemeRegistration>& schemes) {
  const std::string scheme = scheme_of(origin);
  if (scheme == "https") return true;
  if (scheme == "http") return space_of(host_of(origin)) == Space::loopback;
  for (const auto& s : schemes)
    if (scheme_of(s.scheme + ":") == scheme) return s.treat_as_secure;
  return false;
}

namespace {}  // namespace

namespace detail {

// ---- the web view -----------------------------------------------------------------------------------

class WebView : public WebViewBase<Settings> {
 public:
  explicit WebView(std::vector<SchemeRegistration> schemes) : schemes_(std::move(schemes)) {}

  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (!script) return E_INVALIDARG;
    if (closed) return kClosed;
    std::wstring id = std::to_wstring(++next_script_);
    scripts_.emplace_back(id, utf8(script));
    if (handler) later([h = retain(handler), id] { h->Invoke(S_OK, id.c_str()); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    if (!id) return E_INVALIDARG;
    std::erase_if(scripts_, [&](const auto& s) { return s.first == id; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (!script) return E_INVALIDARG;
    if (closed) return kClosed;
    executed_.push_back(Sent{source_, utf8(script), false});
    if (handler) later([h = retain(handler)] { h->Invoke(S_OK, L"null"); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    if (!text) return E_INVALIDARG;
    if (closed) return kClosed;
    posted_.push_back(Sent{source_, utf8(text), false});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (!json) return E_INVALIDARG;
    if (closed) return kClosed;
    posted_.push_back(Sent{source_, utf8(json), true});
    return S_OK;
  }
#define WV2FAKE_EVENT(Name, list)                                                                                  \
  HRESULT STDMETHODCALLTYPE add_##Name(ICoreWebView2##Name##EventHandler* h, EventRegistrationToken* t) override { \
    return list.add(h, t);                                                                                         \
  }                                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken t) override { return list.remove(t); }
  WV2FAKE_EVENT(WebMessageReceived, on_message_)
  WV2FAKE_EVENT(WebResourceRequested, on_resource_)
  WV2FAKE_EVENT(NavigationStarting, on_starting_)
  WV2FAKE_EVENT(NavigationCompleted, on_completed_)
  WV2FAKE_EVENT(ContentLoading, on_loading_)
  WV2FAKE_EVENT(NewWindowRequested, on_new_window_)
  WV2FAKE_EVENT(ProcessFailed, on_process_failed_)
  WV2FAKE_EVENT(DownloadStarting, on_download_)
  WV2FAKE_EVENT(PermissionRequested, on_permission_)
#undef WV2FAKE_EVENT
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                        EventRegistrationToken* t) override {
    return on_frame_starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken t) override {
    return on_frame_starting_.remove(t);
  }

  // ---- the page side ----

  // Whether the page is visible: its controller is, and so is the window it is in.
  std::function<bool()> visible;

  // The page bridge reports that its document's content is on screen two animation frames after the
  // content was first painted, and again each time the document becomes visible; a hidden document
  // gets no frames. The content is painted with the first frame the document has while visible, or, for
  // a page whose page calls give `first-contentful-paint` a time (content that enters by script), with
  // the first frame from that time after the document committed. A document whose content has not been
  // painted after kNoContentMs of being visible is reported then, as the bridge does.
  void frames_may_run() {
    later([self = retain(this), doc = document_] {
      if (!self->shown(doc)) return;
      if (self->painted_) return self->report_drawn(doc);
      const DWORD now = GetTickCount();
      const UINT wait = UINT(std::max<LONG>(0, LONG(self->content_at_ - now))) + kFrameMs;
      const bool limit = wait > kNoContentMs;
      after(limit ? kNoContentMs : wait, [self, doc, limit] {
        if (!self->shown(doc) || self->painted_) return;
        self->painted_ = true;
        log_line((limit ? "no content " : "content ") + self->source_);
        self->report_drawn(doc);
      });
    });
  }

  bool shown(std::uint64_t doc) const { return !closed && doc == document_ && visible && visible(); }

  void report_drawn(std::uint64_t doc) {
    after(2 * kFrameMs, [self = retain(this), doc] {
      if (!self->shown(doc) || !self->has_bridge()) return;
      log_line("drawn " + self->source_);
      self->message_from(self->source_, call_text("__page_drawn"));
    });
  }

  // The document got the bridge: one of its scripts reports drawing, for documents of its origin.
  bool has_bridge() const {
    const std::string origin = "\"" + origin_of(source_) + "\"";
    return std::any_of(document_scripts_.begin(), document_scripts_.end(), [&](const std::string& s) {
      return s.find("__page_drawn") != std::string::npos && s.find(origin) != std::string::npos;
    });
  }

  // The calls a whole-program run's pages make by themselves (PELMARK_FAKE_WEBVIEW2_PAGE_CALLS).
  void make_page_calls() {
    for (const auto& call : page_calls()) {
      if (call.uri != source_ || call.command == kFirstContentfulPaint) continue;
      after(call.delay_ms, [self = retain(this), doc = document_, call] {
        if (self->closed || doc != self->document_) return;
        log_line("call " + call.command + " from " + call.uri);
        self->message_from(self->source_, call_text(call.command));
      });
    }
  }

  HRESULT go(const std::string& uri) override {
    navigate_later(uri);
    return S_OK;
  }

  // ask: whether the NavigationStarting handlers hear of it.
  void navigate_later(const std::string& uri,
                      COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT, bool ask = true) {
    later([self = retain(this), uri, kind, ask] {
      if (!self->closed) self->run_navigation(uri, kind, ask);
    });
  }

  // window.open or a link with a target: opens a window of the runtime's own unless a handler took it.
  Popup open_window(const std::string& uri) {
    Popup p;
    if (closed) return p;
    auto args = make<NewWindowRequested>(wide(uri));
    on_new_window_.fire(static_cast<ICoreWebView2*>(this),
                        static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
    p.handled = args->handled();
    p.given_a_window = args->given_a_window();
    p.opened = !p.handled;
    if (p.opened) ++popups_;
    log_line("new window " + uri + (p.opened ? " opened" : " refused"));
    return p;
  }

  // A frame of the current document going to another address: whether it may (no handler cancelled it).
  bool frame_navigation(const std::string& uri, COREWEBVIEW2_NAVIGATION_KIND kind) {
    if (closed) return false;
    auto args = make<NavigationStarting>(wide(uri), ++next_navigation_, kind);
    on_frame_starting_.fire(static_cast<ICoreWebView2*>(this),
                            static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
    log_line("frame navigate " + uri + (args->cancelled() ? " cancelled" : ""));
    return !args->cancelled();
  }

  Download download(const std::string& uri) {
    Download d;
    if (closed) return d;
    auto args = make<DownloadStarting>(wide(uri));
    on_download_.fire(static_cast<ICoreWebView2*>(this),
                      static_cast<ICoreWebView2DownloadStartingEventArgs*>(args.get()));
    d.cancelled = args->cancelled();
    d.handled = args->handled();
    d.saved = !d.cancelled;
    if (d.saved) ++downloads_;
    log_line("download " + uri + (d.saved ? " saved" : " cancelled"));
    return d;
  }

  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind, int exit_code) {
    if (closed) return;
    auto args = make<ProcessFailed>(kind, exit_code);
    on_process_failed_.fire(static_cast<ICoreWebView2*>(this),
                            static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
  }

  // A request of the current document to `target`, held to Local Network Access: the application's
  // documents have no address of their own and count as public, so a request to a loopback or a
  // private address needs the permission of the document's origin. A document that is not a secure
  // context has none and is never asked about; one that is has its stored state, or else the runtime
  // asks PermissionRequested, whose handlers decide (left at DEFAULT, the user would be prompted: no
  // one answers here, and the request fails).
  NetworkRequest fetch(const std::string& target) {
    NetworkRequest r;
    if (closed) return r;
    const std::string origin = origin_of(source_);
    r.secure_context = secure_context(origin, schemes_);
    const Space space = space_of(host_of(target));
    if (space == Space::open) {
      r.sent = true;
    } else {
      r.needs = space == Space::loopback ? COREWEBVIEW2_PERMISSION_KIND_LOOPBACK_NETWORK
                                         : COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK;
      if (r.secure_context) {
        const auto stored = stored_permissions();
        auto it = std::find_if(stored.begin(), stored.end(),
                               [&](const StoredPermission& p) { return p.kind == *r.needs && p.origin == origin; });
        if (it != stored.end()) {
          r.sent = it->state == COREWEBVIEW2_PERMISSION_STATE_ALLOW;
        } else {
          r.asked = true;
          r.sent = request_permission(*r.needs, source_) == COREWEBVIEW2_PERMISSION_STATE_ALLOW;
        }
      }
    }
    log_line("fetch " + target + " from " + source_ + (r.sent ? " sent" : " refused") +
             (r.secure_context ? "" : " (not a secure context)"));
    return r;
  }

  COREWEBVIEW2_PERMISSION_STATE request_permission(COREWEBVIEW2_PERMISSION_KIND kind, const std::string& uri) {
    if (closed) return COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    auto args = make<PermissionRequested>(kind, wide(uri));
    on_permission_.fire(static_cast<ICoreWebView2*>(this),
                        static_cast<ICoreWebView2PermissionRequestedEventArgs*>(args.get()));
    log_line("permission " + std::to_string(int(kind)) + " for " + uri + ": state " +
             std::to_string(int(args->state())));
    return args->state();
  }

  void run_navigation(const std::string& uri, COREWEBVIEW2_NAVIGATION_KIND kind, bool ask) {
    Load load;
    load.uri = uri;
    load.kind = kind;
    load.permissions = stored_permissions();
    const UINT64 id = ++next_navigation_;
    auto starting = make<NavigationStarting>(wide(uri), id, kind);
    if (ask)
      on_starting_.fire(static_cast<ICoreWebView2*>(this),
                        static_cast<ICoreWebView2NavigationStartingEventArgs*>(starting.get()));
    if (starting->cancelled()) {
      load.cancelled = true;
      log_line("navigate " + uri + " cancelled");
      loads_.push_back(std::move(load));
      return;
    }
    const std::string scheme = scheme_of(uri);
    const bool web = scheme == "http" || scheme == "https";
    const bool custom =
        std::any_of(schemes_.begin(), schemes_.end(), [&](const auto& s) { return s.scheme == scheme; });
    if (web || custom || scheme == "about") {
      load.answer = resource(uri, "GET", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
      // Any answer is a document (a 404 page too); without one, a registered scheme has nothing behind
      // it, while the web has the network (none here: such a document stands for any foreign page).
      load.committed = load.answer.answered || web || scheme == "about";
      load.success =
          load.committed && (!load.answer.answered || (load.answer.status >= 200 && load.answer.status < 400));
    }
    if (load.committed) {
      source_ = uri;
      if (on_first_page) std::exchange(on_first_page, nullptr)();
      if (on_page) on_page();
      ++document_;
      painted_ = false;
      content_at_ = GetTickCount() + content_delay(uri);
      for (const auto& s : scripts_) load.scripts.push_back(s.second);
      document_scripts_ = load.scripts;
      auto loading = make<ContentLoading>(id);
      on_loading_.fire(static_cast<ICoreWebView2*>(this),
                       static_cast<ICoreWebView2ContentLoadingEventArgs*>(loading.get()));
    }
    log_line("navigate " + uri + " -> " +
             (load.answer.answered ? std::to_string(load.answer.status) : std::string("unanswered")) + " " +
             load.answer.header("Content-Type") + " " + std::to_string(load.answer.body.size()) + " bytes" +
             (load.committed ? "" : " failed"));
    loads_.push_back(load);
    auto done = make<NavigationCompleted>(load.success, id);
    on_completed_.fire(static_cast<ICoreWebView2*>(this),
                       static_cast<ICoreWebView2NavigationCompletedEventArgs*>(done.get()));
    if (load.committed) {
      frames_may_run();
      make_page_calls();
    }
  }

  Answer resource(const std::string& uri, const std::string& method, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) {
    const std::wstring w = wide(uri);
    if (!filtered(w, ctx)) return {};
    auto args = make<ResourceRequested>(make<Request>(w, wide(method)), ctx);
    on_resource_.fire(static_cast<ICoreWebView2*>(this),
                      static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
    return args->answer();
  }

  bool message_from(const std::string& source, const std::string& text) {
    if (closed || on_message_.size() == 0 || !settings_->flag("IsWebMessageEnabled")) return false;
    auto args = make<MessageReceived>(wide(source), wide(text));
    on_message_.fire(static_cast<ICoreWebView2*>(this),
                     static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
    return true;
  }

  void close() {
    closed = true;
    on_message_.clear();
    on_resource_.clear();
    on_starting_.clear();
    on_completed_.clear();
    on_loading_.clear();
    on_new_window_.clear();
    on_process_failed_.clear();
    on_frame_starting_.clear();
    on_download_.clear();
    on_permission_.clear();
  }

  std::uint64_t document_ = 0;                 // counts committed documents
  bool painted_ = false;                       // the current document's content has been painted
  DWORD content_at_ = 0;                       // when it can be (GetTickCount)
  std::vector<std::string> document_scripts_;  // the scripts the current document got
  std::vector<std::pair<std::wstring, std::string>> scripts_;
  std::vector<Load> loads_;
  std::vector<Sent> executed_, posted_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> on_message_;
  int popups_ = 0;
  int downloads_ = 0;                   // downloads the runtime went on with
  std::function<void()> on_first_page;  // once, when a document first commits
  std::function<void()> on_page;        // each time a document commits

 private:
  std::vector<SchemeRegistration> schemes_;
  int next_script_ = 0;
  UINT64 next_navigation_ = 0;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> on_resource_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> on_starting_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> on_completed_;
  Handlers<ICoreWebView2ContentLoadingEventHandler> on_loading_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> on_new_window_;
  Handlers<ICoreWebView2ProcessFailedEventHandler> on_process_failed_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> on_frame_starting_;
  Handlers<ICoreWebView2DownloadStartingEventHandler> on_download_;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> on_permission_;
};

// ---- the controller: the web view's window inside the backend's --------------------------------------

class Controller : public ChildController {
 public:
  Controller(HWND parent, std::vector<SchemeRegistration> schemes)
      : ChildController(parent), webview_(make<WebView>(std::move(schemes))) {
    // As the runtime does, the page is visible while the web view is and its window is on screen.
    webview_->visible = [this] { return !closed_ && visible_ && IsWindow(parent_) && IsWindowVisible(parent_); };
  }
  ~Controller() override { webview_->visible = nullptr; }

  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    const bool was = visible_;
    HRESULT hr = ChildController::put_IsVisible(visible);
    if (FAILED(hr)) return hr;
    log_line(std::string("visible ") + (visible ? "true " : "false ") + webview_->source_);
    if (visible && !was) webview_->frames_may_run();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (closed_) return kClosed;
    return give(out, Ref<ICoreWebView2>(webview_.get(), true).detach());
  }

  bool press(UINT key, COREWEBVIEW2_KEY_EVENT_KIND kind) {
    auto args = make<KeyPressed>(kind, key);
    on_key_.fire(static_cast<ICoreWebView2Controller*>(this),
                 static_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(args.get()));
    return args->handled();
  }

  Ref<WebView> webview_;

 private:
  void closing() override {
    webview_->close();
    log_line("controller closed " + webview_->source_);
  }
};

}  // namespace detail

// ---- what was made, for the tests ------------------------------------------------------------------

namespace {

Behaviour& behaviour() {
  static Behaviour b;
  return b;
}

// The profile every web view of the environment shares: it stores permissions, answered a little
// later than work the queue already holds, as the runtime answers from its browser process (a page
// that loads without waiting for the answer loads without the permission).
constexpr UINT kProfileAnswerMs = 30;

// Local Network Access is granted to secure contexts only: a grant of local-network or loopback-network
// for an origin that is not one is refused (E_ACCESSDENIED, this environment's choice: the runtime's
// reference names no code for it) and nothing is stored.
class Profile : public ComObject<wv2stub::ICoreWebView2Profile4_Stub> {
 public:
  explicit Profile(std::vector<SchemeRegistration> schemes) : schemes_(std::move(schemes)) {}

  HRESULT STDMETHODCALLTYPE SetPermissionState(COREWEBVIEW2_PERMISSION_KIND kind, LPCWSTR origin,
                                               COREWEBVIEW2_PERMISSION_STATE state,
                                               ICoreWebView2SetPermissionStateCompletedHandler* handler) override {
    if (!origin) return E_INVALIDARG;
    const bool known =
        !(behaviour().permission_kinds_unknown && kind > COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE);
    StoredPermission p{kind, utf8(origin), state};
    const bool network =
        kind == COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK || kind == COREWEBVIEW2_PERMISSION_KIND_LOOPBACK_NETWORK;
    const bool refused =
        known && network && state == COREWEBVIEW2_PERMISSION_STATE_ALLOW && !secure_context(p.origin, schemes_);
    log_line("set permission " + std::to_string(int(kind)) + " for " + p.origin +
             (!known    ? ": unknown kind"
              : refused ? ": refused, not a secure context"
                        : ""));
    const HRESULT result = !known ? E_INVALIDARG : refused ? E_ACCESSDENIED : S_OK;
    after(kProfileAnswerMs, [self = retain(this), p, h = retain(handler), result] {
      if (SUCCEEDED(result)) {
        std::erase_if(self->stored,
                      [&](const StoredPermission& s) { return s.kind == p.kind && s.origin == p.origin; });
        self->stored.push_back(p);
      }
      if (h) h->Invoke(result);
    });
    return S_OK;
  }
  std::vector<StoredPermission> stored;

 private:
  std::vector<SchemeRegistration> schemes_;
};

// A profile of a runtime that keeps no permissions for the application.
class PlainProfile : public ComObject<wv2stub::ICoreWebView2Profile_Stub> {};

struct Registry {
  std::vector<EnvironmentRecord> environments;
  std::vector<Ref<detail::Controller>> controllers;
  Ref<Profile> profile;  // the last environment's
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

void end_browser_process_now(int exit_code) {
  log_line("browser process ended");
  for (auto& c : registry().controllers)
    c->webview_->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, exit_code);
}

class Environment : public ComObject<wv2stub::ICoreWebView2Environment_Stub> {
 public:
  explicit Environment(std::vector<SchemeRegistration> schemes) : schemes_(std::move(schemes)) {
    if (behaviour().profile_keeps_no_permissions) {
      profile_ = adopt<ICoreWebView2Profile>(new PlainProfile());
    } else {
      registry().profile = make<Profile>(schemes_);
      profile_ = Ref<ICoreWebView2Profile>(registry().profile.get(), true);
    }
  }

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    if (behaviour().controllers_never_ready) {
      log_line("controller never made");
      kept_.push_back(retain(handler));  // held, never called
      return S_OK;
    }
    later([self = retain(this), parent, h = retain(handler)] {
      if (!IsWindow(parent)) {
        h->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE), nullptr);
        return;
      }
      auto c = make<detail::Controller>(parent, self->schemes_);
      c->webview_->profile_ = self->profile_;
      registry().controllers.push_back(c);
      if (behaviour().browser_exits_after_first_page)
        c->webview_->on_first_page = [] { later([] { end_browser_process_now(behaviour().browser_exit_code); }); };
      if (behaviour().render_exits_after_every_page) {
        detail::WebView* view = c->webview_.get();
        view->on_page = [view] {
          later([self = retain(view)] {
            log_line("render process ended " + self->source_);
            self->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, behaviour().browser_exit_code);
          });
        };
      }
      log_line("controller made");
      h->Invoke(S_OK, c.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    return give(out, new detail::Response(content, status, reason, headers));
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    return give(out, co_string(L"0.0.0.0 (test environment)"));
  }

 private:
  std::vector<SchemeRegistration> schemes_;
  Ref<ICoreWebView2Profile> profile_;
  std::vector<Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>> kept_;
};

detail::Controller& at(detail::Controller* c) { return *c; }

}  // namespace

HRESULT STDMETHODCALLTYPE create_environment(PCWSTR browser_folder, PCWSTR user_data_folder,
                                             ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  EnvironmentRecord rec;
  rec.browser_folder = utf8(browser_folder);
  rec.user_data_folder = utf8(user_data_folder);
  rec.had_options = options != nullptr;
  rec.schemes = scheme_registrations(options);
  registry().environments.push_back(rec);
  std::string line = "environment user_data=" + rec.user_data_folder;
  for (const auto& s : rec.schemes) line += " scheme=" + s.scheme + (s.treat_as_secure ? "(secure)" : "");
  log_line(line);
  if (behaviour().environment_never_ready) {
    log_line("environment never made");
    static auto* kept = new std::vector<Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>>();
    kept->push_back(retain(handler));  // held, never called
    return S_OK;
  }
  later([h = retain(handler), schemes = rec.schemes] {
    auto env = make<Environment>(schemes);
    h->Invoke(S_OK, env.get());
  });
  return S_OK;
}

std::vector<EnvironmentRecord> environments() { return registry().environments; }

std::vector<View> views() {
  std::vector<View> out;
  for (const auto& c : registry().controllers) out.emplace_back(c.get());
  return out;
}

std::vector<StoredPermission> stored_permissions() {
  return registry().profile ? registry().profile->stored : std::vector<StoredPermission>{};
}

void reset() {
  for (auto& c : registry().controllers) c->Close();
  registry().controllers.clear();
  registry().environments.clear();
  registry().profile = Ref<Profile>();
}

bool pump(const std::function<bool()>& done, int timeout_ms) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  while (!done()) {
    if (GetTickCount64() >= end) return done();
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    } else {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
  }
  return true;
}

void set_behaviour(const Behaviour& b) { behaviour() = b; }

void end_browser_process(int exit_code) { end_browser_process_now(exit_code); }
void set_page_calls(const std::string& spec) {
  page_calls().clear();
  std::size_t at = 0;
  while (at < spec.size()) {
    std::size_t end = spec.find(';', at);
    if (end == std::string::npos) end = spec.size();
    const std::string item = spec.substr(at, end - at);
    const auto a = item.find(' '), b = a == std::string::npos ? a : item.find(' ', a + 1);
    if (b != std::string::npos)
      page_calls().push_back(
          PageCall{item.substr(0, a), UINT(std::stoul(item.substr(a + 1, b - a - 1))), item.substr(b + 1)});
    at = end + 1;
  }
}

// ---- View -------------------------------------------------------------------------------------------

HWND View::window() const { return at(c_).hwnd_; }
HWND View::parent() const { return at(c_).parent_; }
RECT View::bounds() const { return at(c_).bounds_; }
bool View::visible() const { return at(c_).visible_; }
bool View::closed() const { return at(c_).closed_; }
std::optional<COREWEBVIEW2_COLOR> View::background() const { return at(c_).background_; }
std::map<std::string, bool> View::settings() const { return at(c_).webview_->settings_->set; }
std::string View::source() const { return at(c_).webview_->source_; }
std::vector<std::string> View::document_scripts() const {
  std::vector<std::string> out;
  for (const auto& s : at(c_).webview_->scripts_) out.push_back(s.second);
  return out;
}
std::vector<Filter> View::filters() const { return at(c_).webview_->filters_; }
const std::vector<Load>& View::loads() const { return at(c_).webview_->loads_; }
const std::vector<Sent>& View::executed() const { return at(c_).webview_->executed_; }
const std::vector<Sent>& View::posted() const { return at(c_).webview_->posted_; }
std::size_t View::message_handlers() const { return at(c_).webview_->on_message_.size(); }
void View::navigate(const std::string& uri, COREWEBVIEW2_NAVIGATION_KIND kind) {
  at(c_).webview_->navigate_later(uri, kind);
}
void View::arrive(const std::string& uri) {
  at(c_).webview_->navigate_later(uri, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT, false);
}
Popup View::open_window(const std::string& uri) { return at(c_).webview_->open_window(uri); }
int View::popups() const { return at(c_).webview_->popups_; }
std::optional<bool> View::external_drop() const { return at(c_).external_drop_; }
bool View::frame_navigate(const std::string& uri, COREWEBVIEW2_NAVIGATION_KIND kind) {
  return at(c_).webview_->frame_navigation(uri, kind);
}
Download View::download(const std::string& uri) { return at(c_).webview_->download(uri); }
int View::downloads() const { return at(c_).webview_->downloads_; }
int View::position_notes() const { return at(c_).position_notes_; }
void View::process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind, int exit_code) {
  at(c_).webview_->process_failed(kind, exit_code);
}
Answer View::request(const std::string& uri, const std::string& method, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  return at(c_).webview_->resource(uri, method, context);
}
bool View::post_from_page(const std::string& source, const std::string& text) {
  return at(c_).webview_->message_from(source, text);
}
bool View::press_key(UINT key, COREWEBVIEW2_KEY_EVENT_KIND kind) { return at(c_).press(key, kind); }
NetworkRequest View::fetch(const std::string& uri) { return at(c_).webview_->fetch(uri); }
COREWEBVIEW2_PERMISSION_STATE View::request_permission(COREWEBVIEW2_PERMISSION_KIND kind, const std::string& uri) {
  return at(c_).webview_->request_permission(kind, uri);
}

// ---- helpers of the self-tests ---------------------------------------------------------------------

HWND host_window(const wchar_t* title) {
  static ATOM cls = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PelmarkSelfTestHost";
    return RegisterClassW(&wc);
  }();
  return CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(cls)), title, WS_OVERLAPPEDWINDOW, 0, 0,
                         640, 480, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

Ref<ICoreWebView2Controller> make_controller(ICoreWebView2Environment* env, HWND host, int timeout_ms) {
  Ref<ICoreWebView2Controller> controller;
  HRESULT result = S_OK;
  env->CreateCoreWebView2Controller(
      host,
      callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>([&](HRESULT r, ICoreWebView2Controller* c) {
        result = r;
        controller = retain(c);
        return S_OK;
      }).get());
  pump([&] { return bool(controller) || FAILED(result); }, timeout_ms);
  return controller;
}

Ref<ICoreWebView2WebResourceResponse> html_answer(ICoreWebView2Environment* env, const std::string& body, bool found) {
  Ref<IStream> s = adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
  Ref<ICoreWebView2WebResourceResponse> resp;
  env->CreateWebResourceResponse(s.get(), found ? 200 : 404, found ? L"OK" : L"Not Found", L"Content-Type: text/html",
                                 resp.put());
  return resp;
}

std::string request_uri(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Ref<ICoreWebView2WebResourceRequest> req;
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Request(req.put())) || !req || FAILED(req->get_Uri(&uri))) return {};
  return take(uri);
}

}  // namespace wv2fake
