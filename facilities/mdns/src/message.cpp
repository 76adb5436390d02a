/*
 * Converts between the DNS wire format and Message. parse_message reads the header, the questions
 * and the three record sections through Reader, which checks the bounds of every read and expands
 * compressed names. encode_message writes them back through a single Writer, which replaces a
 * repeated name suffix with a pointer. Names are kept in presentation form, with '.' between
 * labels and '\' escaping a literal dot or backslash; split_name and join_labels convert that form
 * to and from label lists, and name_key gives the lowercased form used to compare names. Parsing
 * failures throw ParseError, and encoding failures throw std::invalid_argument.
 */
#include "mdns/message.hpp"

#include <algorithm>
#include <map>

namespace pelmark::mdns {
namespace {

// The fixed header: id, flags and four section counts, two octets each.
constexpr std::size_t header_size = 12;
constexpr std::size_t min_question_size = 5;  // root name + type + class
constexpr std::size_t min_record_size = 11;   // root name + type + class + ttl + rdlength
constexpr std::size_t max_label = 63;
constexpr std::size_t max_name_wire = 255;

// Only A to Z are folded; every other octet is kept as it is, so non-ASCII letters that differ
// only in case give different keys.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends one label in presentation form: "." and "\\" inside it are escaped.
void append_label(std::string& out, const char* p, std::size_t n) {
    // For example the 3-octet label a.b is appended as a\.b followed by the separating dot; an
    // empty label appends only the dot.
    const char* end = p + n;
    for (;;) {
        const char* special = std::find_if(p, end, [](char c) { return c == '.' || c == '\\'; });
        out.append(p, special);
        if (special == end) break;
        out.push_back('\\');
        out.push_back(*special);
        p = special + 1;
    }
    out.push_back('.');
}

void append_label(std::string& out, const std::string& label) { append_label(out, label.data(), label.size()); }

class Reader {
public:
    // The step allowance grows with the packet: size times max_name_steps_per_octet, shared by
    // every name read from this message.
    explicit Reader(std::span<const std::uint8_t> data)
        : data_(data), name_steps_left_(data.size() * max_name_steps_per_octet) {}

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }

