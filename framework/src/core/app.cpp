// The builder, the application handle and the routing of page calls; the windows and the loop are the
// backend's.
#include <algorithm>

#include "core/app_core.hpp"
#include "core/builtin_queries.hpp"
#include "core/ipc_route.hpp"
#include "core/loop_call.hpp"
#include "core/window_impl.hpp"
#include "framework/log.hpp"
#include "framework/process_end.hpp"
#include "framework/runtime.hpp"

namespace fw {

// ---- AppCore ---------------------------------------------------------------------------------------

PluginSpec AppCore::add_plugin(PluginSpec spec) {
  // The spec is stored under its name: a second spec with a name already present replaces the
  // first in place, so it keeps the earlier position. A copy of what was stored is returned, so
  // the caller need not hold the lock to read it.
  std::lock_guard l(m_);
  auto it = std::find_if(plugins.begin(), plugins.end(), [&](const PluginSpec& p) { return p.name == spec.name; });
  if (it != plugins.end()) {
    *it = std::move(spec);
    return *it;
  }
  plugins.push_back(std::move(spec));
  return plugins.back();
}

// Returns a copy taken under the lock, so a later add_plugin cannot change what the caller holds.
std::optional<PluginSpec> AppCore::find_plugin(std::string_view name) const {
  std::lock_guard l(m_);
  for (const auto& p : plugins)
    if (p.name == name) return p;
  return std::nullopt;
}

std::vector<std::string> AppCore::plugin_scripts() const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (const auto& p : plugins) out.insert(out.end(), p.init_scripts.begin(), p.init_scripts.end());
  return out;
}

std::vector<KeyChord> AppCore::blocked_keys() const {
  std::lock_guard l(m_);
  std::vector<KeyChord> out;
  for (const auto& p : plugins) out.insert(out.end(), p.blocked_keys.begin(), p.blocked_keys.end());
  return out;
}

bool AppCore::context_menu_blocked() const {
  std::lock_guard l(m_);
  return std::any_of(plugins.begin(), plugins.end(), [](const PluginSpec& p) { return p.blocks_context_menu; });
}

void AppCore::add_window(std::shared_ptr<WindowImpl> w) {
  std::lock_guard l(m_);
  windows_.push_back(std::move(w));
}

// Unknown windows are ignored, so a second removal of the same window does nothing. The bus and
// the draw waiters are cleared after the lock is released, and removing the last window asks for
// an exit with no code, which App::run turns into 0.
void AppCore::remove_window(const WindowImpl* w) {
  bool last = false;
  std::string label;
  {
    std::lock_guard l(m_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& p) { return p.get() == w; });
    if (it == windows_.end()) return;
    label = (*it)->label;
    windows_.erase(it);
    last = windows_.empty();
  }
  bus.forget(label);
  end_waiters(w);
  if (last) request_exit(std::nullopt);
}

std::vector<std::shared_ptr<WindowImpl>> AppCore::window_list() const {
  std::lock_guard l(m_);
  return windows_;
}

std::shared_ptr<WindowImpl> AppCore::find_window(std::string_view label) const {
  std::lock_guard l(m_);
  for (const auto& w : windows_)
    if (w->label == label) return w;
  return nullptr;
}

// Calls that arrive before run_setup has finished are queued in order and replayed by run_setup,
// so no page call reaches a handler before the setup hook has run.
void AppCore::dispatch(const std::shared_ptr<WindowImpl>& from, InvokeMessage message, InvokeResolver resolver) {
  {
    std::lock_guard l(m_);
    if (!setup_done_) {
      held_.push_back(HeldCall{from, std::move(message), std::move(resolver)});
      return;
    }
  }
  route(from, std::move(message), std::move(resolver));
}

void AppCore::route(const std::shared_ptr<WindowImpl>& from, InvokeMessage message, InvokeResolver resolver) {
  // A call without a window routes with an empty label, which the permission check then judges.
  const std::string label = from ? from->label : std::string();
  const std::string name = message.command;
  // The page-drawn notice is answered at once. The drawn handling waits until the window is on
  // screen and holds only weak pointers, so a core or window that is gone by then is simply
  // skipped.
  if (name == ipc::kPageDrawn) {
    resolver.resolve(nullptr);
    if (!from) return;
    from->when_on_screen([core = weak_from_this(), w = std::weak_ptr<WindowImpl>(from)] {
      auto c = core.lock();
      auto window = w.lock();
      if (c && window) c->page_drawn(window.get());
    });
    return;
  }
  if (auto pc = ipc::parse_plugin_command(name)) {
    // The permission check comes before every plugin command, the built-in ones included. Built-in
    // answers win over the event plugin, which wins over registered plugins.
    if (!ipc::allowed(context.acl, label, *pc)) {
      resolver.reject(ipc::not_allowed_text(name));
      return;
    }
    if (builtin::answer(handle(), label, pc->plugin, pc->command, message.payload, resolver)) return;
    if (pc->plugin == "event") {
      event_command(label, name, pc->command, message.payload, resolver);
      return;
    }
    auto plugin = find_plugin(pc->plugin);
    if (!plugin || !plugin->on_command) {
      resolver.reject(ipc::not_found_text(name));
      return;
    }
    Invoke invoke{std::move(message), resolver, handle()};
    if (!plugin->on_command(pc->command, invoke)) resolver.reject(ipc::not_found_text(name));
    return;
  }
  // Anything not shaped as a plugin command goes to the application's handler. A missing handler,
  // or one returning false, gives the same not-found rejection.
  Invoke invoke{std::move(message), resolver, handle()};
  if (!command_handler || !command_handler(invoke)) resolver.reject(ipc::not_found_text(name));
}

