/*
 * Implements a registry over two hive files: index 0 for HKEY_CURRENT_USER, writable, and index 1
 * for HKEY_LOCAL_MACHINE, read-only. Each public call except close_key on a root takes mu_,
 * resolves a handle to a hive and key path, and calls refresh, which reloads the file only when
 * its stamp (inode, size, modification time) changed. Writes go through mutate: file lock, reload,
 * change the tree, save the whole hive. Handles map to a hive index and a list of names, so a
 * handle whose key has been removed reports key_deleted.
 */
#include "host_registry.hpp"

#include <sys/stat.h>

#include <cstring>

#include "oslayer/text.hpp"

namespace oslayer::host {
namespace {

// Rights that change a key: KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_CREATE_LINK, DELETE.
constexpr std::uint32_t write_rights = 0x0002 | 0x0004 | 0x0020 | 0x10000;

// Any one of these bits makes the request a write.
bool wants_write(RegAccess access) { return (static_cast<std::uint32_t>(access) & write_rights) != 0; }

// Names are stored as valid UTF-8, as Windows keeps them in UTF-16.
std::vector<std::string> clean(std::vector<std::string> parts) {
  // Invalid bytes become U+FFFD before a name is compared or stored.
  for (auto& p : parts) p = utf8_lossy(p);
  return parts;
}

}  // namespace

HostRegistry::HostRegistry(std::optional<std::string> hkcu_path, std::optional<std::string> hklm_path) {
  hives_[0].path = std::move(hkcu_path);
  hives_[0].writable = true;
  hives_[1].path = std::move(hklm_path);
  hives_[1].writable = false;
}

// Without a path the hive is empty and readable.
void HostRegistry::refresh(Hive& h) {
  if (!h.path) {
    h.tree = HiveKey{};
    h.broken = false;
    h.loaded = true;
    return;
  }
  struct stat st {};
  FileStamp now{};
  // When stat fails, now stays value-initialized, so a file that stays missing is not reread on
  // each call.
  if (::stat(h.path->c_str(), &st) == 0)
    now = {
        true, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
  if (h.loaded && now == h.stamp) return;
  HiveKey tree;
  Status s = load_hive_file(*h.path, tree);
  // A load error leaves an empty tree marked broken, which mutate checks before writing.
  h.broken = s != Status::ok;
  h.tree = h.broken ? HiveKey{} : std::move(tree);
  h.stamp = now;
  h.loaded = true;
}

HostRegistry::Resolved HostRegistry::resolve(RegKey key) {
  // The predefined roots map to their hive with an empty path and the hive's own writability.
  if (key == hkey_current_user) return {Status::ok, 0, {}, hives_[0].writable};
  if (key == hkey_local_machine) return {Status::ok, 1, {}, hives_[1].writable};
  auto it = handles_.find(key.handle);
  if (it == handles_.end()) return {Status::invalid_handle, 0, {}, false};
  return {Status::ok, it->second.hive, it->second.path, it->second.can_write};
}

RegKey HostRegistry::new_handle(int hive, std::vector<std::string> path, bool can_write) {
  // Each new handle is 4 above the previous one.
  next_handle_ += 4;
  handles_[next_handle_] = {hive, std::move(path), can_write};
  return RegKey{next_handle_};
}

// The lock comes before refresh so the change applies to what other processes last saved, and it
// is held until the save ends.
Status HostRegistry::mutate(int hive, const Change& change) {
  Hive& h = hives_[hive];
  if (!h.writable) return Status::access_denied;
  if (!h.path) return Status::cant_write;
  HiveFileLock lock(*h.path);
  refresh(h);
  if (h.broken) return Status::cant_write;  // never overwrite a hive we could not read
  // Kept so a failed save can restore memory to match the file.
  HiveKey before = h.tree;
  bool changed = false;
  Status s = change(h.tree, changed);
  // An unchanged tree is not saved.
  if (s != Status::ok || !changed) return s;
  if (save_hive_file(*h.path, h.tree) != Status::ok) {
    h.tree = std::move(before);
    return Status::cant_write;
  }
  // Forces the next refresh to reread the file just written, taking its new stamp.
  h.loaded = false;  // pick up our own file's new stamp on the next call
  return Status::ok;
}

// Builds the full path, checks that the parent key still exists and refuses write access on a
// read-only hive.
Status HostRegistry::child_path(RegKey parent, std::string_view sub_key, RegAccess access, Resolved& r,
                                std::vector<std::string>& path) {
  r = resolve(parent);
  if (r.status != Status::ok) return r.status;
  auto parts = split_key_path(sub_key);
  if (!parts) return Status::invalid_parameter;
  path = r.path;
  for (auto& p : clean(*parts)) path.push_back(std::move(p));
  Hive& h = hives_[r.hive];
  refresh(h);
  if (find_path(h.tree, r.path) == nullptr) return Status::key_deleted;
  if (wants_write(access) && !h.writable) return Status::access_denied;
  return Status::ok;
}

Status HostRegistry::create_key(RegKey parent, std::string_view sub_key, RegAccess access, RegKey& out) {
  std::lock_guard lk(mu_);
  Resolved r;
  std::vector<std::string> path;
  if (Status s = child_path(parent, sub_key, access, r, path); s != Status::ok) return s;
  // An existing key opens even through a handle without write rights.
  if (find_path(hives_[r.hive].tree, path) == nullptr) {
    if (!r.can_write) return Status::access_denied;
    // The change walks from the parent again because mutate reloaded the tree; changed is set only
    // when a part is added.
    Status s = mutate(r.hive, [&](HiveKey& root, bool& changed) {
      HiveKey* k = find_path(root, r.path);
      if (k == nullptr) return Status::key_deleted;
      for (std::size_t i = r.path.size(); i < path.size(); ++i) {
        if (k->find_key(path[i]) == nullptr) changed = true;
        k = &k->add_key(path[i]);
      }
      return Status::ok;
    });
    if (s != Status::ok) return s;
  }
  // The new handle's write right follows the requested access.
  out = new_handle(r.hive, std::move(path), wants_write(access));
  return Status::ok;
}

Status HostRegistry::open_key(RegKey parent, std::string_view sub_key, RegAccess access, RegKey& out) {
  std::lock_guard lk(mu_);
  Resolved r;
  std::vector<std::string> path;
  if (Status s = child_path(parent, sub_key, access, r, path); s != Status::ok) return s;
  if (find_path(hives_[r.hive].tree, path) == nullptr) return Status::file_not_found;
  out = new_handle(r.hive, std::move(path), wants_write(access));
  return Status::ok;
}

RegQuery HostRegistry::query_value(RegKey key, std::string_view value_name, std::span<std::uint8_t> buffer) {
  std::lock_guard lk(mu_);
  Resolved r = resolve(key);
  if (r.status != Status::ok) return {r.status};
  Hive& h = hives_[r.hive];
  refresh(h);
  const HiveKey* k = find_path(h.tree, r.path);
  if (k == nullptr) return {r.path.empty() ? Status::file_not_found : Status::key_deleted};
  const HiveValue* v = k->find_value(utf8_lossy(value_name));
  if (v == nullptr) return {Status::file_not_found};
  const auto size = static_cast<std::uint32_t>(v->data.size());
  // A null buffer asks only for the type and size.
  if (buffer.data() == nullptr) return {Status::ok, v->type, size};
  // E.g. a 10-byte value and an 8-byte buffer give more_data with size 10.
  if (buffer.size() < v->data.size()) return {Status::more_data, v->type, size};
  if (size != 0) std::memcpy(buffer.data(), v->data.data(), size);
  return {Status::ok, v->type, size};
}

Status HostRegistry::set_value(RegKey key, std::string_view value_name, RegValueType type,
                               std::span<const std::uint8_t> data) {
  std::lock_guard lk(mu_);
  Resolved r = resolve(key);
  if (r.status != Status::ok) return r.status;
  if (!r.can_write) return Status::access_denied;
  const std::string name = utf8_lossy(value_name);
  return mutate(r.hive, [&](HiveKey& root, bool& changed) {
    HiveKey* k = find_path(root, r.path);
    if (k == nullptr) return Status::key_deleted;
    // Every set counts as a change, so the hive is saved even when the data is the same.
    changed = true;
    k->set_value(name, type, std::vector<std::uint8_t>(data.begin(), data.end()));
    return Status::ok;
  });
}

Status HostRegistry::enum_key(RegKey key, std::uint32_t index, std::string& name, std::uint32_t max_name_units) {
  std::lock_guard lk(mu_);
  Resolved r = resolve(key);
  if (r.status != Status::ok) return r.status;
  Hive& h = hives_[r.hive];
  refresh(h);
  const HiveKey* k = find_path(h.tree, r.path);
  if (k == nullptr) return r.path.empty() ? Status::no_more_items : Status::key_deleted;
  if (index >= k->keys.size()) return Status::no_more_items;
  const std::string& n = k->keys[index].name;
  // max_name_units counts UTF-16 units including the terminating NUL; "abc" needs 4.
  if (utf8_to_utf16(n).size() + 1 > max_name_units) return Status::more_data;
  name = n;
  return Status::ok;
}

Status HostRegistry::close_key(RegKey key) {
  // The predefined roots are not in handles_, so closing them succeeds without the lock.
  if (key == hkey_current_user || key == hkey_local_machine) return Status::ok;
  std::lock_guard lk(mu_);
  return handles_.erase(key.handle) != 0 ? Status::ok : Status::invalid_handle;
}

}  // namespace oslayer::host
