/*
 * Keeps the registry as one flat map from lower-cased full paths such as "hkcu\\software\\x" to
 * keys, next to a table from handed-out handle numbers to those paths. The set-up helpers write
 * that map directly. The System overrides first turn a root or handle into a path through resolve
 * and then look it up, so a key must already be in the map before it can be opened. Registry
 * calls, the helpers and the process logs share one mutex. The other overrides return or search
 * the public fields the test set.
 */
#pragma once
// An in-memory stand-in for the operating system: a registry with two roots, a machine description the
// test sets field by field, scripted child processes and packages. It counts open registry keys so that
// tests can check every key is closed again.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "oslayer/registry.hpp"
#include "oslayer/system.hpp"

namespace pelmark::testing {

// Derives from oslayer::System so the code under test can take it in place of the operating
// system. Everything is public for the test to set or read, except the key map, the handle table
// and their mutex.
class FakeSystem : public oslayer::System {
 public:
  // One registry value: a type tag and the raw bytes, which put_text and put_dword build with
  // oslayer's reg_*_data encoders.
  struct Value {
    oslayer::RegValueType type = oslayer::RegValueType::sz;
    std::vector<std::uint8_t> data;
  };
  // Lookups use lower-cased names, while sub_keys also keeps each name as first created because
  // reg_enum_key hands that spelling back.
  struct Key {
    std::map<std::string, Value> values;          // by lower-cased name
    std::map<std::string, std::string> sub_keys;  // lower-cased name -> name as created
  };
  // name is compared with the argument of volume_path_names, drive_type and volume_information
  // alike, so a test uses one string for all three.
  struct Volume {
    std::string name;
    std::vector<std::string> mount_paths;
    oslayer::DriveType type = oslayer::DriveType::fixed;
    bool info_ok = true;
    std::map<std::string, std::uint64_t> capacity;  // by mount path; absent = the call fails
  };
  // A script with starts set to false fails the same way as a command line that has no script.
  struct ProcessScript {
    bool starts = true;
    std::string standard_output;
    oslayer::Status status = oslayer::Status::ok;  // another status: the run fails with it (timeout, say)
  };

  // --- what the test sets ---
  bool hkcu_writable = true;
  // Only with windows_64 do keys under HKLM\SOFTWARE have two views; a 32-bit program (the default)
  // sees the 32-bit one unless it asks for the other.
  bool windows_64 = false;
  // Decides what RegView::native means in reg_open_key: while false, native acts as the 32-bit
  // view.
  bool program_64 = false;
  oslayer::Result<std::string> host_name{std::string("fake-host")};
  std::uint16_t architecture = 0;
  std::uint32_t processors = 4;
  std::string brand = "Fake CPU @ 3.00GHz";
  // 8 << 30 is 8 GiB, that is 8589934592 bytes.
  oslayer::Result<std::uint64_t> memory{std::uint64_t{8} << 30};
  int remote_session = 0;
  oslayer::Result<std::vector<oslayer::NetworkAdapter>> adapters{std::vector<oslayer::NetworkAdapter>{}};
  bool volumes_ok = true;
  std::vector<Volume> volumes;
  std::uint64_t filetime = 116444736000000000ull + 1700000000000ull * 10000ull;  // 2023-11-14
  // Matched exactly against the program followed by each argument after a single space.
  std::map<std::string, ProcessScript> processes;  // by the joined command line "wmic cpu get ..."
  // Left as it is, find_packages fails as if no package manager were present.
  oslayer::Result<std::vector<oslayer::Package>> packages{oslayer::Status::class_not_registered};
  // Also returned by local_app_data_dir, so one field serves both folders.
  oslayer::Result<std::string> roaming{oslayer::Status::path_not_found};
  // Runs before the mutex is taken, so a delay here does not hold up other threads' registry
  // calls.
  std::function<void()> before_query;  // runs at the start of every value read, on the reading thread

  // --- what the test reads back ---
  std::vector<std::string> process_log;       // command lines in start order
  std::vector<std::uint32_t> process_flags;   // their creation flags
  std::vector<std::uint32_t> process_limits;  // their time limits
  // Records sub_key as passed, before it is joined to the parent or redirected, together with the
  // view asked for.
  struct Open {
    std::string sub_key;
    oslayer::RegView view;
  };
  std::vector<Open> open_log;                              // reg_open_key calls in order
  oslayer::Result<std::string> wmic{std::string("wmic")};  // what wmic_program gives
  // The two root keys never enter handles_, so only handles from open or create calls that were
  // not closed are counted.
  int open_keys() const {
    std::lock_guard l(m_);
    return static_cast<int>(handles_.size());
  }

