// fw::Window and what is decided for every window, whichever backend shows it: the close sequence, the
// page that failed, the intake of a page call, the navigation rule and the new document. The backends
// report what happened from their toolkit's handlers and carry out the answer.
#include "core/window_impl.hpp"

#include <atomic>

#include "core/app_core.hpp"
#include "core/asset_protocol.hpp"
#include "core/ipc_route.hpp"
#include "core/loop_call.hpp"
#include "core/page_call.hpp"
#include "framework/log.hpp"
#include "framework/panic.hpp"

namespace fw {
namespace {

// The error every Window operation gives once the window is no longer open.
const Error kClosed{"the window is closed"};

}  // namespace

std::string page_address(std::string_view url, std::string_view origin) {
  // "://" anywhere counts as a whole address, which is used as it stands.
  if (url.find("://") != std::string_view::npos) return std::string(url);
  // With origin O, "index.html" gives O + "/index.html", "/a" gives O + "/a" and "" gives O + "/".
  return std::string(origin) + (url.empty() || url.front() != '/' ? "/" : "") + std::string(url);
}

// ---- WindowImpl: the decisions -----------------------------------------------------------------------

Result<void, Error> WindowImpl::request_close() {
  auto app = core.lock();
  // Without a live app there are no handlers to ask, so the request fails as it would for a closed
  // window.
  if (!is_open() || !app) return Err{kClosed};
  auto answer = std::make_shared<CloseRequest::Answer>();
  app->window_event(Window(shared_from_this()), WindowEvent{WindowEvent::Kind::CloseRequested, CloseRequest(answer)});
  // A handler that kept the request can no longer prevent the close.
  answer->taken = false;
  // A handler may already have closed the window; destroy_native is then not called a second time.
  if (answer->prevented || !is_open()) return {};
  destroy_native();
  return {};
}

void WindowImpl::destroyed() {
  auto app = core.lock();
  if (!app) return;
  // The handlers see the window before it is removed from the application.
  app->window_event(Window(shared_from_this()), WindowEvent{WindowEvent::Kind::Destroyed, std::nullopt});
  app->remove_window(this);
}

void WindowImpl::page_failed(const std::string& what) {
  auto app = core.lock();
  if (!app || !has_page()) return;
  // With a limit of 3, failures one to three reload the page and the fourth ends the app through
  // fail.
  if (page_reloads >= kPageReloadLimit) {
    app->fail(
        std::make_exception_ptr(Panic("the page of window " + label + " " + what + ", after it was loaded again " +
                                      std::to_string(kPageReloadLimit) + " times")));
    return;
  }
  ++page_reloads;
  const std::string current = page_uri();
  // An empty or foreign current address falls back to the window's first page.
  const std::string again = is_app_page(current) ? current : first_page_address();
  log(LogLevel::Error, "the page of window " + label + " " + what + "; loading " + again + " again (" +
                           std::to_string(page_reloads) + " of " + std::to_string(kPageReloadLimit) + ")");
  load_native(again);
}

void WindowImpl::page_call(std::string_view uri, const json& message,
                           std::function<void(bool ok, std::string text)> answer,
                           const std::function<void(std::string_view why)>& refuse) {
  auto app = core.lock();
  // Without the app the call is dropped: neither answer nor refuse is called.
  if (!app) return;
  // The origin is checked before the message is read, so a foreign page gets the same refusal
  // whatever it sends.
  if (!is_app_page(uri)) {
    log(LogLevel::Warn, "refused a page call from " +
                            (uri.empty() ? std::string("an unknown page") : std::string(uri)) + " in window " + label);
    refuse("page calls are only taken from the application's own pages");
    return;
  }
  auto call = ipc::read_call(message);
  if (!call) {
    refuse("malformed page call");
    return;
  }
  InvokeMessage m = std::move(*call);
  // The calling window is set here; read_call does not set it.
  m.webview = Window(shared_from_this());
  // All copies of the resolver share this flag, so a second answer from any thread is dropped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  InvokeResolver resolver([answered, answer = std::move(answer)](bool ok, std::string text) {
    if (answered->exchange(true)) return;  // a call is answered once
    answer(ok, std::move(text));
  });
  app->dispatch(shared_from_this(), std::move(m), std::move(resolver));
}

