/*
 * Renders resolved services and service events as single-line text for logs and debugging. Every
 * name, key and value goes through debug_quote, so control characters cannot split an event across
 * lines.
 */
#include "mdns/mdns.hpp"
#include "text/debug_quote.hpp"

namespace pelmark::mdns {
namespace {

// Quoted, with every control character escaped, so an event stays on one line.
std::string quoted(const std::string& s) { return text::debug_quote(s); }

}  // namespace

// Each address appears in its own to_string form without quotes; each property appears as quoted
// key: quoted value. An empty collection gives {}, e.g. "properties: {} }".
std::string to_string(const ResolvedService& info) {
    std::string out = "ResolvedService { fullname: " + quoted(info.fullname) +
                      ", host_name: " + quoted(info.host_name) + ", port: " + std::to_string(info.port) +
                      ", addresses: {";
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

// std::visit calls the overload that matches the event the variant holds; ServiceResolved reuses
// the ResolvedService rendering above.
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
        std::string operator()(const SearchStopped& e) const { return "SearchStopped(" + quoted(e.service_type) + ")"; }
    };
    return std::visit(Visitor{}, event);
}

}  // namespace pelmark::mdns
