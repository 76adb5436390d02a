// The GTK event loop, the web context and the application's asset scheme.
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_core.hpp"
#include "core/asset_protocol.hpp"
#include "framework/log.hpp"
#include "gtk/browsing.hpp"
#include "gtk/loop.hpp"
#include "gtk/window_impl.hpp"

namespace fw {
namespace {

struct BackendState {
  std::thread::id loop_thread;
  std::atomic<bool> initialised{false};
  WebKitWebContext* web_context = nullptr;
  std::weak_ptr<AppCore> core;
};

BackendState& state() {
  static auto* s = new BackendState();  // lives until the process ends
  return *s;
}

// Work posted to the loop and not yet run. Once the loop has ended, what is still queued is dropped
// and later work is dropped at once: a caller waiting for its result (run_on_loop) learns that it
// never runs instead of waiting for ever.
struct Posted {
  std::mutex m;
  std::vector<std::function<void()>*> queued;
  bool ended = false;
};

Posted& posted() {
  static auto* p = new Posted();  // lives until the process ends
  return *p;
}

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  {
    Posted& p = posted();
    std::lock_guard l(p.m);
    std::erase(p.queued, fn);
  }
  try {
    (*fn)();
  } catch (...) {
    if (auto core = state().core.lock()) core->fail(std::current_exception());
  }
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  auto core = state().core.lock();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  asset::Response r;
  if (core && core->context.assets) r = asset::respond(uri ? uri : "", method ? method : "GET", *core->context.assets);
  if (r.status != 200) {
    log(LogLevel::Error, std::string("asset not found: ") + (uri ? uri : ""));
  } else if (r.fallbacks > 0) {
    log(LogLevel::Debug, std::string("asset ") + (uri ? uri : "") + " answered with " + r.key);
  }
  const gsize size = r.body.size();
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

bool on_loop_thread() {
  return state().initialised.load() && std::this_thread::get_id() == state().loop_thread;
}

void post(std::function<void()> fn) {
  Posted& p = posted();
  std::unique_lock l(p.m);
  if (p.ended) {
    l.unlock();
    return;  // fn is dropped here, outside the lock
  }
  auto* queued = new std::function<void()>(std::move(fn));
  p.queued.push_back(queued);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, queued, delete_posted);
}

WebKitWebContext* web_context() { return state().web_context; }

}  // namespace gtk

namespace backend {

Result<void, Error> init(AppCore& core) {
  BackendState& s = state();
  if (s.initialised.load()) return Err{Error{"the application was already built"}};
  if (!gtk_init_check(nullptr, nullptr)) return Err{Error{"failed to initialise GTK (is there a display?)"}};
  s.loop_thread = std::this_thread::get_id();
  s.core = core.weak_from_this();
  s.web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(s.web_context, std::string(asset::kScheme).c_str(), serve_asset, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  gtk::refuse_downloads(s.web_context);
  s.initialised = true;
  return {};
}

void post(std::function<void()> fn) { gtk::post(std::move(fn)); }

bool on_loop_thread() { return gtk::on_loop_thread(); }

void run_loop() {
  gtk_main();
  std::vector<std::function<void()>*> dropped;
  {
    Posted& p = posted();
    std::lock_guard l(p.m);
    p.ended = true;
    dropped.swap(p.queued);
  }
  for (auto* fn : dropped) g_idle_remove_by_data(fn);  // its destroy function deletes it
}

// The failure's dialog runs a loop of its own, which would go on serving the windows' signals and
// timers (work posted to the loop is dropped once it has ended): the windows are hidden and their
// pages ended first. A view taken out of its window's record is one the handlers no longer act on
// (no reload of the page its web process ended with, no check of its answering).
void stop_pages(AppCore& core) {
  for (const auto& w : core.window_list()) {
    if (w->unresponsive_check) g_source_remove(std::exchange(w->unresponsive_check, 0));
    if (WebKitWebView* view = std::exchange(w->view, nullptr)) webkit_web_view_terminate_web_process(view);
    if (w->window) gtk_widget_hide(w->window);
  }
}

void quit() {
  // Posted, so that a request made before the loop runs still ends it.
  g_idle_add_full(G_PRIORITY_HIGH, [](gpointer) -> gboolean {
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
}

}  // namespace backend
}  // namespace fw
