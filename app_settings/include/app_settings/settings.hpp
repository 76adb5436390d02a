#pragma once
// The application's compiled-in configuration. Every value is a constant; nothing is read at run time.
#include <string_view>

#include "framework/context.hpp"

namespace pelmark::settings {

inline constexpr std::string_view kProductName = "Pelmark";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.quorvanta.dev";
inline constexpr std::string_view kPackageName = "pelmark";

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSplashLabel = "splashscreen";

// The window definitions, complete: every key is given here, none is left to a run-time default.
fw::WindowConfig main_window();
fw::WindowConfig splash_window();

// The configuration record: identity, both windows ("main" first), security, build and packaging values.
// Panics if a constant fails to parse.
fw::Config app_config();

// The package information with its parsed version. Panics if the version text does not parse.
fw::PackageInfo package_info();

// Parses "major.minor.patch[-pre][+build]"; nothing if the text is not of that form.
std::optional<fw::SemVer> parse_semver(std::string_view text);

// Parses "scheme://host[:port][/path]"; nothing if the text is not of that form.
std::optional<fw::Url> parse_url(std::string_view text);

// Every manifest of the framework's core modules and of the plugins, with each command's allow and deny
// permission and the manifests' default sets in stored order.
fw::acl::PermissionCatalogue permission_catalogue();

// Key of a framework command as the pages invoke it: "plugin:" + module + "|" + command.
std::string command_key(std::string_view module, std::string_view command);

// The commands pages may invoke: the expansion of the core default set, each granted to local pages of
// the window "main". Panics if the window pattern does not parse.
fw::acl::CommandMap access_grant();

// The access-control state of the context: catalogue, grant and the empty denied and scope maps. The
// framework checks every "plugin:" call against this grant (fw::AccessControl::allows).
fw::AccessControl access_control();

}  // namespace pelmark::settings
