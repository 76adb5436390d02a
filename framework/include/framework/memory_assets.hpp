#pragma once
// An asset resolver over an in-memory map of web-root paths to bytes: placeholder pages and tests.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/context.hpp"

namespace fw {

class MemoryAssets final : public AssetResolver {
 public:
  MemoryAssets() = default;
  // Each pair is (key, content), the key a path from the web root such as "/index.html".
  MemoryAssets(std::initializer_list<std::pair<std::string, std::string>> files);

  void insert(std::string key, std::vector<std::uint8_t> bytes);
  void insert(std::string key, std::string_view text);

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  void for_each_key(const std::function<void(std::string_view)>& fn) const override;

 private:
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files_;
};

}  // namespace fw
