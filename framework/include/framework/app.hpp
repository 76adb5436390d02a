#pragma once
// The application: builder, running application handle, windows, commands, events and plugins.
//
// Threads: the event loop runs on the thread that calls App::run. Hooks (setup, window events, run
// events) and the command handler are called on that thread. Window operations and emit() may be called
// from any thread; they are carried out on the event-loop thread and wait for it, except when called
// on it, where they run at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"
#include "framework/state.hpp"

namespace fw {

class AppHandle;
class AppCore;     // shared core of one application (implementation detail)
class WindowImpl;  // the window with its web view (implementation detail)
struct PluginSpec;

// A window of the application, with its web view. Cheap to copy; operations on a window that is gone
// report an error.
class Window {
 public:
  explicit Window(std::shared_ptr<WindowImpl> impl);
  const std::string& label() const;
  Result<void, Error> show() const;
  // Shows the window and calls `drawn` once on the event-loop thread: true as soon as its page has
  // been drawn on screen since (its page reports it), false when `limit` passes first or the window
  // goes away.
  Result<void, Error> show(std::chrono::milliseconds limit, std::function<void(bool drawn)> drawn) const;
  Result<void, Error> hide() const;
  // Asks the window to close: the window-event handlers see a close request first and may prevent it.
  Result<void, Error> close() const;
  Result<bool, Error> is_visible() const;
  Result<std::string, Error> title() const;
  // Runs a script in the window's page (from any thread, without waiting for it to finish).
  void eval(std::string script) const;
  // The application the window belongs to.
  AppHandle app() const;
  const std::shared_ptr<WindowImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<WindowImpl> impl_;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  StateManager& states() const;
  template <NamedState T>
  T& state() const {
    return states().get<T>();
  }

  // Emits an event to every subscription in every web view, then to native listeners. Fails with an
  // illegal-event-name error unless every character is a letter or digit or one of - / : _.
  Result<void, Error> emit(std::string_view event, const json& payload) const;

  // Native listener for events emitted by emit(); returns its id.
  std::uint64_t listen(std::string event, std::function<void(const json& payload)> handler) const;
  void unlisten(std::uint64_t id) const;

  // Registers a plugin on the running application (its setup runs inside this call).
  Result<void, Error> plugin(const PluginSpec& spec) const;

  const Context& context() const;

  // Ends the event loop; the run-event handler sees the exit request first.
  void exit(int code) const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

// One page call of a command.
struct InvokeMessage {
  std::optional<Window> webview;  // the calling web view's window
  std::string command;            // UTF-8 name as the page sent it
  json payload;                   // the page's argument object
  std::map<std::string, std::string> headers;
};

// Answers one page call, from any thread, exactly once (later answers are ignored). The answer reaches
// the page on the event-loop thread.
class InvokeResolver {
 public:
  using Respond = std::function<void(bool ok, std::string json_text)>;
  InvokeResolver() = default;
  explicit InvokeResolver(Respond respond);
  void resolve(const json& value) const;
  void reject(const json& error) const;
  // Sends already-serialised JSON.
  void respond_raw(bool ok, std::string json_text) const;

 private:
  std::shared_ptr<Respond> respond_;
};

struct Invoke {
  InvokeMessage message;
  InvokeResolver resolver;
  AppHandle app;
};

// The application's command handler: true when it took the call (it answers later through the
// resolver), false when the name is unknown (the framework then rejects with
// "Command <name> not found").
using CommandHandler = std::function<bool(Invoke&)>;

// A key with the modifiers that must be down (all others up). `key` is named as the page's keyboard
// events name it ("F5", "r", "Tab"), compared without regard to case.
struct KeyChord {
  std::string key;
  bool alt = false;
  bool ctrl = false;
  bool meta = false;
  bool shift = false;
};

// A framework plugin ("facility"): answers the commands "plugin:<name>|<command>", injects scripts into
// every page at document start, and may set itself up on the running application.
struct PluginSpec {
  std::string name;
  std::vector<std::string> init_scripts;
  std::function<Result<void, Error>(const AppHandle&)> setup;
  // Takes a call to "plugin:<name>|<command>" (already checked against the access control); returns
  // false when the plugin has no such command.
  std::function<bool(const std::string& command, Invoke&)> on_command;
  // Shortcuts the web view itself must not act on, and whether its own context menu is off: for web
  // views whose browser shortcuts run before a page script could cancel them.
  std::vector<KeyChord> blocked_keys;
  bool blocks_context_menu = false;
};

class CloseRequest {
 public:
  // The answer the framework waits for while the window-event handlers run: `taken` while it still
  // takes one, `prevented` once a handler kept the window open.
  struct Answer {
    bool prevented = false;
    bool taken = true;
  };
  explicit CloseRequest(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
  // Keeps the window open. Fails when the framework no longer takes the answer.
  Result<void, Error> prevent_close() const;

 private:
  std::shared_ptr<Answer> answer_;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Resized, Moved, Other };
  Kind kind = Kind::Other;
  std::optional<CloseRequest> close_request;  // set for CloseRequested
};

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, Other };
  Kind kind = Kind::Other;
  std::optional<int> exit_code;
};

using SetupHook = std::function<Result<void, Error>(const AppHandle&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop on this thread; ends the process when the loop ends, without running exit
  // handlers or static destructors (worker threads may still run).
  [[noreturn]] void run(RunEventHandler on_run_event);

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  // Registers a plugin; a later plugin of the same name replaces the earlier one (keeping its place).
  Builder& plugin(PluginSpec spec);
  template <NamedState T, class... Args>
  Builder& manage(Args&&... args) {
    states().manage<T>(std::forward<Args>(args)...);
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);  // appended
  Builder& invoke_handler(CommandHandler handler);
  // Creates the windows of the context in order, sets up the assets, and prepares the setup hook to run
  // once the loop is ready.
  Result<App, Error> build(Context context);

  StateManager& states();
  const std::vector<PluginSpec>& plugins() const;
  // The core this builder fills (for the framework's own tests and backends).
  std::shared_ptr<AppCore> core() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when `name` is a legal event name.
bool is_valid_event_name(std::string_view name);

}  // namespace fw
