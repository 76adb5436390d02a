#pragma once
// Running a function on the event-loop thread, for either backend: waiting for its result, or not.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace fw {

namespace backend {
void post(std::function<void()> fn);
bool on_loop_thread();
}  // namespace backend

// Runs `f` on the event-loop thread and waits for its result; runs it at once on that thread.
template <class F>
auto run_on_loop(F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (backend::on_loop_thread()) return f();
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  backend::post([done, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        done->set_value();
      } else {
        done->set_value(f());
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return fut.get();
}

// Runs `f` at once on the event-loop thread; from any other thread queues it there without waiting.
template <class F>
void run_or_post(F f) {
  if (backend::on_loop_thread())
    f();
  else
    backend::post(std::move(f));
}

}  // namespace fw
