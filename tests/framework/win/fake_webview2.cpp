// The test web-view environment: environment, controller, web view, settings and the event-argument,
// request and response objects, each deriving from the generated stubs (every method it does not serve
// answers E_NOTIMPL).
#include "fake_webview2.hpp"

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>

#include "com.hpp"

namespace wv2fake {

// ---- strings ---------------------------------------------------------------------------------------

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string utf8(const wchar_t* s) { return s ? utf8(std::wstring_view(s)) : std::string(); }

LPWSTR co_string(std::wstring_view s) {
  auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (!p) return nullptr;
  std::copy(s.begin(), s.end(), p);
  p[s.size()] = L'\0';
  return p;
}

std::string take(LPWSTR s) {
  std::string out = utf8(s);
  CoTaskMemFree(s);
  return out;
}

std::string Answer::header(std::string_view name) const {
  auto lower = [](std::string_view v) {
    std::string s(v);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
  };
  const std::string want = lower(name);
  std::size_t at = 0;
  while (at < headers.size()) {
    std::size_t end = headers.find('\n', at);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == want) {
      auto v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
    at = end + 1;
  }
  return {};
}

namespace {

// ---- the log of a whole-program run -----------------------------------------------------------------

std::wstring& log_path() {
  static std::wstring path;
  return path;
}

void log_line(const std::string& line) {
  if (log_path().empty()) return;
  if (FILE* f = _wfopen(log_path().c_str(), L"ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// ---- work queued on the UI thread, like the runtime's completion callbacks --------------------------

constexpr UINT kRunPosted = WM_APP + 0x57;

std::map<UINT_PTR, std::function<void()>>& timed() {
  static auto* t = new std::map<UINT_PTR, std::function<void()>>();
  return *t;
}

LRESULT CALLBACK poster_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TIMER) {
    KillTimer(hwnd, wp);
    auto it = timed().find(wp);
    if (it == timed().end()) return 0;
    auto fn = std::move(it->second);
    timed().erase(it);
    fn();
    return 0;
  }
  if (msg == kRunPosted) {
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
    (*fn)();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

HWND poster() {
  static HWND hwnd = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = poster_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PelmarkFakeWebViewQueue";
    RegisterClassW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }();
  return hwnd;
}

void later(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  if (!PostMessageW(poster(), kRunPosted, 0, reinterpret_cast<LPARAM>(p))) delete p;
}

// `fn` from the queue once `ms` have passed.
void after(UINT ms, std::function<void()> fn) {
  static UINT_PTR next = 0;
  const UINT_PTR id = ++next;
  timed()[id] = std::move(fn);
  if (!SetTimer(poster(), id, ms, nullptr)) timed().erase(id);
}

// ---- what the pages of a whole-program run do by themselves -----------------------------------------

// The frame interval of the page's animation frames.
constexpr UINT kFrameMs = 16;

struct PageCall {
  std::string uri;
  UINT delay_ms = 0;
  std::string command;
};

std::vector<PageCall>& page_calls() {
  static auto* calls = new std::vector<PageCall>();
  return *calls;
}

// A page call as the page bridge sends it.
std::string call_text(const std::string& command) {
  static std::uint64_t reply = 1000;
  ++reply;
  return "{\"cmd\":\"" + command + "\",\"callback\":" + std::to_string(2 * reply) + ",\"error\":" +
         std::to_string(2 * reply + 1) + ",\"payload\":{},\"options\":null,\"__reply\":" + std::to_string(reply) + "}";
}

// The origin of an address ("app://localhost" of "app://localhost/splash").
std::string origin_of(const std::string& uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return uri;
  auto path = uri.find('/', scheme_end + 3);
  return path == std::string::npos ? uri : uri.substr(0, path);
}

// ---- event registrations ----------------------------------------------------------------------------

template <class H>
class Handlers {
 public:
  HRESULT add(H* h, EventRegistrationToken* token) {
    if (!h || !token) return E_POINTER;
    token->value = ++next_;
    list_.emplace_back(token->value, retain(h));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(list_, [&](const auto& e) { return e.first == token.value; });
    return S_OK;
  }
  // Calls every handler registered when the event starts, in registration order.
  template <class... A> void fire(A... a) {
    auto now = list_;
    for (auto& e : now) e.second->Invoke(a...);
  }
  std::size_t size() const { return list_.size(); }
  void clear() { list_.clear(); }

 private:
  std::int64_t next_ = 0;
  std::vector<std::pair<std::int64_t, Ref<H>>> list_;
};

bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
  // '*' matches any run of characters; letters compare without regard to case.
  std::size_t p = 0, t = 0, star = std::wstring_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && std::towlower(pattern[p]) == std::towlower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

std::string scheme_of(const std::string& uri) {
  auto colon = uri.find(':');
  std::string s = colon == std::string::npos ? "" : uri.substr(0, colon);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

std::string read_stream(IStream* s) {
  std::string out;
  if (!s) return out;
  char buf[4096];
  ULONG got = 0;
  while (SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got > 0) out.append(buf, got);
  return out;
}

}  // namespace

// ---- request, response and event arguments ---------------------------------------------------------

// An out parameter's value.
template <class T, class V> HRESULT give(T* out, V&& value) {
  if (!out) return E_POINTER;
  *out = std::forward<V>(value);
  return S_OK;
}

namespace detail {

class Response : public ComObject<wv2stub::ICoreWebView2WebResourceResponse_Stub> {
 public:
  Response(IStream* content, int status, LPCWSTR reason, LPCWSTR headers)
      : content_(retain(content)), status_(status), reason_(reason ? reason : L""),
        headers_(utf8(headers)) {}

  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    return give(out, Ref<IStream>(content_).detach());
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = retain(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
    return give(out, status_);
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
    return give(out, co_string(reason_));
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    reason_ = reason ? reason : L"";
    return S_OK;
  }

  Answer answer() const {
    return Answer{true, status_, utf8(reason_), headers_, read_stream(content_.get())};
  }

 private:
  Ref<IStream> content_;
  int status_;
  std::wstring reason_;
  std::string headers_;
};

class Request : public ComObject<wv2stub::ICoreWebView2WebResourceRequest_Stub> {
 public:
  Request(std::wstring uri, std::wstring method) : uri_(std::move(uri)), method_(std::move(method)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return give(out, co_string(uri_));
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
    return give(out, co_string(method_));
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    return give(out, nullptr);
  }

 private:
  std::wstring uri_, method_;
};

class ResourceRequested : public ComObject<wv2stub::ICoreWebView2WebResourceRequestedEventArgs_Stub> {
 public:
  ResourceRequested(Ref<Request> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(std::move(request)), context_(context) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    return give(out, Ref<ICoreWebView2WebResourceRequest>(request_.get(), true).detach());
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    return give(out, Ref<ICoreWebView2WebResourceResponse>(response_).detach());
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = retain(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    return give(out, context_);
  }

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
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    return give(out, co_string(source_));
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    return give(out, co_string(text_));
  }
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

class NavigationStarting : public ComObject<wv2stub::ICoreWebView2NavigationStartingEventArgs3_Stub> {
 public:
  NavigationStarting(std::wstring uri, UINT64 id, COREWEBVIEW2_NAVIGATION_KIND kind)
      : uri_(std::move(uri)), id_(id), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_NavigationKind(COREWEBVIEW2_NAVIGATION_KIND* out) override {
    return give(out, kind_);
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return give(out, co_string(uri_));
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    return give(out, FALSE);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override {
    return give(out, FALSE);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    return give(out, cancel_);
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    return give(out, id_);
  }
  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  UINT64 id_;
  COREWEBVIEW2_NAVIGATION_KIND kind_;
  BOOL cancel_ = FALSE;
};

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
    return give(out, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
  }
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* out) override { return give(out, exit_code_); }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
  int exit_code_;
};

class NavigationCompleted : public ComObject<wv2stub::ICoreWebView2NavigationCompletedEventArgs_Stub> {
 public:
  NavigationCompleted(bool ok, UINT64 id) : ok_(ok), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    return give(out, ok_);
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    return give(out, ok_ ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    return give(out, id_);
  }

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
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* out) override {
    return give(out, kind_);
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* out) override {
    return give(out, key_);
  }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* out) override {
    if (!out) return E_POINTER;
    *out = 1;  // repeat count 1
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    return give(out, handled_);
  }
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

// ---- settings ---------------------------------------------------------------------------------------

class Settings : public ComObject<wv2stub::ICoreWebView2Settings6_Stub> {
 public:
#define WV2FAKE_FLAG(Name)                                       \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* out) override {     \
    if (!out) return E_POINTER;                                  \
    auto it = set.find(#Name);                                   \
    *out = it == set.end() ? TRUE : it->second;                  \
    return S_OK;                                                 \
  }                                                              \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {    \
    set[#Name] = value != FALSE;                                 \
    return S_OK;                                                 \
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
    auto it = set.find(name);
    return it == set.end() || it->second;
  }
  std::map<std::string, bool> set;
};

// ---- the web view -----------------------------------------------------------------------------------

class WebView : public ComObject<wv2stub::ICoreWebView2_Stub> {
 public:
  explicit WebView(std::vector<SchemeRegistration> schemes) : schemes_(std::move(schemes)) {}

  // Calls after Close fail the way the runtime's do.
  static constexpr HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  bool closed = false;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    if (closed) return kClosed;
    return give(out, Ref<ICoreWebView2Settings>(settings_.get(), true).detach());
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    if (closed) return kClosed;
    return give(out, co_string(wide(source_)));
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (!uri) return E_INVALIDARG;
    if (closed) return kClosed;
    std::string target = utf8(uri);
    if (scheme_of(target).empty()) return E_INVALIDARG;  // the runtime takes absolute addresses only
    navigate_later(target);
    return S_OK;
  }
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
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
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
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) override {
    if (!uri) return E_INVALIDARG;
    filters_.push_back(Filter{utf8(uri), ctx});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) override {
    if (!uri) return E_INVALIDARG;
    const std::string u = utf8(uri);
    auto it = std::find_if(filters_.begin(), filters_.end(), [&](const Filter& f) { return f.uri == u && f.context == ctx; });
    if (it == filters_.end()) return E_INVALIDARG;
    filters_.erase(it);
    return S_OK;
  }

#define WV2FAKE_EVENT(Name, list)                                                                     \
  HRESULT STDMETHODCALLTYPE add_##Name(ICoreWebView2##Name##EventHandler* h, EventRegistrationToken* t) override { \
    return list.add(h, t);                                                                            \
  }                                                                                                   \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken t) override { return list.remove(t); }
  WV2FAKE_EVENT(WebMessageReceived, on_message_)
  WV2FAKE_EVENT(WebResourceRequested, on_resource_)
  WV2FAKE_EVENT(NavigationStarting, on_starting_)
  WV2FAKE_EVENT(NavigationCompleted, on_completed_)
  WV2FAKE_EVENT(ContentLoading, on_loading_)
  WV2FAKE_EVENT(NewWindowRequested, on_new_window_)
  WV2FAKE_EVENT(ProcessFailed, on_process_failed_)
#undef WV2FAKE_EVENT

