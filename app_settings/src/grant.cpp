// The access grant: the expansion of the core default set, every command granted to local pages of the
// window "main" and to nothing else.
#include "app_settings/settings.hpp"
#include "framework/panic.hpp"

namespace pelmark::settings {
namespace {

constexpr std::string_view kCorePrefix = "core:";

// Walks three levels: each core reference names a module's default set, each member of that set
// names a permission, and each command in that permission's allow list becomes one grant key. Deny
// lists are never read.
fw::acl::CommandMap grant_from(const fw::acl::PermissionCatalogue& catalogue) {
  const auto window = fw::acl::LabelPattern::parse(kMainLabel);
  if (!window) fw::panic("the window pattern \"main\" does not parse");

  fw::acl::CommandMap grant;
  const fw::acl::PermissionManifest& core = catalogue.at("core");
  for (const std::string& ref : core.default_permission->permissions) {
    // A qualified reference "core:<module>:<set>".
    const std::size_t colon = ref.rfind(':');
    // "core:path:default" splits at its last colon into the manifest "core:path" and the set
    // "default". The module is then "path", so its command join becomes "plugin:path|join".
    const std::string manifest_key = ref.substr(0, colon);
    const fw::acl::PermissionManifest& manifest = catalogue.at(manifest_key);
    if (ref.substr(colon + 1) != manifest.default_permission->identifier)
      fw::panic("the core default set names an unknown set " + ref);
    const std::string module = manifest_key.substr(kCorePrefix.size());
    for (const std::string& member : manifest.default_permission->permissions) {
      for (const std::string& command : manifest.permissions.at(member).allow) {
        fw::acl::GrantEntry entry;
        entry.context = fw::acl::ExecutionContext::Local;
        entry.windows = {*window};
        // Assignment replaces any earlier entry for the same key, so a command reached twice still
        // ends with one entry: local pages of the window "main".
        grant[command_key(module, command)] = {entry};
      }
    }
  }
  return grant;
}

}  // namespace

std::string command_key(std::string_view module, std::string_view command) {
  std::string key = "plugin:";
  key.append(module).append("|").append(command);
  return key;
}

fw::acl::CommandMap access_grant() { return grant_from(permission_catalogue()); }

fw::AccessControl access_control() {
  fw::AccessControl ac;
  ac.catalogue = permission_catalogue();
  ac.allowed_commands = grant_from(ac.catalogue);
  ac.has_app_manifest = false;
  return ac;
}

}  // namespace pelmark::settings
