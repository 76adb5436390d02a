#pragma once
// One window of the application as the core sees it: the state both backends share, what is decided
// for every window whatever toolkit shows it (closing, a page that failed, a page call, a navigation,
// a new document), and the few native steps a backend carries out for it. Each backend derives its
// native window from this (gtk/native_window.hpp, win/native_window.hpp); a WindowImpl of its own is a
// window without a native part (no window on screen, no page), as the tests of the core use it.
// Touched only on the event-loop thread, except `label` and `config`, which never change.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/context.hpp"

namespace fw {

class AppCore;

// A navigation the web view is about to start, as either engine reports it.
struct Navigation {
  enum class Kind { Load, BackOrForward, NewWindow };
  std::string uri;  // where it goes; "" when the engine names no address
  Kind kind = Kind::Load;
  bool frame = false;  // a frame of the page rather than the page itself (where the engine tells them apart)
};

// The first page of a window: `url` of its definition, under `origin` unless it is a whole address.
std::string page_address(std::string_view url, std::string_view origin);

class WindowImpl : public std::enable_shared_from_this<WindowImpl> {
 public:
  virtual ~WindowImpl() = default;

  std::string label;
  WindowConfig config;
  std::weak_ptr<AppCore> core;
  int page_reloads = 0;        // loaded again after its page failed (kPageReloadLimit)
  std::uint64_t document = 0;  // counts the documents the view has shown (document_replaced)

  // A window's page whose engine process ended or hung is loaded again, this many times in the
  // window's life; the next time ends the program.
  static constexpr int kPageReloadLimit = 3;

  // ---- what the core decides; the backend reports what happened, on the event-loop thread ----

  // The window is asked to close (by its frame, or by Window::close): the window-event handlers see a
  // close request and may prevent it; otherwise the native window is destroyed (destroy_native), and
  // the backend reports that with destroyed(). Fails when the window is gone already.
  Result<void, Error> request_close();
  // The native window has been destroyed (the backend has let go of its native handles): the handlers
  // see the window destroyed, and the window leaves the application (the last one ends the loop).
  void destroyed();

  // The window's page failed: its engine process ended or stopped answering, as `what` says ("ended
  // with its render process (exit code 0x...)", "stopped answering (...)"). The page is loaded again
  // (the page it showed, or its first page when it showed none of the application's), up to
  // kPageReloadLimit times; the next time the program ends with a panic.
  void page_failed(const std::string& what);

  // A page call `message` arrived from the document at `uri`. A call from a document that is not one
  // of the application's own, or one that is not a call object, is refused through `refuse` (the
  // refusal's text); any other is dispatched, and `answer` is called at most once with its outcome
  // (from any thread).
  void page_call(std::string_view uri, const json& message, std::function<void(bool ok, std::string text)> answer,
                 const std::function<void(std::string_view why)>& refuse);

  // A navigation of the page or of one of its frames is starting: true when it may go on; false, with
  // a log line saying what was refused, when the engine must cancel it. Only the application's own
  // pages are shown, and never a step through the history or a window of its own.
  bool allow_navigation(const Navigation& navigation);

  // A new document has replaced the page: the subscriptions of the one it replaced are gone with it.
  void document_replaced();

  // Runs a script in the window's current document (from any thread, without waiting for it); with
  // `app_pages_only`, only when that document is one of the application's own.
  void run_script(std::string script, bool app_pages_only);

  // The address of the window's own first page, and whether `uri` is one of the application's pages,
  // both under the origin the backend serves the pages from.
  std::string first_page_address() const;
  bool is_app_page(std::string_view uri) const;

  // ---- the native part: what the backend does for the decisions above (event-loop thread) ----

  // The native window exists (it has not been destroyed).
  virtual bool is_open() const { return false; }
  virtual void show_native() {}
  virtual void hide_native() {}
  virtual bool visible_native() const { return false; }
  virtual std::string title_native() const { return {}; }
  virtual void destroy_native() {}
  // The window has a web view, whose current document is at page_uri() ("" when there is none).
  virtual bool has_page() const { return false; }
  virtual std::string page_uri() const { return {}; }
  virtual void load_native(const std::string& uri) { (void)uri; }
  virtual void run_script_native(const std::string& script) { (void)script; }
  // Loads the first page of a window whose page was held (AppCore::hold_page).
  virtual void load_held_page() {}
  // Adds a page script for the documents the view loads from now on.
  virtual void add_page_script(const std::string& source) { (void)source; }
  // The page reported that it has been drawn: runs `fn` on the event-loop thread once what it drew is
  // in the window on screen.
  virtual void when_on_screen(std::function<void()> fn) { fn(); }
};

}  // namespace fw
