// Windows, their web views and the page bridge of each view.
#include <atomic>
#include <chrono>
#include <utility>

#include <gdk/gdkx.h>

#include "core/app_core.hpp"
#include "core/asset_protocol.hpp"
#include "core/ipc_route.hpp"
#include "core/page_call.hpp"
#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "gtk/browsing.hpp"
#include "gtk/loop.hpp"
#include "gtk/window_impl.hpp"
#include "page/page_scripts.hpp"

namespace fw {
namespace gtk {
WebKitWebContext* web_context();
}

namespace {

constexpr const char* kHandlerName = "pelmark";
const Error kClosed{"the window is closed"};

std::shared_ptr<AppCore> core_of(const WindowImpl& w) { return w.core.lock(); }

void report_failure(const WindowImpl& w) {
  if (auto core = core_of(w)) core->fail(std::current_exception());
}

// The answer of one page call. Whoever drops the last reference, the web objects are released on the
// event-loop thread.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::atomic<bool> answered{false};

  ~PendingReply() {
    auto* r = reply;
    auto* c = js;
    auto release = [r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    run_or_post(release);
  }
};

void send_reply(const std::shared_ptr<PendingReply>& p, bool ok, std::string text) {
  if (p->answered.exchange(true)) return;  // a call is answered once
  auto deliver = [p, ok, text = std::move(text)] {
    std::string wire = (ok ? "1" : "0") + text;
    JSCValue* v = jsc_value_new_string(p->js, wire.c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
  };
  run_or_post(std::move(deliver));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock();
  auto core = w ? core_of(*w) : nullptr;
  if (!w || !core || !w->view) {
    webkit_script_message_reply_return_error_message(reply, "the window is closed");
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !ipc::is_app_origin(uri)) {
    log(LogLevel::Warn, std::string("refused a page call from ") + (uri ? uri : "an unknown page") + " in window " +
                            w->label);
    webkit_script_message_reply_return_error_message(reply, "page calls are only taken from the application's own pages");
    return TRUE;
  }
  json msg;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    msg = json::parse(text, nullptr, false);
    g_free(text);
  }
  auto call = ipc::read_call(msg);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, "malformed page call");
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

