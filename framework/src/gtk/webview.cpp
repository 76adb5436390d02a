// Each window's WebKit web view: made with the page scripts, the bridge, the browsing limits and the
// watch on its web process, then sent to its first page; scripts and loads of the core run here.
#include <string>

#include "core/app_core.hpp"
#include "core/asset_protocol.hpp"
#include "gtk/backend.hpp"
#include "page/page_scripts.hpp"

namespace fw::gtk {
namespace {

void add_script(WebKitUserContentManager* content, const std::string& source, bool app_pages_only) {
  // The application's pages: every address under its origin.
  static const std::string app_pattern = std::string(asset::kOrigin) + "/*";
  const char* const app_pages[] = {app_pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), app_pages_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages_only ? app_pages : nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (auto w = window_ref(data)) w->document_replaced();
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

}  // namespace

void make_web_view(const std::shared_ptr<NativeWindow>& w, AppCore& core) {
  w->content = webkit_user_content_manager_new();
  add_bridge(w);
  add_script(w->content, page::bridge_script(), true);
  add_script(w->content, page::history_script(), true);
  for (const auto& s : core.plugin_scripts()) add_script(w->content, s, false);

  WebKitSettings* settings = view_settings();
  GObject* view_obj = first_view
                          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view,
                                                  "user-content-manager", w->content, "settings", settings, nullptr))
                          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                                  "user-content-manager", w->content, "settings", settings, nullptr));
  g_object_unref(w->content);  // the view holds it
  g_object_unref(settings);
  w->view = WEBKIT_WEB_VIEW(view_obj);
  if (!first_view) first_view = w->view;
  if (w->config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  connect(w->view, "load-changed", on_load_changed, w);
  watch_web_process(w);
  limit_browsing(w);
  deny_permissions(*w);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
}

std::string NativeWindow::page_uri() const {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

void NativeWindow::load_native(const std::string& uri) { webkit_web_view_load_uri(view, uri.c_str()); }

void NativeWindow::run_script_native(const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void NativeWindow::load_held_page() {
  if (view) webkit_web_view_load_uri(view, first_page_address().c_str());
}

void NativeWindow::add_page_script(const std::string& source) {
  if (content) add_script(content, source, false);
}

}  // namespace fw::gtk
