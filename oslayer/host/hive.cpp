/*
 * Implements the JSON-backed registry hive: lookup and editing of a HiveKey tree, conversion to
 * and from the file form, and file load, atomic save and locking. Sub-keys stay sorted by
 * ASCII-folded name, so find_key, add_key and remove_key use lower_bound, while values are
 * searched linearly in insertion order. serialize_hive and parse_hive go through key_to_json and
 * key_from_json, which store value bytes as lowercase hex. Hive file locations come from an
 * environment variable or the XDG data folder.
 */
#include "hive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "oslayer/temp_files.hpp"

namespace oslayer::host {
namespace {

// Only ASCII A to Z are folded; other bytes, including the parts of UTF-8 sequences, compare
// unchanged.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = fold(c);
  return out;
}

// Comparator for lower_bound over keys; it gives correct results only while keys stays sorted by
// folded name, which add_key maintains.
bool folded_less(const HiveKey& k, std::string_view name) { return folded(k.name) < folded(name); }

constexpr char hex_digits[] = "0123456789abcdef";

// Each byte becomes two lowercase digits, high nibble first; e.g. 0x0A gives "0a".
std::string to_hex(const std::vector<std::uint8_t>& data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(hex_digits[b >> 4]);
    out.push_back(hex_digits[b & 15]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd length or any non-hex character rejects the whole string; either letter case is accepted,
// e.g. "0A" gives 10.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

nlohmann::json key_to_json(const HiveKey& key) {
  nlohmann::json values = nlohmann::json::array();
  for (const auto& v : key.values)
    values.push_back({{"name", v.name}, {"type", static_cast<std::uint32_t>(v.type)}, {"data", to_hex(v.data)}});
  nlohmann::json keys = nlohmann::json::object();
  // Sub-keys become members of a JSON object keyed by name; on load add_key sorts them again,
  // whatever order the file holds.
  for (const auto& k : key.keys) keys[k.name] = key_to_json(k);
  return {{"values", std::move(values)}, {"keys", std::move(keys)}};
}

bool key_from_json(const nlohmann::json& j, HiveKey& out, int depth) {
  // Nesting deeper than 512 fails, which bounds the recursion; a missing "values" or "keys" member
  // is allowed.
  if (depth > 512 || !j.is_object()) return false;
  if (auto it = j.find("values"); it != j.end()) {
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("type") ||
          !v["type"].is_number_unsigned() || !v.contains("data") || !v["data"].is_string())
        return false;
      auto data = from_hex(v["data"].get<std::string>());
      if (!data) return false;
      // set_value overwrites an earlier value with the same folded name, so duplicates in a file
      // collapse into the last one.
      out.set_value(v["name"].get<std::string>(), static_cast<RegValueType>(v["type"].get<std::uint32_t>()),
                    std::move(*data));
    }
  }
  if (auto it = j.find("keys"); it != j.end()) {
    if (!it->is_object()) return false;
    for (const auto& [name, sub] : it->items()) {
      // Empty names or names with a backslash could not be reached through split_key_path, so they
      // make the file invalid; names differing only in case merge through add_key.
      if (name.empty() || name.find('\\') != std::string::npos) return false;
      HiveKey& child = out.add_key(name);
      if (!key_from_json(sub, child, depth + 1)) return false;
    }
  }
  return true;
}

// An unset or empty variable counts as absent.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The variable's value is used as given, without the absolute-path check of xdg_dir.
std::optional<std::string> hive_path(const char* variable, const char* file_name) {
  if (auto p = env(variable)) return p;
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base + "/pelmark/registry/" + file_name;
}

}  // namespace

bool names_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

// lower_bound finds the first key whose folded name is not less than n; a match needs equal folded
// names.
HiveKey* HiveKey::find_key(std::string_view n) {
  auto it = std::lower_bound(keys.begin(), keys.end(), n, folded_less);
  return it != keys.end() && names_equal(it->name, n) ? &*it : nullptr;
}

// The const overload reuses the non-const one, which only reads.
const HiveKey* HiveKey::find_key(std::string_view n) const { return const_cast<HiveKey*>(this)->find_key(n); }

// Inserting at the lower_bound position keeps keys sorted; an existing match is returned with its
// first spelling kept.
HiveKey& HiveKey::add_key(std::string_view n) {
  auto it = std::lower_bound(keys.begin(), keys.end(), n, folded_less);
  if (it != keys.end() && names_equal(it->name, n)) return *it;
  HiveKey k;
  k.name = std::string(n);
  // insert may reallocate keys, which invalidates pointers and references into sibling keys and
  // their subtrees.
  return *keys.insert(it, std::move(k));
}

bool HiveKey::remove_key(std::string_view n) {
  auto it = std::lower_bound(keys.begin(), keys.end(), n, folded_less);
  if (it == keys.end() || !names_equal(it->name, n)) return false;
  keys.erase(it);
  return true;
}

