// A registry hive of the Linux build: a tree of keys with typed values, kept
// in one small JSON file. Shared by the host System and the pelmark-reg tool.
//
// File form (UTF-8 JSON):
//   {"format": "pelmark-hive", "version": 1,
//    "root": {"values": [{"name": "MachineID", "type": 1, "data": "<hex bytes>"}],
//             "keys": {"Software": {...}, ...}}}
// Value data is kept as the exact bytes Windows would store (UTF-16LE with
// terminating NULs for the string types), so sizes match Windows.
// Files are replaced atomically (temporary file in the same folder, flushed,
// then renamed over the old one), so a crash leaves the old or the new hive,
// never a mix; the temporary file a crash leaves is removed by a later save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oslayer/system.hpp"

namespace oslayer::host {

struct HiveValue {
  std::string name;  // as first stored; compared case-insensitively
  RegValueType type = RegValueType::none;
  std::vector<std::uint8_t> data;
};

struct HiveKey {
  std::string name;               // as first created; compared case-insensitively
  std::vector<HiveValue> values;  // in creation order
  std::vector<HiveKey> keys;      // sorted by folded name, as Windows enumerates

  HiveKey* find_key(std::string_view name);
  const HiveKey* find_key(std::string_view name) const;
  HiveKey& add_key(std::string_view name);  // the existing key or a new one
  bool remove_key(std::string_view name);

  const HiveValue* find_value(std::string_view name) const;
  void set_value(std::string_view name, RegValueType type, std::vector<std::uint8_t> data);
  bool remove_value(std::string_view name);
};

// Key and value names compare with ASCII letters folded to lower case.
bool names_equal(std::string_view a, std::string_view b);

// Splits a "\"-separated sub-key path. Empty parts (a leading "\" or "\\")
// make the path invalid; one trailing "\" is allowed. "" is the key itself.
std::optional<std::vector<std::string>> split_key_path(std::string_view path);

// Walks `path` from `root`; nothing when a part is missing.
const HiveKey* find_path(const HiveKey& root, const std::vector<std::string>& path);
HiveKey* find_path(HiveKey& root, const std::vector<std::string>& path);

// The file form of a hive, and back. Parsing fails (nothing) on any
// malformed file.
std::string serialize_hive(const HiveKey& root);
std::optional<HiveKey> parse_hive(std::string_view text);

// Reads a hive file. A missing file is an empty hive (ok); an unreadable or
// malformed one gives an error status (invalid_data when malformed).
Status load_hive_file(const std::string& path, HiveKey& out);

// Writes a hive file atomically, creating missing parent folders, after
// removing the temporary files that interrupted saves of it left behind.
// Error cant_write on any failure; the old file is then left as it was.
Status save_hive_file(const std::string& path, const HiveKey& root);

// Holds an exclusive advisory lock on "<path>.lock" (created when missing)
// for its lifetime, so that processes sharing a hive file do not interleave
// their read-change-write sequences. Locking failures are ignored.
class HiveFileLock {
 public:
  explicit HiveFileLock(const std::string& hive_path);
  ~HiveFileLock();
  HiveFileLock(const HiveFileLock&) = delete;
  HiveFileLock& operator=(const HiveFileLock&) = delete;

 private:
  int fd_ = -1;
};

// Where the Linux build keeps its hives:
// - HKEY_CURRENT_USER: $PELMARK_HKCU_FILE, else
//   <local app-data folder>/pelmark/registry/HKEY_CURRENT_USER.json
// - HKEY_LOCAL_MACHINE (read-only for the program): $PELMARK_HKLM_FILE, else
//   <local app-data folder>/pelmark/registry/HKEY_LOCAL_MACHINE.json
// The local app-data folder is $XDG_DATA_HOME or $HOME/.local/share.
// Nothing when no folder can be determined.
std::optional<std::string> current_user_hive_path();
std::optional<std::string> local_machine_hive_path();

// $XDG_<...>_HOME when absolute, else $HOME/<fallback>; nothing without both.
std::optional<std::string> xdg_dir(const char* variable, const char* home_fallback);

}  // namespace oslayer::host
