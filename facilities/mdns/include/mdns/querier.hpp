// The querier's protocol logic, without sockets or threads: a record cache,
// the query schedule of each browse, and the events derived from the cache.
// The daemon feeds it parsed responses and clock ticks and sends what it
// asks to send; tests drive it the same way with a clock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
    // Takes the records of a response's answer and additional sections, sent
    // from `from` (which the cache holds to account for them).
    void handle_response(const Message& message, Clock::time_point now, const asio::ip::address& from = {});
    // Expires records and sends every query that is due.
    void tick(Clock::time_point now);
    // When tick() next has something to do.
    Clock::time_point next_deadline() const;
    // Each browse reports SearchStopped and its stream is closed.
    void stop_all();

    std::size_t cache_size() const { return cache_entries_; }

    // The cache keeps the records of the browsed types and the addresses of
    // the hosts their SRV records name. Addresses of other hosts are kept too
    // (their SRV record may come later), but for a shorter time, and they are
    // the first to make room when the cache is full; one sender and one host
    // name can hold only so much of it.
    static constexpr std::size_t max_cache_entries = 4096;
    static constexpr std::size_t max_entries_per_sender = 256;
    static constexpr std::size_t max_addresses_per_name = 16;  // of one type
    static constexpr std::uint32_t max_ttl = 4500;             // seconds
    static constexpr std::uint32_t max_unrelated_ttl = 120;    // seconds, an address no SRV record names
    static constexpr std::size_t max_known_answers = 24;

private:
    using Key = std::pair<std::string, std::uint16_t>;  // lower-cased name, type
    using Serial = std::uint64_t;                       // order of arrival: the lowest is the oldest
    struct Entry {
        ResourceRecord record;
        asio::ip::address sender;
        Clock::time_point received;
        Clock::time_point expires;
        int refresh_step = 0;  // refresh queries sent for this entry (at 80/85/90/95 % of its TTL)
        bool goodbye = false;
        Serial serial = 0;
    };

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

    void add_record(const ResourceRecord& rr, const asio::ip::address& from, Clock::time_point now);
    bool relevant(const ResourceRecord& rr) const;
    void expire(Clock::time_point now);
    void update_browses(Clock::time_point now);
    void send_due_queries(Clock::time_point now);
    std::optional<ResolvedService> view_of(const Browse& b, const Instance& inst) const;
    const std::vector<Entry>* entries(const std::string& name, std::uint16_t type) const;
    const SrvData* best_srv(const std::string& instance) const;
    static Clock::time_point refresh_time(const Entry& e);
    std::vector<Entry*> refresh_candidates(const Browse& b, std::uint16_t kind);

    // Cache book-keeping: every entry is in the indexes below while it is in cache_.
    bool needed(const Key& key) const;
    void insert(const Key& key, Entry entry);
    void remove(Serial serial);
    void index(const Key& key, const Entry& e);
    void unindex(const Key& key, const Entry& e);
    void set_expiry(Entry& e, Clock::time_point when);
    void reclassify_addresses(const std::string& host_key);
    bool make_room(const Key& key, const asio::ip::address& from);

    Sender send_;
    std::map<Key, std::vector<Entry>> cache_;
    std::size_t cache_entries_ = 0;
    Serial next_serial_ = 1;
    std::map<Serial, Key> where_;
    std::set<std::pair<Clock::time_point, Serial>> by_expiry_;
    std::set<Serial> unrelated_;  // addresses no cached SRV record names: evicted first
    std::set<Serial> kept_;       // the rest
    std::map<asio::ip::address, std::set<Serial>> by_sender_;
    std::map<std::string, int> srv_targets_;  // lower-cased host names of cached SRV records
    std::vector<Browse> browses_;
};

}  // namespace pelmark::mdns
