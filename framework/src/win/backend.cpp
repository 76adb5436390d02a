// Start of the Windows backend: the thread's COM apartment and DPI awareness, the message loop, and
// the one WebView2 environment (one browser process) that every window's web view shares.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <functional>
#include <memory>

#include "core/app_core.hpp"
#include "framework/log.hpp"
#include "win/backend.hpp"
#include "win/loader.hpp"
#include "win/loop.hpp"

namespace fw {
namespace {

struct BackendState {
  bool initialised = false;
  std::weak_ptr<AppCore> core;
  win::Com<ICoreWebView2Environment> environment;
};

BackendState& state() {
  static auto* s = new BackendState();  // lives until the process ends
  return *s;
}

// Pages are drawn at the monitor's own scale; sizes in the window definitions are logical pixels.
void become_dpi_aware() {
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  auto set = win::user32_function<SetContext>("SetProcessDpiAwarenessContext");
  if (set && set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
  SetProcessDPIAware();
}

// The web view's profile folder: the application's folder in the local application-data folder.
Result<std::wstring, Error> user_data_folder(const std::string& identifier) {
  PWSTR base = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base);
  if (FAILED(hr)) {
    CoTaskMemFree(base);
    return Err{Error{"the local application-data folder is unknown: " + win::hresult_text(hr)}};
  }
  std::wstring folder = base;
  CoTaskMemFree(base);
  return folder + L"\\" + win::wide(identifier.empty() ? std::string("pelmark") : identifier);
}

std::string runtime_error_text(HRESULT hr) {
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return "the WebView2 runtime (Microsoft Edge WebView2 Runtime) is not installed: creating the web-view "
           "environment failed with " +
           win::hresult_text(hr);
  return "the WebView2 runtime could not be started: creating the web-view environment failed with " +
         win::hresult_text(hr);
}

enum class Waited { done, out_of_time, quit };

// Handles the thread's messages until `done` answers true, for at most `limit`; a quit message is
// kept for the loop itself. Queued functions wait for the loop.
Waited pump_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const ULONGLONG end = GetTickCount64() + ULONGLONG(limit.count());
  MSG msg;
  while (!done()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return Waited::out_of_time;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(end - now), QS_ALLINPUT);
    while (!done() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(int(msg.wParam));
        return Waited::quit;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return Waited::done;
}

// Creates the environment and waits for it, handling the thread's messages meanwhile.
Result<win::Com<ICoreWebView2Environment>, Error> create_environment(const std::string& identifier) {
  auto factory = win::environment_factory();
  if (!factory) return Err{Error{"the WebView2 runtime cannot be used: " + factory.error().display()}};
  auto folder = user_data_folder(identifier);
  if (!folder) return Err{folder.error()};

  struct Outcome {
    bool done = false;
    HRESULT result = E_FAIL;
    win::Com<ICoreWebView2Environment> environment;
  };
  auto outcome = std::make_shared<Outcome>();
  auto handler =
      win::Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                   ICoreWebView2Environment*>::make(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                                    [outcome](HRESULT result, ICoreWebView2Environment* env) {
                                                      outcome->result = result;
                                                      if (SUCCEEDED(result))
                                                        outcome->environment =
                                                            win::Com<ICoreWebView2Environment>::share(env);
                                                      outcome->done = true;
                                                      return S_OK;
                                                    });
  auto options = win::make_environment_options();
  HRESULT hr = factory.value()(nullptr, folder.value().c_str(), options.get(), handler.get());
  if (FAILED(hr)) return Err{Error{runtime_error_text(hr)}};
  // A runtime that never answers would leave the program without a window for good.
  const auto waited = pump_for([&] { return outcome->done; }, win::start_time_limit());
  if (waited == Waited::out_of_time)
    return Err{Error{"the WebView2 runtime did not start: the web-view environment was not made within " +
                     win::start_time_limit_text()}};
  if (!outcome->done) return Err{Error{"the event loop ended before the web-view environment was created"}};
  if (FAILED(outcome->result)) return Err{Error{runtime_error_text(outcome->result)}};
  if (!outcome->environment) return Err{Error{"the WebView2 runtime created no web-view environment"}};
  return outcome->environment;
}

}  // namespace

namespace win {

ICoreWebView2Environment* environment() { return state().environment.get(); }

std::shared_ptr<AppCore> app_core() { return state().core.lock(); }

void report_failure(std::exception_ptr e) {
  if (auto core = app_core()) core->fail(std::move(e));
}

}  // namespace win

namespace backend {

Result<void, Error> init(AppCore& core) {
  BackendState& s = state();
  if (s.initialised) return Err{Error{"the application was already built"}};
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (hr == RPC_E_CHANGED_MODE)
    return Err{Error{"the web view needs a single-threaded COM apartment, and this thread is multi-threaded"}};
  if (FAILED(hr)) return Err{Error{"COM could not be initialised: " + win::hresult_text(hr)}};
  become_dpi_aware();
  if (auto r = win::init_loop(); !r) return r;
  s.core = core.weak_from_this();
  auto env = create_environment(core.context.config.identifier);
  if (!env) {
    log(LogLevel::Error, env.error().display());
    return Err{env.error()};
  }
  s.environment = std::move(env.value());
  s.initialised = true;
  return {};
}

}  // namespace backend
}  // namespace fw