  // ---- the page side ----

  // Whether the page is visible: its controller is, and so is the window it is in.
  std::function<bool()> visible;

  // The page bridge reports that its document has been drawn on screen once the document has loaded
  // and each time it becomes visible, two animation frames later; a hidden document gets no frames.
  void frames_may_run() {
    later([self = retain(this), doc = document_] {
      if (self->closed || doc != self->document_ || !self->visible || !self->visible()) return;
      after(2 * kFrameMs, [self, doc] {
        if (self->closed || doc != self->document_ || !self->visible || !self->visible()) return;
        if (!self->has_bridge()) return;
        log_line("drawn " + self->source_);
        self->message_from(self->source_, call_text("__page_drawn"));
      });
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
      if (call.uri != source_) continue;
      after(call.delay_ms, [self = retain(this), doc = document_, call] {
        if (self->closed || doc != self->document_) return;
        log_line("call " + call.command + " from " + call.uri);
        self->message_from(self->source_, call_text(call.command));
      });
    }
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
    on_new_window_.fire(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
    p.handled = args->handled();
    p.given_a_window = args->given_a_window();
    p.opened = !p.handled;
    if (p.opened) ++popups_;
    log_line("new window " + uri + (p.opened ? " opened" : " refused"));
    return p;
  }

  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind, int exit_code) {
    if (closed) return;
    auto args = make<ProcessFailed>(kind, exit_code);
    on_process_failed_.fire(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
  }

  void run_navigation(const std::string& uri, COREWEBVIEW2_NAVIGATION_KIND kind, bool ask) {
    Load load;
    load.uri = uri;
    load.kind = kind;
    const UINT64 id = ++next_navigation_;
    auto starting = make<NavigationStarting>(wide(uri), id, kind);
    if (ask) on_starting_.fire(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2NavigationStartingEventArgs*>(starting.get()));
    if (starting->cancelled()) {
      load.cancelled = true;
      log_line("navigate " + uri + " cancelled");
      loads_.push_back(std::move(load));
      return;
    }
    const std::string scheme = scheme_of(uri);
    const bool web = scheme == "http" || scheme == "https";
    const bool custom = std::any_of(schemes_.begin(), schemes_.end(), [&](const auto& s) { return s.scheme == scheme; });
    if (web || custom || scheme == "about") {
      load.answer = resource(uri, "GET", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
      // Any answer is a document (a 404 page too); without one, a registered scheme has nothing behind
      // it, while the web has the network (none here: such a document stands for any foreign page).
      load.committed = load.answer.answered || web || scheme == "about";
      load.success = load.committed && (!load.answer.answered || (load.answer.status >= 200 && load.answer.status < 400));
    }
    if (load.committed) {
      source_ = uri;
      if (on_first_page) std::exchange(on_first_page, nullptr)();
      ++document_;
      for (const auto& s : scripts_) load.scripts.push_back(s.second);
      document_scripts_ = load.scripts;
      auto loading = make<ContentLoading>(id);
      on_loading_.fire(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2ContentLoadingEventArgs*>(loading.get()));
    }
    log_line("navigate " + uri + " -> " + (load.answer.answered ? std::to_string(load.answer.status) : std::string("unanswered")) +
             " " + load.answer.header("Content-Type") + " " + std::to_string(load.answer.body.size()) + " bytes" +
             (load.committed ? "" : " failed"));
    loads_.push_back(load);
    auto done = make<NavigationCompleted>(load.success, id);
    on_completed_.fire(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2NavigationCompletedEventArgs*>(done.get()));
    if (load.committed) {
      frames_may_run();
      make_page_calls();
    }
  }

  Answer resource(const std::string& uri, const std::string& method, COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) {
    const std::wstring w = wide(uri);
    const bool filtered = std::any_of(filters_.begin(), filters_.end(), [&](const Filter& f) {
      return (f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == ctx) && wildcard_match(wide(f.uri), w);
    });
    if (!filtered) return {};
    auto args = make<ResourceRequested>(make<Request>(w, wide(method)), ctx);
    on_resource_.fire(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
    return args->answer();
  }

  bool message_from(const std::string& source, const std::string& text) {
    if (closed || on_message_.size() == 0 || !settings_->flag("IsWebMessageEnabled")) return false;
    auto args = make<MessageReceived>(wide(source), wide(text));
    on_message_.fire(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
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
  }

  std::string source_ = "about:blank";
  std::uint64_t document_ = 0;  // counts committed documents
  std::vector<std::string> document_scripts_;  // the scripts the current document got
  std::vector<std::pair<std::wstring, std::string>> scripts_;
  std::vector<Filter> filters_;
  std::vector<Load> loads_;
  std::vector<Sent> executed_, posted_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> on_message_;
  Ref<Settings> settings_ = make<Settings>();
  int popups_ = 0;
  std::function<void()> on_first_page;  // once, when a document first commits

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
};

// ---- the controller: the web view's window inside the backend's --------------------------------------

class Controller : public ComObject<wv2stub::ICoreWebView2Controller4_Stub> {
 public:
  Controller(HWND parent, std::vector<SchemeRegistration> schemes)
      : parent_(parent), webview_(make<WebView>(std::move(schemes))) {
    static const ATOM cls = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      wc.lpszClassName = L"PelmarkFakeWebView";
      return RegisterClassW(&wc);
    }();
    RECT r{};
    GetClientRect(parent, &r);
    bounds_ = r;
    hwnd_ = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(cls)), L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                            r.left, r.top, r.right - r.left, r.bottom - r.top, parent, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    // As the runtime does, the page is visible while the web view is and its window is on screen.
    webview_->visible = [this] { return !closed_ && visible_ && IsWindow(parent_) && IsWindowVisible(parent_); };
  }
  ~Controller() override {
    webview_->visible = nullptr;
    if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
    if (closed_) return WebView::kClosed;
    return give(out, visible_);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    if (closed_) return WebView::kClosed;
    const bool was = visible_;
    visible_ = visible;
    ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE);
    log_line(std::string("visible ") + (visible ? "true " : "false ") + webview_->source_);
    if (visible && !was) webview_->frames_may_run();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    if (closed_) return WebView::kClosed;
    return give(out, bounds_);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    if (closed_) return WebView::kClosed;
    bounds_ = bounds;
    MoveWindow(hwnd_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    if (closed_) return WebView::kClosed;
    return give(out, parent_);
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (closed_) return WebView::kClosed;
    return give(out, Ref<ICoreWebView2>(webview_.get(), true).detach());
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (closed_) return S_OK;
    closed_ = true;
    webview_->close();
    on_key_.clear();
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    log_line("controller closed " + webview_->source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    if (closed_) return WebView::kClosed;
    if (IsWindow(hwnd_)) SetFocus(hwnd_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                                      EventRegistrationToken* t) override {
    if (closed_) return WebView::kClosed;
    return on_key_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken t) override { return on_key_.remove(t); }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) override {
    return give(out, background_.value_or(COREWEBVIEW2_COLOR{255, 255, 255, 255}));
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
    if (closed_) return WebView::kClosed;
    // The runtime takes opaque or fully transparent colours only.
    if (color.A != 0 && color.A != 255) return E_INVALIDARG;
    background_ = color;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* out) override {
    if (closed_) return WebView::kClosed;
    return give(out, external_drop_.value_or(true) ? TRUE : FALSE);
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) override {
    if (closed_) return WebView::kClosed;
    external_drop_ = allow != FALSE;
    return S_OK;
  }

  bool press(UINT key, COREWEBVIEW2_KEY_EVENT_KIND kind) {
    auto args = make<KeyPressed>(kind, key);
    on_key_.fire(static_cast<ICoreWebView2Controller*>(this), static_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(args.get()));
    return args->handled();
  }

  HWND parent_;
  HWND hwnd_ = nullptr;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  bool closed_ = false;
  std::optional<COREWEBVIEW2_COLOR> background_;
  std::optional<bool> external_drop_;
  Ref<WebView> webview_;

 private:
  Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> on_key_;
};

}  // namespace detail

// ---- what was made, for the tests ------------------------------------------------------------------

namespace {

struct Registry {
  std::vector<EnvironmentRecord> environments;
  std::vector<Ref<detail::Controller>> controllers;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

Behaviour& behaviour() {
  static Behaviour b;
  return b;
}

void end_browser_process_now(int exit_code) {
  log_line("browser process ended");
  for (auto& c : registry().controllers)
    c->webview_->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, exit_code);
}

class Environment : public ComObject<wv2stub::ICoreWebView2Environment_Stub> {
 public:
  explicit Environment(std::vector<SchemeRegistration> schemes) : schemes_(std::move(schemes)) {}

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
      registry().controllers.push_back(c);
      if (behaviour().browser_exits_after_first_page)
        c->webview_->on_first_page = [] { later([] { end_browser_process_now(behaviour().browser_exit_code); }); };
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
  std::vector<Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>> kept_;
};

std::vector<SchemeRegistration> read_schemes(ICoreWebView2EnvironmentOptions* options) {
  std::vector<SchemeRegistration> out;
  Ref<ICoreWebView2EnvironmentOptions4> o4;
  if (!options || FAILED(options->QueryInterface(wv2stub::Iid<ICoreWebView2EnvironmentOptions4>::value,
                                                 reinterpret_cast<void**>(o4.put()))))
    return out;
  UINT32 n = 0;
  ICoreWebView2CustomSchemeRegistration** list = nullptr;
  if (FAILED(o4->GetCustomSchemeRegistrations(&n, &list)) || !list) return out;
  for (UINT32 i = 0; i < n; ++i) {
    auto reg = adopt(list[i]);  // the array's references are the caller's
    if (!reg) continue;
    SchemeRegistration s;
    LPWSTR name = nullptr;
    if (SUCCEEDED(reg->get_SchemeName(&name))) s.scheme = take(name);
    BOOL b = FALSE;
    if (SUCCEEDED(reg->get_TreatAsSecure(&b))) s.treat_as_secure = b;
    b = FALSE;
    if (SUCCEEDED(reg->get_HasAuthorityComponent(&b))) s.has_authority = b;
    UINT32 count = 0;
    LPWSTR* origins = nullptr;
    if (SUCCEEDED(reg->GetAllowedOrigins(&count, &origins)) && origins) {
      for (UINT32 k = 0; k < count; ++k) s.allowed_origins.push_back(take(origins[k]));
      CoTaskMemFree(origins);
    }
    out.push_back(std::move(s));
  }
  CoTaskMemFree(list);
  return out;
}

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
  rec.schemes = read_schemes(options);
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

void reset() {
  for (auto& c : registry().controllers) c->Close();
  registry().controllers.clear();
  registry().environments.clear();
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

void set_log_file(const std::wstring& path) { log_path() = path; }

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
      page_calls().push_back(PageCall{item.substr(0, a), UINT(std::stoul(item.substr(a + 1, b - a - 1))), item.substr(b + 1)});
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

}  // namespace wv2fake
