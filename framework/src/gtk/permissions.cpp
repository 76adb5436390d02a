// Permission requests of the web view: none of the application's pages uses a device, sensor or the
// like, so every request is denied (logged) and no prompt appears.
#include <string>

#include "framework/log.hpp"
#include "gtk/backend.hpp"

namespace fw::gtk {
namespace {

// What a permission request asks for, in the log's words.
std::string permission_name(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return "geolocation";
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return "notifications";
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return "screen capture";
    return webkit_user_media_permission_is_for_video_device(media) ? "camera" : "microphone";
  }
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return "clipboard read";
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return "pointer lock";
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return "media key system";
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return "device information";
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return "website data access";
  return G_OBJECT_TYPE_NAME(request);
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  webkit_permission_request_deny(request);
  const char* uri = webkit_web_view_get_uri(view);
  log(LogLevel::Warn, "window " + *static_cast<std::string*>(data) + " refused the permission " +
                          permission_name(request) + " to " + (uri ? uri : ""));
  return TRUE;
}

}  // namespace

void deny_permissions(const NativeWindow& w) {
  // The handler reads only the window's label: a copy of its own, freed with the connection.
  g_signal_connect_data(
      w.view, "permission-request", G_CALLBACK(on_permission), new std::string(w.label),
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
}

}  // namespace fw::gtk
