// The application's asset scheme on WebKit: every request of the application's origin is answered
// from its assets.
#include <string>

#include "core/app_core.hpp"
#include "core/asset_protocol.hpp"
#include "framework/log.hpp"
#include "gtk/backend.hpp"

namespace fw {
namespace {

// WebKit calls this for each request of the asset scheme; `data` is the weak pointer given at
// registration, and every request is answered, even when no asset matches.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  // The context can outlive the core: when the lock fails, or no assets are set, `r` is left as
  // constructed and answered with its own status.
  auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  asset::Response r;
  if (core && core->context.assets) r = asset::respond(uri ? uri : "", method ? method : "GET", *core->context.assets);
  // Every status other than 200 is logged as an error and sent with the reason "Not Found".
  if (r.status != 200) {
    log(LogLevel::Error, std::string("asset not found: ") + (uri ? uri : ""));
  } else if (r.fallbacks > 0) {
    log(LogLevel::Debug, std::string("asset ") + (uri ? uri : "") + " answered with " + r.key);
  }
  const gsize size = r.body.size();
  // The stream takes its own reference to the bytes, so ours is dropped at once.
  GBytes* bytes = g_bytes_new(r.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, r.status, r.status == 200 ? "OK" : "Not Found");
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  // fetch() only sees headers that are in the header list itself.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!r.content_type.empty()) soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

namespace gtk {

void register_asset_scheme(WebKitWebContext* context, AppCore& core) {
  const std::string scheme(asset::kScheme);
  // The weak pointer keeps the context from holding the core alive; its destroy function frees it
  // with the registration.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset,
                                         new std::weak_ptr<AppCore>(core.weak_from_this()),
                                         [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure and CORS-enabled, so the scheme's pages count as a secure origin and may fetch
  // from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace gtk

}  // namespace fw