void AppCore::event_command(const std::string& label, const std::string& name, const std::string& command,
                            const json& payload, const InvokeResolver& resolver) {
  // Ids must be non-negative integers: 7 and 7u pass, while -1 and 1.5 are rejected.
  auto is_id = [](const json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  };
  auto bad_args = [&](const std::string& what) { resolver.reject("invalid args for command " + name + ": " + what); };
  if (!payload.is_object()) return bad_args("expected an object");
  auto event_it = payload.find("event");
  if (event_it == payload.end() || !event_it->is_string()) return bad_args("`event` must be a string");
  const std::string event = event_it->get<std::string>();
  if (!is_valid_event_name(event)) return bad_args("illegal event name " + debug_quote(event));
  if (command == "listen") {
    auto handler = payload.find("handler");
    if (handler == payload.end() || !is_id(*handler)) return bad_args("`handler` must be a callback id");
    // A missing target and an explicit null both mean the Any target.
    json target = payload.value("target", json{{"kind", "Any"}});
    if (target.is_null()) target = json{{"kind", "Any"}};
    resolver.resolve(bus.listen(label, event, std::move(target), handler->get<std::uint64_t>()));
    return;
  }
  if (command == "unlisten") {
    auto id = payload.find("eventId");
    if (id == payload.end() || !is_id(*id)) return bad_args("`eventId` must be an event id");
    bus.unlisten(label, event, id->get<std::uint64_t>());
    resolver.resolve(nullptr);
    return;
  }
  resolver.reject(ipc::not_found_text(name));
}

// A failing setup hook panics. The build posts this call inside a try block, so the panic reaches
// fail() and ends the loop.
void AppCore::run_setup() {
  if (setup_hook) {
    auto r = setup_hook(handle());
    if (!r) panic("Failed to setup app: " + r.error().display());
  }
  std::vector<HeldCall> held;
  {
    std::lock_guard l(m_);
    // setup_done_ is set in the same locked step that takes the queue, so a call arriving during
    // the replay is routed directly and not held forever. The queued calls run before Ready.
    setup_done_ = true;
    held.swap(held_);
  }
  for (auto& c : held) route(c.from, std::move(c.message), std::move(c.resolver));
  run_event(RunEvent{RunEvent::Kind::Ready, std::nullopt});
}

void AppCore::window_event(const Window& window, const WindowEvent& event) {
  // Works on a copy, so a handler that changes the list cannot invalidate this loop.
  auto handlers = window_handlers;  // a handler may not register handlers, but stay safe
  for (const auto& h : handlers) h(window, event);
}

void AppCore::run_event(const RunEvent& event) {
  if (run_handler) run_handler(handle(), event);
}

// ---- drawn pages -------------------------------------------------------------------------------------

namespace {

// Runs `fn` on the event-loop thread after `d`, as long as the core is there.
void loop_after(const std::shared_ptr<AppCore>& core, std::chrono::milliseconds d, std::function<void(AppCore&)> fn) {
  // The timer waits on a worker strand and the callback is posted to the event loop. The timer's
  // shared pointer is kept alive by its own callback. The error code is ignored, so `fn` runs
  // whenever the wait completes.
  auto timer = std::make_shared<asio::steady_timer>(rt::task_executor(), d);
  timer->async_wait([timer, weak = std::weak_ptr<AppCore>(core), fn = std::move(fn)](const std::error_code&) {
    backend::post([weak, fn] {
      if (auto core = weak.lock()) fn(*core);
    });
  });
}

}  // namespace

void AppCore::page_drawn(const WindowImpl* w) {
  auto it = draw_waiters_.find(w);
  if (it != draw_waiters_.end()) {
    // The list is moved out and erased before any callback runs, so a callback that registers a
    // new waiter for this window does not touch the loop being walked.
    auto waiters = std::move(it->second);
    draw_waiters_.erase(it);
    for (auto& waiter : waiters) waiter.done(true);
  }
  release_pages();
}

