// bench_assets [rounds]: serves every embedded file once per round through the asset protocol, from the
// compressed table and from an uncompressed copy in memory, and prints times, ratio and sizes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/asset_protocol.hpp"
#include "framework/assets.hpp"
#include "framework/memory_assets.hpp"

namespace app_lib {
// Source of the embedded asset table measured below; main builds fw::EmbeddedAssetTable from it.
fw::EmbeddedAssetDescriptor embedded_asset_descriptor();
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds to serve every key once; the answers' sizes are summed so nothing is optimised away.
double serve_all(const fw::AssetResolver& assets, const std::vector<std::string>& uris, std::size_t& sink) {
  const auto start = Clock::now();
  // Each body size is added to sink so every answer is used. Only this loop is timed; the URIs are
  // built beforehand in main.
  for (const std::string& uri : uris) sink += fw::asset::respond(uri, "GET", assets).body.size();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds to decompress every stored stream once, without the protocol around it.
double decompress_all(const fw::EmbeddedAssetTable& table, std::size_t& sink) {
  const auto start = Clock::now();
  // Decompresses the stored bytes of each entry once, with the protocol layer left out, so the
  // decoding cost can be compared with the full serving cost.
  table.for_each_entry(
      [&](std::string_view, std::span<const std::uint8_t> stored) { sink += fw::brotli_decompress(stored)->size(); });
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its copy by value and sorts it. For an even count it returns the upper of the two middle
// values, e.g. index 2 of four. It is never given an empty vector, because rounds is at least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // No argument gives 50 rounds; a zero, negative or non-numeric argument (atoi returns 0) is
  // raised to 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const fw::EmbeddedAssetTable table(app_lib::embedded_asset_descriptor());

  fw::MemoryAssets plain;
  std::vector<std::string> uris;
  std::size_t stored = 0, uncompressed = 0;
  // One pass builds both sides of the comparison: bytes is the stored size, table.get returns the
  // decompressed file, which is moved into the in-memory copy under the same key, and each key
  // becomes a request URI on the protocol's origin.
  table.for_each_entry([&](std::string_view key, std::span<const std::uint8_t> bytes) {
    auto file = table.get(key);
    stored += bytes.size();
    uncompressed += file->size();
    plain.insert(std::string(key), std::move(*file));
    uris.push_back(std::string(fw::asset::kOrigin) + std::string(key));
  });

  std::size_t sink = 0;
  std::vector<double> t_table, t_plain, t_decode;
  // An untimed pass over both sources, so first-use costs do not land in the first round.
  serve_all(table, uris, sink);  // warm the caches once
  serve_all(plain, uris, sink);
  // Each round times the table, the memory copy and bare decompression back to back, so the three
  // series are interleaved rather than run in blocks.
  for (int i = 0; i < rounds; ++i) {
    t_table.push_back(serve_all(table, uris, sink));
    t_plain.push_back(serve_all(plain, uris, sink));
    t_decode.push_back(decompress_all(table, sink));
  }
  const double mt = median(t_table), mp = median(t_plain);
  std::printf("files                 %zu\n", uris.size());
  std::printf("uncompressed bytes    %zu\n", uncompressed);
  // Stored size as a percentage of the decompressed total.
  std::printf("stored bytes          %zu (%.1f %% of uncompressed)\n", stored, 100.0 * stored / uncompressed);
  std::printf("serve all, table      median %.3f ms, best %.3f ms (%d rounds)\n", mt,
              *std::min_element(t_table.begin(), t_table.end()), rounds);
  std::printf("serve all, in memory  median %.3f ms, best %.3f ms\n", mp,
              *std::min_element(t_plain.begin(), t_plain.end()));
  std::printf("decompression alone   median %.3f ms\n", median(t_decode));
  std::printf("ratio table / memory  %.1f\n", mt / mp);
  // The sizes are read with an error code, so neither read throws; the growth line is printed only
  // when ec is clear after the second read.
  std::error_code ec;
  const auto with = std::filesystem::file_size(SIZE_WITH, ec);
  const auto without = std::filesystem::file_size(SIZE_WITHOUT, ec);
  if (!ec) {
    const double growth = static_cast<double>(with) - static_cast<double>(without);
    std::printf("executable growth     %.0f bytes (%.3f x uncompressed package)\n", growth, growth / uncompressed);
  }
  // Printing sink keeps every summed size observable.
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
