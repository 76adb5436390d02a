#include "commands/commands.hpp"

namespace app_lib {

asio::awaitable<CommandResult> close_splashscreen(fw::AppHandle app) {
  if (auto splash = app.get_window("splashscreen")) (void)splash->close();
  auto main = app.get_window("main");
  if (!main) co_return fw::ordered_json(nullptr);
  auto shown = main->show();
  if (!shown.ok()) co_return fw::Err{AppError::Internal(shown.error().display())};
  co_return fw::ordered_json(nullptr);
}

}  // namespace app_lib