    std::uint8_t u8() {
        need(1);
        return data_[pos_++];
    }
    std::uint16_t u16() {
        need(2);
        // Network order: the first octet is the high half.
        std::uint16_t v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t hi = u16();
        // The high half is read in its own statement, because in a single expression the order of
        // the two u16 calls would be unspecified.
        return (hi << 16) | u16();
    }
    // The span views the packet itself, so it is valid only while the packet is.
    std::span<const std::uint8_t> bytes(std::size_t n) {
        need(n);
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

    // Reads a possibly compressed name at the current position. Pointers must
    // point strictly before the label that holds them, so every jump moves
    // backwards and a loop cannot form. Every label read and every pointer
    // followed is one step of the message's allowance
    // (max_name_steps_per_octet), so names that point at names again and
    // again cost no more than the names of a plain packet four times the size.
    // The labels are gathered in a buffer kept for the whole message, so each
    // name is allocated once, at its size.
    std::string name() {
        std::string& out = name_buffer_;
        out.clear();
        // Starts at 1 for the terminating root octet, so the 255 limit covers the whole wire name.
        std::size_t wire_len = 1;
        std::size_t cursor = pos_;
        // For example a name at offset 40 pointing to 20 sets this to 20, so a pointer met there
        // must go below 20.
        std::size_t lowest_target = cursor;  // pointers must go below everything visited
        bool jumped = false;
        for (;;) {
            if (cursor >= data_.size()) throw ParseError("name runs past the end of the packet");
            std::uint8_t len = data_[cursor];
            if (len == 0) {
                ++cursor;
                break;
            }
            if (name_steps_left_ == 0) throw ParseError("names take more steps to read than the packet allows");
            --name_steps_left_;
            if ((len & 0xc0) == 0xc0) {
                if (cursor + 1 >= data_.size()) throw ParseError("truncated compression pointer");
                // The low six bits of the first octet and all of the second form a 14-bit offset,
                // e.g. 0xc0 0x0c points to offset 12, the first octet after the header.
                std::size_t target = (static_cast<std::size_t>(len & 0x3f) << 8) | data_[cursor + 1];
                if (target >= lowest_target) throw ParseError("compression pointer does not point backwards");
                // Only the first pointer decides where the message continues: two octets after it.
                // Later jumps move only the cursor.
                if (!jumped) pos_ = cursor + 2;
                jumped = true;
                lowest_target = target;
                cursor = target;
                continue;
            }
            // The label types 01 and 10 in the top two bits are refused.
            if ((len & 0xc0) != 0) throw ParseError("unsupported label type");
            if (cursor + 1 + len > data_.size()) throw ParseError("label runs past the end of the packet");
            wire_len += 1u + len;
            if (wire_len > max_name_wire) throw ParseError("name longer than 255 octets");
            append_label(out, reinterpret_cast<const char*>(&data_[cursor + 1]), len);
            cursor += 1u + len;
        }
        // A name with no pointer ends after its root octet, which is where reading continues.
        if (!jumped) pos_ = cursor;
        // The root name has no labels and reads as "."; a copy is returned so the buffer keeps its
        // capacity for the next name.
        return out.empty() ? std::string(".") : std::string(out);
    }

private:
    void need(std::size_t n) const {
        if (n > remaining()) throw ParseError("truncated packet");
    }
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::size_t name_steps_left_;
    std::string name_buffer_;
};

// Each known type must use exactly rdlength octets: A and AAAA check the length first, and the
// rest compare position with end afterwards. Unknown types are kept as raw octets.
RData parse_rdata(Reader& r, std::uint16_t type, std::size_t rdlength) {
    const std::size_t start = r.pos();
    const std::size_t end = start + rdlength;
    auto check_end = [&] {
        if (r.pos() != end) throw ParseError("record data length does not match its contents");
    };
    switch (type) {
    case rrtype::A: {
        if (rdlength != 4) throw ParseError("A record data is not 4 octets");
        AData a;
        auto b = r.bytes(4);
        std::copy(b.begin(), b.end(), a.bytes.begin());
        return a;
    }
    case rrtype::AAAA: {
        if (rdlength != 16) throw ParseError("AAAA record data is not 16 octets");
        AaaaData a;
        auto b = r.bytes(16);
        std::copy(b.begin(), b.end(), a.bytes.begin());
        return a;
    }
    case rrtype::PTR: {
        PtrData p{r.name()};
        check_end();
        return p;
    }
    case rrtype::SRV: {
        // 7 is the three 16-bit fields plus at least the root octet of the target name.
        if (rdlength < 7) throw ParseError("SRV record data too short");
        SrvData s;
        s.priority = r.u16();
        s.weight = r.u16();
        s.port = r.u16();
        s.target = r.name();
        check_end();
        return s;
    }
    case rrtype::TXT: {
        TxtData t;
        // TXT data is a run of strings, each with a length octet in front. Empty strings are
        // dropped, so a record holding a single empty string parses as no strings.
        while (r.pos() < end) {
            std::size_t n = r.u8();
            if (r.pos() + n > end) throw ParseError("TXT string runs past its record");
            auto b = r.bytes(n);
            if (n > 0) t.strings.emplace_back(reinterpret_cast<const char*>(b.data()), n);
        }
        check_end();
        return t;
    }
    default: {
        auto b = r.bytes(rdlength);
        return RawData{std::vector<std::uint8_t>(b.begin(), b.end())};
    }
    }
}

ResourceRecord parse_record(Reader& r) {
    ResourceRecord rr;
    rr.name = r.name();
    rr.type = r.u16();
    std::uint16_t cls = r.u16();
    // In mDNS the top bit of the class is the cache-flush flag and the other 15 bits are the class
    // itself.
    rr.cache_flush = (cls & 0x8000) != 0;
    rr.rrclass = cls & 0x7fff;
    rr.ttl = r.u32();
    std::size_t rdlength = r.u16();
    // Checked here, before parse_rdata, so no record can claim more data than is left in the
    // packet.
    if (rdlength > r.remaining()) throw ParseError("record data runs past the end of the packet");
    rr.data = parse_rdata(r, rr.type, rdlength);
    return rr;
}

// Encoder with suffix compression.
class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(const void* p, std::size_t n) {
        auto b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    // For each suffix of the name, starting with the whole name, the key is its exact wire form.
    // The first suffix already written becomes a two-octet pointer. For example, after
    // "_ipp._tcp.local." is written at offset 12, "_tcp.local." is recorded at 17, so
    // "_http._tcp.local." becomes the label _http followed by 0xc011. Keys keep case, so suffixes
    // that differ only in case are not shared.
    void name(const std::string& text) {
        auto labels = split_name(text);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::string key;
            // length-prefixed and case-kept, so the key is exact wire form
            for (std::size_t j = i; j < labels.size(); ++j) {
                key.push_back(static_cast<char>(labels[j].size()));
                key += labels[j];
            }
            if (auto it = offsets_.find(key); it != offsets_.end()) {
                u16(static_cast<std::uint16_t>(0xc000 | it->second));
                return;
            }
            // Only offsets that fit in the pointer's 14 bits are recorded.
            if (out_.size() < 0x3fff) offsets_.emplace(key, out_.size());
            u8(static_cast<std::uint8_t>(labels[i].size()));
            bytes(labels[i].data(), labels[i].size());
        }
        u8(0);
    }
    std::size_t size() const { return out_.size(); }
    void patch_u16(std::size_t at, std::uint16_t v) {
        out_[at] = static_cast<std::uint8_t>(v >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(v);
    }
    // Moves the buffer out; the Writer holds nothing usable after this.
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
    std::map<std::string, std::size_t> offsets_;
};

void write_record(Writer& w, const ResourceRecord& rr) {
    w.name(rr.name);
    w.u16(rr.type);
    w.u16(static_cast<std::uint16_t>((rr.rrclass & 0x7fff) | (rr.cache_flush ? 0x8000 : 0)));
    w.u32(rr.ttl);
    std::size_t len_at = w.size();
    // A placeholder for rdlength, patched once the data is written, because compressed names make
    // the length unknown in advance.
    w.u16(0);
    std::size_t start = w.size();
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, PtrData>) {
                w.name(d.target);
            } else if constexpr (std::is_same_v<T, SrvData>) {
                w.u16(d.priority);
                w.u16(d.weight);
                w.u16(d.port);
                w.name(d.target);
            } else if constexpr (std::is_same_v<T, TxtData>) {
                // No strings is written as one empty string, since the data must hold at least
                // one.
                if (d.strings.empty()) w.u8(0);
                for (const auto& s : d.strings) {
                    if (s.size() > 255) throw std::invalid_argument("TXT string longer than 255 octets");
                    w.u8(static_cast<std::uint8_t>(s.size()));
                    w.bytes(s.data(), s.size());
                }
            } else {
                w.bytes(d.bytes.data(), d.bytes.size());
            }
        },
        rr.data);
    std::size_t len = w.size() - start;
    if (len > 0xffff) throw std::invalid_argument("record data too long");
    w.patch_u16(len_at, static_cast<std::uint16_t>(len));
}

}  // namespace

