// The page bridge on WebView2. A page call arrives as a web message: the bridge's call object with
// "__reply", a number the page chose for the call. The answer goes back as a web message
// "<number> <1|0><json>" (1: resolved, 0: rejected) to the document that made the call. Events and
// eval run as scripts in the window's current document.
#include <atomic>

#include "core/app_core.hpp"
#include "core/asset_protocol.hpp"
#include "core/ipc_route.hpp"
#include "core/page_call.hpp"
#include "framework/log.hpp"
#include "page/page_scripts.hpp"
#include "win/backend.hpp"
#include "win/loop.hpp"
#include "win/window_impl.hpp"

namespace fw::win {
namespace {

// The answer of one page call.
struct PendingReply {
  std::weak_ptr<WindowImpl> window;
  std::uint64_t id = 0;
  std::uint64_t document = 0;  // the document that made the call
  std::atomic<bool> answered{false};
};

void send_reply(const std::shared_ptr<PendingReply>& p, bool ok, std::string text) {
  if (p->answered.exchange(true)) return;  // a call is answered once
  auto deliver = [p, ok, text = std::move(text)] {
    auto w = p->window.lock();
    // A document that has been replaced takes no answers.
    if (!w || !w->view || w->document != p->document) return;
    std::string wire = std::to_string(p->id) + " " + (ok ? "1" : "0") + text;
    w->view->PostWebMessageAsString(wide(wire).c_str());
  };
  run_or_post(std::move(deliver));
}

void refuse(const std::shared_ptr<PendingReply>& p, std::string_view why) { send_reply(p, false, json(why).dump()); }

std::optional<std::uint64_t> reply_id(const json& msg) {
  if (!msg.is_object()) return std::nullopt;
  auto it = msg.find("__reply");
  if (it == msg.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
  return std::nullopt;
}

HRESULT on_message(const std::weak_ptr<WindowImpl>& weak, ICoreWebView2WebMessageReceivedEventArgs* args) {
  auto w = weak.lock();
  auto core = w ? w->core.lock() : nullptr;
  if (!w || !core || !w->view || !args) return S_OK;
  LPWSTR raw_source = nullptr;
  args->get_Source(&raw_source);
  const std::string source = take_co_string(raw_source);
  LPWSTR raw_text = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw_text))) {
    CoTaskMemFree(raw_text);
    log(LogLevel::Warn, "dropped a page message that is not text from " + source + " in window " + w->label);
    return S_OK;
  }
  const json msg = json::parse(take_co_string(raw_text), nullptr, false);
  auto id = reply_id(msg);
  if (!id) {
    log(LogLevel::Warn, "dropped a page message without a reply number from " + source + " in window " + w->label);
    return S_OK;
  }
  auto pending = std::make_shared<PendingReply>();
  pending->window = w;
  pending->id = *id;
  pending->document = w->document;

  if (source.empty() || !ipc::is_app_origin(source)) {
    log(LogLevel::Warn, "refused a page call from " + (source.empty() ? std::string("an unknown page") : source) +
                            " in window " + w->label);
    refuse(pending, "page calls are only taken from the application's own pages");
    return S_OK;
  }
  auto call = ipc::read_call(msg);
  if (!call) {
    refuse(pending, "malformed page call");
    return S_OK;
  }
  InvokeMessage m = std::move(*call);
  m.webview = Window(w);
  InvokeResolver resolver([pending](bool ok, std::string text) { send_reply(pending, ok, std::move(text)); });
  core->dispatch(w, std::move(m), std::move(resolver));
  return S_OK;
}

}  // namespace

std::string bridge_page_script() {
  // Documents of other origins and frames get no bridge (the native side checks the origin again).
  return "if (window === window.top && window.location.protocol + '//' + window.location.host === " +
         json(asset::kOrigin).dump() + ") {\n" + page::bridge_script() + "\n}\n";
}

HRESULT add_bridge_handler(const std::shared_ptr<WindowImpl>& w, ICoreWebView2* view) {
  EventRegistrationToken token;
  std::weak_ptr<WindowImpl> weak = w;
  auto handler = Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                         ICoreWebView2WebMessageReceivedEventArgs*>::make(
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        try {
          return on_message(weak, args);
        } catch (...) {
          report_failure(std::current_exception());
          return S_OK;
        }
      });
  return view->add_WebMessageReceived(handler.get(), &token);
}

void run_script(const std::shared_ptr<WindowImpl>& w, std::string script, bool app_pages_only) {
  auto run = [w, script = std::move(script), app_pages_only] {
    if (!w->view) return;  // no web view yet, or the window is gone: there is no page to run it in
    if (app_pages_only && !ipc::is_app_origin(document_uri(*w))) return;
    w->view->ExecuteScript(wide(script).c_str(), nullptr);
  };
  run_or_post(std::move(run));
}

}  // namespace fw::win
