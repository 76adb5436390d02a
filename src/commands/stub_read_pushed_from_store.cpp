// Placeholder until the command lands; delete this file in the commit that adds it.
#include "commands/commands.hpp"

namespace app_lib {

asio::awaitable<CommandResult> read_pushed_from_store(fw::AppHandle) {
  co_return fw::Err{AppError::Internal("read_pushed_from_store is not built yet")};
}

}  // namespace app_lib