bool WindowImpl::allow_navigation(const Navigation& n) {
  const std::string who = "window " + label + (n.frame ? " refused a frame" : " refused");
  std::string what;
  // New windows and history steps are refused even toward application pages, but a plain load is
  // refused only when it leaves them. A frame loading a foreign address logs "window <label>
  // refused a frame to leave the application's pages for <address>".
  if (n.kind == Navigation::Kind::NewWindow)
    what = " to open a new window for ";
  else if (n.kind == Navigation::Kind::BackOrForward)
    what = " to go back or forward in its history to ";
  else if (!is_app_page(n.uri))
    what = " to leave the application's pages for ";
  else
    return true;
  log(LogLevel::Warn, who + what + n.uri);
  return false;
}

void WindowImpl::document_replaced() {
  // The counter moves on even when the app is already gone.
  ++document;
  if (auto app = core.lock()) app->bus.forget(label);
}

void WindowImpl::run_script(std::string script, bool app_pages_only) {
  // The posted work holds the window, and both checks run when the script runs, since the document
  // may have changed after the call.
  run_or_post([w = shared_from_this(), script = std::move(script), app_pages_only] {
    if (!w->has_page()) return;  // no web view yet, or the window is gone: there is no page to run it in
    if (app_pages_only && !w->is_app_page(w->page_uri())) return;
    w->run_script_native(script);
  });
}

// Both this and is_app_page use asset::kOrigin, the origin the pages are served from.
std::string WindowImpl::first_page_address() const { return page_address(config.url, asset::kOrigin); }

bool WindowImpl::is_app_page(std::string_view uri) const { return ipc::is_app_origin(uri); }

// ---- Window ------------------------------------------------------------------------------------------

Window::Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

// label never changes, so it is read without going to the loop thread.
const std::string& Window::label() const { return impl_->label; }

// The handle is built from an empty pointer once the application is gone.
AppHandle Window::app() const { return AppHandle(impl_->core.lock()); }

Result<void, Error> Window::show() const {
  return run_on_loop([w = impl_]() -> Result<void, Error> {
    if (!w->is_open()) return Err{kClosed};
    w->show_native();
    return {};
  });
}

Result<void, Error> Window::show(std::chrono::milliseconds limit, std::function<void(bool drawn)> drawn) const {
  // window.show() runs at once in here, because run_on_loop does not post again from the loop
  // thread.
  return run_on_loop([window = *this, limit, drawn = std::move(drawn)]() mutable -> Result<void, Error> {
    auto shown = window.show();
    if (!shown) return shown;
    auto core = window.app().core();
    if (!core) return Err{kClosed};
    core->when_drawn(window.impl().get(), limit, std::move(drawn));
    return {};
  });
}

Result<void, Error> Window::hide() const {
  return run_on_loop([w = impl_]() -> Result<void, Error> {
    if (!w->is_open()) return Err{kClosed};
    w->hide_native();
    return {};
  });
}

// Closing goes through request_close, so a handler may still prevent it, and the call then reports
// success.
Result<void, Error> Window::close() const {
  return run_on_loop([w = impl_] { return w->request_close(); });
}

Result<bool, Error> Window::is_visible() const {
  return run_on_loop([w = impl_]() -> Result<bool, Error> {
    if (!w->is_open()) return Err{kClosed};
    return w->visible_native();
  });
}

Result<std::string, Error> Window::title() const {
  return run_on_loop([w = impl_]() -> Result<std::string, Error> {
    if (!w->is_open()) return Err{kClosed};
    return w->title_native();
  });
}

// The script runs without waiting, in whatever document is shown, whether or not it is one of the
// application's pages.
void Window::eval(std::string script) const { impl_->run_script(std::move(script), false); }

}  // namespace fw
