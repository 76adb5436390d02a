/*
 * Lists the host's IPv4 addresses on interfaces that are up, multicast-capable and not loopback,
 * with one entry for each address. Each entry holds the interface name, the address, its netmask
 * and the system's interface index. Windows reads the list through GetAdaptersAddresses and other
 * systems through getifaddrs. If the system call fails, the list comes back empty.
 */
#include "interfaces.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace pelmark::mdns {

#ifdef _WIN32

std::vector<Ipv4Interface> list_ipv4_interfaces() {
    std::vector<Ipv4Interface> out;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On ERROR_BUFFER_OVERFLOW the call stores the size it needs in `size`, so the next try
    // resizes to that; three tries cover a list that grows between calls.
    for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || (a->Flags & IP_ADAPTER_NO_MULTICAST)) continue;
        // Windows reports its loopback pseudo-interface as up and multicast-capable: no peer is there.
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        std::string name;
        // FriendlyName is wide text; any character outside ASCII becomes '?', so two different
        // names can come out the same.
        for (const wchar_t* p = a->FriendlyName; p && *p; ++p) name.push_back(*p < 128 ? static_cast<char>(*p) : '?');
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            auto* sa = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
            if (!sa || sa->sin_family != AF_INET) continue;
            std::uint32_t addr = ntohl(sa->sin_addr.s_addr);
            if ((addr >> 24) == 127) continue;  // a loopback address on another adapter
            std::uint32_t len = u->OnLinkPrefixLength;
            // Mask from the prefix length, e.g. 24 gives ~((1 << 8) - 1) = 0xffffff00; 0 and 32 or
            // more are handled apart because shifting a 32-bit value by 32 is undefined.
            std::uint32_t mask = len == 0 ? 0 : (len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1));
            out.push_back(
                {name, asio::ip::address_v4(addr), asio::ip::address_v4(mask), static_cast<unsigned>(a->IfIndex)});
        }
    }
    return out;
}

#else

std::vector<Ipv4Interface> list_ipv4_interfaces() {
    std::vector<Ipv4Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        auto addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        // With no netmask reported the address counts as /32, so on_link matches only that address
        // itself.
        std::uint32_t mask =
            i->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr) : 0xffffffffu;
        out.push_back({i->ifa_name ? i->ifa_name : "", asio::ip::address_v4(addr), asio::ip::address_v4(mask),
                       i->ifa_name ? if_nametoindex(i->ifa_name) : 0u});
    }
    freeifaddrs(list);
    return out;
}

#endif

}  // namespace pelmark::mdns
