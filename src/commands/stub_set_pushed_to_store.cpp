// Placeholder until the command lands; delete this file in the commit that adds it.
#include "commands/commands.hpp"

namespace app_lib {

asio::awaitable<CommandResult> set_pushed_to_store(fw::AppHandle) {
  co_return fw::Err{AppError::Internal("set_pushed_to_store is not built yet")};
}

}  // namespace app_lib
