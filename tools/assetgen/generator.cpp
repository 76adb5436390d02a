#include "generator.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace assetgen {
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw GenError("assetgen: cannot read '" + p.string() + "'");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw GenError("assetgen: cannot read '" + p.string() + "'");
  return bytes;
}

bool ends_with_any(std::string_view key, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return key.ends_with(s); });
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// splitmix64: the fixed sequence of hash keys the placement tries.
std::uint64_t next_key(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One attempt with a given hash key.
std::optional<Placement> try_place(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  constexpr std::uint32_t kKeysPerPair = 5;
  const auto n = static_cast<std::uint32_t>(keys.size());
  const std::uint32_t pairs = (n + kKeysPerPair - 1) / kKeysPerPair;

  std::vector<fw::phf::Hashes> hashes;
  hashes.reserve(n);
  for (const std::string& k : keys) hashes.push_back(fw::phf::hash(k, hash_key));

  std::vector<std::vector<std::uint32_t>> buckets(pairs);
  for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % pairs].push_back(i);
  std::vector<std::uint32_t> order(pairs);
  for (std::uint32_t b = 0; b < pairs; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  Placement out;
  out.hash_key = hash_key;
  out.displacements.assign(pairs, {});
  out.index_of_key.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::uint64_t> tried(n, 0);  // generation in which a slot was claimed by the current try
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> slots;

  for (std::uint32_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        slots.clear();
        bool fits = true;
        for (std::uint32_t k : bucket) {
          const std::uint32_t idx = fw::phf::displace(hashes[k].f1, hashes[k].f2, d1, d2) % n;
          if (taken[idx] || tried[idx] == generation) {
            fits = false;
            break;
          }
          tried[idx] = generation;
          slots.push_back(idx);
        }
        if (!fits) continue;
        for (std::size_t j = 0; j < bucket.size(); ++j) {
          taken[slots[j]] = true;
          out.index_of_key[bucket[j]] = slots[j];
        }
        out.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return out;
}

std::string cpp_identifier_path_error(std::string_view name) {
  return "assetgen: '" + std::string(name) + "' is not a qualified C++ function name";
}

bool is_identifier(std::string_view s) {
  if (s.empty() || (std::isdigit(static_cast<unsigned char>(s[0])) != 0)) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

}  // namespace

bool is_text_key(std::string_view key) {
  return ends_with_any(key, {".html", ".htm", ".txt", ".js", ".mjs", ".css", ".svg", ".json", ".map", ".xml"});
}

bool is_script_key(std::string_view key) { return key.ends_with(".js"); }

std::vector<SourceFile> scan_folder(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    throw GenError("assetgen: the front-end folder '" + root.string() +
                   "' does not exist. Build the pages first (scripts/build-client.sh) or point "
                   "PELMARK_CLIENT_OUT at a built package.");
  }
  if (!fs::is_directory(root, ec)) throw GenError("assetgen: '" + root.string() + "' is not a folder");

  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
  if (ec) throw GenError("assetgen: cannot list '" + root.string() + "': " + ec.message());
  for (const fs::directory_entry& e : it) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), root).generic_string();
    std::vector<std::uint8_t> bytes = read_file(e.path());
    if (bytes.size() > 0xffffffffULL / 2) throw GenError("assetgen: '" + e.path().string() + "' is too large");
    files.push_back({"/" + rel, std::move(bytes)});
  }
  if (files.empty()) throw GenError("assetgen: the front-end folder '" + root.string() + "' holds no files");
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return files;
}

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes, bool text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  const bool ok =
      BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                            bytes.size(), bytes.data(), &size, out.data()) == BROTLI_TRUE;
  if (!ok) throw GenError("assetgen: the brotli encoder failed");
  out.resize(size);
  return out;
}

