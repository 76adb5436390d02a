// Each window's web view: created in the shared environment once the window exists, set up (page
// scripts, asset protocol, bridge, settings) and then sent to its first page.
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "core/app_core.hpp"
#include "core/asset_protocol.hpp"
#include "framework/log.hpp"
#include "win/backend.hpp"
#include "win/loop.hpp"
#include "win/native_window.hpp"
#include "win/permissions.hpp"

namespace fw::win {
namespace {

// Opens the first page only once every gate is clear: no earlier navigation, no held page, no page
// script still being added, no grant store pending, and a view present. Each of those completions
// calls this again, so whichever finishes last starts the navigation, and the navigated flag turns
// every later call into a no-op.
void navigate_when_ready(NativeWindow& w) {
  if (w.navigated || w.page_held || w.scripts_in_flight > 0 || w.grants_in_flight || !w.view) return;
  w.navigated = true;
  HRESULT hr = w.view->Navigate(wide(w.first_page_address()).c_str());
  if (FAILED(hr)) log(LogLevel::Error, "window " + w.label + " could not open its page: " + hresult_text(hr));
}

void add_script_now(const std::shared_ptr<NativeWindow>& w, const std::string& source) {
  // Counted before the asynchronous call, so navigate_when_ready waits for this script until its
  // completion runs.
  ++w->scripts_in_flight;
  // Weak, so a pending completion does not keep the window alive; a completion that finds the
  // window gone does nothing.
  std::weak_ptr<NativeWindow> weak = w;
  auto done = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>::make(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, [weak](HRESULT result, LPCWSTR) {
        auto w = weak.lock();
        if (!w) return S_OK;
        if (FAILED(result))
          log(LogLevel::Error, "window " + w->label + " refused a page script: " + hresult_text(result));
        // A refused script still counts as finished, so a failure does not hold the first page
        // back.
        --w->scripts_in_flight;
        navigate_when_ready(*w);
        return S_OK;
      });
  HRESULT hr = w->view->AddScriptToExecuteOnDocumentCreated(wide(source).c_str(), done.get());
  if (FAILED(hr)) {
    // When the call itself fails, the count is undone here so the script does not keep the first
    // page waiting.
    --w->scripts_in_flight;
    log(LogLevel::Error, "window " + w->label + " refused a page script: " + hresult_text(hr));
  }
}

// When the settings cannot be fetched, the view keeps the runtime's defaults. Dev tools are off
// unless the window's config sets them, and context menus are turned off only when the core blocks
// them.
void apply_settings(const NativeWindow& w, const AppCore& core, ICoreWebView2* view) {
  Com<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(settings.put())) || !settings) return;
  settings->put_AreDevToolsEnabled(w.config.devtools.value_or(false));
  settings->put_IsStatusBarEnabled(FALSE);
  if (core.context_menu_blocked()) settings->put_AreDefaultContextMenusEnabled(FALSE);
}

// The virtual-key code of a key named as keyboard events name it; nothing for keys not listed here.
std::optional<UINT> virtual_key(std::string_view name) {
  std::string key;
  // Only ASCII letters are lowered, so names match whatever their case: "Escape" and "escape" both
  // give VK_ESCAPE.
  for (char c : name) key += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Letter key codes equal the upper-case ASCII codes: "k" gives 'A' + 10, 0x4B.
  if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') return UINT('A' + (key[0] - 'a'));
  // Digit key codes equal their ASCII codes: "7" gives 0x37.
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return UINT(key[0]);
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' && key[1] >= '1' && key[1] <= '9') {
    // The number after "f" is parsed: "f12" gives VK_F1 + 11, VK_F12; "f25" is out of range and
    // falls through to the table, which does not list it.
    int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24) return UINT(VK_F1 + n - 1);
  }
  static const std::pair<std::string_view, UINT> named[] = {
      {"tab", VK_TAB},        {"escape", VK_ESCAPE},  {"enter", VK_RETURN},     {"backspace", VK_BACK},
      {"delete", VK_DELETE},  {"home", VK_HOME},      {"end", VK_END},          {"pageup", VK_PRIOR},
      {"pagedown", VK_NEXT},  {"arrowleft", VK_LEFT}, {"arrowright", VK_RIGHT}, {"arrowup", VK_UP},
      {"arrowdown", VK_DOWN},
  };
  for (const auto& [n, vk] : named)
    if (key == n) return vk;
  return std::nullopt;
}

// The high bit of GetKeyState is set while the key is down.
bool down(int vk) { return (GetKeyState(vk) & 0x8000) != 0; }

