#pragma once
// The application shell's hooks: the command dispatcher, the setup hook and the event handlers.
#include <optional>
#include <string_view>

#include "framework/app.hpp"
#include "log/plugin.hpp"

namespace app_lib {

enum class CommandId { GetSystemInfo, CloseSplashscreen, SetPushedToStore, ReadPushedFromStore, StartSearchForServer };

// Matches a command name: by length first, then byte for byte.
std::optional<CommandId> match_command(std::string_view name);

// The framework's command handler: starts a known command as a detached task and returns true;
// returns false for any other name.
bool dispatch_command(fw::Invoke& invoke);

fw::Result<void, fw::Error> setup_app(const fw::AppHandle& app);
// The settings with which setup_app installs the logger (Info, standard output and the log folder,
// files of 40000 bytes).
pelmark::log::Settings log_settings();
void handle_window_event(const fw::Window& window, const fw::WindowEvent& event);
void handle_run_event(const fw::AppHandle& app, const fw::RunEvent& event);

}  // namespace app_lib
