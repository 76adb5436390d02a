// The querier's protocol logic, without sockets or threads: a record cache,
// the query schedule of each browse, and the events derived from the cache.
// The daemon feeds it parsed responses and clock ticks and sends what it
// asks to send; tests drive it the same way with a clock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mdns/mdns.hpp"
#include "mdns/message.hpp"

namespace pelmark::mdns {

using Clock = std::chrono::steady_clock;

struct OutgoingQuery {
    std::vector<Question> questions;
    std::vector<ResourceRecord> known_answers;
};

class Querier {
public:
    using Sender = std::function<void(const OutgoingQuery&)>;
    explicit Querier(Sender send);

    // Registers a browse, emits SearchStarted(started_text) on `events` and
    // sends the first query at once.
    void add_browse(const std::string& service_type, EventReceiver events, const std::string& started_text,
                    Clock::time_point now);
    // Takes the records of a response's answer and additional sections.
    void handle_response(const Message& message, Clock::time_point now);
    // Expires records and sends every query that is due.
    void tick(Clock::time_point now);
    // When tick() next has something to do.
    Clock::time_point next_deadline() const;
    // Each browse reports SearchStopped and its stream is closed.
    void stop_all();

    std::size_t cache_size() const;
    static constexpr std::size_t max_cache_entries = 4096;
    static constexpr std::size_t max_known_answers = 24;

private:
    struct Entry {
        ResourceRecord record;
        Clock::time_point received;
        Clock::time_point expires;
        int refresh_step = 0;  // refresh queries sent for this entry (at 80/85/90/95 % of its TTL)
        bool goodbye = false;
    };
    using Key = std::pair<std::string, std::uint16_t>;  // lower-cased name, type

    struct Instance {
        std::string fullname;
        std::optional<ResolvedService> last_resolved;
        Clock::time_point next_query{};
        std::chrono::milliseconds query_interval{0};
        int last_need = -1;  // what the last follow-up query asked for
    };
    struct Browse {
        std::string service_type;
        EventReceiver events;
        Clock::time_point next_query{};
        std::chrono::milliseconds query_interval{0};
        std::map<std::string, Instance> instances;  // by lower-cased full name
    };

    void add_record(const ResourceRecord& rr, Clock::time_point now);
    bool relevant(const ResourceRecord& rr) const;
    void expire(Clock::time_point now);
    void update_browses(Clock::time_point now);
    void send_due_queries(Clock::time_point now);
    std::optional<ResolvedService> view_of(const Browse& b, const Instance& inst) const;
    const std::vector<Entry>* entries(const std::string& name, std::uint16_t type) const;
    static Clock::time_point refresh_time(const Entry& e);
    std::vector<Entry*> refresh_candidates(const Browse& b, std::uint16_t kind);

    Sender send_;
    std::map<Key, std::vector<Entry>> cache_;
    std::vector<Browse> browses_;
};

}  // namespace pelmark::mdns
