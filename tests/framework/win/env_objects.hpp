#pragma once
// The objects both test web-view environments hand the backend (the recording one and the one driving
// Chromium): resource requests and responses, event arguments, settings, event registrations, and work
// queued on the UI thread as the runtime queues its completion callbacks.
#include <windows.h>

#include <WebView2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com.hpp"

namespace wv2fake {

// What the backend answered to one resource request.
struct Answer {
  bool answered = false;  // put_Response was called with a response
  // Stays 0 when nothing answered; it is -1, with the reason "foreign response object", when the
  // response handed back was not made here.
  int status = 0;
  std::string reason;
  std::string headers;  // as given to CreateWebResourceResponse ("Name: value" lines)
  std::string body;     // the content stream, read from its position at the time of the answer
  // The value of one header ("" when absent); names compare without regard to case.
  std::string header(std::string_view name) const;
};

// A resource filter the backend added.
struct Filter {
  std::string uri;
  // A filter whose context is COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL matches requests of every
  // context in filtered().
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
};

// A custom scheme the environment options register.
struct SchemeRegistration {
  std::string scheme;
  bool treat_as_secure = false;
  bool has_authority = false;
  std::vector<std::string> allowed_origins;
};

// The custom schemes the options register (ICoreWebView2EnvironmentOptions4), in their order; none
// without options or that interface.
std::vector<SchemeRegistration> scheme_registrations(ICoreWebView2EnvironmentOptions* options);

// The fields of "Name: value" lines, in order.
std::vector<std::pair<std::string, std::string>> header_fields(const std::string& lines);

// Runs fn later from the calling thread's message queue (the thread that first called it); after(): once
// `ms` have passed.
void later(std::function<void()> fn);
void after(UINT ms, std::function<void()> fn);

// A line to the log file set with set_log_file (none: nothing is written).
void set_log_file(const std::wstring& path);
void log_line(const std::string& line);

// A resource filter's pattern: '*' matches any run of characters; letters compare without regard to case.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text);
// An address's scheme in lower case ("" when it has none).
std::string scheme_of(const std::string& uri);

// The rest of a stream from its position.
std::string read_stream(IStream* s);

// ---- event registrations ----------------------------------------------------------------------------
template <class H>
class Handlers {
 public:
  // Tokens count up from 1 and are never handed out twice, so removing one cannot make a later
  // registration share its value. Each handler keeps one added reference until it is removed or
  // cleared. A null handler or token gives E_POINTER and registers nothing.
  HRESULT add(H* h, EventRegistrationToken* token) {
    if (!h || !token) return E_POINTER;
    token->value = ++next_;
    list_.emplace_back(token->value, retain(h));
    return S_OK;
  }
  // An unknown or already removed token is not an error: the call returns S_OK and changes
  // nothing.
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(list_, [&](const auto& e) { return e.first == token.value; });
    return S_OK;
  }
  // Calls every handler registered when the event starts, in registration order.
  template <class... A>
  void fire(A... a) {
    // The list is copied with its references first, so a handler that adds or removes
    // registrations while being called does not disturb this pass. A handler removed meanwhile is
    // still called this once. The HRESULTs of Invoke are not looked at.
    auto now = list_;
    for (auto& e : now) e.second->Invoke(a...);
  }
  std::size_t size() const { return list_.size(); }
  void clear() { list_.clear(); }

 private:
  std::int64_t next_ = 0;
  // Pairs of token value and owned handler, in registration order.
  std::vector<std::pair<std::int64_t, Ref<H>>> list_;
};

// An out parameter's value.
template <class T, class V>
HRESULT give(T* out, V&& value) {
  // A null out pointer gives E_POINTER and nothing is stored.
  if (!out) return E_POINTER;
  *out = std::forward<V>(value);
  return S_OK;
}

namespace detail {

// A response made through this environment, kept so answer() can read back what the backend built.
// A null reason becomes empty. The header block is converted to UTF-8 once at construction and
// nothing here changes it later.
class Response : public ComObject<wv2stub::ICoreWebView2WebResourceResponse_Stub> {
 public:
  Response(IStream* content, int status, LPCWSTR reason, LPCWSTR headers)
      : content_(retain(content)), status_(status), reason_(reason ? reason : L""), headers_(utf8(headers)) {}

