#pragma once
// The shared core of one application: registrations, the context, windows, the listener table and the
// routing of page calls. The backend (gtk/ on the host build, win/ on the Windows build) owns the event
// loop and the native part of each window (core/window_impl.hpp).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_bus.hpp"
#include "core/window_impl.hpp"
#include "framework/app.hpp"

namespace fw {

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  // ---- registrations (builder time) ----
  std::vector<PluginSpec> plugins;  // in registration order; guarded by m_ once the app runs
  StateManager states;
  SetupHook setup_hook;
  std::vector<WindowEventHandler> window_handlers;
  CommandHandler command_handler;
  RunEventHandler run_handler;

  // ---- the built application ----
  Context context;
  EventBus bus;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Adds or replaces (by name, keeping its place) a plugin; answers the stored copy.
  PluginSpec add_plugin(PluginSpec spec);
  std::optional<PluginSpec> find_plugin(std::string_view name) const;
  // Every page script in injection order: the plugins' scripts in registration order.
  std::vector<std::string> plugin_scripts() const;
  // Every plugin's blocked shortcuts, and whether any plugin turns the web view's context menu off.
  std::vector<KeyChord> blocked_keys() const;
  bool context_menu_blocked() const;

  void add_window(std::shared_ptr<WindowImpl> w);
  void remove_window(const WindowImpl* w);  // the window is destroyed; the last one ends the loop
  std::vector<std::shared_ptr<WindowImpl>> window_list() const;
  std::shared_ptr<WindowImpl> find_window(std::string_view label) const;

  // Routes one page call from the window `from` (on the event-loop thread). Calls that arrive before
  // the setup hook has run are held back and routed, in order, right after it.
  void dispatch(const std::shared_ptr<WindowImpl>& from, InvokeMessage message, InvokeResolver resolver);

  // Runs the setup hook, then the held calls, then tells the run-event handler the loop is ready.
  void run_setup();

  void window_event(const Window& window, const WindowEvent& event);
  void run_event(const RunEvent& event);

  // ---- what the pages report of their drawing (event-loop thread) ----
  // The page of `w` has been drawn on screen: the bridge reports it once its document has loaded and
  // each time it becomes visible, two animation frames later. Runs the window's waiters in the order
  // they came, and lets the held pages load.
  void page_drawn(const WindowImpl* w);
  // Calls `done` once: true at the next report of `w`'s page, false when `limit` passes first (then
  // every waiter of `w` that came before it ends with it) or when the window goes away.
  void when_drawn(const WindowImpl* w, std::chrono::milliseconds limit, std::function<void(bool drawn)> done);

  // Start-up order of the pages: while a window made visible at start-up has not had its page drawn,
  // the pages of windows made hidden wait, so that the first thing on screen does not share the
  // engine with another page's start; after kHeldPagesWaitMs they load anyway.
  static constexpr int kHeldPagesWaitMs = 4000;
  // Called once before the start-up windows are made.
  void hold_hidden_pages(bool any_visible);
  // Asked by the backend when it makes a window: true when its page must wait; the backend then
  // loads it in WindowImpl::load_held_page.
  bool hold_page(const std::shared_ptr<WindowImpl>& w, bool visible);

  // Asks the loop to end: the run-event handler sees the exit request first (event-loop thread).
  void request_exit(std::optional<int> code);
  std::optional<int> exit_code() const;

  Result<void, Error> emit(std::string_view event, const json& payload);

  // A failure on the event-loop thread that must end the process: kept (the first one) and the loop
  // is ended; App::run rethrows it.
  void fail(std::exception_ptr e);
  std::exception_ptr failure() const;

 private:
  void route(const std::shared_ptr<WindowImpl>& from, InvokeMessage message, InvokeResolver resolver);
  void event_command(const std::string& label, const std::string& name, const std::string& command, const json& payload,
                     const InvokeResolver& resolver);

  mutable std::mutex m_;
  std::vector<std::shared_ptr<WindowImpl>> windows_;
  bool setup_done_ = false;
  struct HeldCall {
    std::shared_ptr<WindowImpl> from;
    InvokeMessage message;
    InvokeResolver resolver;
  };
  std::vector<HeldCall> held_;
  std::optional<int> exit_code_;
  bool exit_requested_ = false;

  void release_pages();
  void drawn_timeout(const WindowImpl* w, std::uint64_t id);
  void end_waiters(const WindowImpl* w);
  struct DrawWaiter {
    std::uint64_t id;
    std::function<void(bool)> done;
  };
  // Event-loop thread only.
  std::map<const WindowImpl*, std::vector<DrawWaiter>> draw_waiters_;
  std::uint64_t next_waiter_ = 0;
  bool holding_pages_ = false;
  std::vector<std::weak_ptr<WindowImpl>> held_pages_;
  std::exception_ptr failure_;
};

// ---- what the backend provides ----
namespace backend {
// Prepares the toolkit on the calling thread, which becomes the event-loop thread.
Result<void, Error> init(AppCore& core);
std::shared_ptr<WindowImpl> create_window(AppCore& core, const WindowConfig& config);
// Schedules `fn` on the event-loop thread once the loop runs.
void post(std::function<void()> fn);
bool on_loop_thread();
// Runs the loop until quit() and returns.
void run_loop();
void quit();
// The loop has ended with a failure that ends the process: from now on nothing of the application acts
// (no page runs, no timer fires, no window message reaches it), while the failure is shown to the user
// (which may run a message loop of its own) and the process ends.
void stop_pages(AppCore& core);
}  // namespace backend

}  // namespace fw