void AppCore::when_drawn(const WindowImpl* w, std::chrono::milliseconds limit, std::function<void(bool)> done) {
  // Ids only grow, so within one window's list a waiter's id is larger than those of the waiters
  // added before it.
  const std::uint64_t id = ++next_waiter_;
  draw_waiters_[w].push_back(DrawWaiter{id, std::move(done)});
  loop_after(shared_from_this(), limit, [w, id](AppCore& core) { core.drawn_timeout(w, id); });
}

void AppCore::drawn_timeout(const WindowImpl* w, std::uint64_t id) {
  auto it = draw_waiters_.find(w);
  if (it == draw_waiters_.end()) return;
  auto& list = it->second;
  // A timeout ends its own waiter and every waiter queued before it. For a list with ids 3, 5 and
  // 7, a timeout for 5 calls done(false) for 3 and 5 and keeps 7.
  auto end = std::find_if(list.begin(), list.end(), [id](const DrawWaiter& d) { return d.id == id; });
  if (end == list.end()) return;  // it was answered already
  std::vector<DrawWaiter> ended(std::make_move_iterator(list.begin()), std::make_move_iterator(end + 1));
  list.erase(list.begin(), end + 1);
  if (list.empty()) draw_waiters_.erase(it);
  for (auto& waiter : ended) waiter.done(false);
}

void AppCore::end_waiters(const WindowImpl* w) {
  auto it = draw_waiters_.find(w);
  if (it == draw_waiters_.end()) return;
  auto waiters = std::move(it->second);
  draw_waiters_.erase(it);
  for (auto& waiter : waiters) waiter.done(false);
}

// When any configured window is visible, hidden pages are held back until the first page is drawn
// or kHeldPagesWaitMs passes, whichever comes first.
void AppCore::hold_hidden_pages(bool any_visible) {
  holding_pages_ = any_visible;
  if (any_visible)
    loop_after(shared_from_this(), std::chrono::milliseconds(kHeldPagesWaitMs),
               [](AppCore& core) { core.release_pages(); });
}

// Returns true when the page was held; the caller then leaves loading to release_pages. Only a
// weak reference is queued, so a held window may still go away.
bool AppCore::hold_page(const std::shared_ptr<WindowImpl>& w, bool visible) {
  if (visible || !holding_pages_) return false;
  held_pages_.push_back(w);
  return true;
}

void AppCore::release_pages() {
  // The flag makes a release happen once: the draw and the timer may both call this.
  if (!holding_pages_) return;
  holding_pages_ = false;
  auto held = std::move(held_pages_);
  held_pages_.clear();
  for (const auto& weak : held)
    if (auto w = weak.lock()) w->load_held_page();
}