  // Copying the Ref adds a reference and detach hands that one to the caller, so content_ keeps
  // its own. With no content the caller gets null.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return give(out, Ref<IStream>(content_).detach()); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = retain(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override { return give(out, status_); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return give(out, co_string(reason_)); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    reason_ = reason ? reason : L"";
    return S_OK;
  }

  // Reading the body advances the content stream, so a second answer() on the same stream sees
  // only what remains after the first.
  Answer answer() const { return Answer{true, status_, utf8(reason_), headers_, read_stream(content_.get())}; }

 private:
  Ref<IStream> content_;
  int status_;
  std::wstring reason_;
  std::string headers_;
};

// Only the address and method are carried. get_Content always gives null, as for a request without
// a body.
class Request : public ComObject<wv2stub::ICoreWebView2WebResourceRequest_Stub> {
 public:
  Request(std::wstring uri, std::wstring method) : uri_(std::move(uri)), method_(std::move(method)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(out, co_string(uri_)); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return give(out, co_string(method_)); }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return give(out, nullptr); }

 private:
  std::wstring uri_, method_;
};

class ResourceRequested : public ComObject<wv2stub::ICoreWebView2WebResourceRequestedEventArgs_Stub> {
 public:
  ResourceRequested(Ref<Request> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(std::move(request)), context_(context) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    // The caller gets a reference of its own; request_ keeps the event's reference.
    return give(out, Ref<ICoreWebView2WebResourceRequest>(request_.get(), true).detach());
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    // Null until a handler has called put_Response.
    return give(out, Ref<ICoreWebView2WebResourceResponse>(response_).detach());
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = retain(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    return give(out, context_);
  }

  // The local copy adds a reference, which keeps the response alive while it is read. dynamic_cast
  // tells apart the Response objects made here from any other implementation of the interface.
  Answer answer() const {
    // Only responses this environment made can be read back; anything else is no answer.
    if (!response_) return {};
    Ref<ICoreWebView2WebResourceResponse> r = response_;
    auto* ours = dynamic_cast<Response*>(r.get());
    if (!ours) return Answer{true, -1, "foreign response object", "", ""};
    return ours->answer();
  }

 private:
  Ref<Request> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
  Ref<ICoreWebView2WebResourceResponse> response_;
};

class MessageReceived : public ComObject<wv2stub::ICoreWebView2WebMessageReceivedEventArgs_Stub> {
 public:
  MessageReceived(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give(out, co_string(source_)); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override { return give(out, co_string(text_)); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    // A string posted by the page arrives as a JSON string.
    if (!out) return E_POINTER;
    std::wstring j = L"\"";
    for (wchar_t ch : text_) {
      if (ch == L'"' || ch == L'\\') {
        j += L'\\';
        j += ch;
      } else if (ch < 0x20) {
        wchar_t esc[8];
        swprintf(esc, 8, L"\\u%04x", static_cast<unsigned>(ch));
        j += esc;
      } else {
        j += ch;
      }
    }
    *out = co_string(j + L"\"");
    return S_OK;
  }

 private:
  std::wstring source_, text_;
};

// User-initiated and redirected always read FALSE. The Cancel a handler sets is kept and read back
// by cancelled().
class NavigationStarting : public ComObject<wv2stub::ICoreWebView2NavigationStartingEventArgs3_Stub> {
 public:
  NavigationStarting(std::wstring uri, UINT64 id, COREWEBVIEW2_NAVIGATION_KIND kind)
      : uri_(std::move(uri)), id_(id), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_NavigationKind(COREWEBVIEW2_NAVIGATION_KIND* out) override { return give(out, kind_); }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(out, co_string(uri_)); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return give(out, FALSE); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return give(out, FALSE); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return give(out, cancel_); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return give(out, id_); }
  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  UINT64 id_;
  COREWEBVIEW2_NAVIGATION_KIND kind_;
  BOOL cancel_ = FALSE;
};

// Records the handler's choices: whether it marked the request handled and whether it supplied a
// web view, read back by handled() and given_a_window().
class NewWindowRequested : public ComObject<wv2stub::ICoreWebView2NewWindowRequestedEventArgs_Stub> {
 public:
  explicit NewWindowRequested(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(out, co_string(uri_)); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return give(out, TRUE); }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return give(out, handled_); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override {
    // The caller gets its own reference, or null when no window was put.
    return give(out, Ref<ICoreWebView2>(window_).detach());
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
    window_ = retain(window);
    return S_OK;
  }
  bool handled() const { return handled_; }
  bool given_a_window() const { return bool(window_); }

