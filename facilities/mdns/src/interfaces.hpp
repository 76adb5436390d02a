// The host's usable IPv4 interfaces: up, multicast-capable and not loopback.
#pragma once

#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace pelmark::mdns {

// One address of an interface: an interface with several addresses is listed
// once for each, with the same index.
struct Ipv4Interface {
    std::string name;
    asio::ip::address_v4 address;
    asio::ip::address_v4 netmask;
    unsigned index = 0;  // the system's interface index

    bool on_link(const asio::ip::address_v4& peer) const {
        return (peer.to_uint() & netmask.to_uint()) == (address.to_uint() & netmask.to_uint());
    }
};

std::vector<Ipv4Interface> list_ipv4_interfaces();

}  // namespace pelmark::mdns
