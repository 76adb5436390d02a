#pragma once
// A found registration server and the message that carries it through dns_channel.
#include <cstdint>
#include <string>

namespace app_lib {

struct ServerDNS {
  std::string host;
  std::string ip_addr;  // dotted IPv4
  std::uint16_t port = 0;
};

// The message type of dns_channel; its one variant is Found.
struct DnsTrigger {
  ServerDNS found;
};

}  // namespace app_lib
