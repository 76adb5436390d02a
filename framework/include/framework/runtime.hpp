#pragma once
// The shared async runtime: a worker pool for tasks and coroutines, and a blocking pool for work that
// waits (channel receives, blocking client calls). Both are created on first use, once per process.
//
// A task that throws (a panic) ends that task only; the exception is reported on stderr by the runtime.
#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "framework/panic.hpp"

namespace fw::rt {

using Executor = asio::any_io_executor;

// The worker pool (one thread per core, at least two).
asio::thread_pool& workers();

// A fresh strand on the worker pool: each spawned coroutine runs on its own strand.
Executor task_executor();

// Run a function as a detached task on the worker pool.
void spawn(std::function<void()> fn);

// Run a coroutine as a detached task on the worker pool.
void spawn(asio::awaitable<void> task);

// Run a function on the blocking pool (threads made on demand, kept idle for a while), detached.
void spawn_blocking_detached(std::function<void()> fn);

// Wait inside a coroutine without holding a worker thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

enum class JoinStatus { Ok, Panicked, TimedOut };

template <class R>
struct Joined {
  JoinStatus status = JoinStatus::TimedOut;
  std::optional<R> value;     // set when status == Ok
  std::string panic_message;  // set when status == Panicked
};

namespace detail {
template <class R>
struct BlockingState {
  std::mutex m;
  bool done = false;
  Joined<R> result;
  std::shared_ptr<asio::steady_timer> waiter;  // the timer a coroutine is waiting on, if any
  std::condition_variable cv;

  void finish(Joined<R> r) {
    std::shared_ptr<asio::steady_timer> w;
    {
      std::lock_guard l(m);
      result = std::move(r);
      done = true;
      w = std::move(waiter);
    }
    cv.notify_all();
    if (w) asio::post(w->get_executor(), [w] { w->cancel(); });
  }
};
}  // namespace detail

// Handle of a task on the blocking pool. Dropping it detaches the task, which runs to its end.
template <class R>
class BlockingHandle {
 public:
  explicit BlockingHandle(std::shared_ptr<detail::BlockingState<R>> s) : s_(std::move(s)) {}

  // Await the task's result for at most `limit`, from a coroutine spawned with rt::spawn, without
  // blocking the worker thread. When the time runs out the task goes on in the background.
  asio::awaitable<Joined<R>> wait_for(std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    {
      std::lock_guard l(s_->m);
      if (s_->done) co_return s_->result;
      s_->waiter = timer;
    }
    // The completion posts the cancel to this coroutine's strand, so it runs only once this wait is
    // pending (or after it ended).
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard l(s_->m);
    s_->waiter.reset();
    if (s_->done) co_return s_->result;
    co_return Joined<R>{JoinStatus::TimedOut, std::nullopt, {}};
  }

  // Block the calling thread until the task ends.
  Joined<R> join() {
    std::unique_lock l(s_->m);
    s_->cv.wait(l, [&] { return s_->done; });
    return s_->result;
  }

 private:
  std::shared_ptr<detail::BlockingState<R>> s_;
};

// Run `f` on the blocking pool and return a handle to await its result.
template <class F>
auto spawn_blocking(F f) -> BlockingHandle<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "spawn_blocking needs a value-returning function");
  auto s = std::make_shared<detail::BlockingState<R>>();
  spawn_blocking_detached([s, f = std::move(f)]() mutable {
    try {
      s->finish(Joined<R>{JoinStatus::Ok, f(), {}});
    } catch (const std::exception& e) {
      s->finish(Joined<R>{JoinStatus::Panicked, std::nullopt, e.what()});
    } catch (...) {
      s->finish(Joined<R>{JoinStatus::Panicked, std::nullopt, "unknown panic"});
    }
  });
  return BlockingHandle<R>(std::move(s));
}

}  // namespace fw::rt
