/*
 * Decides how a page call's command name is treated. parse_plugin_command splits
 * "plugin:<plugin>|<command>" names, and allowed checks the pair against the context's grant or
 * the built-in default. AccessControl::allows rebuilds the key and looks it up in the grant's
 * allow and deny maps. is_app_origin is the prefix test on a document's address that comes before
 * any of this.
 */
#include "core/ipc_route.hpp"

#include "core/asset_protocol.hpp"

namespace fw::ipc {

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  // substr clamps to the name's length, so a name shorter than the prefix just compares unequal
  // instead of throwing.
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return PluginCommand{std::string(rest), {}};
  // Only the first "|" splits: "plugin:a|b|c" gives plugin "a" and command "b|c".
  return PluginCommand{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

bool default_grant_allows(std::string_view window_label, std::string_view plugin, std::string_view command) {
  return window_label == "main" && plugin == "event" && (command == "listen" || command == "unlisten");
}

bool allowed(const AccessControl& acl, std::string_view window_label, const PluginCommand& cmd) {
  // Once a grant is present it decides alone; the default is not consulted even when the grant
  // refuses.
  if (acl.has_grant()) return acl.allows(window_label, cmd.plugin, cmd.command);
  return default_grant_allows(window_label, cmd.plugin, cmd.command);
}

}  // namespace fw::ipc

namespace fw {

namespace {

// The calls the check sees come from the application's own pages (the bridge refuses every other
// origin), so only entries for local pages can match.
bool admits(const std::vector<acl::GrantEntry>& entries, std::string_view label) {
  auto named = [&](const std::vector<acl::LabelPattern>& patterns) {
    for (const auto& p : patterns)
      if (p.matches(label)) return true;
    return false;
  };
  for (const auto& e : entries)
    if (e.context == acl::ExecutionContext::Local && (named(e.windows) || named(e.webviews))) return true;
  return false;
}

bool admits(const acl::CommandMap& map, const std::string& key, std::string_view label) {
  auto it = map.find(key);
  return it != map.end() && admits(it->second, label);
}

}  // namespace

bool AccessControl::allows(std::string_view window_label, std::string_view plugin, std::string_view command) const {
  std::string key = "plugin:";
  key.append(plugin).append("|").append(command);
  // Deny wins: "plugin:event|listen" passes only when some allowed entry admits the label and no
  // denied entry does; a key missing from the allowed map refuses.
  return admits(allowed_commands, key, window_label) && !admits(denied_commands, key, window_label);
}

}  // namespace fw

namespace fw::ipc {

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string not_allowed_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

bool is_app_origin(std::string_view uri, std::string_view origin) {
  if (uri.substr(0, origin.size()) != origin) return false;
  const std::string_view rest = uri.substr(origin.size());
  // "app://localhost.evil/..." or "app://localhost:1/..." are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_app_origin(std::string_view uri) { return is_app_origin(uri, asset::kOrigin); }

}  // namespace fw::ipc
