// The Win32 message loop of the thread that builds the application, and posting work to it: a
// message-only window is woken with a message and runs the queued functions in order.
#include "win/loop.hpp"

#include <windows.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "core/app_core.hpp"
#include "win/backend.hpp"

namespace fw {
namespace {

constexpr UINT kWake = WM_APP + 1;

struct LoopState {
  std::mutex m;
  std::deque<std::function<void()>> queue;
  bool woken = false;  // a wake message is on its way
  HWND sink = nullptr;
  std::thread::id thread;
  std::atomic<bool> ready{false};
  bool running = false;  // run_loop has started; before that queued work waits
  // run_loop has ended: what is still queued is dropped, and later work at once, so that a caller
  // waiting for its result (run_on_loop) learns that it never runs instead of waiting for ever.
  bool ended = false;
};

LoopState& loop() {
  static auto* s = new LoopState();  // lives until the process ends
  return *s;
}

void wake(LoopState& s) {
  // Called with s.m held.
  if (s.woken || !s.sink) return;
  s.woken = PostMessageW(s.sink, kWake, 0, 0) != 0;
}

// Runs what was queued when the wake message arrived; work queued meanwhile wakes the loop again, so
// window messages are handled between the batches.
void drain() {
  LoopState& s = loop();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard l(s.m);
    batch.swap(s.queue);
    s.woken = false;
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (...) {
      win::report_failure(std::current_exception());
    }
  }
}

LRESULT CALLBACK sink_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kWake) {
    if (loop().running) {
      drain();
    } else {
      std::lock_guard l(loop().m);
      loop().woken = false;  // run_loop wakes it again
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

namespace win {

Result<void, Error> init_loop() {
  LoopState& s = loop();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = sink_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"PelmarkLoop";
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return Err{
        Error{"failed to register the loop's window class: " + hresult_text(HRESULT_FROM_WIN32(GetLastError()))}};
  HWND sink = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  if (!sink)
    return Err{
        Error{"failed to create the loop's message window: " + hresult_text(HRESULT_FROM_WIN32(GetLastError()))}};
  std::lock_guard l(s.m);
  s.sink = sink;
  s.thread = std::this_thread::get_id();
  s.ready = true;
  if (!s.queue.empty()) wake(s);
  return {};
}

bool on_loop_thread() { return loop().ready.load() && std::this_thread::get_id() == loop().thread; }

void post(std::function<void()> fn) {
  LoopState& s = loop();
  std::unique_lock l(s.m);
  if (s.ended) {
    l.unlock();
    return;  // fn is dropped here, outside the lock
  }
  s.queue.push_back(std::move(fn));
  wake(s);
}

void pump_until(const std::function<bool()>& done) {
  MSG msg;
  while (!done()) {
    BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    if (r == 0) {
      PostQuitMessage(int(msg.wParam));  // keep the quit for the loop itself
      return;
    }
    if (r < 0) return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace win

namespace backend {

void post(std::function<void()> fn) { win::post(std::move(fn)); }

bool on_loop_thread() { return win::on_loop_thread(); }

void run_loop() {
  LoopState& s = loop();
  {
    std::lock_guard l(s.m);
    s.running = true;
    s.woken = false;
    wake(s);
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(s.m);
    s.running = false;
    s.ended = true;
    dropped.swap(s.queue);
  }
}

void quit() {
  // Posted, so that a request made before the loop runs still ends it, after the work queued before it.
  win::post([] { PostQuitMessage(0); });
}

}  // namespace backend
}  // namespace fw
