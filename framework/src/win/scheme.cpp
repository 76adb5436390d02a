// The application's asset protocol on WebView2: the custom scheme "app" registered with the
// environment, and a web-resource filter that answers every request of the page origin from the
// application's assets. A runtime that does not take custom schemes gets the pages under a virtual
// host of its own (http://app.localhost), served by the same filter.
//
// The origin is a plain (not secure) one on purpose: the pages post the device record over plain
// HTTP to the registration server on the local network, and the web view blocks such requests from
// a secure page as mixed content.
#include <shlwapi.h>

#include <atomic>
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

constexpr std::string_view kVirtualHostOrigin = "http://app.localhost";

std::atomic<bool> scheme_taken{false};

// The reference count of an object with more than one interface.
class RefCounted {
 protected:
  virtual ~RefCounted() = default;
  ULONG add_ref() { return ++refs_; }
  ULONG release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

HRESULT copy_out(LPWSTR* out, const std::wstring& value) {
  if (!out) return E_POINTER;
  *out = co_string(value);
  return *out ? S_OK : E_OUTOFMEMORY;
}

class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  explicit SchemeRegistration(std::wstring name)
      : ComObject(IID_ICoreWebView2CustomSchemeRegistration), name_(std::move(name)) {}

  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return copy_out(name, name_); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = secure_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override {
    secure_ = value;
    return S_OK;
  }
  // Only the application's own pages may make requests to this scheme.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (!count || !origins) return E_POINTER;
    *count = 0;
    *origins = nullptr;
    auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
    if (!list) return E_OUTOFMEMORY;
    list[0] = co_string(wide(asset::kOrigin));
    if (!list[0]) {
      CoTaskMemFree(list);
      return E_OUTOFMEMORY;
    }
    *count = 1;
    *origins = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = authority_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override {
    authority_ = value;
    return S_OK;
  }

 private:
  std::wstring name_;
  BOOL secure_ = FALSE;
  BOOL authority_ = TRUE;
};

class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4,
                                 RefCounted {
 public:
  EnvironmentOptions() : app_scheme_(Com<ICoreWebView2CustomSchemeRegistration>::adopt(
                             new SchemeRegistration(wide(asset::kScheme)))) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    add_ref();
    return S_OK;
  }
  // Both interfaces share one count; ICoreWebView2EnvironmentOptions4 reaches it through these.
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }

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

  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    if (!count || !registrations) return E_POINTER;
    auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (!list) return E_OUTOFMEMORY;
    list[0] = app_scheme_.get();
    list[0]->AddRef();
    *count = 1;
    *registrations = list;
    scheme_taken = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  Com<ICoreWebView2CustomSchemeRegistration> app_scheme_;
};

std::string filter_pattern() { return page_origin() + "/*"; }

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
  const std::string app = app_uri(uri);
  // The filter also sees addresses that only start like the origin ("app://localhost.other/").
  if (!asset::request_path(app).ok) return S_OK;

  asset::Response r;
  if (core->context.assets) r = asset::respond(app, method, *core->context.assets);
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

bool custom_scheme_taken() { return scheme_taken.load(); }

const std::string& page_origin() {
  static const std::string app(asset::kOrigin);
  static const std::string virtual_host(kVirtualHostOrigin);
  return custom_scheme_taken() ? app : virtual_host;
}

std::string app_uri(std::string_view uri) {
  if (custom_scheme_taken()) return std::string(uri);
  if (uri.substr(0, kVirtualHostOrigin.size()) != kVirtualHostOrigin) return std::string(uri);
  std::string_view rest = uri.substr(kVirtualHostOrigin.size());
  // Only the origin itself: "http://app.localhost.other/" or ":8080" are elsewhere.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::string(uri);
  return std::string(asset::kOrigin) + std::string(rest);
}

HRESULT add_asset_handler(const std::shared_ptr<NativeWindow>&, ICoreWebView2* view) {
  HRESULT hr = view->AddWebResourceRequestedFilter(wide(filter_pattern()).c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(hr)) return hr;
  EventRegistrationToken token;
  auto handler = Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                         ICoreWebView2WebResourceRequestedEventArgs*>::make(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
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

namespace fw::backend {

const std::string& page_origin() { return win::page_origin(); }

}  // namespace fw::backend
