/*
 * Holds asset files in memory as byte vectors keyed by name, filled from text or from bytes.
 */
#include "framework/memory_assets.hpp"

namespace fw {

MemoryAssets::MemoryAssets(std::initializer_list<std::pair<std::string, std::string>> files) {
  for (const auto& [key, text] : files) insert(key, text);
}

void MemoryAssets::insert(std::string key, std::vector<std::uint8_t> bytes) {
  // A repeated key replaces the earlier bytes, so in the initializer list the last pair for a key
  // wins.
  files_.insert_or_assign(std::move(key), std::move(bytes));
}

void MemoryAssets::insert(std::string key, std::string_view text) {
  insert(std::move(key), std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::optional<std::vector<std::uint8_t>> MemoryAssets::get(std::string_view key) const {
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  // The caller gets its own copy of the bytes inside the optional.
  return it->second;
}

void MemoryAssets::for_each_key(const std::function<void(std::string_view)>& fn) const {
  for (const auto& [key, bytes] : files_) fn(key);
}

}  // namespace fw
