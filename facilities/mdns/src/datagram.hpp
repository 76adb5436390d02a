// Receiving a datagram together with what its IP header says: the
// destination it was sent to (the multicast group or our own address), its
// time to live and the interface it came in on. The querier needs these to
// tell a multicast answer from a unicast one and an answer from this link
// from one that was routed here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <asio/ip/udp.hpp>

namespace pelmark::mdns {

struct Arrival {
    asio::ip::udp::endpoint from;
    std::optional<asio::ip::address_v4> destination;  // the IP header's; unset when the system did not tell
    int ttl = -1;                                     // -1: not told
    unsigned interface_index = 0;                     // 0: not told
};

// Asks the system to report destination, time to live and interface of
// every datagram the socket receives. Best effort: what the system cannot
// report stays unset in Arrival.
void report_arrivals(asio::ip::udp::socket& socket);

// Reads one datagram without waiting; `ec` is would_block when none is there.
std::size_t receive_with_arrival(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, Arrival& arrival,
                                 asio::error_code& ec);

}  // namespace pelmark::mdns
