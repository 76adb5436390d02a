#pragma once
// Unbounded channel with many sending ends and one receiving end. Sends never block and fail only when
// the receiving end is gone (the value is handed back); a receive waits for the next value and reports
// the channel closed once every sending end is gone and nothing is left.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/result.hpp"

namespace fw {

template <class T>
struct SendError {
  T value;
  std::string display() const { return "sending on a closed channel"; }
};

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  Result<void, SendError<T>> send(T value) const {
    {
      std::lock_guard l(core_->m);
      if (!core_->receiver_alive) return Err{SendError<T>{std::move(value)}};
      core_->queue.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return {};
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) { attach(); }
  void attach() {
    if (!core_) return;
    std::lock_guard l(core_->m);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard l(core_->m);
      last = --core_->senders == 0;
    }
    if (last) core_->cv.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::lock_guard l(core_->m);
    core_->receiver_alive = false;
    core_->queue.clear();
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock l(core_->m);
    core_->cv.wait(l, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    return v;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace fw
