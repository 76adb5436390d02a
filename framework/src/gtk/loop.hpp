#pragma once
// Running code on the GTK main context from any thread.
#include <functional>
#include <future>
#include <type_traits>

namespace fw::gtk {

bool on_loop_thread();
void post(std::function<void()> fn);

// Runs `f` on the event-loop thread and waits for its result; runs it at once on that thread.
template <class F>
auto run_on_loop(F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_loop_thread()) return f();
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  post([done, f = std::move(f)]() mutable {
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

}  // namespace fw::gtk
