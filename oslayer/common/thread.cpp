/*
 * Runs a function on a detached POSIX thread: start_detached moves it to the heap and passes the
 * raw pointer to run_detached, which takes ownership and deletes it after the call.
 */
#include "oslayer/thread.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <utility>

namespace oslayer {
namespace {

void* run_detached(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  // The noexcept lambda makes an exception escaping fn call std::terminate instead of unwinding
  // out of the thread's start routine.
  [&]() noexcept { (*fn)(); }();
  return nullptr;
}

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

void start_detached(std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  check(pthread_attr_init(&attr), "pthread_attr_init");
  int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &run_detached, owned.get());
  pthread_attr_destroy(&attr);
  check(rc, "cannot start a thread");
  // Released only once pthread_create succeeded; on failure check throws first and the unique_ptr
  // frees the function.
  owned.release();  // the thread owns it now
}

}  // namespace oslayer
