// Start of the GTK backend: the toolkit, the event-loop thread and the one web context that every
// window's web view shares.
#include <atomic>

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

// Nothing runs the GTK loop again once it has ended (a failure is written to standard error only), so
// no page, timer or window signal can act before the process ends.
void stop_pages(AppCore&) {}

}  // namespace backend
}  // namespace fw