  // --- registry set-up helpers ---
  void put(oslayer::RegKey root, const std::string& path, const std::string& name, Value v) {
    // ensure creates the key and every missing parent. The value then goes under its lower-cased
    // name and replaces any earlier one.
    std::lock_guard l(m_);
    ensure(root, path).values[lower(name)] = std::move(v);
  }
  void put_text(oslayer::RegKey root, const std::string& path, const std::string& name, const std::string& text,
                oslayer::RegValueType type = oslayer::RegValueType::sz) {
    // A type other than sz, expand_sz for example, keeps the same text encoding and changes only
    // the tag.
    put(root, path, name, Value{type, oslayer::reg_sz_data(text)});
  }
  void put_dword(oslayer::RegKey root, const std::string& path, const std::string& name, std::uint32_t v) {
    put(root, path, name, Value{oslayer::RegValueType::dword, oslayer::reg_dword_data(v)});
  }
  // Creates an empty key, for example an uninstall entry that has no values.
  void make_key(oslayer::RegKey root, const std::string& path) {
    std::lock_guard l(m_);
    ensure(root, path);
  }
  // The value, if any.
  const Value* find(oslayer::RegKey root, const std::string& path, const std::string& name) const {
    std::lock_guard l(m_);
    auto k = keys_.find(full(root, path));
    if (k == keys_.end()) return nullptr;
    auto v = k->second.values.find(lower(name));
    return v == k->second.values.end() ? nullptr : &v->second;
  }
  bool has_key(oslayer::RegKey root, const std::string& path) const {
    std::lock_guard l(m_);
    return keys_.count(full(root, path)) != 0;
  }

