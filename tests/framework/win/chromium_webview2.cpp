// A test web-view environment whose pages a real Chromium renders: put beside a copy of the program as
// WebView2Loader.dll. It drives one headless Chromium, started by the test and listening for the
// DevTools protocol on 127.0.0.1:$PELMARK_CDP_PORT, over one WebSocket (Winsock), with one page target
// per controller. What it maps, and what the protocol cannot show, is in the README (Tests).
//
// - Navigation: Navigate is Page.navigate. Every main-frame document request is paused (Fetch) and
//   raises NavigationStarting there (cancel: the request fails), with the kind from
//   Page.frameStartedNavigating; ContentLoading is the main frame's commit (Page.frameNavigated),
//   NavigationCompleted its load event, or the failure of Page.navigate.
// - Resource requests matching the backend's filters are paused too and answered with the backend's
//   WebResourceRequested response (Fetch.fulfillRequest), or sent on unchanged without one. Chromium
//   refuses unknown schemes before any interception, so it loads exactly the addresses the backend
//   asks for or fails: options that register a custom scheme make no environment, and a navigation to
//   a scheme Chromium does not serve fails at once (both logged), so that no page is ever shown under
//   another origin than the one the backend chose.
// - window.chrome.webview is a document-created script of ours over a binding (Runtime.addBinding):
//   postMessage raises WebMessageReceived for the main frame's current document; PostWebMessageAs*
//   dispatch a message event in it. Document scripts are Page.addScriptToEvaluateOnNewDocument,
//   ExecuteScript is Runtime.evaluate.
// - A crashed page raises ProcessFailed (render process exited), the end of the DevTools connection
//   ProcessFailed (browser process exited) in every web view.
// - A hidden controller's page is hidden: its browser window is minimised (Browser.setWindowBounds).
// - A frame's document request raises FrameNavigationStarting (cancel: the request fails); a download
//   (Page.downloadWillBegin) raises DownloadStarting, and Chromium saves none whatever the answer.
// - The web views' profile (ICoreWebView2_13::get_Profile) is the browser's default context: the
//   local-network and loopback-network permissions set with SetPermissionState are
//   Browser.setPermission for that origin. The protocol has no permission prompts, so
//   PermissionRequested is never raised; Chromium without a stored grant refuses such requests. With
//   PELMARK_CDP_REFUSE_GRANTS set the profile refuses every grant (E_ACCESSDENIED) and stores none.
// - Bounds are the page's viewport (Emulation.setDeviceMetricsOverride), the default background colour
//   the page's, script enabling Emulation.setScriptExecutionDisabled; the other settings are kept and
//   answered.
//
// With PELMARK_CDP_TARGETS set, each controller's target is added to that file as a line
// "<target id>\t<title of the parent window>", so the test finds a window's page; with PELMARK_CDP_LOG
// set, what happens is written there line by line.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "env_objects.hpp"

using nlohmann::json;

