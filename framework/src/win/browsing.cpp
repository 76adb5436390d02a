// The web view's own browser behaviour, held to what an application window is: no zoom unless the
// window definition allows it, no going back or forward through the history (keys, the mouse's side
// buttons, swipes, and the pages' own entries inside a document), no files dropped in from outside,
// no new windows, no downloads, no permission prompts, and no navigation of the page or of any of its
// frames away from the application's own pages (WindowImpl::allow_navigation). What is refused is
// logged.
#include <string>

#include "core/app_core.hpp"
#include "framework/log.hpp"
#include "page/page_scripts.hpp"
#include "win/backend.hpp"
#include "win/native_window.hpp"
#include "win/permissions.hpp"

namespace fw::win {
namespace {

void set_flags(const WindowConfig& config, ICoreWebView2* view) {
  Com<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(settings.put())) || !settings) return;
  // Ctrl with the wheel, plus or minus; pinching on a touch screen is the same zoom.
  settings->put_IsZoomControlEnabled(config.zoom_hotkeys_enabled ? TRUE : FALSE);
  if (auto s5 = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5))
    s5->put_IsPinchZoomEnabled(config.zoom_hotkeys_enabled ? TRUE : FALSE);
  if (auto s6 = settings.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6))
    s6->put_IsSwipeNavigationEnabled(FALSE);
}

void refuse_external_drops(ICoreWebView2Controller* controller) {
  Com<ICoreWebView2Controller> c = Com<ICoreWebView2Controller>::share(controller);
  if (auto c4 = c.query<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) c4->put_AllowExternalDrop(FALSE);
}

bool back_or_forward(ICoreWebView2NavigationStartingEventArgs* args) {
  Com<ICoreWebView2NavigationStartingEventArgs3> a3;
  if (FAILED(args->QueryInterface(IID_ICoreWebView2NavigationStartingEventArgs3, reinterpret_cast<void**>(a3.put()))) ||
      !a3)
    return false;
  COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
  return SUCCEEDED(a3->get_NavigationKind(&kind)) && kind == COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD;
}

// The same rule for the page (NavigationStarting) and for its frames (FrameNavigationStarting).
Com<ICoreWebView2NavigationStartingEventHandler> navigation_guard(const std::shared_ptr<NativeWindow>& w, bool frame) {
  std::weak_ptr<NativeWindow> weak = w;
  return Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                 ICoreWebView2NavigationStartingEventArgs*>::make(IID_ICoreWebView2NavigationStartingEventHandler,
                                                                  [weak, frame](
                                                                      ICoreWebView2*,
                                                                      ICoreWebView2NavigationStartingEventArgs* args) {
                                                                    auto w = weak.lock();
                                                                    if (!w || !args) return S_OK;
                                                                    const Navigation navigation{
                                                                        uri_of(args),
                                                                        back_or_forward(args)
                                                                            ? Navigation::Kind::BackOrForward
                                                                            : Navigation::Kind::Load,
                                                                        frame};
                                                                    if (!w->allow_navigation(navigation))
                                                                      args->put_Cancel(TRUE);
                                                                    return S_OK;
                                                                  });
}

HRESULT guard_navigation(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view) {
  EventRegistrationToken token;
  HRESULT hr = view->add_NavigationStarting(navigation_guard(w, false).get(), &token);
  if (FAILED(hr)) return hr;
  return view->add_FrameNavigationStarting(navigation_guard(w, true).get(), &token);
}

// Nothing is saved from a page: a download (a link to a file, a response the page cannot show) is
// cancelled before the runtime asks where to put it or shows its download list.
HRESULT refuse_downloads(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view) {
  auto view4 = Com<ICoreWebView2>::share(view).query<ICoreWebView2_4>(IID_ICoreWebView2_4);
  if (!view4) {
    log(LogLevel::Warn,
        "window " + w->label + ": the WebView2 runtime cannot report downloads, so none can be refused");
    return S_OK;
  }
  std::weak_ptr<NativeWindow> weak = w;
  auto handler =
      Handler<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>::make(
          IID_ICoreWebView2DownloadStartingEventHandler,
          [weak](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
            if (!args) return S_OK;
            args->put_Cancel(TRUE);
            args->put_Handled(TRUE);
            Com<ICoreWebView2DownloadOperation> download;
            const std::string uri = SUCCEEDED(args->get_DownloadOperation(download.put())) && download
                                        ? uri_of(download.get())
                                        : std::string();
            if (auto w = weak.lock()) log(LogLevel::Warn, "window " + w->label + " refused to download " + uri);
            return S_OK;
          });
  EventRegistrationToken token;
  return view4->add_DownloadStarting(handler.get(), &token);
}

HRESULT refuse_new_windows(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view) {
  std::weak_ptr<NativeWindow> weak = w;
  auto handler =
      Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>::
          make(IID_ICoreWebView2NewWindowRequestedEventHandler,
               [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                 if (!args) return S_OK;
                 // Handled without a web view of our own: the runtime opens nothing.
                 args->put_Handled(TRUE);
                 if (auto w = weak.lock()) w->allow_navigation({uri_of(args), Navigation::Kind::NewWindow, false});
                 return S_OK;
               });
  EventRegistrationToken token;
  return view->add_NewWindowRequested(handler.get(), &token);
}

bool key_down(int vk) { return (GetKeyState(vk) & 0x8000) != 0; }

// Alt with Left or Right, and the keyboard's own Back and Forward keys.
bool history_key(UINT vk) {
  if (vk == VK_BROWSER_BACK || vk == VK_BROWSER_FORWARD) return true;
  return (vk == VK_LEFT || vk == VK_RIGHT) && key_down(VK_MENU) && !key_down(VK_CONTROL) && !key_down(VK_SHIFT);
}

HRESULT refuse_history_keys(ICoreWebView2Controller* controller) {
  auto handler = Handler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
                         ICoreWebView2AcceleratorKeyPressedEventArgs*>::
      make(IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
           [](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
             if (!args) return S_OK;
             COREWEBVIEW2_KEY_EVENT_KIND kind;
             UINT vk = 0;
             if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&vk))) return S_OK;
             if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
               return S_OK;
             if (history_key(vk)) args->put_Handled(TRUE);
             return S_OK;
           });
  EventRegistrationToken token;
  return controller->add_AcceleratorKeyPressed(handler.get(), &token);
}

// The mouse's side buttons go back and forward unless the page cancels them.
constexpr const char* kSideButtonsScript = R"JS((function () {
  var refuse = function (e) { if (e.button === 3 || e.button === 4) e.preventDefault(); };
  ["mousedown", "mouseup", "auxclick"].forEach(function (type) { window.addEventListener(type, refuse, true); });
})();
)JS";

}  // namespace

HRESULT limit_browsing(const std::shared_ptr<NativeWindow>& w, ICoreWebView2Controller* controller,
                       ICoreWebView2* view) {
  set_flags(w->config, view);
  refuse_external_drops(controller);
  HRESULT hr;
  if (FAILED(hr = guard_navigation(w, view))) return hr;
  if (FAILED(hr = refuse_new_windows(w, view))) return hr;
  if (FAILED(hr = refuse_history_keys(controller))) return hr;
  if (FAILED(hr = refuse_downloads(w, view))) return hr;
  if (FAILED(hr = answer_permission_requests(w, view))) return hr;
  w->pending_scripts.push_back(kSideButtonsScript);
  w->pending_scripts.push_back(page::history_script());
  return S_OK;
}

}  // namespace fw::win
