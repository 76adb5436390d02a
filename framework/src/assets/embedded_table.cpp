// The embedded asset table behind the asset-resolver interface.
#include <brotli/decode.h>

#include "framework/assets.hpp"

namespace fw {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (dec == nullptr) throw std::bad_alloc();
  std::vector<std::uint8_t> out;
  // Text assets shrink to about a third: reserve that much, then let the vector grow. The decoder keeps
  // its output in its own ring buffer, which is copied out chunk by chunk (no zero-filled space).
  out.reserve(stream.size() * 4);
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = 0;
    r = BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, nullptr, nullptr);
    std::size_t n = 0;
    while (const std::uint8_t* chunk = BrotliDecoderTakeOutput(dec, &n)) {
      if (n == 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
  }
  BrotliDecoderDestroyInstance(dec);
  // A stream is whole only if the decoder finished exactly at its end.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

EmbeddedAssetTable::EmbeddedAssetTable(const EmbeddedAssetDescriptor& descriptor)
    : descriptor_(std::make_unique<const EmbeddedAssetDescriptor>(descriptor)) {}

const AssetEntry* EmbeddedAssetTable::find(std::string_view key) const {
  return phf::find(descriptor_->asset_displacements, descriptor_->asset_entries, descriptor_->asset_hash_key, key);
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  return brotli_decompress(e->stored());
}

void EmbeddedAssetTable::for_each_key(const std::function<void(std::string_view)>& fn) const {
  for (const AssetEntry& e : descriptor_->asset_entries.span()) fn(e.key_view());
}

void EmbeddedAssetTable::for_each_entry(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const {
  for (const AssetEntry& e : descriptor_->asset_entries.span()) fn(e.key_view(), e.stored());
}

std::vector<CspHash> EmbeddedAssetTable::script_hashes(std::string_view html_key) const {
  const auto global = descriptor_->global_script_hashes.span();
  std::vector<CspHash> out(global.begin(), global.end());
  const PageHashEntry* page = phf::find(descriptor_->page_hash_displacements, descriptor_->page_hash_entries,
                                        descriptor_->page_hash_key, html_key);
  if (page != nullptr && page->count != 0) out.insert(out.end(), page->hashes, page->hashes + page->count);
  return out;
}

}  // namespace fw
