/*
 * Routes the page's command calls. dispatch_command looks the name up in a fixed table and, for a
 * known name, spawns a detached task. The task awaits the matching command and passes its result
 * to answer_page, which settles the call through the resolver. The resolver is moved into the
 * task, so the call is answered only once the command finishes, after dispatch_command has already
 * returned.
 */
#include <string_view>
#include <utility>

#include "commands/commands.hpp"
#include "framework/runtime.hpp"
#include "lib/shell.hpp"

namespace app_lib {

std::optional<CommandId> match_command(std::string_view name) {
  // The application's own commands, by their exact names.
  static constexpr std::pair<std::string_view, CommandId> kCommands[] = {
      {"get_system_info", CommandId::GetSystemInfo},
      {"close_splashscreen", CommandId::CloseSplashscreen},
      {"set_pushed_to_store", CommandId::SetPushedToStore},
      {"read_pushed_from_store", CommandId::ReadPushedFromStore},
      {"start_search_for_server", CommandId::StartSearchForServer},
  };
  // Linear scan with exact, case-sensitive comparison, so "Get_system_info" or a name with a
  // trailing space yields nullopt.
  for (const auto& [command, id] : kCommands)
    if (name == command) return id;
  return std::nullopt;
}

namespace {

asio::awaitable<CommandResult> run_command(CommandId id, fw::AppHandle app) {
  switch (id) {
    case CommandId::GetSystemInfo: return get_system_info(std::move(app));
    case CommandId::CloseSplashscreen: return close_splashscreen(std::move(app));
    case CommandId::SetPushedToStore: return set_pushed_to_store(std::move(app));
    case CommandId::ReadPushedFromStore: return read_pushed_from_store(std::move(app));
    case CommandId::StartSearchForServer: return start_search_for_server(std::move(app));
  }
  // Reached only for a value outside the five enumerators, since every named case returns.
  fw::panic("unknown command id");
}

asio::awaitable<void> command_task(CommandId id, fw::AppHandle app, fw::InvokeResolver resolver) {
  CommandResult result = co_await run_command(id, std::move(app));
  answer_page(resolver, result);
}

}  // namespace

void answer_page(const fw::InvokeResolver& resolver, const CommandResult& result) {
  // The success value keeps its member order, so it is written here; the resolver writes the error.
  if (result.ok())
    resolver.respond_raw(true, result.value().dump(-1, ' ', false, fw::ordered_json::error_handler_t::replace));
  else
    resolver.reject(result.error().to_json());
}

bool dispatch_command(fw::Invoke& invoke) {
  auto id = match_command(invoke.message.command);
  if (!id) return false;
  // The app handle is copied but the resolver is moved out of invoke, so only the spawned task can
  // answer the call.
  fw::rt::spawn(command_task(*id, invoke.app, std::move(invoke.resolver)));
  return true;
}

}  // namespace app_lib
