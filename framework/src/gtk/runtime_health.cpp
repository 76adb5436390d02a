// What the backend does when WebKit fails a page: a web process that ended (crashed, ran out of
// memory, or was ended for hanging) and one that stopped answering, which is ended after a while.
// Either way the core decides whether the page is loaded again (WindowImpl::page_failed).
#include <utility>

#include "core/app_core.hpp"
#include "framework/log.hpp"
#include "gtk/backend.hpp"

namespace fw::gtk {
namespace {

// WebKit starts a new web process for the page loaded again.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto w = window_ref(data);
  if (!w) return;
  w->page_failed(reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "stopped answering (its web process was unresponsive)"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ended with its web process (out of memory)"
                                                                      : "ended with its web process (it crashed)");
}

// WebKit reports a web process that has not answered for a few seconds; one that is still silent
// kUnresponsiveWaitMs later is ended, and its page loaded again as after a crash. WebKit looks only
// while something waits for the page's answer (input, mostly): a page that answers late and then hangs
// with nothing sent to it is not reported again.
constexpr guint kUnresponsiveWaitMs = 10000;

void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto w = window_ref(data);
  if (!w) return;
  if (webkit_web_view_get_is_web_process_responsive(view)) {
    // A page that was only slow: its warning would otherwise read as a hang that was never handled.
    if (w->unresponsive_check) {
      g_source_remove(std::exchange(w->unresponsive_check, 0));
      log(LogLevel::Info, "the page of window " + w->label + " answers again");
    }
    return;
  }
  if (w->unresponsive_check) return;
  log(LogLevel::Warn, "the page of window " + w->label + " does not answer");
  auto* weak = new std::weak_ptr<NativeWindow>(w);
  w->unresponsive_check = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kUnresponsiveWaitMs,
      [](gpointer data) -> gboolean {
        auto w = static_cast<std::weak_ptr<NativeWindow>*>(data)->lock();
        if (!w) return G_SOURCE_REMOVE;
        w->unresponsive_check = 0;
        if (w->view && !webkit_web_view_get_is_web_process_responsive(w->view))
          webkit_web_view_terminate_web_process(w->view);
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<NativeWindow>*>(data); });
}

}  // namespace

void watch_web_process(const std::shared_ptr<NativeWindow>& w) {
  connect(w->view, "web-process-terminated", on_web_process_terminated, w);
  connect(w->view, "notify::is-web-process-responsive", on_responsive_changed, w);
}

}  // namespace fw::gtk
