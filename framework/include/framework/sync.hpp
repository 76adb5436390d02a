#pragma once
// Locks that remember a panic: a thread that unwinds while it holds a lock for writing (for Mutex: at
// all) poisons it, and every later lock attempt reports the poisoning. The guard is handed out either way,
// so a caller that reads the error may still use or just drop it.
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace fw {

struct PoisonError {
  std::string display() const { return "poisoned lock: another task failed inside"; }
  std::string debug() const { return "PoisonError { .. }"; }
};

template <class Guard>
class LockResult {
 public:
  LockResult(Guard g, bool poisoned) : guard_(std::move(g)), poisoned_(poisoned) {}
  bool ok() const { return !poisoned_; }
  bool poisoned() const { return poisoned_; }
  PoisonError error() const { return {}; }
  Guard& guard() { return guard_; }
  auto& operator*() { return *guard_; }
  auto* operator->() { return &*guard_; }

 private:
  Guard guard_;
  bool poisoned_;
};

namespace detail {
struct PoisonFlag {
  mutable std::mutex m;
  bool poisoned = false;
  bool get() const {
    std::lock_guard l(m);
    return poisoned;
  }
  void set() {
    std::lock_guard l(m);
    poisoned = true;
  }
};

// Exclusive access to a value under `Lock` (a std::unique_lock of the value's mutex). A guard that is
// dropped while an exception unwinds past it poisons the lock.
template <class T, class Lock>
class PoisoningGuard {
 public:
  PoisoningGuard(T& value, PoisonFlag& flag, typename Lock::mutex_type& m)
      : value_(&value), flag_(&flag), lock_(m), unwinding_(std::uncaught_exceptions()) {}
  PoisoningGuard(PoisoningGuard&& o) noexcept
      : value_(std::exchange(o.value_, nullptr)), flag_(o.flag_), lock_(std::move(o.lock_)), unwinding_(o.unwinding_) {}
  ~PoisoningGuard() {
    if (value_ && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) flag_->set();
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_;
  PoisonFlag* flag_;
  Lock lock_;
  int unwinding_;
};
}  // namespace detail

template <class T>
class RwLock {
 public:
  explicit RwLock(T value = T{}) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  class ReadGuard {
   public:
    explicit ReadGuard(const RwLock* l) : l_(l), lock_(l->m_) {}
    ReadGuard(ReadGuard&&) = default;
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }

   private:
    const RwLock* l_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  using WriteGuard = detail::PoisoningGuard<T, std::unique_lock<std::shared_mutex>>;

  LockResult<ReadGuard> read() const {
    ReadGuard g(this);
    return {std::move(g), flag_.get()};
  }
  LockResult<WriteGuard> write() {
    WriteGuard g(value_, flag_, m_);
    return {std::move(g), flag_.get()};
  }
  bool is_poisoned() const { return flag_.get(); }
  // For tests: mark the lock as if a writer had panicked.
  void poison_for_test() { flag_.set(); }

 private:
  mutable std::shared_mutex m_;
  T value_;
  detail::PoisonFlag flag_;
};

template <class T>
class Mutex {
 public:
  explicit Mutex(T value = T{}) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  using Guard = detail::PoisoningGuard<T, std::unique_lock<std::mutex>>;

  LockResult<Guard> lock() {
    Guard g(value_, flag_, m_);
    return {std::move(g), flag_.get()};
  }
  bool is_poisoned() const { return flag_.get(); }
  void poison_for_test() { flag_.set(); }

 private:
  std::mutex m_;
  T value_;
  detail::PoisonFlag flag_;
};

}  // namespace fw
