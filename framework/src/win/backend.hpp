#pragma once
// What the files of the Windows backend share: the environment, the application's origin, and the
// steps each file contributes to a window's web view.
#include <windows.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "WebView2.h"
#include "framework/context.hpp"
#include "framework/result.hpp"
#include "win/com.hpp"

namespace fw {

class AppCore;

namespace win {

class NativeWindow;

// The address an event's arguments (or a download) give through get_Uri; "" when they give none.
template <class T>
std::string uri_of(T* source) {
  LPWSTR raw = nullptr;
  if (FAILED(source->get_Uri(&raw))) {
    CoTaskMemFree(raw);
    return {};
  }
  return take_co_string(raw);
}

// ---- window.cpp ----
// Makes the window and starts making its web view.
std::shared_ptr<NativeWindow> make_window(AppCore& core, const WindowConfig& config);
// Stops the windows for good (backend::stop_pages).
void stop_windows(AppCore& core);

// ---- loop.cpp ----
Result<void, Error> init_loop();

// ---- backend.cpp ----
// The one environment of the process (null before init and after a failed init).
ICoreWebView2Environment* environment();
std::shared_ptr<AppCore> app_core();
// A failure on the loop thread that must end the program: handed to the core, which ends the loop.
void report_failure(std::exception_ptr e);

// ---- scheme.cpp ----
// The environment options: the browser version the SDK was made for, and no custom scheme. The pages
// are served under asset::kOrigin (the virtual host http://app.localhost) only.
Com<ICoreWebView2EnvironmentOptions> make_environment_options();
// Answers the web view's requests for the page origin from the application's assets.
HRESULT add_asset_handler(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view);

// ---- bridge.cpp ----
// The bridge script, limited to top-level documents of the page origin.
std::string bridge_page_script();
HRESULT add_bridge_handler(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view);

// ---- browsing.cpp ----
// Holds the web view's own browser behaviour to the window's: zoom as its definition says, no history
// navigation, no external drops, no new windows, no downloads, no permission prompts, no navigation of
// the page or its frames off the application's pages. Before the window's pending scripts are added:
// it adds two of them.
HRESULT limit_browsing(const std::shared_ptr<NativeWindow>& w, ICoreWebView2Controller* controller,
                       ICoreWebView2* view);

// ---- runtime_health.cpp ----
// How long the runtime may take to make the environment or a window's web view (set_start_time_limit).
std::chrono::milliseconds start_time_limit();
std::string start_time_limit_text();  // "30 s"
// Runs `fn` on the loop thread after `delay` (once); false when no timer could be made.
bool after(std::chrono::milliseconds delay, std::function<void()> fn);
// Cancels every timer of after() that has not run yet.
void cancel_timers();
// A page whose render process ended or hangs is loaded again (WindowImpl::page_failed decides); a
// browser process that ended ends the program.
HRESULT watch_processes(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view);

// ---- webview.cpp ----
// Creates the window's web view; it is ready later, on the loop thread.
void create_web_view(const std::shared_ptr<NativeWindow>& w);
// Fits the web view to the window's client area.
void fit_web_view(NativeWindow& w);
// The web view is visible while its window is: a page in a hidden window is hidden, gets no
// animation frames and is not drawn.
void show_web_view(NativeWindow& w);
void close_web_view(NativeWindow& w);

}  // namespace win
}  // namespace fw