void AppCore::request_exit(std::optional<int> code) {
  {
    std::lock_guard l(m_);
    // Only the first request counts. Its code, possibly none, is the one App::run later reads.
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
  backend::quit();
}

std::optional<int> AppCore::exit_code() const {
  std::lock_guard l(m_);
  return exit_code_;
}

Result<void, Error> AppCore::emit(std::string_view event, const json& payload) {
  // A bad name is refused before anything is sent.
  if (!is_valid_event_name(event)) return Err{Error{"only alphanumeric, '-', '/', ':', '_' permitted for event names"}};
  std::string payload_text;
  try {
    // Serialising can throw, for example on a string that is not valid UTF-8. That becomes an
    // error here instead of an exception.
    payload_text = payload.dump();
  } catch (const std::exception& e) {
    return Err{Error{std::string("failed to serialize event payload: ") + e.what()}};
  }
  for (const auto& w : window_list()) {
    // Windows with no matching listener get an empty script and are skipped. Native handlers run
    // after every window script has been queued.
    std::string script = bus.dispatch_script(w->label, event, payload_text);
    if (!script.empty()) w->run_script(std::move(script), true);  // events are for the application's own pages only
  }
  for (const auto& h : bus.native_handlers(event)) (*h)(payload);
  return {};
}

void AppCore::fail(std::exception_ptr e) {
  {
    std::lock_guard l(m_);
    // Only the first failure is kept; later ones still quit the loop.
    if (!failure_) failure_ = e;
  }
  backend::quit();
}

std::exception_ptr AppCore::failure() const {
  std::lock_guard l(m_);
  return failure_;
}

// ---- InvokeResolver, CloseRequest --------------------------------------------------------------------

InvokeResolver::InvokeResolver(Respond respond) : respond_(std::make_shared<Respond>(std::move(respond))) {}

void InvokeResolver::resolve(const json& value) const {
  // The replace handler turns invalid UTF-8 into replacement characters, so answering a call never
  // throws. Copies of a resolver share one responder.
  respond_raw(true, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void InvokeResolver::reject(const json& error) const {
  respond_raw(false, error.dump(-1, ' ', false, json::error_handler_t::replace));
}

void InvokeResolver::respond_raw(bool ok, std::string json_text) const {
  if (respond_ && *respond_) (*respond_)(ok, std::move(json_text));
}

Result<void, Error> CloseRequest::prevent_close() const {
  // Fails when there is no shared answer state or it is not marked taken.
  if (!answer_ || !answer_->taken) return Err{Error{"the close request was already answered"}};
  answer_->prevented = true;
  return {};
}

// ---- AppHandle ---------------------------------------------------------------------------------------

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (auto w = core_->find_window(label)) return Window(std::move(w));
  return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  for (auto& w : core_->window_list()) out.emplace_back(std::move(w));
  return out;
}

StateManager& AppHandle::states() const { return core_->states; }

Result<void, Error> AppHandle::emit(std::string_view event, const json& payload) const {
  return core_->emit(event, payload);
}

std::uint64_t AppHandle::listen(std::string event, std::function<void(const json&)> handler) const {
  return core_->bus.listen_native(std::move(event), std::move(handler));
}

void AppHandle::unlisten(std::uint64_t id) const { core_->bus.unlisten_native(id); }

Result<void, Error> AppHandle::plugin(const PluginSpec& spec) const {
  // Works from the stored copy, which may have replaced an earlier plugin of the same name.
  PluginSpec stored = core_->add_plugin(spec);
  if (!stored.init_scripts.empty()) {
    // Windows that already exist would not receive the new init scripts otherwise, so they are
    // added to each one from the loop thread.
    run_on_loop([&] {
      for (const auto& w : core_->window_list())
        for (const auto& s : stored.init_scripts) w->add_page_script(s);
    });
  }
  if (stored.setup) return stored.setup(*this);
  return {};
}

const Context& AppHandle::context() const { return core_->context; }

void AppHandle::exit(int code) const {
  // Goes through the loop thread, where request_exit runs the exit event and quits the backend.
  run_or_post([core = core_, code] { core->request_exit(code); });
}

// ---- Builder and App ---------------------------------------------------------------------------------

struct Builder::Impl {
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(PluginSpec spec) {
  impl_->core->add_plugin(std::move(spec));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  impl_->core->setup_hook = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  impl_->core->window_handlers.push_back(std::move(handler));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  impl_->core->command_handler = std::move(handler);
  return *this;
}

StateManager& Builder::states() { return impl_->core->states; }

const std::vector<PluginSpec>& Builder::plugins() const { return impl_->core->plugins; }

std::shared_ptr<AppCore> Builder::core() const { return impl_->core; }

Result<App, Error> Builder::build(Context context) {
  auto core = impl_->core;
  // Checked first, before the context is moved into the core and before any backend or plugin work
  // starts.
  if (!context.assets) return Err{Error{"the context has no asset resolver"}};
  core->context = std::move(context);
  if (auto r = backend::init(*core); !r) return Err{r.error()};
  AppHandle handle(core);
  // Plugin setups run in registration order. The first failure stops the build with the plugin's
  // name in the message.
  for (const auto& p : core->plugins) {
    if (!p.setup) continue;
    auto r = p.setup(handle);
    if (!r) return Err{Error{"plugin " + p.name + " failed to set up: " + r.error().display()}};
  }
  const auto& windows = core->context.config.windows;
  // Holding is decided before the windows are created, so hold_page already sees the right mode
  // for each new window.
  core->hold_hidden_pages(std::any_of(windows.begin(), windows.end(), [](const WindowConfig& c) { return c.visible; }));
  for (const auto& wc : windows) core->add_window(backend::create_window(*core, wc));
  core->context.assets->setup();
  // run_setup is posted, so it runs only once run_loop has started. Any exception it throws is
  // recorded by fail(), which quits the loop, and run rethrows it.
  backend::post([core] {
    try {
      core->run_setup();
    } catch (...) {
      core->fail(std::current_exception());
    }
  });
  return App(core);
}

void App::run(RunEventHandler on_run_event) {
  core_->run_handler = std::move(on_run_event);
  backend::run_loop();
  // On failure the windows are hidden first, so the fatal error is what remains on screen, and
  // then the exception is rethrown to the caller.
  if (auto e = core_->failure()) {
    backend::stop_pages(*core_);
    std::rethrow_exception(e);
  }
  int code = core_->exit_code().value_or(0);
  // The Exit event carries the final code: the requested one, or 0 when the last window closed or
  // no code was given.
  core_->run_event(RunEvent{RunEvent::Kind::Exit, code});
  // Worker threads (the task pool, a search's receive, the multicast DNS thread) may still run: they
  // must not meet destroyed objects, nor throw once the unwinder's tables are gone (32-bit Windows
  // unregisters them in an exit handler, and a throw after that aborts the program), and the end must
  // not wait on a lock one of them holds.
  end_process(code);
}

}  // namespace fw