// True when the key going down, with the modifiers down now, is one of the blocked shortcuts.
bool blocked(const std::vector<KeyChord>& chords, UINT vk) {
  // Modifiers are read once per press, and a chord must match all four exactly: Ctrl+Shift+K does
  // not match a Ctrl+K chord.
  const bool alt = down(VK_MENU), ctrl = down(VK_CONTROL), shift = down(VK_SHIFT);
  // Either Windows key counts as meta.
  const bool meta = down(VK_LWIN) || down(VK_RWIN);
  for (const auto& c : chords) {
    // Chords whose key name is not known never match.
    auto code = virtual_key(c.key);
    if (code && *code == vk && c.alt == alt && c.ctrl == ctrl && c.meta == meta && c.shift == shift) return true;
  }
  return false;
}

// The runtime's own shortcuts (find, reload, print, ...) act before the page sees the key; the
// blocked ones are taken here, so neither the runtime nor the page acts on them.
HRESULT block_shortcuts(const std::shared_ptr<NativeWindow>& w, ICoreWebView2Controller* controller) {
  std::weak_ptr<NativeWindow> weak = w;
  auto handler = Handler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
                         ICoreWebView2AcceleratorKeyPressedEventArgs*>::
      make(IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
           [weak](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
             auto w = weak.lock();
             auto core = w ? w->core.lock() : nullptr;
             // Without the window or the core, the key passes through untouched.
             if (!core || !args) return S_OK;
             COREWEBVIEW2_KEY_EVENT_KIND kind;
             UINT vk = 0;
             if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&vk))) return S_OK;
             // Only key-down presses, including system ones such as Alt combinations, are checked;
             // key-up events always pass through.
             if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
               return S_OK;
             // Marking the key handled keeps both the runtime and the page from acting on it.
             if (blocked(core->blocked_keys(), vk)) args->put_Handled(TRUE);
             return S_OK;
           });
  EventRegistrationToken token;
  return controller->add_AcceleratorKeyPressed(handler.get(), &token);
}

HRESULT watch_documents(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view) {
  std::weak_ptr<NativeWindow> weak = w;
  auto handler =
      Handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>::make(
          IID_ICoreWebView2ContentLoadingEventHandler, [weak](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
            // A window already gone leaves the event unhandled.
            auto w = weak.lock();
            if (!w) return S_OK;
            // A new document: the calls and subscriptions of the one it replaced are gone with it.
            w->document_replaced();
            return S_OK;
          });
  EventRegistrationToken token;
  return view->add_ContentLoading(handler.get(), &token);
}

// Stores the controller and view on the window first, since the steps after it and their handlers
// read them. Each handler step returns its failure at once, and create_web_view then closes the
// view and reports it.
HRESULT set_up(const std::shared_ptr<NativeWindow>& w, ICoreWebView2Controller* controller) {
  w->controller = Com<ICoreWebView2Controller>::share(controller);
  HRESULT hr = controller->get_CoreWebView2(w->view.put());
  // A success without a view becomes E_NOINTERFACE, so the caller treats it as a failure.
  if (FAILED(hr) || !w->view) return FAILED(hr) ? hr : E_NOINTERFACE;
  ICoreWebView2* view = w->view.get();

  if (w->config.transparent) {
    // The clear background is set only when the controller offers ICoreWebView2Controller2;
    // otherwise the runtime's default stays.
    if (auto c2 = w->controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
      // Every channel is zero, alpha included, so the page's own transparency shows through.
      COREWEBVIEW2_COLOR clear{0, 0, 0, 0};
      c2->put_DefaultBackgroundColor(clear);
    }
  }
  auto core = w->core.lock();
  // Without the core, no settings or blocked keys can be applied, so setup stops.
  if (!core) return E_ABORT;
  apply_settings(*w, *core, view);
  // All handlers are installed before any navigation, so the first page is covered by them.
  if (FAILED(hr = block_shortcuts(w, controller))) return hr;
  if (FAILED(hr = add_asset_handler(w, view))) return hr;
  if (FAILED(hr = add_bridge_handler(w, view))) return hr;
  if (FAILED(hr = watch_documents(w, view))) return hr;
  if (FAILED(hr = limit_browsing(w, controller, view))) return hr;
  if (FAILED(hr = watch_processes(w, view))) return hr;
  // The bounds and visibility are applied now because fit_web_view and show_web_view did nothing
  // while there was no controller.
  fit_web_view(*w);
  show_web_view(*w);

  // These are the scripts queued by add_page_script and make_window before the view existed; the
  // clear after the move leaves the member empty for certain.
  auto scripts = std::move(w->pending_scripts);
  w->pending_scripts.clear();
  for (const auto& s : scripts) add_script_now(w, s);
  // The pages' requests to the local network find their grants from the first page on.
  w->grants_in_flight = true;
  std::weak_ptr<NativeWindow> weak = w;
  store_permission_grants(w, view, [weak] {
    auto w = weak.lock();
    if (!w) return;
    w->grants_in_flight = false;
    navigate_when_ready(*w);
  });
  // Tries now in case every gate is already clear.
  navigate_when_ready(*w);
  return S_OK;
}

}  // namespace

