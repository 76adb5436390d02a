// The page bridge on WebKit: a page call arrives as a script message with a reply; the answer goes
// back through that reply as "<1|0><json>" (1: resolved, 0: rejected), a refusal as its error.
#include <atomic>

#include "core/app_core.hpp"
#include "gtk/backend.hpp"
#include "gtk/loop.hpp"

namespace fw::gtk {
namespace {

constexpr const char* kHandlerName = "pelmark";

// The reply of one page call. Whoever drops the last reference, the web objects are released on the
// event-loop thread.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;

  ~PendingReply() {
    auto* r = reply;
    auto* c = js;
    auto release = [r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    run_or_post(release);
  }
};

void send_reply(const std::shared_ptr<PendingReply>& p, bool ok, std::string text) {
  auto deliver = [p, ok, text = std::move(text)] {
    std::string wire = (ok ? "1" : "0") + text;
    JSCValue* v = jsc_value_new_string(p->js, wire.c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
  };
  run_or_post(std::move(deliver));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto w = window_ref(data);
  if (!w || !w->core.lock() || !w->view) {
    webkit_script_message_reply_return_error_message(reply, "the window is closed");
    return TRUE;
  }
  json msg;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    msg = json::parse(text, nullptr, false);
    g_free(text);
  }
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  try {
    w->page_call(
        w->page_uri(), msg, [pending](bool ok, std::string text) { send_reply(pending, ok, std::move(text)); },
        [reply](std::string_view why) {
          webkit_script_message_reply_return_error_message(reply, std::string(why).c_str());
        });
  } catch (...) {
    report_failure(*w);
  }
  return TRUE;
}

}  // namespace

void add_bridge(const std::shared_ptr<NativeWindow>& w) {
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);
  connect(w->content, "script-message-with-reply-received", on_message, w);
}

}  // namespace fw::gtk