 private:
  std::wstring uri_;
  BOOL handled_ = FALSE;
  Ref<ICoreWebView2> window_;
};

class ProcessFailed : public ComObject<wv2stub::ICoreWebView2ProcessFailedEventArgs2_Stub> {
 public:
  ProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind, int exit_code) : kind_(kind), exit_code_(exit_code) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    return give(out, kind_);
  }
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* out) override {
    // Every failure is reported with the reason CRASHED; only the kind and exit code vary.
    return give(out, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
  }
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* out) override { return give(out, exit_code_); }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
  int exit_code_;
};

class DownloadOperation : public ComObject<wv2stub::ICoreWebView2DownloadOperation_Stub> {
 public:
  explicit DownloadOperation(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(out, co_string(uri_)); }

 private:
  std::wstring uri_;
};

// The operation is created together with the event from the same address. get_DownloadOperation
// hands out an added reference, so the event keeps its own.
class DownloadStarting : public ComObject<wv2stub::ICoreWebView2DownloadStartingEventArgs_Stub> {
 public:
  explicit DownloadStarting(std::wstring uri) : operation_(make<DownloadOperation>(std::move(uri))) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override {
    return give(out, Ref<ICoreWebView2DownloadOperation>(operation_.get(), true).detach());
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return give(out, cancel_); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return give(out, handled_); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  bool cancelled() const { return cancel_; }
  bool handled() const { return handled_; }

 private:
  Ref<DownloadOperation> operation_;
  BOOL cancel_ = FALSE, handled_ = FALSE;
};

class NavigationCompleted : public ComObject<wv2stub::ICoreWebView2NavigationCompletedEventArgs_Stub> {
 public:
  NavigationCompleted(bool ok, UINT64 id) : ok_(ok), id_(id) {}
  // The bool is widened to a BOOL of 1 or 0.
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override { return give(out, ok_); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    // A success reports the status UNKNOWN, and a failure always reports CONNECTION_ABORTED,
    // whatever caused it.
    return give(out, ok_ ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return give(out, id_); }

 private:
  bool ok_;
  UINT64 id_;
};

class ContentLoading : public ComObject<wv2stub::ICoreWebView2ContentLoadingEventArgs_Stub> {
 public:
  explicit ContentLoading(UINT64 id) : id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) override { return give(out, FALSE); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return give(out, id_); }

 private:
  UINT64 id_;
};

class KeyPressed : public ComObject<wv2stub::ICoreWebView2AcceleratorKeyPressedEventArgs_Stub> {
 public:
  KeyPressed(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key) : kind_(kind), key_(key) {}
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* out) override { return give(out, kind_); }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* out) override { return give(out, key_); }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* out) override {
    if (!out) return E_POINTER;
    *out = 1;  // repeat count 1
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return give(out, handled_); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  bool handled() const { return handled_; }

 private:
  COREWEBVIEW2_KEY_EVENT_KIND kind_;
  UINT key_;
  BOOL handled_ = FALSE;
};

// The state starts at DEFAULT and SavesInProfile starts TRUE, so a handler that touches neither
// leaves the decision at DEFAULT.
class PermissionRequested : public ComObject<wv2stub::ICoreWebView2PermissionRequestedEventArgs3_Stub> {
 public:
  PermissionRequested(COREWEBVIEW2_PERMISSION_KIND kind, std::wstring uri) : kind_(kind), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(out, co_string(uri_)); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) override { return give(out, kind_); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return give(out, FALSE); }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* out) override { return give(out, state_); }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    // States are compared as numbers against the range DEFAULT..DENY. A value outside it returns
    // E_INVALIDARG and keeps the previous state.
    if (state < COREWEBVIEW2_PERMISSION_STATE_DEFAULT || state > COREWEBVIEW2_PERMISSION_STATE_DENY)
      return E_INVALIDARG;
    state_ = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return give(out, handled_); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SavesInProfile(BOOL* out) override { return give(out, saves_); }
  HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL saves) override {
    saves_ = saves;
    return S_OK;
  }
  COREWEBVIEW2_PERMISSION_STATE state() const { return state_; }

 private:
  COREWEBVIEW2_PERMISSION_KIND kind_;
  std::wstring uri_;
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  BOOL handled_ = FALSE;
  BOOL saves_ = TRUE;
};

