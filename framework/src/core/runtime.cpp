/*
 * Runs background work. spawn posts functions and coroutines to a shared asio thread pool, and
 * spawn_blocking_detached hands blocking functions to a pool that starts a thread whenever none is
 * idle. Exceptions from either are printed to standard error instead of ending the thread.
 */
#include "framework/runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

namespace fw::rt {
namespace {

void report_panic(const char* what) {
  std::fprintf(stderr, "task panicked: %s\n", what);
  std::fflush(stderr);
}

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    report_panic(e.what());
  } catch (...) {
    report_panic("unknown panic");
  }
}

// Threads are made when no idle one is waiting and end after a while without work.
class BlockingPool {
 public:
  void post(std::function<void()> fn) {
    std::unique_lock l(m_);
    queue_.push_back(std::move(fn));
    // idle_ counts the threads waiting in loop; one of them takes the work, otherwise a new thread
    // is started once the lock is released.
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    l.unlock();
    std::thread([this] { loop(); }).detach();
  }

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        // With the predicate, got is false only when the queue is still empty after 10 seconds,
        // and the thread then ends.
        bool got = cv_.wait_for(l, std::chrono::seconds(10), [&] { return !queue_.empty(); });
        --idle_;
        if (!got) return;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      run_guarded(fn);
      l.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
};

BlockingPool& blocking_pool() {
  // The detached threads keep using the pool through this, so it is never destroyed.
  static auto* pool = new BlockingPool();  // lives until the process ends
  return *pool;
}

}  // namespace

asio::thread_pool& workers() {
  // hardware_concurrency may report 0; the pool then still gets 2 threads.
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

// Each call makes a new strand, so the steps of one spawned coroutine never run at the same time
// as each other.
Executor task_executor() { return asio::make_strand(workers().get_executor()); }

void spawn(std::function<void()> fn) {
  asio::post(workers(), [fn = std::move(fn)] { run_guarded(fn); });
}

void spawn(asio::awaitable<void> task) {
  asio::co_spawn(task_executor(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      report_panic(ex.what());
    } catch (...) {
      report_panic("unknown panic");
    }
  });
}

void spawn_blocking_detached(std::function<void()> fn) { blocking_pool().post(std::move(fn)); }

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace fw::rt
