// Linux build only: a System of the host layer with its registry hives in
// files of the caller's choosing (tests use temporary ones).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "oslayer/system.hpp"

namespace oslayer {

// HKEY_CURRENT_USER is kept in `hkcu_file` (writable, created on the first
// change); HKEY_LOCAL_MACHINE is read from `hklm_file` and never written.
// Nothing for a file gives an empty hive that cannot be stored.
// real_system() is this with the default files: $PELMARK_HKCU_FILE or
// <XDG data folder>/pelmark/registry/HKEY_CURRENT_USER.json, and
// $PELMARK_HKLM_FILE or <XDG data folder>/pelmark/registry/HKEY_LOCAL_MACHINE.json
// (the XDG data folder is $XDG_DATA_HOME or $HOME/.local/share), resolved on
// its first use. Hive files are written by pelmark-reg (see its --help).
std::unique_ptr<System> make_host_system(std::optional<std::string> hkcu_file, std::optional<std::string> hklm_file);

}  // namespace oslayer
