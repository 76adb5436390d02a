#pragma once
// Build-time generator of the embedded asset table: reads every file of the front-end folder, compresses
// each as one brotli stream, places the keys in a perfect-hash map (hash and displace) and writes a C++
// source that defines the descriptor of the table.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets.hpp"

namespace assetgen {

// A failure with a message meant for the person running the build.
struct GenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SourceFile {
  std::string key;  // "/" + path relative to the folder, "/" separators
  std::vector<std::uint8_t> bytes;
};

// Every regular file under `root`, in key order. Throws GenError if the folder is missing, is not a
// folder, holds no file, or holds a file too large for a 32-bit length.
std::vector<SourceFile> scan_folder(const std::filesystem::path& root);

// One brotli stream at the encoder's best quality and largest window.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes, bool text);

// True for files whose content is text (chooses the encoder's text mode).
bool is_text_key(std::string_view key);

// True for script files, which get a content-security digest.
bool is_script_key(std::string_view key);

// "'sha256-" + Base64 (with padding) of the SHA-256 of `bytes` + "'".
std::string csp_digest(std::span<const std::uint8_t> bytes);

struct Placement {
  std::uint64_t hash_key = 0;
  std::vector<fw::phf::Displacement> displacements;
  std::vector<std::uint32_t> index_of_key;  // entry index of keys[i]
};

// Chooses a hash key and displacement pairs so that every key lands on its own entry. Keys per
// displacement pair: 5 on average. Tries `max_attempts` hash keys drawn from a fixed sequence (so a
// build is reproducible); nothing if none works.
std::optional<Placement> place_keys(const std::vector<std::string>& keys, int max_attempts = 1000);

struct Table {
  std::vector<SourceFile> files;                  // in key order
  std::vector<std::vector<std::uint8_t>> stored;  // compressed, parallel to files
  Placement placement;
  std::vector<std::string> script_digests;  // in key order of the scripts
};

// Scans, compresses (in parallel), places and checks the table: every key must be found again at its
// own entry and every stream must decompress to the file's bytes. Throws GenError.
Table build_table(const std::filesystem::path& root);

// The C++ source that defines `function_name` (qualified, e.g. "pelmark::embedded_asset_descriptor")
// returning the table's fw::EmbeddedAssetDescriptor.
std::string emit_source(const Table& table, std::string_view function_name, std::string_view origin);

// A C++ string literal holding exactly `bytes`, split over lines.
std::string string_literal(std::span<const std::uint8_t> bytes);

}  // namespace assetgen
