// The page bridge on WebView2. A page call arrives as a web message: the bridge's call object with
// "__reply", a number the page chose for the call. The answer goes back as a web message
// "<number> <1|0><json>" (1: resolved, 0: rejected) to the document that made the call. Events and
// eval run as scripts in the window's current document.
#include <cstdint>
#include <optional>

#include "core/app_core.hpp"
#include "core/asset_protocol.hpp"
#include "framework/log.hpp"
#include "page/page_scripts.hpp"
#include "win/backend.hpp"
#include "win/loop.hpp"
#include "win/native_window.hpp"

namespace fw::win {
namespace {

// Where the answer of one page call goes.
struct PendingReply {
  std::weak_ptr<NativeWindow> window;
  std::uint64_t id = 0;
  std::uint64_t document = 0;  // the document that made the call
};

void send_reply(const std::shared_ptr<PendingReply>& p, bool ok, std::string text) {
  auto deliver = [p, ok, text = std::move(text)] {
    auto w = p->window.lock();
    // A document that has been replaced takes no answers.
    if (!w || !w->view || w->document != p->document) return;
    std::string wire = std::to_string(p->id) + " " + (ok ? "1" : "0") + text;
    w->view->PostWebMessageAsString(wide(wire).c_str());
  };
  run_or_post(std::move(deliver));
}

std::optional<std::uint64_t> reply_id(const json& msg) {
  if (!msg.is_object()) return std::nullopt;
  auto it = msg.find("__reply");
  if (it == msg.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
  return std::nullopt;
}

HRESULT on_message(const std::weak_ptr<NativeWindow>& weak, ICoreWebView2WebMessageReceivedEventArgs* args) {
  auto w = weak.lock();
  if (!w || !w->core.lock() || !w->view || !args) return S_OK;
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
  w->page_call(
      source, msg, [pending](bool ok, std::string text) { send_reply(pending, ok, std::move(text)); },
      [pending](std::string_view why) { send_reply(pending, false, json(why).dump()); });
  return S_OK;
}

}  // namespace

std::string bridge_page_script() {
  // Documents of other origins and frames get no bridge (the native side checks the origin again).
  return "if (window === window.top && window.location.protocol + '//' + window.location.host === " +
         json(asset::kOrigin).dump() + ") {\n" + page::bridge_script() + "\n}\n";
}

HRESULT add_bridge_handler(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view) {
  EventRegistrationToken token;
  std::weak_ptr<NativeWindow> weak = w;
  auto handler =
      Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
              ICoreWebView2WebMessageReceivedEventArgs*>::make(IID_ICoreWebView2WebMessageReceivedEventHandler,
                                                               [weak](ICoreWebView2*,
                                                                      ICoreWebView2WebMessageReceivedEventArgs* args) {
                                                                 try {
                                                                   return on_message(weak, args);
                                                                 } catch (...) {
                                                                   report_failure(std::current_exception());
                                                                   return S_OK;
                                                                 }
                                                               });
  return view->add_WebMessageReceived(handler.get(), &token);
}

}  // namespace fw::win