std::string csp_digest(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &md_len, EVP_sha256(), nullptr) != 1)
    throw GenError("assetgen: SHA-256 failed");
  std::string b64(4 * ((md_len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(md_len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::optional<Placement> place_keys(const std::vector<std::string>& keys, int max_attempts) {
  if (keys.empty()) return std::nullopt;
  std::uint64_t state = 0x70656c6d61726b00ULL;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    if (auto p = try_place(keys, next_key(state))) return p;
  }
  return std::nullopt;
}

Table build_table(const fs::path& root) {
  Table t;
  t.files = scan_folder(root);
  const std::size_t n = t.files.size();

  t.stored.resize(n);
  std::atomic<std::size_t> next{0};
  std::vector<std::string> failures(n);
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      try {
        t.stored[i] = compress(t.files[i].bytes, is_text_key(t.files[i].key));
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    }
  };
  std::vector<std::thread> pool;
  const unsigned threads = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
  for (auto& th : pool) th.join();
  for (const auto& f : failures)
    if (!f.empty()) throw GenError(f);

  std::vector<std::string> keys;
  for (const auto& f : t.files) keys.push_back(f.key);
  auto placement = place_keys(keys);
  if (!placement) {
    throw GenError("assetgen: could not place every key of '" + root.string() +
                   "' on its own entry of the perfect-hash map with any hash key tried");
  }
  t.placement = std::move(*placement);

  for (const auto& f : t.files)
    if (is_script_key(f.key)) t.script_digests.push_back(csp_digest(f.bytes));

  // Check the table exactly as the program will read it.
  std::vector<fw::AssetEntry> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& key = t.files[i].key;
    entries[t.placement.index_of_key[i]] = {key.data(), static_cast<std::uint32_t>(key.size()), t.stored[i].data(),
                                            static_cast<std::uint32_t>(t.stored[i].size())};
  }
  const fw::phf::List<fw::phf::Displacement> disps{t.placement.displacements.data(),
                                                   static_cast<std::uint32_t>(t.placement.displacements.size())};
  const fw::phf::List<fw::AssetEntry> list{entries.data(), static_cast<std::uint32_t>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const fw::AssetEntry* e = fw::phf::find(disps, list, t.placement.hash_key, t.files[i].key);
    if (e == nullptr || e->key_view() != t.files[i].key)
      throw GenError("assetgen: internal error: key '" + t.files[i].key + "' is not found again");
    const auto back = fw::brotli_decompress(e->stored());
    if (!back || *back != t.files[i].bytes)
      throw GenError("assetgen: internal error: '" + t.files[i].key + "' does not decompress to its bytes");
  }
  return t;
}

std::string string_literal(std::span<const std::uint8_t> bytes) {
  static constexpr char kOct[] = "01234567";
  std::string out;
  out.reserve(bytes.size() * 3 + bytes.size() / 20 + 4);
  out += '"';
  std::size_t line = 0;
  for (std::uint8_t b : bytes) {
    if (line >= 100) {
      out += "\"\n    \"";
      line = 0;
    }
    // Printable characters stand for themselves; "?" is escaped too, so no "??x" sequence appears.
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\' && b != '?') {
      out += static_cast<char>(b);
      line += 1;
    } else {
      // Always three octal digits, so a following digit can never extend the escape.
      out += '\\';
      out += kOct[(b >> 6) & 7];
      out += kOct[(b >> 3) & 7];
      out += kOct[b & 7];
      line += 4;
    }
  }
  out += '"';
  return out;
}

std::string emit_source(const Table& table, std::string_view function_name, std::string_view origin) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t sep = function_name.find("::", start);
    parts.emplace_back(function_name.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  if (parts.front().empty()) parts.erase(parts.begin());  // a leading "::"
  for (const auto& p : parts)
    if (!is_identifier(p)) throw GenError(cpp_identifier_path_error(function_name));
  const std::string fn = parts.back();
  parts.pop_back();

  const std::size_t n = table.files.size();
  std::vector<std::size_t> file_at(n);
  for (std::size_t i = 0; i < n; ++i) file_at[table.placement.index_of_key[i]] = i;

  std::ostringstream o;
  o << "// Generated by assetgen from " << origin << "; do not edit.\n"
    << "// " << n << " files, " << table.script_digests.size() << " script digests.\n"
    << "#include \"framework/assets.hpp\"\n\nnamespace {\n\n";
  for (std::size_t slot = 0; slot < n; ++slot) {
    const std::size_t i = file_at[slot];
    o << "// " << table.files[i].key << ": " << table.files[i].bytes.size() << " bytes, " << table.stored[i].size()
      << " stored\n"
      << "const unsigned char kData" << slot << "[] =\n    " << string_literal(table.stored[i]) << ";\n";
  }
  o << "\nconst fw::AssetEntry kEntries[] = {\n";
  for (std::size_t slot = 0; slot < n; ++slot) {
    const std::size_t i = file_at[slot];
    const auto& key = table.files[i].key;
    o << "    {" << string_literal(bytes_of(key)) << ", " << key.size() << "u, kData" << slot << ", "
      << table.stored[i].size() << "u},\n";
  }
  o << "};\n\nconst fw::phf::Displacement kDisplacements[] = {\n";
  for (const auto& d : table.placement.displacements) o << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  o << "};\n\n";
  if (!table.script_digests.empty()) {
    o << "const fw::CspHash kScriptHashes[] = {\n";
    for (const auto& h : table.script_digests)
      o << "    {fw::CspHashKind::Script, " << string_literal(bytes_of(h)) << ", " << h.size() << "u},\n";
    o << "};\n\n";
  }
  o << "}  // namespace\n\n";
  for (const auto& p : parts) o << "namespace " << p << " {\n";
  o << "\nfw::EmbeddedAssetDescriptor " << fn << "() {\n"
    << "  fw::EmbeddedAssetDescriptor d;\n"
    << "  d.asset_displacements = {kDisplacements, " << table.placement.displacements.size() << "u};\n"
    << "  d.asset_entries = {kEntries, " << n << "u};\n"
    << "  d.asset_hash_key = 0x" << std::hex << table.placement.hash_key << std::dec << "ULL;\n";
  if (!table.script_digests.empty())
    o << "  d.global_script_hashes = {kScriptHashes, " << table.script_digests.size() << "u};\n";
  o << "  // No page has digests of its own: the per-page map is empty.\n"
    << "  d.page_hash_displacements = {nullptr, 0u};\n"
    << "  d.page_hash_entries = {nullptr, 0u};\n"
    << "  d.page_hash_key = 0x" << std::hex << (table.placement.hash_key ^ 0x9e3779b97f4a7c15ULL) << std::dec
    << "ULL;\n"
    << "  return d;\n}\n\n";
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) o << "}  // namespace " << *it << "\n";
  return o.str();
}

}  // namespace assetgen
