#pragma once
// Installed-application scan (the three Uninstall roots, then the Windows Runtime packages) and the
// choice of the exam browser among them.
#include <string>
#include <utility>
#include <vector>

#include "oslayer/system.hpp"

namespace app_lib::sys_metrics {

struct InstalledApp {
  std::string name;  // as stored: not trimmed, not case-folded
  std::string version;
  std::string publisher;
  bool from_store = false;  // true for a Windows Runtime package
};

// The machine's roots are opened in explicit views: without one, the 32-bit program on 64-bit Windows
// would see its own 32-bit view under both and miss what is registered in the 64-bit one.
struct UninstallRoot {
  oslayer::RegKey root;
  const char* sub_key;
  oslayer::RegView view;
};
inline constexpr UninstallRoot uninstall_roots[] = {
    {oslayer::hkey_local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
     oslayer::RegView::wow64_64},
    {oslayer::hkey_local_machine, "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
     oslayer::RegView::wow64_32},
    {oslayer::hkey_current_user, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", oslayer::RegView::native},
};

// Every application in discovery order; a name is taken once, from its first occurrence.
std::vector<InstalledApp> list_installed_apps(oslayer::System& sys);

// (installed_app, app_name): the first application, in the stable order of lower-cased names, whose
// trimmed lower-cased name holds "browser" and "wexa" or "brunvex"; app_name is its trimmed name.
std::pair<bool, std::string> find_exam_browser(std::vector<InstalledApp> apps);

}  // namespace app_lib::sys_metrics
