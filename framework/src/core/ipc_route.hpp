#pragma once
// How a page call is routed: framework commands ("plugin:<plugin>|<command>") after the access check,
// every other name to the application's command handler.
#include <optional>
#include <string>
#include <string_view>

#include "framework/context.hpp"

namespace fw::ipc {

struct PluginCommand {
  std::string plugin;
  std::string command;
};

// "plugin:event|listen" gives {"event", "listen"}; a name without the prefix gives nothing. A name with
// the prefix but no "|" names the plugin with an empty command.
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// Without an access grant of the application's own, only the event commands of the window "main" pass.
bool default_grant_allows(std::string_view window_label, std::string_view plugin, std::string_view command);

// The check of the context's grant (AccessControl::allows), or the default above when it carries none.
bool allowed(const AccessControl& acl, std::string_view window_label, const PluginCommand& cmd);

std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);

// The call the page bridge makes to report that its document has been drawn on screen; the core takes
// it itself, whatever the access grant says (it changes nothing but when waiting ends).
inline constexpr std::string_view kPageDrawn = "__page_drawn";

// The origin check of the bridge: only documents served by the application itself may call. `uri` is
// of the origin when it is the origin itself or starts with it and then "/", "?" or "#"; without an
// origin, the application's own (asset::kOrigin).
bool is_app_origin(std::string_view uri, std::string_view origin);
bool is_app_origin(std::string_view uri);

}  // namespace fw::ipc
