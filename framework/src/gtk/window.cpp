// The GTK toplevel of each window: made with its web view, shown (a first showing revealed once its
// page has been drawn), hidden, closed and destroyed.
#include <chrono>

#include "core/app_core.hpp"
#include "gtk/backend.hpp"

namespace fw::gtk {
namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto w = window_ref(data);
  if (!w) return FALSE;
  try {
    w->request_close();
  } catch (...) {
    report_failure(*w);
  }
  return TRUE;  // the window is destroyed by request_close unless the close was prevented
}

void on_destroy(GtkWidget*, gpointer data) {
  auto w = window_ref(data);
  if (!w) return;
  w->window = nullptr;
  w->view = nullptr;
  try {
    w->destroyed();
  } catch (...) {
    report_failure(*w);
  }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto w = window_ref(data);
  auto core = w ? w->core.lock() : nullptr;
  if (!core) return FALSE;
  try {
    core->window_event(Window(w), WindowEvent{WindowEvent::Kind::Focused, std::nullopt});
  } catch (...) {
    report_failure(*w);
  }
  return FALSE;
}

void set_icon(GtkWindow* window, const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height),
                                                int(icon.width) * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

// A window shown for the first time, on a screen with a compositing manager, stays fully transparent
// until its page reports that it has been drawn: a web view that was never on screen has nothing to
// draw when its window is mapped, and would show the window's empty background until the web process
// sends its first frame. Waiting is given up after kRevealWaitMs, or with a shorter wait for the same
// page that came later (AppCore::when_drawn): a hand-over that gives up shows the window.
constexpr std::chrono::milliseconds kRevealWaitMs{5000};

void reveal(NativeWindow& w) {
  if (!w.revealing) return;
  if (w.window) gtk_widget_set_opacity(w.window, 1.0);
  w.revealing = false;
}

}  // namespace

void NativeWindow::show_native() {
  const bool first = !shown_before;
  shown_before = true;
  auto core = this->core.lock();
  if (first && core && view && gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    revealing = true;
    gtk_widget_set_opacity(window, 0.0);
    core->when_drawn(this, kRevealWaitMs, [weak = std::weak_ptr<NativeWindow>(self())](bool) {
      if (auto w = weak.lock()) reveal(*w);
    });
  }
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
}

void NativeWindow::hide_native() {
  gtk_widget_hide(window);
  // Without a compositor the uncovered part of the other windows is not repainted by itself.
  if (auto core = this->core.lock())
    for (const auto& other : core->window_list())
      if (auto* o = dynamic_cast<NativeWindow*>(other.get()); o && o != this && o->view)
        gtk_widget_queue_draw(GTK_WIDGET(o->view));
}

bool NativeWindow::visible_native() const { return gtk_widget_get_visible(window); }

std::string NativeWindow::title_native() const {
  const char* t = gtk_window_get_title(GTK_WINDOW(window));
  return t ? t : "";
}

void NativeWindow::destroy_native() { gtk_widget_destroy(window); }

// The frames of the web process reach the view before the page's report does; they are in the window
// once the view has drawn again. The view is asked to, and `fn` runs after that drawing.
void NativeWindow::when_on_screen(std::function<void()> fn) {
  if (revealing) {
    // A window shown for the first time is on screen once the window manager shows it opaque: the page
    // counts as drawn from then on, so a window it replaces (the splash) does not leave before it.
    fn = [weak = std::weak_ptr<NativeWindow>(self()), fn = std::move(fn)]() mutable {
      auto w = weak.lock();
      if (!w || !w->revealing) {
        fn();
        return;
      }
      reveal(*w);
      when_frame_opaque(w->window, std::move(fn));
    };
  }
  if (!view || !gtk_widget_get_mapped(GTK_WIDGET(view))) {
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
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return FALSE;
  };
  once->handler = g_signal_connect_data(
      view, "draw", G_CALLBACK(drawn), once, [](gpointer data, GClosure*) { delete static_cast<Once*>(data); },
      G_CONNECT_AFTER);
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

}  // namespace fw::gtk

namespace fw::backend {

std::shared_ptr<WindowImpl> create_window(AppCore& core, const WindowConfig& config) {
  auto w = std::make_shared<gtk::NativeWindow>();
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
  gtk::set_icon(gw, core.context.default_window_icon);
  if (config.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  w->window = window;
  gtk::make_web_view(w, core);
  gtk::connect(window, "delete-event", gtk::on_delete, w);
  gtk::connect(window, "destroy", gtk::on_destroy, w);
  gtk::connect(window, "focus-in-event", gtk::on_focus_in, w);

  if (!core.hold_page(w, config.visible)) w->load_held_page();
  if (config.visible) {
    w->shown_before = true;
    gtk_widget_show(window);
  } else {
    gtk_widget_realize(window);  // a hidden window still exists on the display, unmapped
  }
  return w;
}

}  // namespace fw::backend
