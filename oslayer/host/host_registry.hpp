// The registry of the Linux build: HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE
// as hive files (see hive.hpp). HKEY_CURRENT_USER is writable; every change
// is stored at once. HKEY_LOCAL_MACHINE is read-only for the program and
// empty unless its file exists. A hive file changed by another process (for
// example by pelmark-reg) is read again on the next call.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hive.hpp"
#include "oslayer/system.hpp"

namespace oslayer::host {

class HostRegistry {
 public:
  // Nothing for a path means the hive has no file (always empty, never stored).
  HostRegistry(std::optional<std::string> hkcu_path, std::optional<std::string> hklm_path);

  Status create_key(RegKey parent, std::string_view sub_key, RegAccess access, RegKey& out);
  Status open_key(RegKey parent, std::string_view sub_key, RegAccess access, RegKey& out);
  RegQuery query_value(RegKey key, std::string_view value_name, std::span<std::uint8_t> buffer);
  Status set_value(RegKey key, std::string_view value_name, RegValueType type, std::span<const std::uint8_t> data);
  Status enum_key(RegKey key, std::uint32_t index, std::string& name, std::uint32_t max_name_units);
  Status close_key(RegKey key);

 private:
  struct FileStamp {
    bool exists = false;
    std::uint64_t inode = 0, size = 0, mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  struct Hive {
    std::optional<std::string> path;
    bool writable = false;
    bool loaded = false;
    bool broken = false;  // the file exists but could not be read: read as empty, never written
    FileStamp stamp;
    HiveKey tree;
  };
  struct OpenKey {
    int hive = 0;
    std::vector<std::string> path;
    bool can_write = false;
  };
  struct Resolved {
    Status status;
    int hive;
    std::vector<std::string> path;
    bool can_write;
  };
  using Change = std::function<Status(HiveKey& root, bool& changed)>;

  void refresh(Hive& h);
  Resolved resolve(RegKey key);
  // Resolves `parent` and the path of `sub_key` below it, with the hive read
  // again; fails when the parent is gone or write access is asked of a
  // read-only hive.
  Status child_path(RegKey parent, std::string_view sub_key, RegAccess access, Resolved& r,
                    std::vector<std::string>& path);
  RegKey new_handle(int hive, std::vector<std::string> path, bool can_write);
  // Under the hive file's lock: reads the file again, applies `change`, and
  // stores the hive when it changed; rolls back when it cannot be stored.
  Status mutate(int hive, const Change& change);

  std::mutex mu_;
  Hive hives_[2];  // 0: HKEY_CURRENT_USER, 1: HKEY_LOCAL_MACHINE
  std::unordered_map<std::uintptr_t, OpenKey> handles_;
  std::uintptr_t next_handle_ = 0x1000;
};

}  // namespace oslayer::host
