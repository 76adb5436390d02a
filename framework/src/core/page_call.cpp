/*
 * Turns the JSON object the page bridge posts into an InvokeMessage.
 */
#include "core/page_call.hpp"

namespace fw::ipc {

std::optional<InvokeMessage> read_call(const json& msg) {
  if (!msg.is_object()) return std::nullopt;
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return std::nullopt;
  InvokeMessage m;
  m.command = cmd->get<std::string>();
  auto payload = msg.find("payload");
  // The payload is kept as sent, whatever its JSON type; only its absence gives an empty object.
  m.payload = payload != msg.end() ? *payload : json::object();
  if (auto opts = msg.find("options"); opts != msg.end() && opts->is_object()) {
    // Header values that are not strings are skipped rather than refusing the call.
    if (auto h = opts->find("headers"); h != opts->end() && h->is_object())
      for (auto& [k, v] : h->items())
        if (v.is_string()) m.headers[k] = v.get<std::string>();
  }
  return m;
}

}  // namespace fw::ipc
