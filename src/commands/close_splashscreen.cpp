#include "commands/commands.hpp"

namespace app_lib {

// Closes the splash, then shows the main window. A first showing of the main window stays transparent
// until its page is on screen, so the main window is never seen empty.
asio::awaitable<CommandResult> close_splashscreen(fw::AppHandle app) {
  if (auto splash = app.get_window("splashscreen")) (void)splash->close();
  auto main = app.get_window("main");
  if (!main) co_return fw::ordered_json(nullptr);
  auto shown = main->show();
  if (!shown.ok()) co_return fw::Err{AppError::Internal(shown.error().display())};
  co_return fw::ordered_json(nullptr);
}

}  // namespace app_lib
