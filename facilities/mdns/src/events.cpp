#include <cstdio>

#include "mdns/mdns.hpp"

namespace pelmark::mdns {
namespace {

// Quoted, with every control character escaped, so an event stays on one line.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

}  // namespace

std::string to_string(const ResolvedService& info) {
    std::string out = "ResolvedService { fullname: " + quoted(info.fullname) + ", host_name: " +
                      quoted(info.host_name) + ", port: " + std::to_string(info.port) + ", addresses: {";
    bool first = true;
    for (const auto& a : info.addresses) {
        out += (first ? "" : ", ") + a.to_string();
        first = false;
    }
    out += "}, properties: {";
    first = true;
    for (const auto& [k, v] : info.properties) {
        out += (first ? "" : ", ") + quoted(k) + ": " + quoted(v);
        first = false;
    }
    return out + "} }";
}

std::string to_string(const ServiceEvent& event) {
    struct Visitor {
        std::string operator()(const SearchStarted& e) const { return "SearchStarted(" + quoted(e.text) + ")"; }
        std::string operator()(const ServiceFound& e) const {
            return "ServiceFound(" + quoted(e.service_type) + ", " + quoted(e.fullname) + ")";
        }
        std::string operator()(const ServiceResolved& e) const { return "ServiceResolved(" + to_string(e.info) + ")"; }
        std::string operator()(const ServiceRemoved& e) const {
            return "ServiceRemoved(" + quoted(e.service_type) + ", " + quoted(e.fullname) + ")";
        }
        std::string operator()(const SearchStopped& e) const {
            return "SearchStopped(" + quoted(e.service_type) + ")";
        }
    };
    return std::visit(Visitor{}, event);
}

}  // namespace pelmark::mdns
