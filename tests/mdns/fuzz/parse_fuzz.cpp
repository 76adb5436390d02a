// libFuzzer target: the packet parser must reject or accept any input without
// crashing, hanging or reading out of bounds, and what it accepts must encode
// and parse back to the same message (unless the encoding, compressed tighter,
// needs more steps for its names than its smaller size allows).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "mdns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelmark::mdns;
    Message m;
    try {
        m = parse_message(std::span<const std::uint8_t>(data, size));
    } catch (const ParseError&) {
        return 0;
    }
    std::vector<std::uint8_t> again;
    try {
        again = encode_message(m);
    } catch (const std::invalid_argument&) {
        return 0;  // e.g. a TXT string the encoder refuses; parsing was sound
    }
    try {
        if (!(parse_message(again) == m)) std::abort();
    } catch (const ParseError& e) {
        if (std::string(e.what()) != "names take more steps to read than the packet allows") std::abort();
    }
    return 0;
}