// ---- settings ---------------------------------------------------------------------------------------

class Settings : public ComObject<wv2stub::ICoreWebView2Settings6_Stub> {
 public:
// Each flag becomes a getter and a putter keyed in `set` by the flag's name without the get_/put_
// prefix. A flag never put reads TRUE. Any non-zero BOOL is stored as true, so
// put_IsScriptEnabled(5) reads back as TRUE.
#define WV2FAKE_FLAG(Name)                                    \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* out) override {  \
    if (!out) return E_POINTER;                               \
    auto it = set.find(#Name);                                \
    *out = it == set.end() ? TRUE : it->second;               \
    return S_OK;                                              \
  }                                                           \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override { \
    set[#Name] = value != FALSE;                              \
    return S_OK;                                              \
  }
  WV2FAKE_FLAG(IsScriptEnabled)
  WV2FAKE_FLAG(IsWebMessageEnabled)
  WV2FAKE_FLAG(AreDefaultScriptDialogsEnabled)
  WV2FAKE_FLAG(IsStatusBarEnabled)
  WV2FAKE_FLAG(AreDevToolsEnabled)
  WV2FAKE_FLAG(AreDefaultContextMenusEnabled)
  WV2FAKE_FLAG(AreHostObjectsAllowed)
  WV2FAKE_FLAG(IsZoomControlEnabled)
  WV2FAKE_FLAG(IsBuiltInErrorPageEnabled)
  WV2FAKE_FLAG(AreBrowserAcceleratorKeysEnabled)
  WV2FAKE_FLAG(IsPinchZoomEnabled)
  WV2FAKE_FLAG(IsSwipeNavigationEnabled)
#undef WV2FAKE_FLAG

  bool flag(const std::string& name) const {
    // Uses the same default as the getters, so flag("IsStatusBarEnabled") is true until a put says
    // otherwise.
    auto it = set.find(name);
    return it == set.end() || it->second;
  }
  // Holds only the flags that were put. Leaving a flag out means true, not false.
  std::map<std::string, bool> set;
};

// The web view's part both environments share: its settings, the current document's address, the
// resource filters and the closed state after which calls fail as the runtime's do. Navigate checks
// the address and hands it to go().
template <class SettingsType>
class WebViewBase : public ComObject<wv2stub::ICoreWebView2_13_Stub> {
 public:
  // The getters guarded by `closed` return this HRESULT once the web view is closed.
  static constexpr HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    if (closed) return kClosed;
    return give(out, Ref<ICoreWebView2Settings>(settings_.get(), true).detach());
  }
  // The profile the environment gave the web view (none: the call fails as a runtime's without one).
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** out) override {
    if (closed) return kClosed;
    // E_NOTIMPL when the environment attached no profile.
    if (!profile_) return E_NOTIMPL;
    return give(out, Ref<ICoreWebView2Profile>(profile_).detach());
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    if (closed) return kClosed;
    return give(out, co_string(wide(source_)));
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // The null check comes before the closed check, so a null address gives E_INVALIDARG even on a
    // closed web view.
    if (!uri) return E_INVALIDARG;
    if (closed) return kClosed;
    std::string target = utf8(uri);
    if (scheme_of(target).empty()) return E_INVALIDARG;  // the runtime takes absolute addresses only
    return go(target);
  }
  // A filter added twice is kept as two entries. filters_changed runs after each change so the
  // environment sees the new list.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) override {
    if (!uri) return E_INVALIDARG;
    filters_.push_back(Filter{utf8(uri), ctx});
    filters_changed();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri,
                                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) override {
    if (!uri) return E_INVALIDARG;
    const std::string u = utf8(uri);
    // Only the first entry equal in both address and context is removed, so a filter added twice
    // needs two removals. A filter with no match gives E_INVALIDARG and does not call the hook.
    auto it =
        std::find_if(filters_.begin(), filters_.end(), [&](const Filter& f) { return f.uri == u && f.context == ctx; });
    if (it == filters_.end()) return E_INVALIDARG;
    filters_.erase(it);
    filters_changed();
    return S_OK;
  }

  // Whether a filter names a request of this kind to this address.
  bool filtered(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) const {
    return std::any_of(filters_.begin(), filters_.end(), [&](const Filter& f) {
      return (f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == ctx) &&
             wildcard_match(wide(f.uri), uri);
    });
  }

  bool closed = false;
  std::string source_ = "about:blank";
  std::vector<Filter> filters_;
  // Each web view gets a Settings object of its own, created with the web view.
  Ref<SettingsType> settings_ = make<SettingsType>();
  Ref<ICoreWebView2Profile> profile_;

 protected:
  // Called only from Navigate, with an address that has a scheme and while the web view is open.
  virtual HRESULT go(const std::string& uri) = 0;
  virtual void filters_changed() {}
};

