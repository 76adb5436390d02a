#include "core/ipc_route.hpp"

#include "core/asset_protocol.hpp"

namespace fw::ipc {

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return PluginCommand{std::string(rest), {}};
  return PluginCommand{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

bool default_grant_allows(std::string_view window_label, std::string_view plugin, std::string_view command) {
  return window_label == "main" && plugin == "event" && (command == "listen" || command == "unlisten");
}

bool allowed(const AccessControl& acl, std::string_view window_label, const PluginCommand& cmd) {
  if (acl.allows) return acl.allows(window_label, cmd.plugin, cmd.command);
  return default_grant_allows(window_label, cmd.plugin, cmd.command);
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

bool is_app_origin(std::string_view uri) { return asset::request_path(uri).ok; }

}  // namespace fw::ipc
