/*
 * Gathers installed applications from the three uninstall registry roots, each in its own view,
 * then from the Windows Runtime packages. The shared set taken keeps one entry per display name,
 * so the first source to report a name wins. find_exam_browser then orders the list by lower-cased
 * name and returns the first entry whose name matches.
 */
#include "sys_metrics/installed_apps.hpp"

#include <algorithm>
#include <set>

#include "oslayer/registry.hpp"
#include "sys_metrics/unicode_text.hpp"

namespace app_lib::sys_metrics {
namespace {

// A missing or unreadable value becomes an empty text rather than dropping the entry.
std::string text_or_empty(oslayer::System& sys, oslayer::RegKey key, std::string_view name) {
  auto text = oslayer::reg_read_text(sys, key, name);
  return text.ok() ? std::move(text.value) : std::string();
}

// Example: 10, 0, 19041, 1 gives "10.0.19041.1".
std::string version_text(const oslayer::PackageVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
         std::to_string(v.revision);
}

}  // namespace

std::vector<InstalledApp> list_installed_apps(oslayer::System& sys) {
  std::vector<InstalledApp> apps;
  std::set<std::string> taken;

  for (const auto& root : uninstall_roots) {
    oslayer::RegKey uninstall;
    // A root that cannot be opened is skipped; the other roots are still read.
    if (sys.reg_open_key(root.root, root.sub_key, oslayer::RegAccess::read, uninstall, root.view) !=
        oslayer::Status::ok)
      continue;
    oslayer::RegKeyGuard root_guard(sys, uninstall);
    for (const auto& sub_name : oslayer::reg_sub_key_names(sys, uninstall)) {
      oslayer::RegKey entry;
      // The entries in the same view as their root.
      if (sys.reg_open_key(uninstall, sub_name, oslayer::RegAccess::read, entry, root.view) != oslayer::Status::ok)
        continue;
      oslayer::RegKeyGuard entry_guard(sys, entry);
      auto name = oslayer::reg_read_text(sys, entry, "DisplayName");
      // An entry with no, empty or already seen DisplayName is dropped; insert reports a repeat by
      // returning false in second.
      if (!name.ok() || name.value.empty() || !taken.insert(name.value).second) continue;
      apps.push_back({std::move(name.value), text_or_empty(sys, entry, "DisplayVersion"),
                      text_or_empty(sys, entry, "Publisher"), false});
    }
  }

  auto packages = sys.find_packages();
  if (packages.ok()) {
    for (auto& package : packages.value) {
      // A package whose name an uninstall entry already took is skipped, so the registry record
      // wins.
      if (package.name.empty() || !taken.insert(package.name).second) continue;
      if (package.publisher.find("Microsoft Corporation") != std::string::npos &&
          package.name.rfind("Microsoft.UI", 0) == 0)
        continue;  // framework packages; the name stays taken
      apps.push_back({std::move(package.name), package.version ? version_text(*package.version) : std::string(),
                      std::move(package.publisher), true});
    }
  }
  return apps;
}

std::pair<bool, std::string> find_exam_browser(std::vector<InstalledApp> apps) {
  // Fewer than two entries are already in order.
  if (apps.size() >= 2) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(apps.size());
    for (std::size_t i = 0; i < apps.size(); ++i) keys.emplace_back(to_lower_unicode(apps[i].name), i);
    // Byte-wise comparison of UTF-8 (std::string compares as unsigned char).
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<InstalledApp> sorted;
    sorted.reserve(apps.size());
    // Each index appears once in keys, so each app is moved exactly once.
    for (auto& [key, index] : keys) sorted.push_back(std::move(apps[index]));
    apps = std::move(sorted);
  }
  for (const auto& app : apps) {
    std::string_view trimmed = trim_unicode(app.name);
    std::string t = to_lower_unicode(trimmed);
    bool has_browser = t.find("browser") != std::string::npos;
    // These are substring tests on the trimmed lower-cased copy: "browser" plus either of the two
    // other fragments, anywhere in the name. The returned name is trimmed but keeps its original
    // case.
    if ((t.find("wexa") != std::string::npos && has_browser) || (t.find("brunvex") != std::string::npos && has_browser))
      return {true, std::string(trimmed)};
  }
  // Also the result for an empty list.
  return {false, std::string()};
}

}  // namespace app_lib::sys_metrics
