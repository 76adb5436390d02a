// Each window's web view: created in the shared environment once the window exists, set up (page
// scripts, asset protocol, bridge, settings) and then sent to its first page.
#include "core/app_core.hpp"
#include "core/asset_protocol.hpp"
#include "framework/log.hpp"
#include "win/backend.hpp"
#include "win/loop.hpp"
#include "win/window_impl.hpp"

namespace fw::win {
namespace {

std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  return page_origin() + (url.empty() || url.front() != '/' ? "/" : "") + url;
}

void navigate_when_ready(WindowImpl& w) {
  if (w.navigated || w.scripts_in_flight > 0 || !w.view) return;
  w.navigated = true;
  HRESULT hr = w.view->Navigate(wide(page_address(w.config.url)).c_str());
  if (FAILED(hr)) log(LogLevel::Error, "window " + w.label + " could not open its page: " + hresult_text(hr));
}

void add_script_now(const std::shared_ptr<WindowImpl>& w, const std::string& source) {
  ++w->scripts_in_flight;
  std::weak_ptr<WindowImpl> weak = w;
  auto done = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>::make(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, [weak](HRESULT result, LPCWSTR) {
        auto w = weak.lock();
        if (!w) return S_OK;
        if (FAILED(result)) log(LogLevel::Error, "window " + w->label + " refused a page script: " + hresult_text(result));
        --w->scripts_in_flight;
        navigate_when_ready(*w);
        return S_OK;
      });
  HRESULT hr = w->view->AddScriptToExecuteOnDocumentCreated(wide(source).c_str(), done.get());
  if (FAILED(hr)) {
    --w->scripts_in_flight;
    log(LogLevel::Error, "window " + w->label + " refused a page script: " + hresult_text(hr));
  }
}

void apply_settings(const WindowImpl& w, ICoreWebView2* view) {
  Com<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(settings.put())) || !settings) return;
  settings->put_AreDevToolsEnabled(w.config.devtools.value_or(false));
  settings->put_IsStatusBarEnabled(FALSE);
}

HRESULT watch_documents(const std::shared_ptr<WindowImpl>& w, ICoreWebView2* view) {
  std::weak_ptr<WindowImpl> weak = w;
  auto handler = Handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>::make(
      IID_ICoreWebView2ContentLoadingEventHandler, [weak](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
        auto w = weak.lock();
        if (!w) return S_OK;
        // A new document: the calls and subscriptions of the one it replaced are gone with it.
        ++w->document;
        if (auto core = w->core.lock()) core->bus.forget(w->label);
        return S_OK;
      });
  EventRegistrationToken token;
  return view->add_ContentLoading(handler.get(), &token);
}

HRESULT set_up(const std::shared_ptr<WindowImpl>& w, ICoreWebView2Controller* controller) {
  w->controller = Com<ICoreWebView2Controller>::share(controller);
  HRESULT hr = controller->get_CoreWebView2(w->view.put());
  if (FAILED(hr) || !w->view) return FAILED(hr) ? hr : E_NOINTERFACE;
  ICoreWebView2* view = w->view.get();

  if (w->config.transparent) {
    if (auto c2 = w->controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
      COREWEBVIEW2_COLOR clear{0, 0, 0, 0};
      c2->put_DefaultBackgroundColor(clear);
    }
  }
  apply_settings(*w, view);
  if (FAILED(hr = add_asset_handler(w, view))) return hr;
  if (FAILED(hr = add_bridge_handler(w, view))) return hr;
  if (FAILED(hr = watch_documents(w, view))) return hr;
  fit_web_view(*w);
  controller->put_IsVisible(TRUE);

  auto scripts = std::move(w->pending_scripts);
  w->pending_scripts.clear();
  for (const auto& s : scripts) add_script_now(w, s);
  navigate_when_ready(*w);
  return S_OK;
}

}  // namespace

void create_web_view(const std::shared_ptr<WindowImpl>& w) {
  ICoreWebView2Environment* env = environment();
  if (!env || !w->hwnd) return;
  std::weak_ptr<WindowImpl> weak = w;
  auto done = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>::make(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [weak](HRESULT result, ICoreWebView2Controller* controller) {
        auto w = weak.lock();
        if (!w || !w->hwnd) {
          // The window went away first.
          if (SUCCEEDED(result) && controller) controller->Close();
          return S_OK;
        }
        if (SUCCEEDED(result) && controller) result = set_up(w, controller);
        else if (SUCCEEDED(result)) result = E_NOINTERFACE;
        if (FAILED(result)) {
          close_web_view(*w);
          report_failure(std::make_exception_ptr(
              Panic("the web view of window " + w->label + " could not be created: " + hresult_text(result))));
        }
        return S_OK;
      });
  HRESULT hr = env->CreateCoreWebView2Controller(w->hwnd, done.get());
  if (FAILED(hr))
    report_failure(std::make_exception_ptr(
        Panic("the web view of window " + w->label + " could not be created: " + hresult_text(hr))));
}

void fit_web_view(WindowImpl& w) {
  if (!w.controller || !w.hwnd) return;
  RECT rc{};
  GetClientRect(w.hwnd, &rc);
  w.controller->put_Bounds(rc);
}

void close_web_view(WindowImpl& w) {
  Com<ICoreWebView2Controller> controller = std::move(w.controller);
  w.controller.reset();
  w.view.reset();
  if (controller) controller->Close();
}

void add_document_script(const std::shared_ptr<WindowImpl>& w, const std::string& source) {
  if (!w->hwnd) return;
  if (w->view)
    add_script_now(w, source);
  else
    w->pending_scripts.push_back(source);
}

std::string document_uri(const WindowImpl& w) {
  if (!w.view) return {};
  LPWSTR uri = nullptr;
  if (FAILED(w.view->get_Source(&uri))) {
    CoTaskMemFree(uri);
    return {};
  }
  return take_co_string(uri);
}

}  // namespace fw::win