  InvokeMessage m = std::move(*call);
  m.webview = Window(w);
  InvokeResolver resolver([pending](bool ok, std::string text) { send_reply(pending, ok, std::move(text)); });
  try {
    core->dispatch(w, std::move(m), std::move(resolver));
  } catch (...) {
    report_failure(*w);
  }
  return TRUE;
}

void add_script(WebKitUserContentManager* content, const std::string& source, bool app_pages_only) {
  static const char* const app_pages[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), app_pages_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages_only ? app_pages : nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

Result<void, Error> close_window(const std::shared_ptr<WindowImpl>& w) {
  auto core = core_of(*w);
  if (!w->window || !core) return Err{kClosed};
  auto prevented = std::make_shared<bool>(false);
  {
    WindowEvent event{WindowEvent::Kind::CloseRequested, CloseRequest(prevented)};
    core->window_event(Window(w), event);
  }
  if (*prevented || !w->window) return {};
  gtk_widget_destroy(w->window);
  return {};
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock();
  if (!w) return FALSE;
  try {
    close_window(w);
  } catch (...) {
    report_failure(*w);
  }
  return TRUE;  // the window is destroyed by close_window unless the close was prevented
}

void on_destroy(GtkWidget*, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock();
  if (!w) return;
  w->window = nullptr;
  w->view = nullptr;
  auto core = core_of(*w);
  if (!core) return;
  try {
    core->window_event(Window(w), WindowEvent{WindowEvent::Kind::Destroyed, std::nullopt});
    core->remove_window(w.get());
  } catch (...) {
    report_failure(*w);
  }
}

void simple_event(const std::weak_ptr<WindowImpl>& weak, WindowEvent::Kind kind) {
  auto w = weak.lock();
  if (!w) return;
  auto core = core_of(*w);
  if (!core) return;
  try {
    core->window_event(Window(w), WindowEvent{kind, std::nullopt});
  } catch (...) {
    report_failure(*w);
  }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  simple_event(*static_cast<std::weak_ptr<WindowImpl>*>(data), WindowEvent::Kind::Focused);
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: the subscriptions of the one it replaced are gone with it.
  auto w = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock();
  if (!w) return;
  if (auto core = core_of(*w)) core->bus.forget(w->label);
}

// The page the window showed, or its first page when it had none of the application's yet.
std::string page_to_load_again(const WindowImpl& w);

// The view's web process ended (crashed, ran out of memory, or was ended for hanging): the page is
// loaded again (WebKit starts a new web process for it), up to AppCore::kPageReloadLimit times in the
// window's life; the next time ends the program.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock();
  if (!w || !w->view) return;
  const std::string what = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API
                               ? "stopped answering (its web process was unresponsive)"
                           : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                               ? "ended with its web process (out of memory)"
                               : "ended with its web process (it crashed)";
  if (w->page_reloads >= AppCore::kPageReloadLimit) {
    if (auto core = core_of(*w))
      core->fail(std::make_exception_ptr(Panic("the page of window " + w->label + " " + what +
                                               ", after it was loaded again " +
                                               std::to_string(AppCore::kPageReloadLimit) + " times")));
    return;
  }
  ++w->page_reloads;
  const std::string again = page_to_load_again(*w);
  log(LogLevel::Error, "the page of window " + w->label + " " + what + "; loading " + again + " again (" +
                           std::to_string(w->page_reloads) + " of " + std::to_string(AppCore::kPageReloadLimit) + ")");
  webkit_web_view_load_uri(w->view, again.c_str());
}

// WebKit reports a web process that has not answered for a few seconds; one that is still silent
// kUnresponsiveWaitMs later is ended, and its page loaded again as after a crash.
constexpr guint kUnresponsiveWaitMs = 10000;

void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock();
  if (!w) return;
  if (webkit_web_view_get_is_web_process_responsive(view)) {
    if (w->unresponsive_check) g_source_remove(std::exchange(w->unresponsive_check, 0));
    return;
  }
  if (w->unresponsive_check) return;
  log(LogLevel::Warn, "the page of window " + w->label + " does not answer");
  auto* weak = new std::weak_ptr<WindowImpl>(w);
  w->unresponsive_check = g_timeout_add_full(G_PRIORITY_DEFAULT, kUnresponsiveWaitMs, [](gpointer data) -> gboolean {
    auto w = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock();
    if (!w) return G_SOURCE_REMOVE;
    w->unresponsive_check = 0;
    if (w->view && !webkit_web_view_get_is_web_process_responsive(w->view)) webkit_web_view_terminate_web_process(w->view);
    return G_SOURCE_REMOVE;
  }, weak, [](gpointer data) { delete static_cast<std::weak_ptr<WindowImpl>*>(data); });
}

void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowImpl>*>(data); }

template <class F>
void connect(gpointer instance, const char* signal, F handler, const std::shared_ptr<WindowImpl>& w) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::weak_ptr<WindowImpl>(w), free_weak,
                        GConnectFlags(0));
}

void set_icon(GtkWindow* window, const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width) * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  return std::string(asset::kOrigin) + (url.empty() || url.front() != '/' ? "/" : "") + url;
}

// Runs a script in the window's page on the event-loop thread, without waiting for it.
void run_script(const std::shared_ptr<WindowImpl>& w, std::string script, bool app_pages_only) {
  auto run = [w, script = std::move(script), app_pages_only] {
    if (!w->view) return;
    if (app_pages_only) {
      const char* uri = webkit_web_view_get_uri(w->view);
      if (!uri || !ipc::is_app_origin(uri)) return;
    }
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  };
  run_or_post(std::move(run));
}

WebKitWebView* first_view = nullptr;  // later views are related to it and share its web process

