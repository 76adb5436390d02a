/* The floor of the start-up benchmark: the least a WebKitGTK program does to show one trivial page.
 * It prints "PAINTED <epoch ms>" when the page has painted its first frame. */
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><style>body{margin:0;background:rgb(200,30,60)}</style>"
    "<script>requestAnimationFrame(()=>requestAnimationFrame(()=>"
    "webkit.messageHandlers.bench.postMessage(String(performance.timeOrigin+performance.now()))));</script>"
    "</head><body>floor</body></html>";

static void on_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer data) {
  (void)m;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
  printf("PAINTED %s\n", text);
  fflush(stdout);
  g_free(text);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_message), NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 400);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
