/*
 * Finds the volumes of the running system by matching mount entries against block devices.
 * read_mounts parses /proc/self/mountinfo again on every call. A mount counts as a volume when its
 * major:minor number has a folder under /sys/dev/block; that folder's uevent DEVNAME gives the
 * /dev node, and the node's name and the removable flag pick the drive type. The public lookups
 * stat the given node or path to get a device number, then scan the mount entries for that number.
 * No state is kept between calls.
 */
#include "mounts.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace oslayer::host {
namespace {

// "\040" style escapes of /proc/self/mountinfo.
std::string unescape(std::string_view s) {
  // Each backslash followed by three octal digits becomes one byte, so "a\040b" turns into "a b";
  // a backslash without three digits after it is copied as it is.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        s.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 3)), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  // Reading up to a NUL takes the whole text of these files. A file that cannot be opened gives an
  // empty string.
  std::getline(in, text, '\0');
  return text;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string sys_block_dir(unsigned maj, unsigned min) {
  return "/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min);
}

// A device number counts as a block device only when sysfs has a folder for it; a mount whose
// number has no folder there is not treated as a volume.
bool is_block_device(unsigned maj, unsigned min) {
  struct stat st {};
  return ::stat(sys_block_dir(maj, min).c_str(), &st) == 0;
}

// The device node of a block device, from its uevent DEVNAME.
std::string device_node(unsigned maj, unsigned min) {
  std::istringstream in(read_small_file(sys_block_dir(maj, min) + "/uevent"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("DEVNAME=", 0) == 0) return "/dev/" + line.substr(8);
  return {};
}

DriveType block_drive_type(unsigned maj, unsigned min) {
  const std::string dir = sys_block_dir(maj, min);
  const std::string node = device_node(maj, min);
  // With no device node, rfind gives npos and npos + 1 wraps to 0, so name is empty. No name rule
  // then matches, and the removable flag decides.
  const std::string name = node.substr(node.rfind('/') + 1);
  // Major 11 also counts as cdrom, whatever the node's name.
  if (name.rfind("sr", 0) == 0 || maj == 11) return DriveType::cdrom;
  if (name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) return DriveType::ramdisk;
  if (name.rfind("loop", 0) == 0) return DriveType::unknown;  // a file-backed image, not a disk
  // A partition carries the removable flag of its whole disk.
  struct stat st {};
  // A partition's sysfs folder lies inside its disk's folder, so "../removable" reads the whole
  // disk's flag. Only "1" means removable; a missing or unreadable flag gives fixed.
  const bool partition = ::stat((dir + "/partition").c_str(), &st) == 0;
  std::string flag = trimmed(read_small_file(dir + (partition ? "/../removable" : "/removable")));
  return flag == "1" ? DriveType::removable : DriveType::fixed;
}

bool is_network_fs(std::string_view type) {
  static constexpr std::string_view types[] = {"nfs", "nfs4", "cifs", "smb3",      "smbfs",     "ncpfs",
                                               "afs", "9p",   "ceph", "glusterfs", "fuse.sshfs"};
  // The whole type must match, so "nfs4" needs its own entry, and among FUSE file systems only
  // "fuse.sshfs" counts.
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

bool parse_dev(const std::string& text, unsigned& maj, unsigned& min) {
  // "8:1" gives major 8 and minor 1; text without both numbers fails.
  return std::sscanf(text.c_str(), "%u:%u", &maj, &min) == 2;
}

}  // namespace

std::vector<MountEntry> read_mounts() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, options;
    // The first six fields are the mount id, parent id, major:minor, root, mount point and mount
    // options; a line with fewer fields is skipped.
    if (!(fields >> id >> parent >> dev >> root >> point >> options)) continue;
    std::string word;
    // Optional fields run up to the lone "-". The file-system type and source follow it, and they
    // stay empty when no "-" is found.
    while (fields >> word && word != "-") {
    }
    std::string type, source;
    fields >> type >> source;
    MountEntry m;
    // An entry whose device field is not major:minor is dropped.
    if (!parse_dev(dev, m.major, m.minor)) continue;
    m.root = unescape(root);
    m.mount_point = unescape(point);
    m.fs_type = type;
    m.source = unescape(source);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> block_volumes() {
  std::vector<std::string> names;
  std::vector<std::pair<unsigned, unsigned>> seen;
  for (const auto& m : read_mounts()) {
    if (!is_block_device(m.major, m.minor)) continue;
    // Each device is listed once, at its first mount, though it may be mounted in several places.
    // It is marked as seen only once its node is known, so a device without a node is checked
    // again, and skipped again, at each of its mounts.
    if (std::find(seen.begin(), seen.end(), std::pair{m.major, m.minor}) != seen.end()) continue;
    std::string node = device_node(m.major, m.minor);
    if (node.empty()) continue;
    seen.emplace_back(m.major, m.minor);
    names.push_back(std::move(node));
  }
  return names;
}

// The block device behind a volume name ("/dev/...") or a path on it.
static bool device_of(std::string_view root, unsigned& maj, unsigned& min, bool& is_node) {
  struct stat st {};
  if (::stat(std::string(root).c_str(), &st) != 0) return false;
  is_node = S_ISBLK(st.st_mode);
  const dev_t d = is_node ? st.st_rdev : st.st_dev;
  maj = major(d);
  min = minor(d);
  return true;
}

Result<std::vector<std::string>> volume_mount_paths(std::string_view volume_name) {
  unsigned maj = 0, min = 0;
  bool is_node = false;
  // Only a block device node is accepted; a plain path or a missing name gives file_not_found.
  if (!device_of(volume_name, maj, min, is_node) || !is_node) return Status::file_not_found;
  std::vector<std::string> paths;
  // Only mounts of the volume's root count, so a bind mount of one of its folders is left out; a
  // mount point repeated in the table is listed once.
  for (const auto& m : read_mounts())
    if (m.major == maj && m.minor == min && m.root == "/" &&
        std::find(paths.begin(), paths.end(), m.mount_point) == paths.end())
      paths.push_back(m.mount_point);
  return paths;
}

DriveType drive_type_of(std::string_view root) {
  unsigned maj = 0, min = 0;
  bool is_node = false;
  if (!device_of(root, maj, min, is_node)) return DriveType::no_root_dir;
  // The order matters. A device number with a sysfs block folder is typed by block_drive_type, and
  // a block node that sysfs does not know is unknown. Otherwise the first mount with the same
  // number decides, and only network, tmpfs and ramfs types give an answer other than unknown.
  if (is_block_device(maj, min)) return block_drive_type(maj, min);
  if (is_node) return DriveType::unknown;
  for (const auto& m : read_mounts())
    if (m.major == maj && m.minor == min) {
      if (is_network_fs(m.fs_type)) return DriveType::remote;
      if (m.fs_type == "tmpfs" || m.fs_type == "ramfs") return DriveType::ramdisk;
      break;
    }
  return DriveType::unknown;
}

Result<VolumeInformation> volume_information_of(std::string_view root) {
  unsigned maj = 0, min = 0;
  bool is_node = false;
  if (!device_of(root, maj, min, is_node)) return Status::path_not_found;
  // A device node is looked at through one of its mounts; an unmounted
  // volume has no readable file system, as on Windows.
  for (const auto& m : read_mounts()) {
    if (m.major != maj || m.minor != min) continue;
    struct statvfs vfs {};
    // A device node is read through the mount point, and a path is read directly. A mount that
    // statvfs cannot read is passed over, and the next one with the same number is tried.
    if (::statvfs((is_node ? m.mount_point : std::string(root)).c_str(), &vfs) != 0) continue;
    VolumeInformation info;
    info.file_system = m.fs_type;
    // The cast keeps only the low 32 bits of the file-system id.
    info.serial_number = static_cast<std::uint32_t>(vfs.f_fsid);
    return info;
  }
  // Reached when no readable mount has this device number, as with an unmounted volume.
  return Status::not_ready;
}

}  // namespace oslayer::host