namespace wv2fake {
namespace {

std::string env_var(const wchar_t* name) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n > 0 && n < 1024 ? utf8(std::wstring_view(buf, n)) : std::string();
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- a WebSocket client on loopback ------------------------------------------------------------------

class Socket {
 public:
  ~Socket() { close(); }
  bool connect(int port) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s_ == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    BOOL on = TRUE;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return true;
  }
  bool send_all(const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
      int n = ::send(s_, data.data() + at, static_cast<int>(data.size() - at), 0);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // At least one more byte into buf_; false when the connection ended.
  bool fill() {
    char tmp[65536];
    int n = ::recv(s_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool read(std::size_t n, std::string& out) {
    while (buf_.size() < n)
      if (!fill()) return false;
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }
  void close() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  std::string buf_;

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// The body of GET <path> from the DevTools HTTP endpoint.
std::string http_get(int port, const std::string& path) {
  Socket s;
  if (!s.connect(port)) return {};
  if (!s.send_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return {};
  // The endpoint may keep the connection open: the body ends where its length says.
  std::size_t end;
  while ((end = s.buf_.find("\r\n\r\n")) == std::string::npos)
    if (!s.fill()) return {};
  std::string head = s.buf_.substr(0, end);
  for (auto& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  const auto at = head.find("content-length:");
  const std::size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
  while (s.buf_.size() < end + 4 + length)
    if (!s.fill()) break;
  return s.buf_.substr(end + 4, length);
}

class WebSocket {
 public:
  bool open(int port, const std::string& path) {
    if (!sock_.connect(port)) return false;
    if (!sock_.send_all(
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: cGVsbWFyay10ZXN0LWtleQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n"))
      return false;
    std::size_t end;
    while ((end = sock_.buf_.find("\r\n\r\n")) == std::string::npos)
      if (!sock_.fill()) return false;
    const bool upgraded = sock_.buf_.compare(0, 12, "HTTP/1.1 101") == 0;
    sock_.buf_.erase(0, end + 4);
    return upgraded;
  }
  bool send(const std::string& text) {
    std::string frame(1, '\x81');
    const std::size_t n = text.size();
    if (n < 126) {
      frame += char(0x80 | n);
    } else if (n < 65536) {
      frame += char(0x80 | 126);
      frame += char(n >> 8);
      frame += char(n & 0xff);
    } else {
      frame += char(0x80 | 127);
      for (int i = 7; i >= 0; --i) frame += char((static_cast<unsigned long long>(n) >> (8 * i)) & 0xff);
    }
    unsigned char mask[4];
    for (auto& m : mask) m = static_cast<unsigned char>(rng_());
    frame.append(reinterpret_cast<char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame += char(text[i] ^ mask[i % 4]);
    std::lock_guard lock(send_mu_);
    return sock_.send_all(frame);
  }
  // One whole text message; false when the connection ended.
  bool receive(std::string& message) {
    message.clear();
    for (;;) {
      std::string head, ext, payload;
      if (!sock_.read(2, head)) return false;
      const unsigned char b0 = head[0], b1 = head[1];
      unsigned long long n = b1 & 0x7f;
      if (n == 126 || n == 127) {
        if (!sock_.read(n == 126 ? 2 : 8, ext)) return false;
        n = 0;
        for (unsigned char c : ext) n = (n << 8) | c;
      }
      if (!sock_.read(static_cast<std::size_t>(n), payload)) return false;
      const int op = b0 & 0x0f;
      if (op == 8) return false;
      if (op <= 2) {
        message += payload;
        if (b0 & 0x80) return true;
      }
    }
  }

 private:
  Socket sock_;
  std::mutex send_mu_;
  std::minstd_rand rng_{std::random_device{}()};
};

// ---- the protocol: commands with their replies, events by session -------------------------------------

using Reply = std::function<void(const json& result, const std::string& error)>;

class Session {
 public:
  virtual ~Session() = default;
  virtual void event(const std::string& method, const json& params) = 0;
  virtual void browser_ended() = 0;
};

class Browser {
 public:
  static Browser& get() {
    static auto* b = new Browser();  // lives as long as the process
    return *b;
  }

  // Connects to the browser's endpoint; "" or why not.
  std::string connect() {
    if (connected_) return {};
    const std::string port_text = env_var(L"PELMARK_CDP_PORT");
    port_ = std::atoi(port_text.c_str());
    if (port_ <= 0) return "PELMARK_CDP_PORT names no port";
    const json version = json::parse(http_get(port_, "/json/version"), nullptr, false);
    if (!version.is_object() || !version.contains("webSocketDebuggerUrl"))
      return "no DevTools endpoint answers on 127.0.0.1:" + port_text;
    version_ = version.value("Browser", "");
    const std::string url = version["webSocketDebuggerUrl"];
    const auto path = url.find('/', url.find("//") + 2);
    if (path == std::string::npos || !ws_.open(port_, url.substr(path))) return "the DevTools WebSocket did not open";
    connected_ = true;
    later([] {});  // the UI thread's queue exists before the reader posts to it
    std::thread([this] { read_loop(); }).detach();
    // Chromium saves no download (there is no folder of the runtime's here); each one still raises
    // DownloadStarting in its page's web view.
    call("Browser.setDownloadBehavior", {{"behavior", "deny"}, {"eventsEnabled", true}});
    return {};
  }

  // Sends a command; the reply comes later on the UI thread.
  void call(const std::string& method, json params, const std::string& session = {}, Reply reply = {}) {
    const int id = ++next_id_;
    json msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    if (reply) replies_[id] = std::move(reply);
    if (!ws_.send(dump(msg))) log_line("send failed: " + method);
  }

  void attach(const std::string& session, Session* s) { sessions_[session] = s; }
  void detach(const std::string& session) { sessions_.erase(session); }
  const std::string& version() const { return version_; }

 private:
  void read_loop() {
    std::string text;
    while (ws_.receive(text)) {
      later([this, text] { dispatch(text); });
    }
    later([this] {
      // Chromium is gone, as when the runtime's browser process ends: every web view hears of it.
      log_line("the DevTools connection ended");
      auto sessions = sessions_;
      for (auto& [id, s] : sessions) s->browser_ended();
    });
  }

  void dispatch(const std::string& text) {
    const json msg = json::parse(text, nullptr, false);
    if (!msg.is_object()) return;
    if (msg.contains("id")) {
      auto it = replies_.find(msg["id"].get<int>());
      if (it == replies_.end()) {
        if (msg.contains("error")) log_line("error: " + dump(msg["error"]));
        return;
      }
      Reply reply = std::move(it->second);
      replies_.erase(it);
      std::string error = msg.contains("error") ? msg["error"].value("message", std::string("error")) : "";
      reply(msg.value("result", json::object()), error);
      return;
    }
    const std::string method = msg.value("method", "");
    auto it = sessions_.find(msg.value("sessionId", ""));
    if (it != sessions_.end()) it->second->event(method, msg.value("params", json::object()));
  }

  WebSocket ws_;
  int port_ = 0;
  bool connected_ = false;
  std::string version_;
  int next_id_ = 0;
  std::map<int, Reply> replies_;
  std::map<std::string, Session*> sessions_;
};

// The page side of window.chrome.webview, in the main frame of every document.
constexpr const char* kBinding = "__pelmarkWebViewPost";
const std::string kWebViewScript = R"JS((function () {
  if (window !== window.top || (window.chrome && window.chrome.webview)) return;
  var send = window.__pelmarkWebViewPost;
  var target = new EventTarget();
  var webview = {
    postMessage: function (data) {
      var text = JSON.stringify(data);
      if (text === undefined) throw new TypeError('the message cannot be serialised');
      send(text);
    },
    addEventListener: function (type, fn, options) { target.addEventListener(type, fn, options); },
    removeEventListener: function (type, fn, options) { target.removeEventListener(type, fn, options); },
  };
  Object.defineProperty(webview, '__deliver', {
    value: function (data) {
      setTimeout(function () { target.dispatchEvent(new MessageEvent('message', { data: data, source: null })); }, 0);
    },
  });
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });
})();)JS";

// ---- event arguments of this environment -----------------------------------------------------------

class JsonMessage : public ComObject<wv2stub::ICoreWebView2WebMessageReceivedEventArgs_Stub> {
 public:
  JsonMessage(std::wstring source, std::string json_text) : source_(std::move(source)), json_(std::move(json_text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give(out, co_string(source_)); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return give(out, co_string(wide(json_))); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    const json j = json::parse(json_, nullptr, false);
    if (!j.is_string()) return E_INVALIDARG;  // as the runtime: only a posted string is text
    *out = co_string(wide(j.get<std::string>()));
    return S_OK;
  }

 private:
  std::wstring source_;
  std::string json_;
};

class Completed : public ComObject<wv2stub::ICoreWebView2NavigationCompletedEventArgs_Stub> {
 public:
  Completed(bool ok, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id) : ok_(ok), status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override { return give(out, ok_); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    return give(out, status_);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return give(out, id_); }

 private:
  BOOL ok_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

COREWEBVIEW2_NAVIGATION_KIND navigation_kind(const std::string& type) {
  if (type == "reload" || type == "reloadBypassingCache") return COREWEBVIEW2_NAVIGATION_KIND_RELOAD;
  if (type == "historyDifferentDocument" || type == "historySameDocument" || type == "restore" ||
      type == "restoreWithPost")
    return COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD;
  return COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
}

COREWEBVIEW2_WEB_RESOURCE_CONTEXT resource_context(const std::string& type) {
  static const std::pair<const char*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT> table[] = {
      {"Document", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT},
      {"Stylesheet", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET},
      {"Image", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE},
      {"Media", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA},
      {"Font", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT},
      {"Script", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT},
      {"XHR", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST},
      {"Fetch", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
      {"TextTrack", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_TEXT_TRACK},
      {"EventSource", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_EVENT_SOURCE},
      {"WebSocket", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_WEBSOCKET},
      {"Manifest", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MANIFEST},
      {"Ping", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_PING},
  };
  for (const auto& [name, ctx] : table)
    if (type == name) return ctx;
  return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
}

// "Name: value" lines as the protocol's header list.
json header_list(const std::string& lines) {
  json out = json::array();
  for (const auto& [name, value] : header_fields(lines)) out.push_back({{"name", name}, {"value", value}});
  return out;
}

std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

std::string window_title(HWND hwnd) {
  wchar_t buf[512];
  int n = GetWindowTextW(hwnd, buf, 512);
  return utf8(std::wstring_view(buf, n > 0 ? n : 0));
}

void append_line(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  if (FILE* f = _wfopen(wide(path).c_str(), L"ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// ---- settings: script enabling reaches the page ----------------------------------------------------

class PageSettings : public detail::Settings {
 public:
  std::function<void(bool)> on_script;
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) override {
    set["IsScriptEnabled"] = value != FALSE;
    if (on_script) on_script(value != FALSE);
    return S_OK;
  }
};

// ---- the web view: one page target -----------------------------------------------------------------

class PageView : public detail::WebViewBase<PageSettings>, public Session {
 public:
  PageView(std::string target, std::string session) : target_(std::move(target)), session_(std::move(session)) {
    settings_->on_script = [this](bool on) {
      if (!closed) call("Emulation.setScriptExecutionDisabled", {{"value", !on}});
    };
  }

  void call(const std::string& method, json params, Reply reply = {}) {
    Browser::get().call(method, std::move(params), session_, std::move(reply));
  }

  // ---- the interface ----

  HRESULT go(const std::string& target) override {
    const std::string scheme = scheme_of(target);
    if (scheme != "http" && scheme != "https" && scheme != "about" && scheme != "data") {
      log_line("navigate " + target + ": refused, Chromium serves no " + scheme + ": scheme");
      return E_INVALIDARG;
    }
    log_line("navigate " + target);
    call("Page.navigate", {{"url", target}}, [self = retain(this), target](const json& r, const std::string& error) {
      std::string failure = error.empty() ? r.value("errorText", "") : error;
      if (failure.empty() || self->closed) return;
      log_line("navigation to " + target + " failed: " + failure);
      // a navigation this environment cancelled has had its completion already
      if (failure == "net::ERR_ABORTED" && self->cancelled_ == target) return;
      self->complete(false, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (!script) return E_INVALIDARG;
    if (closed) return kClosed;
    call("Page.addScriptToEvaluateOnNewDocument", {{"source", utf8(script)}},
         [h = retain(handler)](const json& r, const std::string& error) {
           if (!h) return;
           if (!error.empty()) {
             h->Invoke(E_FAIL, nullptr);
             return;
           }
           h->Invoke(S_OK, wide(r.value("identifier", "")).c_str());
         });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
    if (!id) return E_INVALIDARG;
    if (closed) return kClosed;
    call("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", utf8(id)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (!script) return E_INVALIDARG;
    if (closed) return kClosed;
    call("Runtime.evaluate", {{"expression", utf8(script)}, {"returnByValue", true}},
         [h = retain(handler)](const json& r, const std::string& error) {
           if (!h) return;
           if (!error.empty()) {
             h->Invoke(E_FAIL, L"null");
             return;
           }
           const json& result = r.value("result", json::object());
           // The runtime answers the result as JSON, null for what JSON cannot hold (and for exceptions).
           std::string text =
               result.contains("value") && !r.contains("exceptionDetails") ? dump(result["value"]) : "null";
           h->Invoke(S_OK, wide(text).c_str());
         });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    if (!text) return E_INVALIDARG;
    if (closed) return kClosed;
    return deliver(dump(json(utf8(text))));
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override {
    if (!text) return E_INVALIDARG;
    if (closed) return kClosed;
    const json j = json::parse(utf8(text), nullptr, false);
    if (j.is_discarded()) return E_INVALIDARG;
    return deliver(dump(j));
  }
#define WV2CDP_EVENT(Name, list)                                                                                   \
  HRESULT STDMETHODCALLTYPE add_##Name(ICoreWebView2##Name##EventHandler* h, EventRegistrationToken* t) override { \
    if (closed) return kClosed;                                                                                    \
    return list.add(h, t);                                                                                         \
  }                                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken t) override { return list.remove(t); }
  WV2CDP_EVENT(WebMessageReceived, on_message_)
  WV2CDP_EVENT(WebResourceRequested, on_resource_)
  WV2CDP_EVENT(NavigationStarting, on_starting_)
  WV2CDP_EVENT(NavigationCompleted, on_completed_)
  WV2CDP_EVENT(ContentLoading, on_loading_)
  // Taken and kept, never raised: the protocol has no counterpart this environment maps.
  WV2CDP_EVENT(SourceChanged, unraised_source_)
  WV2CDP_EVENT(HistoryChanged, unraised_history_)
  WV2CDP_EVENT(ScriptDialogOpening, unraised_dialog_)
  WV2CDP_EVENT(PermissionRequested, unraised_permission_)
  WV2CDP_EVENT(ProcessFailed, on_process_failed_)
  WV2CDP_EVENT(NewWindowRequested, unraised_new_window_)
  WV2CDP_EVENT(DocumentTitleChanged, unraised_title_)
  WV2CDP_EVENT(ContainsFullScreenElementChanged, unraised_full_screen_)
  WV2CDP_EVENT(WindowCloseRequested, unraised_close_)
  WV2CDP_EVENT(DownloadStarting, on_download_)
#undef WV2CDP_EVENT
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                        EventRegistrationToken* t) override {
    if (closed) return kClosed;
    return on_frame_starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken t) override {
    return on_frame_starting_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                         EventRegistrationToken* t) override {
    if (closed) return kClosed;
    return unraised_frame_completed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken t) override {
    return unraised_frame_completed_.remove(t);
  }

  // ---- the controller's part ----

  void set_up(std::function<void(bool)> done) {
    call("Page.enable", json::object());
    call("Runtime.enable", json::object());
    call("Runtime.addBinding", {{"name", kBinding}});
    call("Page.addScriptToEvaluateOnNewDocument", {{"source", kWebViewScript}});
    intercept();
    call("Runtime.runIfWaitingForDebugger", json::object(),
         [done = std::move(done)](const json&, const std::string& error) { done(error.empty()); });
  }
  void set_viewport(const RECT& r) {
    if (closed) return;
    call("Emulation.setDeviceMetricsOverride", {{"width", std::max<LONG>(r.right - r.left, 1)},
                                                {"height", std::max<LONG>(r.bottom - r.top, 1)},
                                                {"deviceScaleFactor", 1},
                                                {"mobile", false}});
  }
  void set_background(COREWEBVIEW2_COLOR c) {
    if (closed) return;
    call("Emulation.setDefaultBackgroundColorOverride",
         {{"color", {{"r", c.R}, {"g", c.G}, {"b", c.B}, {"a", c.A / 255.0}}}});
  }
  // A hidden web view's page is hidden, as the runtime's: its browser window is minimised, which gives
  // the document the visibility "hidden" and no animation frames, and restored when it is shown.
  void show_page(bool visible) {
    if (closed || visible == page_visible_) return;
    page_visible_ = visible;
    Browser::get().call("Browser.getWindowForTarget", {{"targetId", target_}}, {},
                        [self = retain(this), visible](const json& r, const std::string& error) {
                          if (!error.empty() || self->closed)
                            return log_line("no window for target " + self->target_ + ": " + error);
                          Browser::get().call("Browser.setWindowBounds",
                                              {{"windowId", r.value("windowId", 0)},
                                               {"bounds", {{"windowState", visible ? "normal" : "minimized"}}}});
                          log_line(std::string("page ") + (visible ? "shown " : "hidden ") + self->source_);
                        });
  }
  void close() {
    if (closed) return;
    closed = true;
    Browser::get().detach(session_);
    Browser::get().call("Target.closeTarget", {{"targetId", target_}});
    on_message_.clear();
    on_resource_.clear();
    on_starting_.clear();
    on_completed_.clear();
    on_loading_.clear();
    on_frame_starting_.clear();
    on_download_.clear();
    log_line("target " + target_ + " closed");
  }

  // ---- the page's side ----

  void event(const std::string& method, const json& p) override {
    if (closed) return;
    if (method == "Fetch.requestPaused") {
      paused(p);
    } else if (method == "Page.frameStartedNavigating") {
      if (p.value("frameId", "") == target_) kinds_[p.value("url", "")] = p.value("navigationType", "");
    } else if (method == "Page.frameNavigated") {
      const json& f = p["frame"];
      if (f.contains("parentId")) return;
      source_ = f.value("url", "");
      if (!navigation_) navigation_ = ++next_navigation_;  // documents no request brought (about:blank)
      log_line("document " + source_);
      auto args = make<detail::ContentLoading>(navigation_);
      on_loading_.fire(static_cast<ICoreWebView2*>(this),
                       static_cast<ICoreWebView2ContentLoadingEventArgs*>(args.get()));
    } else if (method == "Page.navigatedWithinDocument") {
      if (p.value("frameId", "") == target_) source_ = p.value("url", "");
    } else if (method == "Page.loadEventFired") {
      if (navigation_)
        complete(status_ < 400, status_ < 400 ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                              : COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE);
    } else if (method == "Runtime.executionContextCreated") {
      const json& c = p["context"];
      const json aux = c.value("auxData", json::object());
      if (aux.value("frameId", "") == target_ && aux.value("isDefault", false)) context_ = c.value("id", 0);
    } else if (method == "Runtime.executionContextsCleared") {
      context_ = 0;
    } else if (method == "Runtime.bindingCalled") {
      if (p.value("name", "") != kBinding || p.value("executionContextId", -1) != context_) return;
      if (!settings_->flag("IsWebMessageEnabled") || on_message_.size() == 0) return;
      auto args = make<JsonMessage>(wide(source_), p.value("payload", "null"));
      on_message_.fire(static_cast<ICoreWebView2*>(this),
                       static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
    } else if (method == "Page.downloadWillBegin") {
      download_starting(p.value("url", ""));
    } else if (method == "Inspector.targetCrashed") {
      log_line("the page of target " + target_ + " crashed");
      process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    }
  }

  void browser_ended() override { process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED); }

  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    if (closed) return;
    auto args = make<detail::ProcessFailed>(kind, 1);
    on_process_failed_.fire(static_cast<ICoreWebView2*>(this),
                            static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
  }

 private:
  HRESULT deliver(const std::string& data) {
    call("Runtime.evaluate",
         {{"expression", "window.chrome && window.chrome.webview && window.chrome.webview.__deliver(" + data + ")"}});
    return S_OK;
  }

  void filters_changed() override { intercept(); }

  // Main-frame documents always (NavigationStarting), and whatever the backend's filters name.
  void intercept() {
    json patterns = json::array({{{"urlPattern", "*"}, {"resourceType", "Document"}}});
    for (const auto& f : filters_) patterns.push_back({{"urlPattern", f.uri}});
    call("Fetch.enable", {{"patterns", patterns}});
  }

  void paused(const json& p) {
    const std::string id = p.value("requestId", "");
    const json& req = p["request"];
    const std::string url = req.value("url", "");
    const std::string type = p.value("resourceType", "");
    if (type == "Document" && p.value("frameId", "") != target_ && frame_navigation_cancelled(id, url)) return;
    if (type == "Document" && p.value("frameId", "") == target_) {
      navigation_ = ++next_navigation_;
      status_ = 200;
      auto kind = kinds_.count(url) ? navigation_kind(kinds_[url]) : COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
      auto args = make<detail::NavigationStarting>(wide(url), navigation_, kind);
      on_starting_.fire(static_cast<ICoreWebView2*>(this),
                        static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
      if (args->cancelled()) {
        log_line("navigation to " + url + " cancelled");
        cancelled_ = url;
        call("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}});
        complete(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        return;
      }
    }
    const auto ctx = resource_context(type);
    const std::wstring w = wide(url);
    Answer answer;
    if (filtered(w, ctx)) {
      auto args = make<detail::ResourceRequested>(make<detail::Request>(w, wide(req.value("method", "GET"))), ctx);
      on_resource_.fire(static_cast<ICoreWebView2*>(this),
                        static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
      answer = args->answer();
    }
    if (!answer.answered || answer.status <= 0) {
      call("Fetch.continueRequest", {{"requestId", id}});
      return;
    }
    if (type == "Document" && p.value("frameId", "") == target_) status_ = answer.status;
    log_line("answered " + url + " " + std::to_string(answer.status) + " " + std::to_string(answer.body.size()) +
             " bytes");
    json params{{"requestId", id},
                {"responseCode", answer.status},
                {"responseHeaders", header_list(answer.headers)},
                {"body", base64(answer.body)}};
    if (!answer.reason.empty()) params["responsePhrase"] = answer.reason;
    call("Fetch.fulfillRequest", params);
  }

  // A download of the page or one of its frames: DownloadStarting. Chromium refuses it whatever the
  // handlers answer; the log says what they answered.
  void download_starting(const std::string& url) {
    auto args = make<detail::DownloadStarting>(wide(url));
    on_download_.fire(static_cast<ICoreWebView2*>(this),
                      static_cast<ICoreWebView2DownloadStartingEventArgs*>(args.get()));
    log_line("download " + url + (args->cancelled() ? " cancelled" : " not cancelled (Chromium saves none)"));
  }

  // A frame's document request: FrameNavigationStarting, and a cancel fails the request.
  bool frame_navigation_cancelled(const std::string& request, const std::string& url) {
    auto args =
        make<detail::NavigationStarting>(wide(url), ++next_navigation_, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
    on_frame_starting_.fire(static_cast<ICoreWebView2*>(this),
                            static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
    if (!args->cancelled()) return false;
    log_line("frame navigation to " + url + " cancelled");
    call("Fetch.failRequest", {{"requestId", request}, {"errorReason", "Aborted"}});
    return true;
  }

  void complete(bool ok, COREWEBVIEW2_WEB_ERROR_STATUS status) {
    const UINT64 id = std::exchange(navigation_, 0);
    if (!id) return;
    auto args = make<Completed>(ok, status, id);
    on_completed_.fire(static_cast<ICoreWebView2*>(this),
                       static_cast<ICoreWebView2NavigationCompletedEventArgs*>(args.get()));
  }

  std::string target_, session_;
  bool page_visible_ = true;
  std::string cancelled_;
  int context_ = 0;
  int status_ = 200;
  UINT64 navigation_ = 0, next_navigation_ = 0;
  std::map<std::string, std::string> kinds_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> on_message_;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> on_resource_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> on_starting_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> on_completed_;
  Handlers<ICoreWebView2ContentLoadingEventHandler> on_loading_;
  Handlers<ICoreWebView2SourceChangedEventHandler> unraised_source_;
  Handlers<ICoreWebView2HistoryChangedEventHandler> unraised_history_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> on_frame_starting_;
  Handlers<ICoreWebView2DownloadStartingEventHandler> on_download_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> unraised_frame_completed_;
  Handlers<ICoreWebView2ScriptDialogOpeningEventHandler> unraised_dialog_;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> unraised_permission_;
  Handlers<ICoreWebView2ProcessFailedEventHandler> on_process_failed_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> unraised_new_window_;
  Handlers<ICoreWebView2DocumentTitleChangedEventHandler> unraised_title_;
  Handlers<ICoreWebView2ContainsFullScreenElementChangedEventHandler> unraised_full_screen_;
  Handlers<ICoreWebView2WindowCloseRequestedEventHandler> unraised_close_;
};

// ---- the profile: permissions of an origin are the browser's (Browser.setPermission) -----------------

// The protocol's names of the permission kinds it is given here.
const char* permission_name(COREWEBVIEW2_PERMISSION_KIND kind) {
  if (kind == COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK) return "local-network";
  if (kind == COREWEBVIEW2_PERMISSION_KIND_LOOPBACK_NETWORK) return "loopback-network";
  return nullptr;
}

const char* permission_setting(COREWEBVIEW2_PERMISSION_STATE state) {
  switch (state) {
    case COREWEBVIEW2_PERMISSION_STATE_ALLOW: return "granted";
    case COREWEBVIEW2_PERMISSION_STATE_DENY: return "denied";
    default: return "prompt";
  }
}

class PageProfile : public ComObject<wv2stub::ICoreWebView2Profile4_Stub> {
 public:
  // Answered once the browser has the setting; a kind it is not given here, or one the browser does
  // not know, fails as a runtime's unknown kind does.
  HRESULT STDMETHODCALLTYPE SetPermissionState(COREWEBVIEW2_PERMISSION_KIND kind, LPCWSTR origin,
                                               COREWEBVIEW2_PERMISSION_STATE state,
                                               ICoreWebView2SetPermissionStateCompletedHandler* handler) override {
    if (!origin) return E_INVALIDARG;
    auto h = retain(handler);
    const std::string where = utf8(origin);
    const char* name = permission_name(kind);
    if (!name) {
      log_line("permission of kind " + std::to_string(int(kind)) + " for " + where + ": not mapped");
      later([h] {
        if (h) h->Invoke(E_INVALIDARG);
      });
      return S_OK;
    }
    const std::string what = std::string("permission ") + name + " for " + where + " " + permission_setting(state);
    if (!env_var(L"PELMARK_CDP_REFUSE_GRANTS").empty()) {
      // a profile that keeps no grant: Chromium's Local Network Access finds none
      log_line(what + ": refused (PELMARK_CDP_REFUSE_GRANTS)");
      later([h] {
        if (h) h->Invoke(E_ACCESSDENIED);
      });
      return S_OK;
    }
    Browser::get().call("Browser.setPermission",
                        {{"permission", {{"name", name}}}, {"setting", permission_setting(state)}, {"origin", where}},
                        {}, [h, what](const json&, const std::string& error) {
                          log_line(what + (error.empty() ? "" : ": " + error));
                          if (h) h->Invoke(error.empty() ? S_OK : E_INVALIDARG);
                        });
    return S_OK;
  }
};

// ---- the controller: a child window of the backend's, the page's viewport ---------------------------

class PageController : public detail::ChildController {
 public:
  PageController(HWND parent, Ref<PageView> view) : ChildController(parent), view_(std::move(view)) {
    view_->set_viewport(bounds_);
  }
  ~PageController() override { Close(); }

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (closed_) return kClosed;
    return give(out, Ref<ICoreWebView2>(view_.get(), true).detach());
  }
  // IsVisible shows and hides the child window, and the page with it (PageView::show_page). Keys reach
  // the page through the protocol, past any accelerator handling: AcceleratorKeyPressed is never raised.
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    const HRESULT hr = ChildController::put_IsVisible(visible);
    if (SUCCEEDED(hr)) view_->show_page(visible != FALSE);
    return hr;
  }

 private:
  void closing() override { view_->close(); }
  void resized(const RECT& bounds) override { view_->set_viewport(bounds); }
  void recoloured(COREWEBVIEW2_COLOR color) override { view_->set_background(color); }

  Ref<PageView> view_;
};

// The browser's one profile: the pages' targets are all in its default browser context.
Ref<ICoreWebView2Profile> profile() {
  static auto* p = new Ref<ICoreWebView2Profile>(adopt<ICoreWebView2Profile>(new PageProfile()));
  return *p;
}

class Environment : public ComObject<wv2stub::ICoreWebView2Environment_Stub> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    auto h = retain(handler);
    auto fail = [h](const std::string& why) {
      log_line("no controller: " + why);
      h->Invoke(E_FAIL, nullptr);
    };
    Browser::get().call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}, {},
                        [h, parent, fail](const json& r, const std::string& error) {
                          if (!error.empty()) return fail(error);
                          const std::string target = r.value("targetId", "");
                          Browser::get().call(
                              "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, {},
                              [h, parent, target, fail](const json& r, const std::string& error) {
                                if (!error.empty()) return fail(error);
                                const std::string session = r.value("sessionId", "");
                                auto view = make<PageView>(target, session);
                                view->profile_ = profile();
                                Browser::get().attach(session, view.get());
                                view->set_up([h, parent, target, view](bool ok) {
                                  if (!ok || !IsWindow(parent)) {
                                    view->close();
                                    h->Invoke(ok ? HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE) : E_FAIL, nullptr);
                                    return;
                                  }
                                  auto c = make<PageController>(parent, view);
                                  append_line(env_var(L"PELMARK_CDP_TARGETS"), target + "\t" + window_title(parent));
                                  log_line("controller for \"" + window_title(parent) + "\": target " + target);
                                  h->Invoke(S_OK, c.get());
                                });
                              });
                        });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    return give(out, new detail::Response(content, status, reason, headers));
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    return give(out, co_string(wide(Browser::get().version())));
  }
};

}  // namespace
}  // namespace wv2fake

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  using namespace wv2fake;
  if (!handler) return E_POINTER;
  const std::string log = env_var(L"PELMARK_CDP_LOG");
  if (!log.empty()) set_log_file(wide(log));
  // Chromium cannot serve a scheme it does not know: a runtime would serve the pages under it, this
  // environment cannot, so it makes none.
  const auto schemes = scheme_registrations(options);
  if (!schemes.empty()) {
    std::string names;
    for (const auto& s : schemes) names += (names.empty() ? "" : ", ") + s.scheme;
    log_line("environment user_data=" + utf8(user_data_folder) + ": refused, the options register the custom scheme " +
             names + ", which Chromium cannot serve");
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  const std::string why = Browser::get().connect();
  log_line("environment user_data=" + utf8(user_data_folder) +
           (why.empty() ? " on " + Browser::get().version() : ": " + why));
  auto h = retain(handler);
  if (!why.empty()) {
    later([h] { h->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr); });
    return S_OK;
  }
  later([h] {
    auto env = make<Environment>();
    h->Invoke(S_OK, env.get());
  });
  return S_OK;
}
