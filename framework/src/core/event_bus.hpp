#pragma once
// The listener table of emitted events: the subscriptions of the web views (made by the page through
// "plugin:event|listen") and the native listeners. Safe from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace fw {

class EventBus {
 public:
  using NativeHandler = std::function<void(const json& payload)>;

  // A page subscription of window `label`; answers its event id (unique within the application).
  std::uint64_t listen(std::string label, std::string event, json target, std::uint64_t handler);
  // Removes the subscription if `label` owns it; answers whether it did.
  bool unlisten(std::string_view label, std::string_view event, std::uint64_t id);
  // The event ids of `label`'s subscriptions to `event`, in the order they were made.
  std::vector<std::uint64_t> subscriptions(std::string_view label, std::string_view event) const;
  // The script that hands one emission to `label`'s page: its subscriptions to `event` with the callback
  // ids of their handlers, so a page can run a handler whose listen answer has not reached it yet.
  // Empty when `label` has no such subscription.
  std::string dispatch_script(std::string_view label, std::string_view event, const std::string& payload_json) const;
  // Drops every subscription of `label` (its document was replaced or the window is gone).
  void forget(std::string_view label);

  std::uint64_t listen_native(std::string event, NativeHandler handler);
  void unlisten_native(std::uint64_t id);
  // Copies of the native handlers of `event`, to be called without the lock.
  std::vector<std::shared_ptr<NativeHandler>> native_handlers(std::string_view event) const;

 private:
  struct Subscription {
    std::string label;
    std::string event;
    json target;
    std::uint64_t handler = 0;
  };
  struct Native {
    std::string event;
    std::shared_ptr<NativeHandler> handler;
  };
  mutable std::mutex m_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Subscription> subs_;  // by id, so iteration follows creation order
  std::map<std::uint64_t, Native> natives_;
};

}  // namespace fw
