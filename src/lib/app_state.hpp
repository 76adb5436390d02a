/*
 * Holds the state shared by the hooks, the exit handler and discovery: the kept sidecar child, the
 * sender into dns_channel, the found server's address and the close blocker.
 */
#pragma once
// The managed state the hooks, the exit handler and server discovery share.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dns_types.hpp"
#include "framework/channel.hpp"
#include "framework/sync.hpp"
#include "lib/child_process.hpp"

namespace app_lib {

struct AppState {
  static constexpr std::string_view type_name = "app_lib::AppState";

  std::shared_ptr<fw::Mutex<std::optional<ChildRecord>>> sidecar_child =
      std::make_shared<fw::Mutex<std::optional<ChildRecord>>>();
  std::shared_ptr<fw::RwLock<std::optional<fw::Sender<DnsTrigger>>>> server_sender =
      std::make_shared<fw::RwLock<std::optional<fw::Sender<DnsTrigger>>>>();
  fw::RwLock<std::optional<std::string>> server_address;

  AppState() = default;
  // Moving is deleted. The two shared_ptr members can be copied out, so a holder keeps that lock
  // alive apart from the struct.
  AppState(AppState&&) = delete;
};

struct InitState {
  static constexpr std::string_view type_name = "app_lib::InitState";
  fw::RwLock<bool> block_close{false};
};

}  // namespace app_lib
