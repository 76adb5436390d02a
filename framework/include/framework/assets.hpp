#pragma once
// The embedded asset table: the web pages compiled into the executable. Every file is one brotli stream
// stored under its path from the web root ("/index.html"); a perfect-hash map fixed at build time finds
// it with one keyed hash, one displacement pair and one key comparison (hash and displace).
//
// The build (tools/assetgen) writes the constants; at run time the table only reads them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "framework/context.hpp"

namespace fw {

// ---- SipHash -------------------------------------------------------------------------------------

struct Hash128 {
  std::uint64_t h1 = 0;  // first 64-bit half of the output
  std::uint64_t h2 = 0;  // second 64-bit half
};

// SipHash-c-d with 64-bit and 128-bit output, keyed with (k0, k1); k0 and k1 are the two little-endian
// halves of the 128-bit key.
std::uint64_t siphash_64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                         std::span<const std::uint8_t> data);
Hash128 siphash_128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

// ---- Perfect-hash map (hash and displace) --------------------------------------------------------

namespace phf {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// A list of compiled-in constants: pointer and count. An empty list's pointer is never read.
template <class T>
struct List {
  const T* items = nullptr;
  std::uint32_t count = 0;
  std::span<const T> span() const { return count == 0 ? std::span<const T>{} : std::span<const T>(items, count); }
};

// The three 32-bit values a key's hash is split into.
struct Hashes {
  std::uint32_t g = 0;   // selects the displacement pair
  std::uint32_t f1 = 0;  // multiplied by d1
  std::uint32_t f2 = 0;  // added after d2
};

// SipHash-1-3, 128-bit output, keyed (0, hash_key) over the key's bytes; g is the upper and f1 the lower
// 32 bits of the first half, f2 the lower 32 bits of the second half.
Hashes hash(std::string_view key, std::uint64_t hash_key);

// (d2 + f1 * d1 + f2) in 32-bit wrapping arithmetic.
constexpr std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) {
  return d2 + f1 * d1 + f2;
}

// The entry index of a key with these hashes; `displacements` must not be empty.
inline std::uint32_t index_of(const Hashes& h, std::span<const Displacement> displacements, std::uint32_t entry_count) {
  const Displacement& d = displacements[h.g % static_cast<std::uint32_t>(displacements.size())];
  return displace(h.f1, h.f2, d.d1, d.d2) % entry_count;
}

// Looks `key` up in a map whose entries have `key` (text pointer) and `key_len`. A map without
// displacement pairs finds nothing without hashing.
template <class Entry>
const Entry* find(List<Displacement> displacements, List<Entry> entries, std::uint64_t hash_key, std::string_view key) {
  if (displacements.count == 0 || entries.count == 0) return nullptr;
  const Entry& e = entries.items[index_of(hash(key, hash_key), displacements.span(), entries.count)];
  if (std::string_view(e.key, e.key_len) != key) return nullptr;
  return &e;
}

}  // namespace phf

// ---- The descriptor the build compiles in --------------------------------------------------------

struct AssetEntry {
  const char* key = nullptr;  // path from the web root, beginning with "/"
  std::uint32_t key_len = 0;
  const std::uint8_t* data = nullptr;  // the file as one brotli stream
  std::uint32_t data_len = 0;

  std::string_view key_view() const { return {key, key_len}; }
  std::span<const std::uint8_t> stored() const {
    return data_len == 0 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(data, data_len);
  }
};

// An HTML page's own digests in the per-page map.
struct PageHashEntry {
  const char* key = nullptr;
  std::uint32_t key_len = 0;
  const CspHash* hashes = nullptr;
  std::uint32_t count = 0;
};

// Locates the table and its digests; refers to constant data and owns nothing.
struct EmbeddedAssetDescriptor {
  phf::List<phf::Displacement> asset_displacements;
  phf::List<AssetEntry> asset_entries;
  std::uint64_t asset_hash_key = 0;
  phf::List<CspHash> global_script_hashes;
  phf::List<phf::Displacement> page_hash_displacements;
  phf::List<PageHashEntry> page_hash_entries;
  std::uint64_t page_hash_key = 0;
};

// Decompresses one whole brotli stream; nothing if it does not decode.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// The table behind the asset-resolver interface. It keeps its own heap copy of the descriptor; the
// constants it points to stay where they are. Every get decompresses afresh; nothing is cached.
class EmbeddedAssetTable final : public AssetResolver {
 public:
  explicit EmbeddedAssetTable(const EmbeddedAssetDescriptor& descriptor);

  void setup() override {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  void for_each_key(const std::function<void(std::string_view)>& fn) const override;
  void for_each_entry(
      const std::function<void(std::string_view key, std::span<const std::uint8_t> stored)>& fn) const override;
  std::vector<CspHash> script_hashes(std::string_view html_key) const override;

  // The stored entry under exactly this key, or nullptr.
  const AssetEntry* find(std::string_view key) const;
  const EmbeddedAssetDescriptor& descriptor() const { return *descriptor_; }

 private:
  std::unique_ptr<const EmbeddedAssetDescriptor> descriptor_;
};

}  // namespace fw
