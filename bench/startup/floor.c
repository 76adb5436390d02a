/* The floor of the start-up benchmark: the least a WebKitGTK program does to show one page in one
 * window, with WebKitGTK's defaults. Without --dir it shows a trivial page of its own; with --dir it
 * serves that folder under app://localhost/ (a path answers with the file, "<path>.html",
 * "<path>/index.html" or "/index.html") and shows --page from it, so it can show the program's own
 * built pages without the program.
 *
 * usage: floor [--title T] [--size WxH] [--dir DIR --page PATH] [--splash]
 *   --splash: the window the way the program's splash window is made (no decorations, not resizable,
 *             centred, always on top, transparent). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><style>body{margin:0;background:rgb(200,30,60)}</style>"
    "</head><body>floor</body></html>";

static const char* dir = NULL;

static const char* content_type(const char* path) {
  static const struct {
    const char *ext, *type;
  } types[] = {{".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},
               {".png", "image/png"},    {".woff2", "font/woff2"},   {".txt", "text/plain"},
               {".ico", "image/x-icon"}, {".svg", "image/svg+xml"},  {".json", "application/json"}};
  const char* dot = strrchr(path, '.');
  for (size_t i = 0; dot && i < sizeof types / sizeof types[0]; i++)
    if (strcmp(dot, types[i].ext) == 0) return types[i].type;
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path) path = "/";
  const char* suffixes[] = {"", ".html", "/index.html"};
  gchar* contents = NULL;
  gsize size = 0;
  gchar* found = NULL;
  for (size_t i = 0; i < 3 && !found; i++) {
    gchar* file = g_strconcat(dir, path, suffixes[i], NULL);
    if (g_file_test(file, G_FILE_TEST_IS_REGULAR) && g_file_get_contents(file, &contents, &size, NULL))
      found = file;
    else
      g_free(file);
  }
  if (!found) {
    found = g_strconcat(dir, "/index.html", NULL);
    g_file_get_contents(found, &contents, &size, NULL);
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents ? contents : g_strdup(""), size, g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
  const char* type = content_type(found);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_free(found);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char *title = "floor", *page = "/";
  int width = 500, height = 400, splash = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--title") == 0 && i + 1 < argc) title = argv[++i];
    else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) sscanf(argv[++i], "%dx%d", &width, &height);
    else if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
    else if (strcmp(argv[i], "--page") == 0 && i + 1 < argc) page = argv[++i];
    else if (strcmp(argv[i], "--splash") == 0) splash = 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  if (splash) {
    gtk_widget_set_size_request(window, width, height);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (rgba) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (dir) {
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "app", serve, NULL, NULL);
    gchar* uri = g_strconcat("app://localhost", page, NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
