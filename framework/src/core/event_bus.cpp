/*
 * Keeps page subscriptions and native listeners in two maps under one mutex. Both maps draw ids
 * from one counter, so ids are unique across them, and ascending map order is creation order. Page
 * deliveries come out as a script string for the caller to run. Native handlers are handed out as
 * shared_ptr copies, so callers invoke them after the lock is released.
 */
#include "core/event_bus.hpp"

namespace fw {

// target is stored, but no method here reads it.
std::uint64_t EventBus::listen(std::string label, std::string event, json target, std::uint64_t handler) {
  std::lock_guard l(m_);
  std::uint64_t id = next_id_++;
  subs_.emplace(id, Subscription{std::move(label), std::move(event), std::move(target), handler});
  return id;
}

// An id that belongs to another window or event is left in place, and false is returned.
bool EventBus::unlisten(std::string_view label, std::string_view event, std::uint64_t id) {
  std::lock_guard l(m_);
  auto it = subs_.find(id);
  if (it == subs_.end() || it->second.label != label || it->second.event != event) return false;
  subs_.erase(it);
  return true;
}

std::vector<std::uint64_t> EventBus::subscriptions(std::string_view label, std::string_view event) const {
  std::lock_guard l(m_);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, s] : subs_)
    if (s.label == label && s.event == event) ids.push_back(id);
  return ids;
}

// Ids and handlers are gathered in one pass, so index k of both arrays is the same subscription:
// ids 3 and 7 with handlers 11 and 12 end the script with ",[3,7],[11,12])". payload_json is
// inserted verbatim and must already be JSON.
std::string EventBus::dispatch_script(std::string_view label, std::string_view event,
                                      const std::string& payload_json) const {
  json ids = json::array(), handlers = json::array();
  {
    std::lock_guard l(m_);
    for (const auto& [id, s] : subs_)
      if (s.label == label && s.event == event) {
        ids.push_back(id);
        handlers.push_back(s.handler);
      }
  }
  if (ids.empty()) return {};
  return "window.__PELMARK__&&window.__PELMARK__.dispatchEvent({event:" + json(std::string(event)).dump() +
         ",payload:" + payload_json + "}," + ids.dump() + "," + handlers.dump() + ")";
}

// Removes page subscriptions only; native listeners stay.
void EventBus::forget(std::string_view label) {
  std::lock_guard l(m_);
  std::erase_if(subs_, [&](const auto& kv) { return kv.second.label == label; });
}

std::uint64_t EventBus::listen_native(std::string event, NativeHandler handler) {
  std::lock_guard l(m_);
  std::uint64_t id = next_id_++;
  natives_.emplace(id, Native{std::move(event), std::make_shared<NativeHandler>(std::move(handler))});
  return id;
}

// An unknown id is ignored. A copy already taken through native_handlers stays alive and may still
// run.
void EventBus::unlisten_native(std::uint64_t id) {
  std::lock_guard l(m_);
  natives_.erase(id);
}

std::vector<std::shared_ptr<EventBus::NativeHandler>> EventBus::native_handlers(std::string_view event) const {
  std::lock_guard l(m_);
  std::vector<std::shared_ptr<NativeHandler>> out;
  for (const auto& [id, n] : natives_)
    if (n.event == event) out.push_back(n.handler);
  return out;
}

}  // namespace fw