// Each view has settings of its own (a related view would otherwise share the first one's). Without a
// GPU, WebKit composites in software, and a view that starts compositing when its window is first
// shown takes seconds on a busy machine before its first frame (a hidden main window's page, 3.6 to
// 9 s after the window was mapped, against 0.3 s drawn without compositing). So every view is drawn
// without compositing, which also keeps about 100 MiB of layer buffers out of the web process.
WebKitSettings* view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

std::string page_to_load_again(const WindowImpl& w) {
  const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
  return uri && ipc::is_app_origin(uri) ? std::string(uri) : page_address(w.config.url);
}

void load_first_page(const std::shared_ptr<WindowImpl>& w) {
  if (w->view) webkit_web_view_load_uri(w->view, page_address(w->config.url).c_str());
}

// A window shown for the first time, on a screen with a compositing manager, stays fully transparent
// until its page reports that it has been drawn: a web view that was never on screen has nothing to
// draw when its window is mapped, and would show the window's empty background until the web process
// sends its first frame. Waiting is given up after kRevealWaitMs, or with a shorter wait for the same
// page that came later (AppCore::when_drawn): a hand-over that gives up shows the window.
constexpr std::chrono::milliseconds kRevealWaitMs{5000};

void reveal(const std::shared_ptr<WindowImpl>& w) {
  if (!w->revealing) return;
  if (w->window) gtk_widget_set_opacity(w->window, 1.0);
  w->revealing = false;
}

// On an X screen a reparenting window manager maps each window inside a frame of its own and copies the
// window's opacity to that frame, and the compositing manager shows the frame's opacity: a window shown,
// or made opaque, is on screen only once the window manager has done so, which on a busy machine can
// take a second. Until then it is not there, or still fully transparent.
constexpr guint kFrameWaitMs = 5000;

struct FrameWait {
  GdkDisplay* gdk = nullptr;
  ::Display* display = nullptr;
  ::Window client = 0;
  Atom opacity = 0;
  std::function<void()> fn;
  ::Window frame = 0;
  guint timer = 0;
  bool done = false;
};

// Whether the window manager shows the window opaque: it is viewable, and its frame (its ancestor that
// is a child of the root window; none without a reparenting window manager) has no opacity below full.
bool shown_opaque(FrameWait& wait) {
  gdk_x11_display_error_trap_push(wait.gdk);
  XWindowAttributes attributes;
  bool shown = XGetWindowAttributes(wait.display, wait.client, &attributes) && attributes.map_state == IsViewable;
  ::Window root = 0, top = wait.client;
  for (bool more = shown; more;) {
    ::Window parent = 0, *children = nullptr;
    unsigned int count = 0;
    more = XQueryTree(wait.display, top, &root, &parent, &children, &count) && parent && parent != root;
    if (children) XFree(children);
    if (more) top = parent;
  }
  if (shown && top != wait.client) {
    if (top != wait.frame) {
      wait.frame = top;
      XSelectInput(wait.display, top, PropertyChangeMask);
    }
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(wait.display, top, wait.opacity, 0, 1, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data && count == 1 && format == 32)
      shown = (*reinterpret_cast<unsigned long*>(data) & 0xffffffffUL) == 0xffffffffUL;
    if (data) XFree(data);
  }
  gdk_x11_display_error_trap_pop_ignored(wait.gdk);
  return shown;
}

GdkFilterReturn on_frame_event(GdkXEvent* xevent, GdkEvent*, gpointer data);

void finish_frame_wait(FrameWait* wait) {
  if (wait->done) return;
  wait->done = true;
  if (wait->timer) g_source_remove(std::exchange(wait->timer, 0));
  // The filter is removed, and the wait freed, outside the event being filtered.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, [](gpointer data) -> gboolean {
    auto* wait = static_cast<FrameWait*>(data);
    gdk_window_remove_filter(nullptr, on_frame_event, wait);
    auto fn = std::move(wait->fn);
    delete wait;
    fn();
    return G_SOURCE_REMOVE;
  }, wait, nullptr);
}

