#include "commands/commands.hpp"

namespace app_lib {

// The main window is shown first and the splash closed after it: the first showing of the main window
// comes back once its page is on screen (or after a short wait), so the screen goes from the splash
// straight to the main window's page, without an empty window or an empty desktop in between.
asio::awaitable<CommandResult> close_splashscreen(fw::AppHandle app) {
  auto splash = app.get_window("splashscreen");
  auto main = app.get_window("main");
  auto shown = main ? main->show() : fw::Result<void, fw::Error>{};
  if (splash) (void)splash->close();
  if (!shown.ok()) co_return fw::Err{AppError::Internal(shown.error().display())};
  co_return fw::ordered_json(nullptr);
}

}  // namespace app_lib
