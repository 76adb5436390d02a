#pragma once
// What the files of the GTK backend share: the web context, and the steps each file contributes to a
// window and its web view.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "gtk/native_window.hpp"

namespace fw {

class AppCore;

namespace gtk {

// Connects `handler` to `signal` of `instance` with a weak reference to the window as its data, freed
// with the connection.
void free_window_ref(gpointer data, GClosure*);
template <class F>
void connect(gpointer instance, const char* signal, F handler, const std::shared_ptr<NativeWindow>& w) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::weak_ptr<NativeWindow>(w), free_window_ref,
                        GConnectFlags(0));
}
// The window a handler connected with connect() is for; null once it is gone.
inline std::shared_ptr<NativeWindow> window_ref(gpointer data) {
  return static_cast<std::weak_ptr<NativeWindow>*>(data)->lock();
}

// A failure in a handler of the toolkit: handed to the core, which ends the loop.
void report_failure(const WindowImpl& w);

// ---- backend.cpp ----
WebKitWebContext* web_context();

// ---- loop.cpp ----
// The calling thread becomes the event-loop thread; failures of posted work go to `core`.
void init_loop(AppCore& core);

// ---- scheme.cpp ----
// Serves the application's assets under its origin in `context`.
void register_asset_scheme(WebKitWebContext* context, AppCore& core);

// ---- webview.cpp ----
// Makes the window's web view with its page scripts, bridge, limits and watchers, inside `w->window`.
void make_web_view(const std::shared_ptr<NativeWindow>& w, AppCore& core);

// ---- bridge.cpp ----
// Takes the page calls of the window's view (its content manager).
void add_bridge(const std::shared_ptr<NativeWindow>& w);

// ---- browsing.cpp ----
// Zoom as the window's definition says; no history navigation, external drops, new windows, or
// navigation off the application's pages. Call once the window's view exists.
void limit_browsing(const std::shared_ptr<NativeWindow>& w);
// Every download of the context's views is cancelled before anything is saved.
void refuse_downloads(WebKitWebContext* context);

// ---- permissions.cpp ----
// Every permission request of the window's view is denied (logged), so no prompt appears.
void deny_permissions(const NativeWindow& w);

// ---- runtime_health.cpp ----
// A page whose web process ended or stopped answering is loaded again (WindowImpl::page_failed).
void watch_web_process(const std::shared_ptr<NativeWindow>& w);

// ---- frame_wait.cpp ----
// Runs `fn` once the window manager shows the (opaque) toplevel `window` on screen, or after a while.
void when_frame_opaque(GtkWidget* window, std::function<void()> fn);

}  // namespace gtk
}  // namespace fw
