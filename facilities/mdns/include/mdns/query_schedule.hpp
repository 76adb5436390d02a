// The querier's sending: the budget of datagrams, the query datagram being
// filled, and the back-off of questions that stay unanswered.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mdns/message.hpp"

namespace pelmark::mdns {

using Clock = std::chrono::steady_clock;

struct OutgoingQuery {
    std::vector<Question> questions;
    std::vector<ResourceRecord> known_answers;
    // Sent once more as a one-shot query from the daemon's ephemeral port
    // (without known answers): a browse's own scheduled queries and the
    // follow-up questions of its instances. The one-shot copy is answered at
    // once by unicast, the quickest answer, and the one a responder that
    // answers only by unicast gives (as does a host whose firewall admits no
    // multicast traffic but unicast replies to its own queries); the one from
    // the mDNS port is answered by multicast with full lifetimes and
    // cache-flush bits, which continuous querying needs. Refreshes alone go
    // once.
    bool one_shot = false;
};

// The first interval of a question asked again while it stays unanswered,
// doubled each time up to the longest.
inline constexpr std::chrono::milliseconds first_query_interval{1000};
inline constexpr std::chrono::milliseconds max_query_interval{3600 * 1000};

inline void grow(std::chrono::milliseconds& interval) {
    interval = interval.count() == 0 ? first_query_interval : std::min(interval * 2, max_query_interval);
}

// The client's own sending, whatever arrives: at most burst datagrams at once
// and one more every 1 s / (max_per_second - burst), so never more than
// max_per_second in any one second (a one-shot copy counts as a datagram of
// its own). A leaky bucket: the theoretical arrival time of the next datagram.
class SendBudget {
public:
    static constexpr int max_per_second = 20;
    static constexpr int burst = 4;

    bool take(Clock::time_point now);                // false when none may go now
    Clock::time_point free_at(int datagrams) const;  // when that many may go

private:
    Clock::time_point next_{};
};

// One query datagram being filled: questions for many names share it, up to
// max_size octets (names counted uncompressed); the first question always
// goes, whatever its size.
class QueryDatagram {
public:
    static constexpr std::size_t max_size = 1400;     // octets
    static constexpr std::size_t header_size = 12;    // of every DNS message
    static constexpr std::size_t question_fixed = 4;  // a question's type and class

    // Octets a name takes at most on the wire (without compression).
    static std::size_t name_size(const std::string& name) { return name.size() + 2; }
    static std::size_t question_size(const std::string& name) { return name_size(name) + question_fixed; }

    bool empty() const { return query_.questions.empty(); }
    bool fits(std::size_t more) const { return empty() || size_ + more <= max_size; }
    // Asks about the name and type (once, however often asked); the caller saw that it fits.
    void ask(const std::string& name, std::uint16_t type);
    // Adds a known answer that takes `octets`; the caller saw that it fits.
    void add_known_answer(ResourceRecord answer, std::size_t octets);
    void mark_one_shot() { query_.one_shot = true; }
    const OutgoingQuery& query() const { return query_; }

private:
    OutgoingQuery query_;
    std::size_t size_ = header_size;
};

}  // namespace pelmark::mdns
