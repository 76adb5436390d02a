// DNS message codec for multicast DNS (RFC 1035 wire format with the mDNS
// class-field flags). Parsing treats every packet as hostile input.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace pelmark::mdns {

namespace rrtype {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t NSEC = 47;
inline constexpr std::uint16_t ANY = 255;
}  // namespace rrtype

inline constexpr std::uint16_t class_in = 1;
inline constexpr std::size_t max_message_size = 9000;  // RFC 6762 17
// Reading the names of a message may take at most this many steps (labels
// read plus compression pointers followed) per octet of the message. A plain
// message needs at most one step per two octets, and names compressed the
// usual way little more; a message whose pointers lead through other names
// again and again is refused instead of costing time out of all proportion
// to its size.
inline constexpr std::size_t max_name_steps_per_octet = 2;

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Domain names are kept in presentation form: labels joined by ".", with a
// trailing "."; a "." or "\" inside a label is written "\." or "\\".
std::string name_key(const std::string& name);  // ASCII-lower-cased, for comparison
bool same_name(const std::string& a, const std::string& b);

struct PtrData {
    std::string target;
    bool operator==(const PtrData&) const = default;
};
struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;
    bool operator==(const SrvData&) const = default;
};
struct TxtData {
    std::vector<std::string> strings;
    bool operator==(const TxtData&) const = default;
};
struct AData {
    std::array<std::uint8_t, 4> bytes{};
    bool operator==(const AData&) const = default;
};
struct AaaaData {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const AaaaData&) const = default;
};
struct RawData {
    std::vector<std::uint8_t> bytes;
    bool operator==(const RawData&) const = default;
};
using RData = std::variant<RawData, PtrData, SrvData, TxtData, AData, AaaaData>;

struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t qclass = class_in;  // without the unicast-response bit
    bool unicast_response = false;    // "QU"
    bool operator==(const Question&) const = default;
};

struct ResourceRecord {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t rrclass = class_in;  // without the cache-flush bit
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    RData data;
    bool operator==(const ResourceRecord&) const = default;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authorities;
    std::vector<ResourceRecord> additionals;

    bool is_response() const { return (flags & 0x8000) != 0; }
    std::uint8_t opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0x0f); }
    std::uint8_t rcode() const { return static_cast<std::uint8_t>(flags & 0x0f); }
    bool operator==(const Message&) const = default;
};

// Throws ParseError on anything malformed: truncation, compression loops or
// forward pointers, labels over 63 octets, names over 255 octets, names that
// take more steps to read than max_name_steps_per_octet allows, counts that
// cannot fit the packet, record data whose length disagrees with its type.
Message parse_message(std::span<const std::uint8_t> packet);

// Encodes with name compression. Throws std::invalid_argument for a name that
// cannot be encoded (empty label, label > 63, name > 255 octets).
std::vector<std::uint8_t> encode_message(const Message& message);

// Wire-form helpers used by the encoder and by tests.
std::vector<std::string> split_name(const std::string& name);  // throws std::invalid_argument
std::string join_labels(const std::vector<std::string>& labels);

}  // namespace pelmark::mdns
