// Volumes of the Linux build: mounted block devices, from /proc/self/mountinfo
// and /sys/dev/block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "oslayer/system.hpp"

namespace oslayer::host {

struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string root;         // the folder of the file system mounted here ("/" for its root)
  std::string mount_point;  // where it is mounted
  std::string fs_type;
  std::string source;
};

std::vector<MountEntry> read_mounts();

// The device nodes of mounted block devices, in order of first mount.
std::vector<std::string> block_volumes();

// Mount points where the root of the volume `volume_name` (a device node) is
// mounted; bind mounts of its sub-folders are not mount paths.
Result<std::vector<std::string>> volume_mount_paths(std::string_view volume_name);

// Drive type of a device node or of a path: CD/DVD drives are cdrom, ram
// disks and tmpfs ramdisk, loop devices (file-backed images) unknown, network
// file systems remote, other block devices removable or fixed by their
// removable flag; a path that does not exist is no_root_dir.
DriveType drive_type_of(std::string_view root);

// File-system type and id of a mounted device node or of a path.
Result<VolumeInformation> volume_information_of(std::string_view root);

}  // namespace oslayer::host
