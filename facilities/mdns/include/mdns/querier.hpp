// The querier's protocol logic, without sockets or threads: the record cache
// (mdns/cache.hpp), the browses and the resolution of their instances
// (mdns/browse.hpp) and the sending budget (mdns/query_schedule.hpp), and the
// events derived from the cache. The daemon feeds it parsed responses and
// clock ticks and sends what it asks to send; tests drive it the same way
// with a clock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mdns/browse.hpp"
#include "mdns/cache.hpp"
#include "mdns/mdns.hpp"
#include "mdns/message.hpp"
#include "mdns/query_schedule.hpp"

namespace pelmark::mdns {

class Querier {
public:
    using Sender = std::function<void(const OutgoingQuery&)>;
    explicit Querier(Sender send);

    // Registers a browse, emits SearchStarted(started_text) on `events` and
    // sends the first query at once.
    void add_browse(const std::string& service_type, EventReceiver events, const std::string& started_text,
                    Clock::time_point now);
    // Takes the records of a response's answer and additional sections, sent
    // from `from` (which the cache holds to account for them); the records it
    // caches are moved out of `message`. The work done depends on the records
    // of the message and the cache entries they touch, not on the size of the
    // cache.
    void handle_response(Message message, Clock::time_point now, const asio::ip::address& from = {});
    // Expires records and sends what is due, as far as the sending budget allows.
    void tick(Clock::time_point now);
    // When tick() next has something to do.
    Clock::time_point next_deadline() const;
    // Each browse reports SearchStopped and its stream is closed.
    void stop_all();

    std::size_t cache_size() const { return cache_.size(); }
    std::size_t cache_octets() const { return cache_.octets(); }  // counted as in max_cache_octets

    // The cache keeps the records of the browsed types and the addresses of
    // the hosts their SRV records name, within these bounds (RecordCache).
    static constexpr std::size_t max_cache_entries = RecordCache::max_entries;
    static constexpr std::size_t max_entries_per_sender = RecordCache::max_entries_per_sender;
    static constexpr std::size_t entry_overhead = RecordCache::entry_overhead;
    static constexpr std::size_t max_cache_octets = RecordCache::max_octets;
    static constexpr std::size_t max_addresses_per_name = RecordCache::max_addresses_per_name;
    static constexpr std::uint32_t max_ttl = RecordCache::max_ttl;
    static constexpr std::uint32_t max_unrelated_ttl = RecordCache::max_unrelated_ttl;
    static constexpr std::size_t max_known_answers = Browse::max_known_answers;

    // The client's own sending (SendBudget), whatever arrives. Questions for
    // many instances share a datagram of at most max_query_size octets; an
    // instance is asked about at most once a second, then with back-off (the
    // next question of a resolution in progress, such as the host's address
    // once the SRV record came, goes at once). The instances' questions take
    // turns by sender: the sender whose instances were asked about longest
    // ago goes first, so a flood from many senders delays a real responder's
    // questions by one turn each at most.
    static constexpr int max_queries_per_second = SendBudget::max_per_second;
    static constexpr int query_burst = SendBudget::burst;
    static constexpr std::size_t max_query_size = QueryDatagram::max_size;

private:
    bool relevant(const ResourceRecord& rr, const std::string& key) const;  // key: the name's
    void settle(Clock::time_point now);
    void take_due_refreshes(Clock::time_point now);
    bool refresh_wanted(const RecordCache::Key& key) const;
    void send_due_queries(Clock::time_point now);
    // The steps of one datagram.
    bool send_one(Clock::time_point now);
    void ask_browse_questions(QueryDatagram& d, Clock::time_point now);
    void ask_refreshes(QueryDatagram& d);
    void ask_follow_ups(QueryDatagram& d, Clock::time_point now);
    int datagrams_due(Clock::time_point now) const;

    Sender send_;
    RecordCache cache_;
    std::vector<std::string> settling_;  // instance keys that settle() is bringing up to date
    std::vector<ServiceEvent> outbox_;   // a browse's events of one settle(), sent together
    // refreshes of resolved instances' records, not yet sent
    std::map<RecordCache::Key, Question> refresh_questions_;
    SendBudget budget_;
    std::uint64_t turns_ = 0;       // of the browses' follow-up turns
    Clock::time_point last_now_{};  // of the last send_due_queries()
    std::vector<Browse> browses_;
};

}  // namespace pelmark::mdns