  // --- System ---
  oslayer::Status reg_create_key(oslayer::RegKey parent, std::string_view sub_key, oslayer::RegAccess,
                                 oslayer::RegKey& out) override {
    // Under hklm only an existing key can be opened this way: a missing path gives access_denied.
    // Under hkcu a missing key is created, unless hkcu_writable is false, which denies even
    // existing keys.
    std::lock_guard l(m_);
    std::string base;
    if (!resolve(parent, base)) return oslayer::Status::invalid_handle;
    std::string path = join(base, std::string(sub_key));
    bool machine = path.rfind("hklm", 0) == 0;
    if (machine && !keys_.count(path)) return oslayer::Status::access_denied;
    if (!machine && !hkcu_writable) return oslayer::Status::access_denied;
    // Passes sub_key as given so that each new parent below the opened key is recorded with its
    // own spelling, e.g. "Software" and "Ostrivane" for "Software\\Ostrivane".
    ensure_full(path, std::string(sub_key));
    out = open_handle(path);
    return oslayer::Status::ok;
  }
  oslayer::Status reg_open_key(oslayer::RegKey parent, std::string_view sub_key, oslayer::RegAccess,
                               oslayer::RegKey& out, oslayer::RegView view) override {
    std::lock_guard l(m_);
    // Logged before the handle is checked, so failed opens show up in open_log as well.
    open_log.push_back({std::string(sub_key), view});
    std::string base;
    if (!resolve(parent, base)) return oslayer::Status::invalid_handle;
    std::string path = join(base, std::string(sub_key));
    // The registry redirector: on 64-bit Windows the 32-bit view of HKLM\SOFTWARE is its Wow6432Node.
    const bool view_32 = view == oslayer::RegView::wow64_32 || (view == oslayer::RegView::native && !program_64);
    // Example: windows_64 true, program_64 false and a native view turn
    // "hklm\\software\\microsoft\\x" into "hklm\\software\\wow6432node\\microsoft\\x". Paths
    // already under wow6432node, hkcu paths, and "hklm\\software" itself (it has no trailing
    // backslash) are left alone.
    if (windows_64 && view_32 && path.rfind("hklm\\software\\", 0) == 0 &&
        path.rfind("hklm\\software\\wow6432node", 0) != 0)
      path.insert(std::string("hklm\\software").size(), "\\wow6432node");
    if (!keys_.count(path)) return oslayer::Status::file_not_found;
    out = open_handle(path);
    return oslayer::Status::ok;
  }
  oslayer::RegQuery reg_query_value(oslayer::RegKey key, std::string_view name,
                                    std::span<std::uint8_t> buffer) override {
    // Called outside the lock so that a slow hook lets the other threads' reads overlap.
    if (before_query) before_query();
    std::lock_guard l(m_);
    std::string path;
    if (!resolve(key, path)) return {oslayer::Status::invalid_handle};
    // operator[] creates an empty key for a root that nothing has been put under yet, so that read
    // ends in file_not_found.
    auto& values = keys_[path].values;
    auto it = values.find(lower(std::string(name)));
    if (it == values.end()) return {oslayer::Status::file_not_found};
    const Value& v = it->second;
    auto size = static_cast<std::uint32_t>(v.data.size());
    // Counts size probes too: a probe followed by a full read of one value adds 2.
    ++queries;
    // A null buffer asks only for the size and type; a buffer that is too small gets more_data
    // together with the size needed.
    if (buffer.data() == nullptr) return {oslayer::Status::ok, v.type, size};
    if (buffer.size() < v.data.size()) return {oslayer::Status::more_data, v.type, size};
    std::copy(v.data.begin(), v.data.end(), buffer.begin());
    return {oslayer::Status::ok, v.type, size};
  }
  oslayer::Status reg_set_value(oslayer::RegKey key, std::string_view name, oslayer::RegValueType type,
                                std::span<const std::uint8_t> data) override {
    std::lock_guard l(m_);
    std::string path;
    if (!resolve(key, path)) return oslayer::Status::invalid_handle;
    // Every write below hklm is refused whatever hkcu_writable says.
    if (!hkcu_writable || path.rfind("hklm", 0) == 0) return oslayer::Status::access_denied;
    keys_[path].values[lower(std::string(name))] = Value{type, {data.begin(), data.end()}};
    ++writes;
    return oslayer::Status::ok;
  }
  // index counts in the order of lower-cased names, not creation order. Example: "{F}", "{G}" and
  // "bad\x01name" put "bad\x01name" at index 0, since 'b' sorts before '{'.
  oslayer::Status reg_enum_key(oslayer::RegKey key, std::uint32_t index, std::string& name, std::uint32_t) override {
    std::lock_guard l(m_);
    std::string path;
    if (!resolve(key, path)) return oslayer::Status::invalid_handle;
    auto& subs = keys_[path].sub_keys;
    if (index >= subs.size()) return oslayer::Status::no_more_items;
    auto it = subs.begin();
    std::advance(it, index);
    // A recorded name that contains byte 0x01 fails with invalid_data, and later indices can still
    // be read.
    if (it->second.find('\x01') != std::string::npos) return oslayer::Status::invalid_data;
    name = it->second;
    return oslayer::Status::ok;
  }
  oslayer::Status reg_close_key(oslayer::RegKey key) override {
    std::lock_guard l(m_);
    // Closing a root always succeeds. A handle closed a second time gives invalid_handle, because
    // the erase then removes nothing.
    if (key == oslayer::hkey_current_user || key == oslayer::hkey_local_machine) return oslayer::Status::ok;
    return handles_.erase(key.handle) ? oslayer::Status::ok : oslayer::Status::invalid_handle;
  }

