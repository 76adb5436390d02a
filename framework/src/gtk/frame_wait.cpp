// Waiting for the window manager to show a window: on an X screen with a reparenting window manager
// and a compositing manager, a window shown or made opaque is on screen only once its frame is.
#include <gdk/gdkx.h>

#include <utility>

#include "gtk/backend.hpp"

namespace fw::gtk {
namespace {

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
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* wait = static_cast<FrameWait*>(data);
        gdk_window_remove_filter(nullptr, on_frame_event, wait);
        auto fn = std::move(wait->fn);
        delete wait;
        fn();
        return G_SOURCE_REMOVE;
      },
      wait, nullptr);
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

}  // namespace

// Runs `fn` once the window manager shows the (opaque) toplevel `window` on screen, or after
// kFrameWaitMs.
void when_frame_opaque(GtkWidget* window, std::function<void()> fn) {
  GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) {
    fn();
    return;
  }
  GdkDisplay* gdk = gdk_window_get_display(gw);
  auto* wait = new FrameWait{gdk, GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw),
                             gdk_x11_get_xatom_by_name_for_display(gdk, "_NET_WM_WINDOW_OPACITY"), std::move(fn)};
  // The filter is there before the first look, so no change after it is missed.
  gdk_window_add_filter(nullptr, on_frame_event, wait);
  wait->timer = g_timeout_add(
      kFrameWaitMs,
      [](gpointer data) -> gboolean {
        auto* wait = static_cast<FrameWait*>(data);
        wait->timer = 0;
        finish_frame_wait(wait);
        return G_SOURCE_REMOVE;
      },
      wait);
  if (shown_opaque(*wait)) finish_frame_wait(wait);
}

}  // namespace fw::gtk