// The controller's part both environments share: the web view's child window inside the backend's
// window, its bounds, visibility and default background colour, the accelerator-key registrations, and
// the closed state after which calls fail as the runtime's do. The hooks tell the web view behind it.
class ChildController : public ComObject<wv2stub::ICoreWebView2Controller4_Stub> {
 public:
  static constexpr HRESULT kClosed = WebViewBase<Settings>::kClosed;

  // The window class is registered once per process, with the default window procedure. The child
  // window starts visible and covers the parent's client area as measured at construction, which
  // is also the first value of bounds_.
  explicit ChildController(HWND parent) : parent_(parent) {
    static const ATOM cls = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      wc.lpszClassName = L"PelmarkTestWebView";
      return RegisterClassW(&wc);
    }();
    GetClientRect(parent, &bounds_);
    const RECT& r = bounds_;
    hwnd_ = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(cls)), L"",
                            WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, r.left, r.top, r.right - r.left, r.bottom - r.top,
                            parent, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  // Close may already have destroyed the window and cleared hwnd_; IsWindow guards against a
  // handle that is no longer valid.
  ~ChildController() override {
    if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
    if (closed_) return kClosed;
    return give(out, visible_);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    if (closed_) return kClosed;
    visible_ = visible;
    // SW_SHOWNA shows the window without activating it.
    ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    if (closed_) return kClosed;
    return give(out, bounds_);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    if (closed_) return kClosed;
    const RECT before = bounds_;
    bounds_ = bounds;
    MoveWindow(hwnd_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
    // The resized hook runs only when the width or height changes. For example, {0,0,100,100} to
    // {10,10,110,110} only moves the window.
    if (bounds.right - bounds.left != before.right - before.left ||
        bounds.bottom - bounds.top != before.bottom - before.top)
      resized(bounds);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    if (closed_) return kClosed;
    return give(out, parent_);
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // A second Close succeeds without running the hook again.
    if (closed_) return S_OK;
    closed_ = true;
    // The hook runs before the key handlers are dropped and the window destroyed, so a derived
    // controller still sees both.
    closing();
    on_key_.clear();
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    if (closed_) return kClosed;
    if (IsWindow(hwnd_)) SetFocus(hwnd_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                                      EventRegistrationToken* t) override {
    if (closed_) return kClosed;
    return on_key_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken t) override {
    // Works after Close as well; removal is always S_OK.
    return on_key_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) override {
    // Readable after Close. Until a colour is put, it reports all four channels at 255, an opaque
    // white.
    return give(out, background_.value_or(COREWEBVIEW2_COLOR{255, 255, 255, 255}));
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
    if (closed_) return kClosed;
    // The runtime takes opaque or fully transparent colours only.
    if (color.A != 0 && color.A != 255) return E_INVALIDARG;
    background_ = color;
    recoloured(color);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* out) override {
    if (closed_) return kClosed;
    // Reads TRUE until a value is put.
    return give(out, external_drop_.value_or(true) ? TRUE : FALSE);
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) override {
    if (closed_) return kClosed;
    external_drop_ = allow != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (closed_) return kClosed;
    ++position_notes_;
    return S_OK;
  }

  HWND parent_;
  HWND hwnd_ = nullptr;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  bool closed_ = false;
  std::optional<COREWEBVIEW2_COLOR> background_;
  std::optional<bool> external_drop_;
  int position_notes_ = 0;  // calls of NotifyParentWindowPositionChanged
  Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> on_key_;

 protected:
  // The hooks do nothing unless a derived controller overrides them.
  virtual void closing() {}
  virtual void resized(const RECT&) {}
  virtual void recoloured(COREWEBVIEW2_COLOR) {}
};

}  // namespace detail
}  // namespace wv2fake
