#pragma once
// A web-view environment of our own behind the SDK's interfaces, for tests of the Windows backend. It
// behaves like a very small browser: each controller gets a real child window, a navigation asks the
// backend's resource handler for the document, and everything the backend hands the page (document
// scripts, executed scripts, posted messages) is recorded. Tests play the page: they send web messages
// from a chosen origin, fetch resources and press keys.
//
// Pages with the application's bridge report that they have been drawn, as the bridge does in a real
// browser: a web message with the bridge's drawn call, two frame intervals after the document loaded
// or after the page became visible, while it is visible (its web view is, and so is its window).
//
// Everything runs on the thread that created the environment (the backend's UI thread). Completion
// handlers are called later from that thread's message queue, as the runtime does, never from inside
// the call that passed them.
#include <windows.h>

#include <WebView2.h>

#include "env_objects.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wv2fake {

// The loader's entry point, served by this environment.
HRESULT STDMETHODCALLTYPE create_environment(PCWSTR browser_folder, PCWSTR user_data_folder,
                                             ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

struct EnvironmentRecord {
  std::string browser_folder;  // "" when none was given
  std::string user_data_folder;
  bool had_options = false;
  std::vector<SchemeRegistration> schemes;
};

// A permission stored in the environment's profile (SetPermissionState, once answered).
struct StoredPermission {
  COREWEBVIEW2_PERMISSION_KIND kind;
  std::string origin;
  COREWEBVIEW2_PERMISSION_STATE state;
  bool operator==(const StoredPermission&) const = default;
};

struct Load {
  std::string uri;
  COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
  bool cancelled = false;            // a NavigationStarting handler cancelled it
  bool committed = false;            // it became the current document
  bool success = false;              // committed with a good status (not a 404 page)
  Answer answer;                     // the backend's answer for the document (not answered: off to the network)
  std::vector<std::string> scripts;  // the document-created scripts the document got, in order
  std::vector<StoredPermission> permissions;  // stored in the profile when the document was asked for
};

// What became of a request of the page to another host (View::fetch).
struct NetworkRequest {
  bool sent = false;                                  // it went out
  bool secure_context = false;                        // the requesting document is one
  std::optional<COREWEBVIEW2_PERMISSION_KIND> needs;  // the permission it needed (none: a public address)
  bool asked = false;                                 // PermissionRequested was raised for it
};

// Whether documents of `origin` are a secure context, as the runtime decides it, given the custom
// schemes the environment was created with.
bool secure_context(const std::string& origin, const std::vector<SchemeRegistration>& schemes);

// A script executed or a message posted, with the document it was meant for.
struct Sent {
  std::string document;
  std::string text;
  bool json = false;  // PostWebMessageAsJson rather than ...AsString
};

// What became of a request for a new window.
struct Popup {
  bool handled = false;         // a handler marked it handled
  bool given_a_window = false;  // a handler gave it a web view of its own
  bool opened = false;          // the environment opened a window of its own for it
};

// What became of a download the page started.
struct Download {
  bool cancelled = false;  // a handler cancelled it
  bool handled = false;    // a handler took it (the runtime shows no download list)
  bool saved = false;      // the runtime went on to save it
};

namespace detail {
class Controller;
}

// The test side of one controller and its web view.
class View {
 public:
  explicit View(detail::Controller* c) : c_(c) {}

  HWND window() const;  // the web view's child window
  HWND parent() const;
  RECT bounds() const;
  bool visible() const;
  bool closed() const;
  std::optional<COREWEBVIEW2_COLOR> background() const;  // the last put_DefaultBackgroundColor
  // Settings the backend set, by property name ("AreDevToolsEnabled", ...); unset ones are absent.
  std::map<std::string, bool> settings() const;

  std::string source() const;                         // the current document's address ("about:blank" before the first)
  std::vector<std::string> document_scripts() const;  // registered now, in order
  std::vector<Filter> filters() const;
  const std::vector<Load>& loads() const;
  const std::vector<Sent>& executed() const;
  const std::vector<Sent>& posted() const;
  std::size_t message_handlers() const;  // how many WebMessageReceived handlers are registered

  // The page loads another document (a link or location change; with BACK_OR_FORWARD a step through
  // the history): like Navigate, later from the queue.
  void navigate(const std::string& uri, COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
  // A document that commits without the NavigationStarting handlers having a say (as with a runtime
  // that does not honour a cancel), later from the queue.
  void arrive(const std::string& uri);
  // window.open or a link with a target, right away.
  Popup open_window(const std::string& uri);
  int popups() const;                         // windows the environment opened of its own
  std::optional<bool> external_drop() const;  // the last put_AllowExternalDrop
  // A frame of the current document goes to another address, right away: whether it may.
  bool frame_navigate(const std::string& uri,
                      COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
  // The page starts a download, right away.
  Download download(const std::string& uri);
  int downloads() const;       // downloads the runtime went on to save
  int position_notes() const;  // calls of NotifyParentWindowPositionChanged on the controller
  // The render process of this view (or, with BROWSER_PROCESS_EXITED, the browser) ended, right away;
  // with RENDER_PROCESS_UNRESPONSIVE, it hangs.
  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind, int exit_code = 1);
  // A resource the current document fetches, answered by the backend's handler right away.
  Answer request(const std::string& uri, const std::string& method = "GET",
                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH);
  // window.chrome.webview.postMessage(text) from a document at `source`; false when no handler took it.
  bool post_from_page(const std::string& source, const std::string& text);
  // A permission request of the document at `uri` (the main frame's or a frame's), right away: the
  // state the handlers gave it (STATE_DEFAULT: the runtime would ask the user).
  COREWEBVIEW2_PERMISSION_STATE request_permission(COREWEBVIEW2_PERMISSION_KIND kind, const std::string& uri);
  // A request of the current document to `uri` (fetch), right away, under Local Network Access: to a
  // loopback address it needs the document origin's loopback-network permission, to a private one its
  // local-network permission, and a document that is not a secure context has neither.
  NetworkRequest fetch(const std::string& uri);
  // A key reaching the web view; answers whether a handler marked it handled.
  bool press_key(UINT virtual_key, COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN);

 private:
  detail::Controller* c_;
};

// Everything made since the last reset, in creation order.
std::vector<EnvironmentRecord> environments();
std::vector<View> views();
// The permissions stored in the profile, in the order their SetPermissionState calls were answered.
std::vector<StoredPermission> stored_permissions();
// Releases what the environment holds (closing its windows) and forgets the records.
void reset();

// Runtimes that fail: set before the environment is asked for.
struct Behaviour {
  bool environment_never_ready = false;         // the environment's completion is never called
  bool controllers_never_ready = false;         // no controller's completion is ever called
  bool browser_exits_after_first_page = false;  // once a view's first document commits
  bool render_exits_after_every_page = false;   // each time a document commits, its render process ends
  int browser_exit_code = 1;                    // the exit code of either
  bool permission_kinds_unknown = false;        // SetPermissionState fails for kinds after PERSISTENT_STORAGE
  bool profile_keeps_no_permissions = false;    // the profile lacks ICoreWebView2Profile4
};
void set_behaviour(const Behaviour& b);
// The browser process ends: every web view hears of it, right away.
void end_browser_process(int exit_code);

// For the self-tests of both environments: a top-level window to hold a controller; a controller made in
// it (null when none came within the time); an HTML answer as a backend makes it (200 "OK" or 404).
HWND host_window(const wchar_t* title);
Ref<ICoreWebView2Controller> make_controller(ICoreWebView2Environment* env, HWND host, int timeout_ms);
Ref<ICoreWebView2WebResourceResponse> html_answer(ICoreWebView2Environment* env, const std::string& body, bool found);
// The address a resource request asks for.
std::string request_uri(ICoreWebView2WebResourceRequestedEventArgs* args);

// Runs the calling thread's message queue until `done` holds or `timeout_ms` passes; answers `done()`.
bool pump(const std::function<bool()>& done, int timeout_ms = 5000);

// Page calls that documents make by themselves, for a whole-program run (set by the loader DLL from
// PELMARK_FAKE_WEBVIEW2_PAGE_CALLS): items "<document address> <delay in ms> <command>" separated by
// ";"; the document at that address calls the command that long after it has loaded. The command
// `first-contentful-paint` is no call: it says when that document's content is first painted (that long
// after it has loaded, with the next frame while it is visible), where other pages paint theirs at once.
void set_page_calls(const std::string& spec);

}  // namespace wv2fake
