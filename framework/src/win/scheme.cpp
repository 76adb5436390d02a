// The application's asset protocol on WebView2: a web-resource filter that answers every request of
// the page origin (asset::kOrigin, the virtual host http://app.localhost) from the application's
// assets, and the environment options, which register no custom scheme: the pages have this one
// origin on every runtime.
//
// That origin is a secure context, so a runtime with Local Network Access can grant it the pages'
// request to the registration server on the local network; and it is plain HTTP, so that request
// (plain HTTP too) is no mixed content.
#include <shlwapi.h>

#include <string>

#include "core/app_core.hpp"
#include "core/asset_protocol.hpp"
#include "framework/log.hpp"
#include "win/backend.hpp"
#include "win/native_window.hpp"

#ifndef PELMARK_WEBVIEW2_TARGET_VERSION
#error "backend.cmake defines the runtime version the SDK was made for"
#endif

namespace fw::win {
namespace {

HRESULT copy_out(LPWSTR* out, const std::wstring& value) {
  if (!out) return E_POINTER;
  *out = co_string(value);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Only ICoreWebView2EnvironmentOptions: without ICoreWebView2EnvironmentOptions4 the runtime reads no
// custom-scheme registrations.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  EnvironmentOptions() : ComObject(IID_ICoreWebView2EnvironmentOptions) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copy_out(value, L""); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(value, L""); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy_out(value, PELMARK_WEBVIEW2_TARGET_VERSION);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
};

std::string filter_pattern() { return std::string(asset::kOrigin) + "/*"; }

Com<ICoreWebView2WebResourceResponse> make_response(ICoreWebView2Environment* env, const asset::Response& r) {
  Com<IStream> body;
  if (!r.body.empty()) body = Com<IStream>::adopt(SHCreateMemStream(r.body.data(), UINT(r.body.size())));
  std::wstring headers;
  if (!r.content_type.empty()) headers = L"Content-Type: " + wide(r.content_type);
  Com<ICoreWebView2WebResourceResponse> response;
  env->CreateWebResourceResponse(body.get(), r.status, r.status == 200 ? L"OK" : L"Not Found", headers.c_str(),
                                 response.put());
  return response;
}

HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  auto core = app_core();
  ICoreWebView2Environment* env = environment();
  if (!args || !core || !env) return S_OK;
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR raw_uri = nullptr;
  LPWSTR raw_method = nullptr;
  request->get_Uri(&raw_uri);
  request->get_Method(&raw_method);
  const std::string uri = take_co_string(raw_uri);
  std::string method = take_co_string(raw_method);
  if (method.empty()) method = "GET";
  // The filter also sees addresses that only start like the origin ("http://app.localhost.other/").
  if (!asset::request_path(uri).ok) return S_OK;

  asset::Response r;
  if (core->context.assets) r = asset::respond(uri, method, *core->context.assets);
  if (r.status != 200) {
    log(LogLevel::Error, "asset not found: " + uri);
  } else if (r.fallbacks > 0) {
    log(LogLevel::Debug, "asset " + uri + " answered with " + r.key);
  }
  auto response = make_response(env, r);
  if (response) args->put_Response(response.get());
  return S_OK;
}

}  // namespace

Com<ICoreWebView2EnvironmentOptions> make_environment_options() {
  return Com<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions());
}

HRESULT add_asset_handler(const std::shared_ptr<NativeWindow>&, ICoreWebView2* view) {
  HRESULT hr =
      view->AddWebResourceRequestedFilter(wide(filter_pattern()).c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(hr)) return hr;
  EventRegistrationToken token;
  auto handler =
      Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2WebResourceRequestedEventArgs*>::make(IID_ICoreWebView2WebResourceRequestedEventHandler,
                                                                 [](ICoreWebView2*,
                                                                    ICoreWebView2WebResourceRequestedEventArgs* args) {
                                                                   try {
                                                                     return serve(args);
                                                                   } catch (...) {
                                                                     report_failure(std::current_exception());
                                                                     return S_OK;
                                                                   }
                                                                 });
  return view->add_WebResourceRequested(handler.get(), &token);
}

}  // namespace fw::win