GdkFilterReturn on_frame_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* wait = static_cast<FrameWait*>(data);
  const XEvent* e = static_cast<const XEvent*>(xevent);
  const bool mapped = e->type == MapNotify && e->xmap.window == wait->client;
  const bool frame_changed =
      e->type == PropertyNotify && e->xproperty.window == wait->frame && e->xproperty.atom == wait->opacity;
  if (!wait->done && (mapped || frame_changed) && shown_opaque(*wait)) finish_frame_wait(wait);
  return GDK_FILTER_CONTINUE;
}

// Runs `fn` once the window manager shows the (opaque) window `w` on screen, or after kFrameWaitMs.
void when_frame_opaque(const std::shared_ptr<WindowImpl>& w, std::function<void()> fn) {
  GdkWindow* gw = w->window ? gtk_widget_get_window(w->window) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) {
    fn();
    return;
  }
  GdkDisplay* gdk = gdk_window_get_display(gw);
  auto* wait = new FrameWait{gdk, GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw),
                             gdk_x11_get_xatom_by_name_for_display(gdk, "_NET_WM_WINDOW_OPACITY"), std::move(fn)};
  // The filter is there before the first look, so no change after it is missed.
  gdk_window_add_filter(nullptr, on_frame_event, wait);
  wait->timer = g_timeout_add(kFrameWaitMs, [](gpointer data) -> gboolean {
    auto* wait = static_cast<FrameWait*>(data);
    wait->timer = 0;
    finish_frame_wait(wait);
    return G_SOURCE_REMOVE;
  }, wait);
  if (shown_opaque(*wait)) finish_frame_wait(wait);
}

void show_window(const std::shared_ptr<WindowImpl>& w) {
  const bool first = !w->shown_before;
  w->shown_before = true;
  auto core = core_of(*w);
  if (first && core && w->view && gdk_screen_is_composited(gtk_widget_get_screen(w->window))) {
    w->revealing = true;
    gtk_widget_set_opacity(w->window, 0.0);
    core->when_drawn(w.get(), kRevealWaitMs, [weak = std::weak_ptr<WindowImpl>(w)](bool) {
      if (auto w = weak.lock()) reveal(w);
    });
  }
  gtk_widget_show(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
}

}  // namespace

namespace backend {

const std::string& window_label(const WindowImpl& w) { return w.label; }

std::shared_ptr<WindowImpl> create_window(AppCore& core, const WindowConfig& config) {
  auto w = std::make_shared<WindowImpl>();
  w->label = config.label;
  w->config = config;
  w->core = core.weak_from_this();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, config.title.c_str());
  const int width = int(config.width), height = int(config.height);
  gtk_window_set_default_size(gw, width, height);
  if (!config.resizable) gtk_widget_set_size_request(window, width, height);
  gtk_window_set_resizable(gw, config.resizable);
  gtk_window_set_decorated(gw, config.decorations);
  if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (config.always_on_top) gtk_window_set_keep_above(gw, TRUE);
  if (!config.focus) gtk_window_set_focus_on_map(gw, FALSE);
  set_icon(gw, core.context.default_window_icon);
  if (config.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  w->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);
  connect(w->content, "script-message-with-reply-received", on_message, w);
  add_script(w->content, page::bridge_script(), true);
  add_script(w->content, page::history_script(), true);
  for (const auto& s : core.plugin_scripts()) add_script(w->content, s, false);

  WebKitSettings* settings = view_settings();
  GObject* view_obj =
      first_view ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view, "user-content-manager",
                                         w->content, "settings", settings, nullptr))
                 : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", gtk::web_context(),
                                         "user-content-manager", w->content, "settings", settings, nullptr));
  g_object_unref(w->content);  // the view holds it
  g_object_unref(settings);
  w->view = WEBKIT_WEB_VIEW(view_obj);
  if (!first_view) first_view = w->view;
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  connect(w->view, "load-changed", on_load_changed, w);
  connect(w->view, "web-process-terminated", on_web_process_terminated, w);
  connect(w->view, "notify::is-web-process-responsive", on_responsive_changed, w);
  gtk::limit_browsing(*w);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  w->window = window;
  connect(window, "delete-event", on_delete, w);
  connect(window, "destroy", on_destroy, w);
  connect(window, "focus-in-event", on_focus_in, w);

  if (!core.hold_page(w, config.visible)) load_first_page(w);
  if (config.visible) {
    w->shown_before = true;
    gtk_widget_show(window);
  } else {
    gtk_widget_realize(window);  // a hidden window still exists on the display, unmapped
  }
  return w;
}

