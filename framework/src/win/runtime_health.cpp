// What the backend does when the runtime fails it: a time limit on starting (the environment, each
// window's web view), a page whose render process ended or stopped answering is loaded again a few
// times before the program gives up, and a browser process that ended ends the program.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>

#include "core/app_core.hpp"
#include "framework/log.hpp"
#include "framework/panic.hpp"
#include "win/backend.hpp"
#include "win/loader.hpp"
#include "win/native_window.hpp"

namespace fw::win {
namespace {

std::chrono::milliseconds& time_limit() {
  static std::chrono::milliseconds limit{30000};
  return limit;
}

// One-shot thread timers of the loop thread (their messages are dispatched by any message loop).
std::map<UINT_PTR, std::function<void()>>& timers() {
  static auto* t = new std::map<UINT_PTR, std::function<void()>>();  // loop thread only
  return *t;
}

void CALLBACK on_timer(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  auto it = timers().find(id);
  if (it == timers().end()) return;
  auto fn = std::move(it->second);
  timers().erase(it);
  try {
    fn();
  } catch (...) {
    report_failure(std::current_exception());
  }
}

std::string exit_code_text(ICoreWebView2ProcessFailedEventArgs* args) {
  Com<ICoreWebView2ProcessFailedEventArgs2> a2;
  int code = 0;
  if (FAILED(args->QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs2, reinterpret_cast<void**>(a2.put()))) ||
      !a2 || FAILED(a2->get_ExitCode(&code)))
    return "";
  char text[32];
  std::snprintf(text, sizeof text, " (exit code 0x%08lx)", static_cast<unsigned long>(code));
  return text;
}

void on_process_failed(const std::shared_ptr<NativeWindow>& w, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // Every web view of the process went with it.
      report_failure(
          std::make_exception_ptr(Panic("the WebView2 runtime's browser process ended" + exit_code_text(args))));
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      w->page_failed("ended with its render process" + exit_code_text(args));
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      // The runtime has waited for it already; the page stays frozen until it is loaded again.
      w->page_failed("stopped answering (its render process is unresponsive)");
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
      // The application's pages have no frames of their own; the page itself goes on.
      log(LogLevel::Warn,
          "a frame in the page of window " + w->label + " ended with its render process" + exit_code_text(args));
      break;
    default:
      // The runtime starts its other helper processes (GPU, utilities) again by itself.
      log(LogLevel::Warn, "a helper process of the WebView2 runtime ended (kind " + std::to_string(int(kind)) + ")" +
                              exit_code_text(args));
      break;
  }
}

}  // namespace

void set_start_time_limit(std::chrono::milliseconds limit) { time_limit() = limit; }

std::chrono::milliseconds start_time_limit() { return time_limit(); }

std::string start_time_limit_text() {
  const auto ms = time_limit().count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

void cancel_timers() {
  auto& t = timers();
  for (const auto& entry : t) KillTimer(nullptr, entry.first);
  t.clear();
}

bool after(std::chrono::milliseconds delay, std::function<void()> fn) {
  UINT_PTR id = SetTimer(nullptr, 0, UINT(delay.count()), on_timer);
  if (!id) return false;
  timers()[id] = std::move(fn);
  return true;
}

HRESULT watch_processes(const std::shared_ptr<NativeWindow>& w, ICoreWebView2* view) {
  std::weak_ptr<NativeWindow> weak = w;
  auto handler =
      Handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>::make(
          IID_ICoreWebView2ProcessFailedEventHandler,
          [weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            auto w = weak.lock();
            if (w && args) on_process_failed(w, args);
            return S_OK;
          });
  EventRegistrationToken token;
  return view->add_ProcessFailed(handler.get(), &token);
}

void report_callback_failure(std::exception_ptr e) { report_failure(std::move(e)); }

}  // namespace fw::win
