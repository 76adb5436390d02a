// get_system_info: collects the device record, logs it and answers with it.
#include "commands/system_info.hpp"
#include "commands/commands.hpp"
#include "sys_metrics/app_store.hpp"

namespace app_lib {

asio::awaitable<CommandResult> get_system_info(fw::AppHandle app) {
  auto reply = system_info_reply(oslayer::real_system(), app_store_builder(app));
  if (!reply.ok()) co_return fw::Err{reply.error()};
  co_return fw::ordered_json::parse(reply.value());
}

}  // namespace app_lib