void add_page_script(AppCore& core, const std::string& source) {
  gtk::run_on_loop([&] {
    for (const auto& w : core.window_list())
      if (w->content) add_script(w->content, source, false);
  });
}

void deliver_event(const std::shared_ptr<WindowImpl>& w, std::string script) {
  run_script(w, std::move(script), true);  // events are for the application's own pages only
}

void load_page(const std::shared_ptr<WindowImpl>& w) { load_first_page(w); }

// The frames of the web process reach the view before the page's report does; they are in the window
// once the view has drawn again. The view is asked to, and `fn` runs after that drawing.
void when_on_screen(const std::shared_ptr<WindowImpl>& w, std::function<void()> fn) {
  if (w->revealing) {
    // A window shown for the first time is on screen once the window manager shows it opaque: the page
    // counts as drawn from then on, so a window it replaces (the splash) does not leave before it.
    fn = [weak = std::weak_ptr<WindowImpl>(w), fn = std::move(fn)]() mutable {
      auto w = weak.lock();
      if (!w || !w->revealing) {
        fn();
        return;
      }
      reveal(w);
      when_frame_opaque(w, std::move(fn));
    };
  }
  if (!w->view || !gtk_widget_get_mapped(GTK_WIDGET(w->view))) {
    fn();
    return;
  }
  struct Once {
    std::function<void()> fn;
    gulong handler = 0;
  };
  auto* once = new Once{std::move(fn)};
  auto drawn = +[](GtkWidget* view, cairo_t*, gpointer data) -> gboolean {
    auto* once = static_cast<Once*>(data);
    auto* fn = new std::function<void()>(std::move(once->fn));
    g_signal_handler_disconnect(view, once->handler);  // frees `once`
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, [](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_REMOVE;
    }, fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return FALSE;
  };
  once->handler = g_signal_connect_data(w->view, "draw", G_CALLBACK(drawn), once,
                                        [](gpointer data, GClosure*) { delete static_cast<Once*>(data); },
                                        G_CONNECT_AFTER);
  gtk_widget_queue_draw(GTK_WIDGET(w->view));
}

}  // namespace backend

// ---- Window ------------------------------------------------------------------------------------------

Window::Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

const std::string& Window::label() const { return impl_->label; }

AppHandle Window::app() const { return AppHandle(impl_->core.lock()); }

Result<void, Error> Window::show() const {
  return gtk::run_on_loop([w = impl_]() -> Result<void, Error> {
    if (!w->window) return Err{kClosed};
    show_window(w);
    return {};
  });
}

Result<void, Error> Window::hide() const {
  return gtk::run_on_loop([w = impl_]() -> Result<void, Error> {
    if (!w->window) return Err{kClosed};
    gtk_widget_hide(w->window);
    // Without a compositor the uncovered part of the other windows is not repainted by itself.
    if (auto core = core_of(*w))
      for (const auto& other : core->window_list())
        if (other != w && other->view) gtk_widget_queue_draw(GTK_WIDGET(other->view));
    return {};
  });
}

Result<void, Error> Window::close() const {
  return gtk::run_on_loop([w = impl_] { return close_window(w); });
}

Result<bool, Error> Window::is_visible() const {
  return gtk::run_on_loop([w = impl_]() -> Result<bool, Error> {
    if (!w->window) return Err{kClosed};
    return bool(gtk_widget_get_visible(w->window));
  });
}

Result<std::string, Error> Window::title() const {
  return gtk::run_on_loop([w = impl_]() -> Result<std::string, Error> {
    if (!w->window) return Err{kClosed};
    const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
    return std::string(t ? t : "");
  });
}

void Window::eval(std::string script) const { run_script(impl_, std::move(script), false); }

}  // namespace fw
