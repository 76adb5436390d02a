// Placeholder until the command lands; delete this file in the commit that adds it.
#include "commands/commands.hpp"

namespace app_lib {

asio::awaitable<CommandResult> get_system_info(fw::AppHandle) {
  co_return fw::Err{AppError::Internal("get_system_info is not built yet")};
}

}  // namespace app_lib
