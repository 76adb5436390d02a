// set_pushed_to_store and read_pushed_from_store: the registration flag in "store.json".
#include "commands/pushed.hpp"
#include "commands/commands.hpp"
#include "log/log.hpp"
#include "sys_metrics/app_store.hpp"

namespace app_lib {

asio::awaitable<CommandResult> set_pushed_to_store(fw::AppHandle app) {
  auto done = set_pushed(app_store_builder(app));
  if (!done.ok()) {
    // The pages ask for this once the server has taken the record, and go on to the summary whatever
    // the answer: without this line the failure would show in the page's console only.
    pelmark::log::error(
        "app_lib::commands",
        "Registered with the server, but saving that on this workstation failed: " + done.error().display());
    co_return fw::Err{done.error()};
  }
  co_return fw::ordered_json(nullptr);
}

asio::awaitable<CommandResult> read_pushed_from_store(fw::AppHandle app) {
  auto answer = read_pushed(app_store_builder(app));
  if (!answer.ok()) co_return fw::Err{answer.error()};
  co_return fw::ordered_json(answer.value());
}

}  // namespace app_lib
