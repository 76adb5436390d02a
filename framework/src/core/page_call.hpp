#pragma once
// The call object the page bridge sends for one command: {"cmd", "payload", "options"}.
#include <optional>

#include "framework/app.hpp"

namespace fw::ipc {

// The command, its argument object (default {}) and the string headers of its options; nothing when
// the object has no string "cmd". The calling window is left for the backend to fill in.
std::optional<InvokeMessage> read_call(const json& msg);

}  // namespace fw::ipc
