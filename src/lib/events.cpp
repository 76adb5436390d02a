/*
 * Two framework hooks. A window close request is refused while the shared InitState flag
 * block_close is set. An exit request takes the sidecar child out of AppState's shared slot, kills
 * it and logs the outcome.
 */
#include <string>
#include <utility>

#include "lib/app_state.hpp"
#include "lib/shell.hpp"
#include "log/log.hpp"

namespace app_lib {

void handle_window_event(const fw::Window& window, const fw::WindowEvent& event) {
  if (event.kind != fw::WindowEvent::Kind::CloseRequested || !event.close_request) return;
  auto& init = window.app().state<InitState>();
  auto flag = init.block_close.read();
  // An unreadable flag lets the close go ahead.
  if (!flag.ok()) return;
  if (*flag) {
    if (!event.close_request->prevent_close().ok()) fw::panic("called `Result::unwrap()` on an `Err` value");
  }
}

void handle_run_event(const fw::AppHandle& app, const fw::RunEvent& event) {
  if (event.kind != fw::RunEvent::Kind::ExitRequested) return;
  pelmark::log::info("app_lib", "🚨 Exit requested!");
  auto slot = app.state<AppState>().sidecar_child;  // our own reference to the shared slot
  auto guard = slot->lock();
  if (!guard.ok()) {
    pelmark::log::error("app_lib", "❌ ❌ ❌ Error Obtaining Lock: " + guard.error().display());
    return;
  }
  // Leaves the slot empty while the lock is held, so a second exit request finds nothing and
  // returns.
  std::optional<ChildRecord> taken = std::exchange(*guard, std::nullopt);
  if (!taken) return;
  const oslayer::Status killed = kill_child(*taken);
  taken.reset();  // closes the child's handles
  if (killed == oslayer::Status::ok)
    pelmark::log::info("app_lib", "🛑 Sidecar killed on exit.");
  else
    pelmark::log::error("app_lib",
                        "❌ Sidecar could not be killed on exit: os error " + std::to_string(oslayer::code(killed)));
}

}  // namespace app_lib
