// The web view's own browser behaviour, held to what an application window is, as on Windows: no
// zoom unless the window definition allows it, no going back or forward through the history (keys,
// the mouse's side buttons, swipes, and the pages' own entries inside a document), no files dropped
// in from outside, no new windows, no downloads, and no navigation of the page or any of its frames
// away from the application's own pages (WindowImpl::allow_navigation). What is refused is logged.
#include <gdk/gdkkeysyms.h>

#include <string>

#include "framework/log.hpp"
#include "gtk/backend.hpp"

namespace fw::gtk {
namespace {

const std::string& label_of(gpointer data) { return *static_cast<std::string*>(data); }

// Navigations of every frame come here (a frame is not told apart); the core decides.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto w = window_ref(data);
  if (!w) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  Navigation navigation{uri ? uri : "", Navigation::Kind::Load, false};
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    navigation.kind = Navigation::Kind::NewWindow;
  else if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD)
    navigation.kind = Navigation::Kind::BackOrForward;
  if (w->allow_navigation(navigation)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Nothing opens in a window of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The mouse's side buttons (8 back, 9 forward) never reach the view.
gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) { return event->button == 8 || event->button == 9; }

// Alt with Left or Right, and the keyboard's own Back and Forward keys.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const guint key = event->keyval;
  if (key == GDK_KEY_Back || key == GDK_KEY_Forward) return TRUE;
  const auto mods = event->state & (GDK_MOD1_MASK | GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  return (key == GDK_KEY_Left || key == GDK_KEY_Right || key == GDK_KEY_KP_Left || key == GDK_KEY_KP_Right) &&
         mods == GDK_MOD1_MASK;
}

// Ctrl with the wheel zooms in browsers; here the view does not see it when zoom is off.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) { return (event->state & GDK_CONTROL_MASK) != 0; }

// A drag from another program is refused: no drop is offered, and none is taken.
gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(context)) return FALSE;  // from within the program: the page's own
  gdk_drag_status(context, GdkDragAction(0), time);
  (void)view;
  return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  if (gtk_drag_get_source_widget(context)) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  log(LogLevel::Warn, "window " + label_of(data) + " refused a drop from another program");
  return TRUE;
}

template <class F>
void on(GObject* view, const char* signal, F handler, const std::string& label) {
  // Each handler reads only the window's label: a copy of its own, freed with the connection.
  g_signal_connect_data(
      view, signal, G_CALLBACK(handler), new std::string(label),
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
}

}  // namespace

void limit_browsing(const std::shared_ptr<NativeWindow>& window) {
  const NativeWindow& w = *window;
  webkit_settings_set_enable_back_forward_navigation_gestures(webkit_web_view_get_settings(w.view), FALSE);
  GObject* view = G_OBJECT(w.view);
  connect(view, "decide-policy", on_decide_policy, window);
  on(view, "create", on_create, w.label);
  on(view, "button-press-event", on_button, w.label);
  on(view, "button-release-event", on_button, w.label);
  on(view, "key-press-event", on_key, w.label);
  if (!w.config.zoom_hotkeys_enabled) on(view, "scroll-event", on_scroll, w.label);
  on(view, "drag-motion", on_drag_motion, w.label);
  on(view, "drag-drop", on_drag_drop, w.label);
  // Downloads start in the web context, which names the view: the label tells whose it was.
  g_object_set_data_full(view, "pelmark-label", new std::string(w.label),
                         [](gpointer data) { delete static_cast<std::string*>(data); });
}

void refuse_downloads(WebKitWebContext* context) {
  auto started = +[](WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Cancelled before a destination is chosen: nothing is written.
    webkit_download_cancel(download);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* label = view ? static_cast<std::string*>(g_object_get_data(G_OBJECT(view), "pelmark-label")) : nullptr;
    log(LogLevel::Warn,
        (label ? "window " + *label : std::string("a web view")) + " refused to download " + (uri ? uri : ""));
  };
  g_signal_connect(context, "download-started", G_CALLBACK(started), nullptr);
}

}  // namespace fw::gtk
