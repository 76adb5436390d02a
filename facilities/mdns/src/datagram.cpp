/*
 * Reads one UDP datagram at a time along with what its IP header says: the destination it was sent
 * to, its time to live and the interface it came in on. The Windows build gets these through
 * WSARecvMsg, whose address it looks up at run time; other systems use recvmsg. report_arrivals
 * must be called on a socket first so the system attaches the packet-info and TTL control messages
 * that receive_with_arrival then decodes into an Arrival. Any detail the system does not send
 * keeps its "not told" default.
 */
#include "datagram.hpp"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace pelmark::mdns {

#ifdef _WIN32

namespace {

// Asks Winsock for the WSARecvMsg extension function of this socket; returns null when the ioctl
// fails, and receive_with_arrival then falls back to plain recvfrom.
LPFN_WSARECVMSG recvmsg_of(SOCKET s) {
    LPFN_WSARECVMSG fn = nullptr;
    GUID guid = WSAID_WSARECVMSG;
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn, &bytes, nullptr, nullptr) !=
        0)
        return nullptr;
    return fn;
}

}  // namespace

void report_arrivals(asio::ip::udp::socket& socket) {
    const SOCKET s = socket.native_handle();
    DWORD on = 1;
    ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
    ::setsockopt(s, IPPROTO_IP, IP_RECVTTL, reinterpret_cast<const char*>(&on), sizeof on);
    // Non-blocking is set here because WSARecvMsg is called with no per-call don't-wait flag; only
    // this lets receive_with_arrival return would_block instead of waiting. Failures of this and
    // of both setsockopt calls are ignored.
    asio::error_code ec;
    socket.non_blocking(true, ec);
}

std::size_t receive_with_arrival(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, Arrival& arrival,
                                 asio::error_code& ec) {
    const SOCKET s = socket.native_handle();
    // Static, so the lookup happens once, on the first socket passed in, and that pointer is used
    // for every later socket.
    static const LPFN_WSARECVMSG recv_msg = recvmsg_of(s);
    // Reset first, so a detail the system leaves out for this datagram stays at its default and
    // does not carry over from the previous one.
    arrival = Arrival{};
    sockaddr_in from{};
    // Without WSARecvMsg only the sender is known; destination, ttl and interface_index keep their
    // "not told" values.
    if (!recv_msg) {
        // no WSARecvMsg: the datagram alone
        int len = sizeof from;
        int n = ::recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
        if (n == SOCKET_ERROR) {
            ec = asio::error_code(WSAGetLastError(), asio::system_category());
            return 0;
        }
        ec.clear();
        arrival.from = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
        return static_cast<std::size_t>(n);
    }
    WSABUF data{static_cast<ULONG>(buffer.size()), reinterpret_cast<char*>(buffer.data())};
    alignas(WSACMSGHDR) char control[256];
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&from);
    msg.namelen = sizeof from;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control = WSABUF{sizeof control, control};
    DWORD n = 0;
    if (recv_msg(s, &msg, &n, nullptr, nullptr) == SOCKET_ERROR) {
        ec = asio::error_code(WSAGetLastError(), asio::system_category());
        return 0;
    }
    ec.clear();
    // A datagram larger than the buffer arrives cut short, so it is reported as message_size with
    // length 0 and not passed on.
    if (msg.dwFlags & MSG_TRUNC) {
        ec = asio::error::message_size;
        return 0;
    }
    arrival.from = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP) continue;
        // The length check makes sure a whole IN_PKTINFO is present before the copy; memcpy is
        // used because control data need not be aligned for the struct.
        if (c->cmsg_type == IP_PKTINFO && c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN_PKTINFO))) {
            IN_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            arrival.destination = asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
            arrival.interface_index = info.ipi_ifindex;
        } else if ((c->cmsg_type == IP_TTL || c->cmsg_type == IP_RECVTTL) && c->cmsg_len >= WSA_CMSG_LEN(1)) {
            // an INT on Windows; read what is there in the host's order
            const std::size_t size = c->cmsg_len - WSA_CMSG_LEN(0);
            // The size of the payload decides the form: a 4-octet payload is read as an int, a
            // 1-octet one as an unsigned char in 0..255.
            if (size >= sizeof(int)) {
                int ttl = 0;
                std::memcpy(&ttl, WSA_CMSG_DATA(c), sizeof ttl);
                arrival.ttl = ttl;
            } else {
                arrival.ttl = *reinterpret_cast<const unsigned char*>(WSA_CMSG_DATA(c));
            }
        }
    }
    return n;
}

#else

// Only the two control messages are requested here; the socket is not made non-blocking because
// every read passes MSG_DONTWAIT.
void report_arrivals(asio::ip::udp::socket& socket) {
    const int s = socket.native_handle();
    int on = 1;
    ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    ::setsockopt(s, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
}

std::size_t receive_with_arrival(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, Arrival& arrival,
                                 asio::error_code& ec) {
    arrival = Arrival{};
    sockaddr_in from{};
    iovec data{buffer.data(), buffer.size()};
    // Room for one packet-info and one int control message, plus slack for any other message the
    // system adds.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int)) + 64];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // With MSG_DONTWAIT an empty socket fails at once with EAGAIN or EWOULDBLOCK, which the caller
    // checks for as would_block or try_again.
    ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
        ec = asio::error_code(errno, asio::system_category());
        return 0;
    }
    ec.clear();
    if (msg.msg_flags & MSG_TRUNC) {
        ec = asio::error::message_size;
        return 0;
    }
    arrival.from = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP) continue;
        if (c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            arrival.destination = asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
            arrival.interface_index = static_cast<unsigned>(info.ipi_ifindex);
        } else if (c->cmsg_type == IP_TTL && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int ttl = 0;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            arrival.ttl = ttl;
        }
    }
    return static_cast<std::size_t>(n);
}

#endif

}  // namespace pelmark::mdns
