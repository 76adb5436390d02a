#pragma once
// The framework's own commands of the core modules ("plugin:<module>|<command>" with module app,
// event, image, menu, path, resources, tray, webview or window) that a page may call once the access
// check has passed: the read-only app, window and web-view queries and the event emits. The event
// subscriptions (listen, unlisten) stay with the event bus.
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace fw::builtin {

// The framework's own version, answered by "plugin:app|toolkit_version".
inline constexpr std::string_view kFrameworkVersion = "0.1.0";

// True for the core modules, whose commands are the framework's own.
bool is_core_module(std::string_view plugin);

// Answers a call of a core-module command from a page of window `caller` (already allowed by the
// access check): resolves it, or rejects it with a clear text (bad arguments, an unknown window, or
// not_implemented_text for a command the framework does not carry out). Returns false, without
// answering, for what it does not take: listen and unlisten of the event module, and any other plugin.
bool answer(const AppHandle& app, std::string_view caller, std::string_view plugin, std::string_view command,
            const json& payload, const InvokeResolver& resolver);

// "Command <name> is granted but not implemented"
std::string not_implemented_text(std::string_view name);

}  // namespace fw::builtin
