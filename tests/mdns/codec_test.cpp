/*
 * Tests the mDNS message codec: parse_message on packets built octet by octet, encode_message
 * round trips, the escaping of names, and the refusal of malformed, truncated or pointer-heavy
 * packets. The helpers in the anonymous namespaces write the raw wire form: a header, uncompressed
 * names, single records, and layouts with compression pointers at known offsets. Parameterized
 * suites list bad packets with a description, and case_name turns that description into the test
 * name. The parser signals bad input with ParseError, and the encoder signals a name it cannot
 * write with std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mdns/message.hpp"

using namespace pelmark::mdns;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Returns a 12-octet header: an ID of zero, then flags and the four section counts, each
// big-endian. For example, header(0x8400, 0, 1, 0, 3) ends in 84 00 00 00 00 01 00 00 00 03.
Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
    Bytes b = {0, 0};
    for (std::uint16_t v : {flags, qd, an, ns, ar}) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    return b;
}

void append(Bytes& b, std::initializer_list<int> v) {
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
}

// Writes a name without compression: each label's length octet and its bytes, then the zero-length
// root label.
void append_name(Bytes& b, const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
        b.push_back(static_cast<std::uint8_t>(l.size()));
        b.insert(b.end(), l.begin(), l.end());
    }
    b.push_back(0);
}

// A response as python3-zeroconf sends it to a browse (captured layout): one
// PTR answer, then SRV, TXT and A in the additional section, with compression
// pointers from every later name back into the first one.
Bytes zeroconf_style_response() {
    Bytes b = header(0x8400, 0, 1, 0, 3);
    // The header is 12 octets, so every later pointer written as 0xc0, type_at lands on this name.
    const std::size_t type_at = b.size();  // 12
    append_name(b, {"_qzm-dns", "_udp", "local"});
    // Type 12 (PTR), class 1 with the top bit clear (no cache-flush), and TTL 0x1194 = 4500.
    append(b, {0, 12, 0, 1, 0, 0, 0x11, 0x94});  // PTR IN ttl 4500
    // The instance name is one label followed by a pointer to the type name, and these 9 octets
    // are the PTR's rdata.
    Bytes inst = {6, 'q', 'z', 'm', '-', 'z', 'c', 0xc0, static_cast<std::uint8_t>(type_at)};
    append(b, {0, static_cast<int>(inst.size())});
    // The offset where the instance name begins, used as the owner pointer of the SRV and TXT
    // records.
    const std::size_t inst_at = b.size();
    b.insert(b.end(), inst.begin(), inst.end());
    // SRV, cache-flush, ttl 120, priority 0 weight 0 port 13579, target "host.local."
    append(b, {0xc0, static_cast<int>(inst_at), 0, 33, 0x80, 1, 0, 0, 0, 120});
    // Port 0x350b = 13579. The pointer at type_at + 14 skips "_qzm-dns" (9 octets) and "_udp" (5
    // octets), so it lands on "local" and the target reads "host.local.".
    Bytes srv = {0, 0, 0, 0, 0x35, 0x0b, 4, 'h', 'o', 's', 't', 0xc0, static_cast<std::uint8_t>(type_at + 14)};
    append(b, {0, static_cast<int>(srv.size())});
    // Priority, weight and port take 6 octets, so "host" starts 6 octets into the SRV rdata, and
    // the A record's owner pointer uses that offset.
    const std::size_t host_at = b.size() + 6;
    b.insert(b.end(), srv.begin(), srv.end());
    // TXT "ver=1"
    append(b, {0xc0, static_cast<int>(inst_at), 0, 16, 0x80, 1, 0, 0, 0x11, 0x94, 0, 6, 5, 'v', 'e', 'r', '=', '1'});
    // A 10.213.0.11
    append(b, {0xc0, static_cast<int>(host_at), 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 10, 213, 0, 11});
    return b;
}

}  // namespace

TEST(Codec, ParsesACompressedResponseWithEveryRecordTypeUsed) {
    const Message m = parse_message(zeroconf_style_response());
    EXPECT_TRUE(m.is_response());
    ASSERT_EQ(m.answers.size(), 1u);
    ASSERT_EQ(m.additionals.size(), 3u);
    EXPECT_EQ(m.answers[0].name, "_qzm-dns._udp.local.");
    EXPECT_EQ(std::get<PtrData>(m.answers[0].data).target, "qzm-zc._qzm-dns._udp.local.");
    EXPECT_FALSE(m.answers[0].cache_flush);
    EXPECT_EQ(m.answers[0].ttl, 4500u);
    const auto& srv = m.additionals[0];
    EXPECT_TRUE(srv.cache_flush);
    // The wire class is 0x8001, yet rrclass reads class_in: the top bit goes to cache_flush
    // instead.
    EXPECT_EQ(srv.rrclass, class_in);
    EXPECT_EQ(srv.name, "qzm-zc._qzm-dns._udp.local.");
    EXPECT_EQ(std::get<SrvData>(srv.data), (SrvData{0, 0, 13579, "host.local."}));
    EXPECT_EQ(std::get<TxtData>(m.additionals[1].data).strings, std::vector<std::string>{"ver=1"});
    EXPECT_EQ(m.additionals[2].name, "host.local.");
    EXPECT_EQ(std::get<AData>(m.additionals[2].data), (AData{{10, 213, 0, 11}}));
}

TEST(Codec, RoundTripKeepsEveryFieldAndCompresses) {
    Message m;
    m.id = 0x1234;
    m.flags = 0x8400;
    m.questions.push_back({"_qzm-dns._udp.local.", rrtype::PTR, class_in, true});
    m.answers.push_back(
        {"_qzm-dns._udp.local.", rrtype::PTR, class_in, false, 4500, PtrData{"My\\.Server (2)._qzm-dns._udp.local."}});
    // The escaped dot keeps "My.Server (2)" as one label, and the round trip must bring it back
    // unchanged.
    m.answers.push_back({"My\\.Server (2)._qzm-dns._udp.local.", rrtype::SRV, class_in, true, 120,
                         SrvData{1, 2, 13579, "Host.local."}});
    m.answers.push_back(
        {"My\\.Server (2)._qzm-dns._udp.local.", rrtype::TXT, class_in, true, 4500, TxtData{{"a=1", "flag"}}});
    m.additionals.push_back({"Host.local.", rrtype::A, class_in, true, 120, AData{{192, 168, 1, 2}}});
    AaaaData v6;
    v6.bytes[0] = 0xfe;
    v6.bytes[1] = 0x80;
    v6.bytes[15] = 1;
    m.additionals.push_back({"Host.local.", rrtype::AAAA, class_in, true, 120, v6});
    // Rdata of a type the codec does not decode stays RawData, and equality after the round trip
    // shows its octets come back as given, leading c0 0c included.
    m.additionals.push_back({"Host.local.", rrtype::NSEC, class_in, true, 120, RawData{{0xc0, 0x0c, 0, 1, 0x40}}});
    const Bytes wire = encode_message(m);
    EXPECT_EQ(parse_message(wire), m);
    // "_qzm-dns._udp.local." is written once; every later use is a pointer
    const std::string text(wire.begin(), wire.end());
    // find and rfind agree only when the text occurs once in the wire bytes, so the question name,
    // the PTR owner and the suffixes of the instance names were all written as pointers.
    EXPECT_EQ(text.find("_qzm-dns"), text.rfind("_qzm-dns"));
}

TEST(Codec, LabelWithADotSurvivesAsOneLabel) {
    // A backslash-escaped dot stays inside its label, and join_labels escapes dots and backslashes
    // again on the way back.
    EXPECT_EQ(split_name("a\\.b.local."), (std::vector<std::string>{"a.b", "local"}));
    EXPECT_EQ(join_labels({"a.b", "back\\slash", "local"}), "a\\.b.back\\\\slash.local.");
    EXPECT_TRUE(same_name("HOST.Local.", "host.local."));
}

namespace {

// A test name from a case's description.
std::string case_name(const char* what) {
    std::string n;
    // Each non-alphanumeric character becomes an underscore, so "pointer to itself" gives
    // pointer_to_itself. The cast to unsigned char keeps isalnum defined for octets above 127.
    for (const char* p = what; *p; ++p) n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return n;
}

}  // namespace

struct MalformedCase {
    const char* what;
    Bytes packet;
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsRejectedWithParseError) {
    EXPECT_THROW(parse_message(GetParam().packet), ParseError) << GetParam().what;
}

namespace {

// One question whose name octets are given as is, followed by type 12 and class 1, so a failure
// can only come from the name.
Bytes with_question(Bytes name_bytes) {
    Bytes b = header(0, 1, 0);
    b.insert(b.end(), name_bytes.begin(), name_bytes.end());
    append(b, {0, 12, 0, 1});
    return b;
}

Bytes pointer_loop() {
    Bytes b = header(0, 1, 0);
    // The question's name starts at offset 12, so this pointer leads back to itself.
    append(b, {0xc0, 12, 0, 12, 0, 1});  // a pointer to itself
    return b;
}

Bytes two_pointer_loop() {
    Bytes b = header(0x8400, 0, 1);
    // Offset 12 holds "a", offset 14 a pointer to 16, and offset 16 a pointer back to 12, so
    // following them never reaches a root label.
    append(b, {1, 'a', 0xc0, 16});  // "a" then a pointer forward to the next pointer
    append(b, {0xc0, 12});          // which points back to the start
    return b;
}

Bytes long_name() {
    Bytes n;
    // Five labels of 63 octets plus the root make 321 octets, each label legal but the name over
    // 255.
    for (int i = 0; i < 5; ++i) {
        n.push_back(63);
        n.insert(n.end(), 63, 'x');
    }
    n.push_back(0);
    return with_question(n);
}

// One answer owned by "h.local.", class 1 and TTL 120. A declared_length of 0 or more replaces the
// real rdata length in rdlength.
Bytes record(std::uint16_t type, Bytes rdata, int declared_length = -1) {
    Bytes b = header(0x8400, 0, 1);
    append_name(b, {"h", "local"});
    const int len = declared_length < 0 ? static_cast<int>(rdata.size()) : declared_length;
    append(b, {type >> 8, type & 0xff, 0, 1, 0, 0, 0, 120, len >> 8, len & 0xff});
    b.insert(b.end(), rdata.begin(), rdata.end());
    return b;
}

Bytes huge_counts() {
    Bytes b = header(0x8400, 0, 0);
    // Octets 6 and 7 are the answer count, and no octet follows the header.
    b[6] = b[7] = 0xff;  // 65535 answers in a 12-octet packet
    return b;
}

}  // namespace

// Each packet breaks one rule. For example, 0xc3ff points at offset 1023 of a short packet, a lone
// 0xc0 lacks its second octet, and 0x41 has the reserved top bits 01. One SRV has rdlength 8 but
// its target ends at octet 9, one PTR name ends with an octet left over, and one TXT string claims
// 5 octets but only 2 follow.
INSTANTIATE_TEST_SUITE_P(
    Codec, Malformed,
    testing::Values(MalformedCase{"shorter than a header", Bytes{0, 0, 0}},
                    MalformedCase{"pointer to itself", pointer_loop()},
                    MalformedCase{"loop through two pointers", two_pointer_loop()},
                    MalformedCase{"pointer beyond the packet", with_question({0xc3, 0xff})},
                    MalformedCase{"pointer cut in half", with_question({0xc0})},
                    MalformedCase{"label runs past the end", with_question({10, 'a', 'b'})},
                    MalformedCase{"reserved label type 0x40", with_question({0x41, 'a', 0})},
                    MalformedCase{"name over 255 octets", long_name()},
                    MalformedCase{"counts the packet cannot hold", huge_counts()},
                    MalformedCase{"question cut before its class",
                                  [] {
                                      Bytes b = header(0, 1, 0);
                                      append_name(b, {"a"});
                                      append(b, {0, 12});
                                      return b;
                                  }()},
                    MalformedCase{"rdlength past the end", record(rrtype::A, {1, 2, 3, 4}, 40)},
                    MalformedCase{"A record of 3 octets", record(rrtype::A, {1, 2, 3})},
                    MalformedCase{"AAAA record of 4 octets", record(rrtype::AAAA, {1, 2, 3, 4})},
                    MalformedCase{"SRV shorter than its fixed part", record(rrtype::SRV, {0, 0, 0, 0, 0})},
                    MalformedCase{"SRV target longer than rdlength",
                                  record(rrtype::SRV, {0, 0, 0, 0, 0, 80, 1, 'x', 0}, 8)},
                    MalformedCase{"PTR with trailing octets", record(rrtype::PTR, {1, 'x', 0, 7})},
                    MalformedCase{"TXT string past its record", record(rrtype::TXT, {5, 'a', 'b'})}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return case_name(info.param.what); });

// Every prefix, from empty to one octet short, must throw: the header's counts always promise more
// than a cut packet holds.
TEST(Codec, EveryTruncationOfAValidPacketIsRejectedNotMisread) {
    const Bytes full = zeroconf_style_response();
    for (std::size_t n = 0; n < full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(parse_message(cut), ParseError) << "length " << n;
    }
}

TEST(Codec, EncoderRefusesNamesTheWireCannotCarry) {
    Message m;
    // A 64-octet label exceeds the 63 that a length octet may give.
    m.questions.push_back({std::string(64, 'a') + ".local.", rrtype::A, class_in, false});
    EXPECT_THROW(encode_message(m), std::invalid_argument);
    // Two dots in a row make an empty label, which on the wire would end the name early.
    m.questions[0].name = "a..local.";
    EXPECT_THROW(encode_message(m), std::invalid_argument);
}

TEST(Codec, CompressionNeverMergesNamesThatDifferInBytesOrCase) {
    // a label holding a NUL, and the same name in another case, must not be
    // written as pointers to look-alike names
    Message m;
    m.flags = 0x8400;
    // The explicit length keeps the embedded NUL, so "a\0b" is one label, unlike the two labels of
    // "a.b". The round trip compares names exactly, so neither these two names nor the case
    // variants may be written as pointers to each other.
    m.answers.push_back({std::string("a\0b.local.", 10), rrtype::A, class_in, false, 1, AData{{1, 2, 3, 4}}});
    m.answers.push_back({"a.b.local.", rrtype::A, class_in, false, 1, AData{{1, 2, 3, 5}}});
    m.answers.push_back({"HOST.local.", rrtype::A, class_in, false, 1, AData{{1, 2, 3, 6}}});
    m.answers.push_back({"host.local.", rrtype::A, class_in, false, 1, AData{{1, 2, 3, 7}}});
    EXPECT_EQ(parse_message(encode_message(m)), m);
}

namespace {

// Questions whose names are nothing but a pointer to the name of the question
// before: the n-th takes n pointers to read. 1482 of them fill 8.9 KB.
Bytes pointer_chain(std::size_t questions) {
    // The first question "a" sits at offset 12, and each later question is only a pointer to the
    // one before. For 1482 questions that is 12 + 7 + 1481 × 6 = 8905 octets.
    Bytes b = header(0, static_cast<std::uint16_t>(questions), 0);
    std::size_t previous = b.size();
    append(b, {1, 'a', 0, 0, 1, 0, 1});
    for (std::size_t i = 1; i < questions; ++i) {
        const std::size_t at = b.size();
        // The high six bits of the offset go into the 0xc0 octet. For example, the second question
        // at offset 19 points at 12.
        append(b, {0xc0 | static_cast<int>(previous >> 8), static_cast<int>(previous & 0xff), 0, 1, 0, 1});
        previous = at;
    }
    return b;
}

// Names that each add one label to the name before, written as our encoder
// writes them: "x.", "x.x.", "x.x.x.", ... (the n-th takes n - 1 pointers).
Bytes nested_names(std::size_t questions) {
    Message m;
    // The names come from the encoder, so they are compressed as the codec itself writes them.
    std::string name = "x.";
    for (std::size_t i = 0; i < questions; ++i, name = "x." + name)
        m.questions.push_back({name, rrtype::A, class_in, false});
    return encode_message(m);
}

// One 127-label name, then questions that each point at it.
Bytes references_to_a_deep_name(std::size_t questions) {
    Bytes b = header(0, static_cast<std::uint16_t>(questions), 0);
    // 127 one-letter labels take 127 × 2 + 1 = 255 octets, the largest name allowed.
    std::vector<std::string> labels(127, "y");
    append_name(b, labels);
    append(b, {0, 1, 0, 1});
    for (std::size_t i = 1; i < questions; ++i) append(b, {0xc0, 12, 0, 1, 0, 1});
    return b;
}

// The largest plain message: questions of one-letter names, nothing compressed.
Bytes plain_questions(std::size_t octets) {
    Bytes b = header(0, 0, 0);
    std::uint16_t n = 0;
    // Each question takes 7 octets (length, letter, root, type, class), and questions are added
    // while the next one still fits.
    while (b.size() + 7 <= octets) {
        append(b, {1, 'a' + n % 26, 0, 0, 1, 0, 1});
        ++n;
    }
    // The question count is only known after the loop, so it is written into octets 4 and 5
    // afterwards.
    b[4] = static_cast<std::uint8_t>(n >> 8);
    b[5] = static_cast<std::uint8_t>(n);
    return b;
}

struct StepCase {
    const char* what;
    Bytes packet;
    bool accepted;
};

class NameSteps : public testing::TestWithParam<StepCase> {};

}  // namespace

TEST_P(NameSteps, OnlyPacketsThatPointAroundTooMuchAreRefused) {
    const auto& c = GetParam();
    // Every packet fits max_message_size, so a refusal comes from the pointer steps and not from
    // the size.
    ASSERT_LE(c.packet.size(), max_message_size) << c.what;
    if (c.accepted)
        EXPECT_NO_THROW(parse_message(c.packet)) << c.what;
    else
        EXPECT_THROW(parse_message(c.packet), ParseError) << c.what;
}

// Chains of 5 questions and names nested 16 deep pass, while chains of 40 or 1482 questions,
// nesting 120 deep and 1000 references to a 255-octet name are refused.
INSTANTIATE_TEST_SUITE_P(
    Codec, NameSteps,
    testing::Values(StepCase{"1482 questions each pointing at the one before", pointer_chain(1482), false},
                    StepCase{"40 questions each pointing at the one before", pointer_chain(40), false},
                    StepCase{"a few questions each pointing at the one before", pointer_chain(5), true},
                    StepCase{"names nested 16 deep, compressed as usual", nested_names(16), true},
                    StepCase{"names nested 120 deep", nested_names(120), false},
                    StepCase{"1000 references to a 127-label name", references_to_a_deep_name(1000), false},
                    StepCase{"the largest plain packet", plain_questions(max_message_size), true}),
    [](const testing::TestParamInfo<StepCase>& info) { return case_name(info.param.what); });

TEST(Codec, AFullSizeResponseCompressedTheUsualWayIsRead) {
    // 60 instances with SRV, TXT and address records: every name after the
    // first refers back to the type or to its instance
    Message m;
    m.flags = 0x8400;
    for (int i = 0; i < 60; ++i) {
        const std::string inst = "Exam Room Server " + std::to_string(i) + "._qzm-dns._udp.local.";
        const std::string host = "room-" + std::to_string(i) + ".local.";
        m.answers.push_back({"_qzm-dns._udp.local.", rrtype::PTR, class_in, false, 4500, PtrData{inst}});
        m.additionals.push_back({inst, rrtype::SRV, class_in, true, 120, SrvData{0, 0, 13579, host}});
        m.additionals.push_back({inst, rrtype::TXT, class_in, true, 4500, TxtData{{"ver=1"}}});
        m.additionals.push_back(
            {host, rrtype::A, class_in, true, 120, AData{{10, 0, 0, static_cast<std::uint8_t>(i)}}});
    }
    const Bytes wire = encode_message(m);
    // Sixty instances with four records each still fit one message once compressed, and the parse
    // must read them back within the step limit.
    ASSERT_LE(wire.size(), max_message_size);
    EXPECT_EQ(parse_message(wire), m);
}
