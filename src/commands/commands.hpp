#pragma once
// The application's five commands. Each takes the application handle of the calling web view and
// nothing else, runs as its own task on the worker pool and answers with JSON or an AppError.
#include <asio.hpp>

#include "commands/dns_types.hpp"
#include "framework/app.hpp"
#include "framework/channel.hpp"
#include "framework/result.hpp"
#include "lib/app_error.hpp"

namespace app_lib {

// The success value keeps its members in the order the command wrote them.
using CommandResult = fw::Result<fw::ordered_json, AppError>;

// Answers the page's pending call: the success value as JSON, or the error's display text as a JSON
// string. Text that is not valid UTF-8 is sent with U+FFFD in its place, so every call is answered.
void answer_page(const fw::InvokeResolver& resolver, const CommandResult& result);

asio::awaitable<CommandResult> get_system_info(fw::AppHandle app);
asio::awaitable<CommandResult> close_splashscreen(fw::AppHandle app);
asio::awaitable<CommandResult> set_pushed_to_store(fw::AppHandle app);
asio::awaitable<CommandResult> read_pushed_from_store(fw::AppHandle app);
asio::awaitable<CommandResult> start_search_for_server(fw::AppHandle app);

// Turns every server found into the event "dns::query"; runs on a blocking-pool thread until the
// channel closes.
void dns_event_forwarder(fw::Receiver<DnsTrigger> receiver, fw::AppHandle app);

}  // namespace app_lib
