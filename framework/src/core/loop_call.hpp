#pragma once
// Running a function on the event-loop thread, for either backend: waiting for its result, or not.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "framework/result.hpp"

namespace fw {

namespace backend {
void post(std::function<void()> fn);
bool on_loop_thread();
}  // namespace backend

template <class R>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};

inline const char* const kLoopEnded = "the event loop has ended";

// Runs `f` on the event-loop thread and waits for its result; runs it at once on that thread. Once the
// loop has ended `f` never runs: a Result comes back as that error, and nothing else happens for a
// function without a result.
template <class F>
auto run_on_loop(F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (backend::on_loop_thread()) return f();
  std::future<R> fut;
  {
    // Only the posted function holds the promise: when the backend drops it unrun, the future
    // reports a broken promise.
    auto done = std::make_shared<std::promise<R>>();
    fut = done->get_future();
    backend::post([done = std::move(done), f = std::move(f)]() mutable {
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
  }
  fut.wait();
  try {
    return fut.get();
  } catch (const std::future_error& e) {
    if (e.code() != std::future_errc::broken_promise) throw;
    if constexpr (is_result<R>::value)
      return Err{Error{kLoopEnded}};
    else if constexpr (std::is_void_v<R>)
      return;
    else
      throw;
  }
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
