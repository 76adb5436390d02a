// Start of the GTK backend: the toolkit, the event-loop thread and the one web context that every
// window's web view shares.
#include <atomic>
#include <utility>

#include "core/app_core.hpp"
#include "gtk/backend.hpp"
#include "gtk/loop.hpp"

namespace fw {
namespace {

struct BackendState {
  std::atomic<bool> initialised{false};
  WebKitWebContext* web_context = nullptr;
};

BackendState& state() {
  static auto* s = new BackendState();  // lives until the process ends
  return *s;
}

}  // namespace

namespace gtk {

WebKitWebContext* web_context() { return state().web_context; }

void report_failure(const WindowImpl& w) {
  if (auto core = w.core.lock()) core->fail(std::current_exception());
}

void free_window_ref(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<NativeWindow>*>(data); }

}  // namespace gtk

namespace backend {

Result<void, Error> init(AppCore& core) {
  BackendState& s = state();
  if (s.initialised.load()) return Err{Error{"the application was already built"}};
  if (!gtk_init_check(nullptr, nullptr)) return Err{Error{"failed to initialise GTK (is there a display?)"}};
  gtk::init_loop(core);
  s.web_context = webkit_web_context_get_default();
  gtk::register_asset_scheme(s.web_context, core);
  gtk::refuse_downloads(s.web_context);
  s.initialised = true;
  return {};
}

// The failure's dialog runs a loop of its own, which would go on serving the windows' signals and
// timers (work posted to the loop is dropped once it has ended): the windows are hidden and their
// pages ended first. A view taken out of its window's record is one the handlers no longer act on
// (no reload of the page its web process ended with, no check of its answering).
void stop_pages(AppCore& core) {
  for (const auto& window : core.window_list()) {
    auto w = std::static_pointer_cast<gtk::NativeWindow>(window);
    if (w->unresponsive_check) g_source_remove(std::exchange(w->unresponsive_check, 0));
    if (WebKitWebView* view = std::exchange(w->view, nullptr)) webkit_web_view_terminate_web_process(view);
    if (w->window) gtk_widget_hide(w->window);
  }
}

}  // namespace backend
}  // namespace fw
