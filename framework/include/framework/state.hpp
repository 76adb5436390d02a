#pragma once
// Managed state: one value per type, registered before the build and living as long as the
// application. Types name themselves with `static constexpr std::string_view type_name`.
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "framework/panic.hpp"

namespace fw {

template <class T>
concept NamedState = requires {
  { T::type_name } -> std::convertible_to<std::string_view>;
};

class StateManager {
 public:
  // Registers a value of T built from `args` (in place, so types holding locks need not move).
  template <NamedState T, class... Args>
  void manage(Args&&... args) {
    std::lock_guard l(m_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) panic("state for type '" + std::string(T::type_name) + "' is already being managed");
    it->second = std::make_shared<T>(std::forward<Args>(args)...);
  }

  template <NamedState T>
  T* try_get() const {
    std::lock_guard l(m_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <NamedState T>
  T& get() const {
    if (T* v = try_get<T>()) return *v;
    panic("state() called before manage() for " + std::string(T::type_name));
  }

 private:
  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace fw