std::string name_key(const std::string& name) {
    std::string k = name;
    for (char& c : k) c = ascii_lower(c);
    return k;
}

bool same_name(const std::string& a, const std::string& b) { return name_key(a) == name_key(b); }

// A backslash takes the next character literally, and a backslash at the very end is kept as a
// character. A trailing dot is optional: "a.b" and "a.b." both give {a, b}. An empty label, as in
// "a..b" or ".a", throws, and so does a label over 63 octets or a wire length over 255.
std::vector<std::string> split_name(const std::string& name) {
    std::vector<std::string> labels;
    std::string cur;
    std::size_t wire = 1;
    if (name.empty() || name == ".") return labels;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '\\' && i + 1 < name.size()) {
            cur.push_back(name[++i]);
        } else if (c == '.') {
            if (cur.empty()) throw std::invalid_argument("empty label in name: " + name);
            labels.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) labels.push_back(std::move(cur));
    for (const auto& l : labels) {
        if (l.size() > max_label) throw std::invalid_argument("label longer than 63 octets in name: " + name);
        wire += 1 + l.size();
    }
    if (wire > max_name_wire) throw std::invalid_argument("name longer than 255 octets: " + name);
    return labels;
}

// Inverse of split_name: each label is escaped and ends with a dot, and an empty list gives ".".
std::string join_labels(const std::vector<std::string>& labels) {
    if (labels.empty()) return ".";
    std::string out;
    for (const auto& l : labels) append_label(out, l);
    return out;
}

Message parse_message(std::span<const std::uint8_t> packet) {
    if (packet.size() < header_size) throw ParseError("packet shorter than a DNS header");
    Reader r(packet);
    Message m;
    m.id = r.u16();
    m.flags = r.u16();
    std::size_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
    // Every entry needs a minimum number of octets; refuse counts the packet
    // cannot hold before reserving anything.
    if (qd * min_question_size + (an + ns + ar) * min_record_size > r.remaining())
        throw ParseError("section counts exceed the packet size");
    // After the check above, reserve is bounded by the packet: a 100-octet packet, 88 octets after
    // the header, can claim at most 17 questions and no records.
    m.questions.reserve(qd);
    for (std::size_t i = 0; i < qd; ++i) {
        Question q;
        q.name = r.name();
        q.type = r.u16();
        std::uint16_t cls = r.u16();
        // The top bit of a question's class asks for a unicast response; the other 15 bits are the
        // class.
        q.unicast_response = (cls & 0x8000) != 0;
        q.qclass = cls & 0x7fff;
        m.questions.push_back(std::move(q));
    }
    // The sections follow in wire order, answers then authorities then additionals, each
    // continuing at the Reader's current position. Any octets after the last record are left
    // unread.
    for (auto [count, section] :
         {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
        section->reserve(count);
        for (std::size_t i = 0; i < count; ++i) section->push_back(parse_record(r));
    }
    return m;
}

// Each section count must fit in 16 bits. Questions and records share one Writer, so a name in any
// section can point back to a suffix written earlier in the message.
std::vector<std::uint8_t> encode_message(const Message& m) {
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
        if (n > 0xffff) throw std::invalid_argument("too many entries in a section");
        w.u16(static_cast<std::uint16_t>(n));
    }
    for (const auto& q : m.questions) {
        w.name(q.name);
        w.u16(q.type);
        w.u16(static_cast<std::uint16_t>((q.qclass & 0x7fff) | (q.unicast_response ? 0x8000 : 0)));
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& rr : *section) write_record(w, rr);
    return w.take();
}

}  // namespace pelmark::mdns