const HiveValue* HiveKey::find_value(std::string_view n) const {
  for (const auto& v : values)
    if (names_equal(v.name, n)) return &v;
  return nullptr;
}

// Overwriting keeps the stored name's spelling and position; a new name goes at the end.
void HiveKey::set_value(std::string_view n, RegValueType type, std::vector<std::uint8_t> data) {
  for (auto& v : values)
    if (names_equal(v.name, n)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  values.push_back({std::string(n), type, std::move(data)});
}

bool HiveKey::remove_value(std::string_view n) {
  auto it = std::find_if(values.begin(), values.end(), [&](const HiveValue& v) { return names_equal(v.name, n); });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

// E.g. "A\B\" gives [A, B]; "\A", "A\\B" and "\" alone give nothing; "" gives an empty list.
std::optional<std::vector<std::string>> split_key_path(std::string_view path) {
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  // Only one trailing separator is dropped; "\" alone then becomes empty and fails as an empty
  // part.
  if (path.back() == '\\') path.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty()) return std::nullopt;
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// An empty path yields root itself.
const HiveKey* find_path(const HiveKey& root, const std::vector<std::string>& path) {
  const HiveKey* k = &root;
  for (const auto& part : path)
    if ((k = k->find_key(part)) == nullptr) return nullptr;
  return k;
}

HiveKey* find_path(HiveKey& root, const std::vector<std::string>& path) {
  return const_cast<HiveKey*>(find_path(static_cast<const HiveKey&>(root), path));
}

std::string serialize_hive(const HiveKey& root) {
  nlohmann::json j = {{"format", "pelmark-hive"}, {"version", 1}, {"root", key_to_json(root)}};
  return j.dump(1) + "\n";
}

std::optional<HiveKey> parse_hive(std::string_view text) {
  // With exceptions off, bad JSON yields a discarded value instead of throwing; format and version
  // must then match exactly.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("format", "") != "pelmark-hive" || !j.contains("version") ||
      j["version"] != 1 || !j.contains("root"))
    return std::nullopt;
  HiveKey root;
  if (!key_from_json(j["root"], root, 0)) return std::nullopt;
  return root;
}

// Reads the whole file in 64 KiB chunks, retrying on EINTR; out is left untouched on every
// failure.
Status load_hive_file(const std::string& path, HiveKey& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty hive, so the first save creates it.
    if (errno == ENOENT) {
      out = HiveKey{};
      return Status::ok;
    }
    return errno == EACCES ? Status::access_denied : Status::gen_failure;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Status::gen_failure;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = parse_hive(text);
  if (!parsed) return Status::invalid_data;
  out = std::move(*parsed);
  return Status::ok;
}

// Serializes, removes stale temporary files, writes a randomly named temporary file, fsyncs and
// closes it, renames it over path, then fsyncs the folder. A failed create_directories shows up as
// a failed open.
Status save_hive_file(const std::string& path, const HiveKey& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  const std::string text = serialize_hive(root);
  remove_stale_temp_files(target);
  std::random_device rd;
  // With O_EXCL an existing file of that name makes the open fail instead of being reused.
  const std::string tmp = temp_file_for(target, rd()).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Status::cant_write;
  bool good = true;
  // write may write only part; the loop continues from done, and a zero-byte write counts as
  // failure so it cannot spin.
  for (std::size_t done = 0; good && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      good = false;
    else
      done += static_cast<std::size_t>(n);
  }
  if (good && ::fsync(fd) != 0) good = false;
  // close can report write errors of its own, so it counts too.
  if (::close(fd) != 0) good = false;
  if (good && ::rename(tmp.c_str(), path.c_str()) != 0) good = false;
  if (!good) {
    ::unlink(tmp.c_str());
    return Status::cant_write;
  }
  // Make the rename itself durable.
  if (target.has_parent_path()) {
    // A failure to sync the folder is ignored; the new file is already in place.
    int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return Status::ok;
}

// The lock sits on a separate ".lock" file because save_hive_file replaces the hive by rename, and
// a lock on the old inode would not cover the new file. If the open fails, fd_ stays -1 and no
// lock is held.
HiveFileLock::HiveFileLock(const std::string& hive_path) {
  std::error_code ec;
  const std::filesystem::path p(hive_path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  fd_ = ::open((hive_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

// Closing the descriptor releases the flock.
HiveFileLock::~HiveFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> xdg_dir(const char* variable, const char* home_fallback) {
  // A relative value is ignored, falling back to HOME.
  if (auto v = env(variable); v && v->front() == '/') return v;
  if (auto home = env("HOME"); home && home->front() == '/') return *home + "/" + home_fallback;
  return std::nullopt;
}

std::optional<std::string> current_user_hive_path() { return hive_path("PELMARK_HKCU_FILE", "HKEY_CURRENT_USER.json"); }

std::optional<std::string> local_machine_hive_path() {
  return hive_path("PELMARK_HKLM_FILE", "HKEY_LOCAL_MACHINE.json");
}

}  // namespace oslayer::host