void create_web_view(const std::shared_ptr<NativeWindow>& w) {
  ICoreWebView2Environment* env = environment();
  // Without an environment or a window, no view is made and nothing is reported.
  if (!env || !w->hwnd) return;
  std::weak_ptr<NativeWindow> weak = w;
  // Shared between the completion and the time limit, which both outlive this call, so the time
  // limit can tell whether the runtime answered.
  auto answered = std::make_shared<bool>(false);
  auto done =
      Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>::make(
          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
          [weak, answered](HRESULT result, ICoreWebView2Controller* controller) {
            *answered = true;
            auto w = weak.lock();
            // The controller is closed when the window is gone, so no web view is left without a
            // window.
            if (!w || !w->hwnd) {
              // The window went away first.
              if (SUCCEEDED(result) && controller) controller->Close();
              return S_OK;
            }
            // A success that returns no controller counts as E_NOINTERFACE.
            if (SUCCEEDED(result) && controller)
              result = set_up(w, controller);
            else if (SUCCEEDED(result))
              result = E_NOINTERFACE;
            if (FAILED(result)) {
              // A partly set up view is closed before the failure is reported.
              close_web_view(*w);
              report_failure(std::make_exception_ptr(
                  Panic("the web view of window " + w->label + " could not be created: " + hresult_text(result))));
            }
            return S_OK;
          });
  HRESULT hr = env->CreateCoreWebView2Controller(w->hwnd, done.get());
  // When the request itself fails, the failure is reported at once and no time limit is set.
  if (FAILED(hr)) {
    report_failure(std::make_exception_ptr(
        Panic("the web view of window " + w->label + " could not be created: " + hresult_text(hr))));
    return;
  }
  // A runtime that never answers would leave the window without a page for good.
  after(start_time_limit(), [weak, answered, label = w->label] {
    auto w = weak.lock();
    // The time limit reports only when the runtime has not answered and the window still exists.
    if (*answered || !w || !w->hwnd) return;
    report_failure(std::make_exception_ptr(Panic("the WebView2 runtime did not start: the web view of window " + label +
                                                 " was not made within " + start_time_limit_text())));
  });
}

// Makes the view fill the window's client area; it is called from set_up and on WM_SIZE.
void fit_web_view(NativeWindow& w) {
  if (!w.controller || !w.hwnd) return;
  RECT rc{};
  GetClientRect(w.hwnd, &rc);
  w.controller->put_Bounds(rc);
}

void show_web_view(NativeWindow& w) {
  // The view is visible only while the window exists and is visible itself.
  if (w.controller) w.controller->put_IsVisible(w.hwnd && IsWindowVisible(w.hwnd) ? TRUE : FALSE);
}

void NativeWindow::load_held_page() {
  // Lifts the hold, then opens the page if no other gate is still closed.
  page_held = false;
  navigate_when_ready(*this);
}

void close_web_view(NativeWindow& w) {
  // The members are emptied before Close runs, so any code reached during Close finds no view on
  // the window.
  Com<ICoreWebView2Controller> controller = std::move(w.controller);
  w.controller.reset();
  w.view.reset();
  if (controller) controller->Close();
}

void NativeWindow::add_page_script(const std::string& source) {
  // Scripts for a destroyed window are dropped.
  if (!hwnd) return;
  // With a view the script is added now; otherwise it is queued until set_up adds it.
  if (view)
    add_script_now(self(), source);
  else
    pending_scripts.push_back(source);
}

std::string NativeWindow::page_uri() const {
  if (!view) return {};
  LPWSTR uri = nullptr;
  // On failure the result is empty, and whatever the out pointer holds is freed.
  if (FAILED(view->get_Source(&uri))) {
    CoTaskMemFree(uri);
    return {};
  }
  return take_co_string(uri);
}

void NativeWindow::load_native(const std::string& uri) {
  HRESULT hr = view->Navigate(wide(uri).c_str());
  if (FAILED(hr)) log(LogLevel::Error, "window " + label + " could not open its page: " + hresult_text(hr));
}

// No completion handler is passed, so the script's result and any failure are not seen.
void NativeWindow::run_script_native(const std::string& script) { view->ExecuteScript(wide(script).c_str(), nullptr); }

}  // namespace fw::win
