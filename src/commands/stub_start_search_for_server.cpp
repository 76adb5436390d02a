// Placeholder until the command lands; delete this file in the commit that adds it.
#include "commands/commands.hpp"

namespace app_lib {

asio::awaitable<CommandResult> start_search_for_server(fw::AppHandle) {
  co_return fw::Err{AppError::Internal("start_search_for_server is not built yet")};
}

}  // namespace app_lib