  oslayer::Result<std::string> physical_dns_host_name() override { return host_name; }
  std::uint16_t processor_architecture() override { return architecture; }
  std::uint32_t processor_count() override { return processors; }
  std::string cpuid_brand() override { return brand; }
  oslayer::Result<std::uint64_t> total_physical_memory() override { return memory; }
  int remote_session_metric() override { return remote_session; }
  oslayer::Result<std::vector<oslayer::NetworkAdapter>> adapter_addresses() override { return adapters; }
  oslayer::Result<std::vector<std::string>> volume_names() override {
    if (!volumes_ok) return oslayer::Status::no_more_items;
    std::vector<std::string> names;
    for (auto& v : volumes) names.push_back(v.name);
    return names;
  }
  // The first volume with that exact name wins.
  oslayer::Result<std::vector<std::string>> volume_path_names(std::string_view name) override {
    for (auto& v : volumes)
      if (v.name == name) return v.mount_paths;
    return oslayer::Status::file_not_found;
  }
  oslayer::DriveType drive_type(std::string_view root) override {
    for (auto& v : volumes)
      if (v.name == root) return v.type;
    return oslayer::DriveType::no_root_dir;
  }
  // A volume with info_ok false gives the same not_ready as an unknown root.
  oslayer::Result<oslayer::VolumeInformation> volume_information(std::string_view root) override {
    for (auto& v : volumes)
      if (v.name == root && v.info_ok) return oslayer::VolumeInformation{"", "NTFS", 1};
    return oslayer::Status::not_ready;
  }
  // Searches the capacity maps of all volumes for the exact path and returns the stored number as
  // the second DiskSpace field, with 0 in the other two.
  oslayer::Result<oslayer::DiskSpace> disk_free_space(std::string_view path) override {
    for (auto& v : volumes) {
      auto it = v.capacity.find(std::string(path));
      if (it != v.capacity.end()) return oslayer::DiskSpace{0, it->second, 0};
    }
    return oslayer::Status::not_ready;
  }
  std::uint64_t precise_system_time() override { return filetime; }
  oslayer::Result<oslayer::ProcessOutput> run_process(std::string_view program, const std::vector<std::string>& args,
                                                      std::uint32_t flags, std::uint32_t limit) override {
    // Builds the same key that processes is filed under, e.g. "wmic" plus " cpu" plus " get".
    std::string line(program);
    for (auto& a : args) line += " " + a;
    {
      // The call is logged before the script is looked up, so commands that fail to start are in
      // process_log too.
      std::lock_guard l(m_);
      process_log.push_back(line);
      process_flags.push_back(flags);
      process_limits.push_back(limit);
    }
    auto it = processes.find(line);
    if (it == processes.end() || !it->second.starts) return oslayer::Status::file_not_found;
    if (it->second.status != oslayer::Status::ok) return it->second.status;
    return oslayer::ProcessOutput{it->second.standard_output, "", 0};
  }
  oslayer::Result<std::string> wmic_program() override { return wmic; }
  oslayer::Result<std::vector<oslayer::Package>> find_packages() override { return packages; }
  oslayer::Result<std::string> roaming_app_data_dir() override { return roaming; }
  oslayer::Result<std::string> local_app_data_dir() override { return roaming; }

  int queries = 0;  // value reads that reached a value
  int writes = 0;   // value writes

 private:
  // Lower-cases byte by byte. The cast to unsigned char keeps bytes above 0x7F from reaching
  // tolower as negative values.
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string root_name(oslayer::RegKey root) { return root == oslayer::hkey_local_machine ? "hklm" : "hkcu"; }
  // An empty sub-key gives the parent's own path, so opening "" reaches the same key again.
  static std::string join(const std::string& base, const std::string& sub) {
    return sub.empty() ? base : base + "\\" + lower(sub);
  }
  static std::string full(oslayer::RegKey root, const std::string& path) { return join(root_name(root), path); }
  // Roots map to fixed names without a handle. A handle that is unknown or already closed makes
  // every caller return invalid_handle.
  bool resolve(oslayer::RegKey key, std::string& path) const {
    if (key == oslayer::hkey_current_user || key == oslayer::hkey_local_machine) {
      path = root_name(key);
      return true;
    }
    auto it = handles_.find(key.handle);
    if (it == handles_.end()) return false;
    path = it->second;
    return true;
  }
  Key& ensure(oslayer::RegKey root, const std::string& path) { return ensure_full(full(root, path), path); }
  // Creates the key and its parents, remembering each name as given.
  Key& ensure_full(const std::string& lowered, const std::string& given) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : given) {
      if (c == '\\') {
        parts.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    parts.push_back(part);
    std::string root = lowered.substr(0, 4);
    std::string cur = root;
    // `given` may be relative to an opened key deeper than the root: walk from the end.
    std::string prefix = lowered.substr(0, lowered.size() - lower(given).size());
    if (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
    cur = prefix.empty() ? root : prefix;
    keys_[cur];
    for (auto& p : parts) {
      // Empty parts, from a leading or doubled backslash, add no key.
      if (p.empty()) continue;
      keys_[cur].sub_keys.emplace(lower(p), p);
      cur += "\\" + lower(p);
      keys_[cur];
    }
    return keys_[lowered];
  }
  // Every call hands out a new number, even for a path that is already open, so two opens need two
  // closes before open_keys drops back.
  oslayer::RegKey open_handle(const std::string& path) {
    std::uintptr_t h = next_handle_++;
    handles_[h] = path;
    return oslayer::RegKey{h};
  }

  mutable std::mutex m_;
  std::map<std::string, Key> keys_;
  std::map<std::uintptr_t, std::string> handles_;
  // Numbers only go up and are never reused, so a stale handle cannot alias a later key.
  std::uintptr_t next_handle_ = 0x1000;
};

}  // namespace pelmark::testing
