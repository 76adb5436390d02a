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
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mdns/mdns.hpp"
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

    std::size_t cache_size() const { return where_.size(); }
    std::size_t cache_octets() const { return octets_; }  // counted as in max_cache_octets

    // The cache keeps the records of the browsed types and the addresses of
    // the hosts their SRV records name. Addresses of other hosts are kept too
    // (their SRV record may come later), but for a shorter time, and they are
    // the first to make room when the cache or one sender's share of it is
    // full; one sender and one host name can hold only so much of it. When
    // the whole cache is full, the sender that holds the most of it makes
    // room, so senders of a flood cannot push out one that holds little.
    // What an entry holds is counted as its data's octets and
    // entry_overhead more; the cache holds max_cache_octets at most.
    static constexpr std::size_t max_cache_entries = 4096;
    static constexpr std::size_t max_entries_per_sender = 256;
    static constexpr std::size_t entry_overhead = 256;
    static constexpr std::size_t max_cache_octets = 8 << 20;
    static constexpr std::size_t max_addresses_per_name = 16;  // of one type
    static constexpr std::uint32_t max_ttl = 4500;             // seconds
    static constexpr std::uint32_t max_unrelated_ttl = 120;    // seconds, an address no SRV record names
    static constexpr std::size_t max_known_answers = 24;

    // The client's own sending, whatever arrives: at most query_burst
    // datagrams at once and one more every 1 s / (max_queries_per_second -
    // query_burst), so never more than max_queries_per_second in any one
    // second (a one-shot copy counts as a datagram of its own). Questions for
    // many instances share a datagram of at most max_query_size octets; an
    // instance is asked about at most once a second, then with back-off (the
    // next question of a resolution in progress, such as the host's address
    // once the SRV record came, goes at once). The instances' questions take
    // turns by sender: the sender whose instances were asked about longest
    // ago goes first, so a flood from many senders delays a real responder's
    // questions by one turn each at most.
    static constexpr int max_queries_per_second = 20;
    static constexpr int query_burst = 4;
    static constexpr std::size_t max_query_size = 1400;  // octets, names counted uncompressed

private:
    // Orders pairs as std::pair does, and finds one by a pair whose string is a
    // view (a name that is not copied for the look-up).
    struct PairOrder {
        using is_transparent = void;
        template <typename T>
        static const T& view(const T& v) { return v; }
        static std::string_view view(const std::string& s) { return s; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            if (auto c = view(a.first) <=> view(b.first); c != 0) return c < 0;
            return view(a.second) < view(b.second);
        }
    };
    using Key = std::pair<std::string, std::uint16_t>;  // lower-cased name, type
    using KeyView = std::pair<std::string_view, std::uint16_t>;
    using Serial = std::uint64_t;                       // order of arrival: the lowest is the oldest
    struct Entry {
        ResourceRecord record;
        const std::string* data = nullptr;  // the record's data in comparable form: its key in Group::by_data
        std::string target_key;             // a PTR or SRV record's target, lower-cased (else empty)
        asio::ip::address sender;
        Clock::time_point received;
        Clock::time_point expires;
        int refresh_step = 0;  // refresh queries sent for this entry (at 80/85/90/95 % of its TTL)
        bool goodbye = false;
        // Marked for removal by a cache-flush answer (RFC 6762 10.2): it goes
        // in a second and meanwhile takes no part in any answer.
        bool flushed = false;
    };
    // The records of one name and type.
    struct Group {
        std::map<Serial, Entry> entries;        // in order of arrival
        std::unordered_map<std::string, Serial> by_data;  // Entry::data -> serial
        Serial flushed_through = 0;             // the entries up to here are flushed or newer than the flush
    };

    struct Instance {
        std::string fullname;
        std::optional<ResolvedService> last_resolved;
        Clock::time_point next_query{};
        std::chrono::milliseconds query_interval{0};
        Clock::time_point last_asked = Clock::time_point::min();
        int last_need = -1;   // what the follow-up queries ask for; 0: nothing
        int asked_need = 0;   // what was asked at last_asked
        bool queued = false;  // in its browse's follow-up queue
        asio::ip::address owner;  // the sender that named it first: whose turn its questions take
    };
    // The follow-up queries due for the instances one sender named.
    struct SenderDue {
        std::set<std::pair<Clock::time_point, std::string>, PairOrder> items;  // (when, instance key)
        std::uint64_t turn = 0;  // when its instances were last asked about (0: never)
    };
    struct Browse {
        std::string service_type;
        std::string type_key;
        EventReceiver events;
        Clock::time_point next_query{};
        std::chrono::milliseconds query_interval{0};
        bool refresh_due = false;  // one of its PTR records wants refreshing
        std::unordered_map<std::string, Instance> instances;  // by lower-cased full name
        std::map<asio::ip::address, SenderDue> due;                // follow-up queries of its instances
        std::set<std::pair<Clock::time_point, asio::ip::address>> due_heads;  // each sender's earliest
    };
    // Instances of one type named by live (not flushed) PTR records.
    struct PtrTarget {
        int records = 0;
        std::string name;  // as received first
        asio::ip::address sender;  // of the record that named it first
    };
    // Leaky bucket of the sending budget (the theoretical arrival time of the
    // next datagram).
    struct Budget {
        Clock::time_point next{};
        bool take(Clock::time_point now);
        Clock::time_point free_at(int datagrams) const;  // when that many may go
    };

    void add_record(ResourceRecord& rr, const asio::ip::address& from, Clock::time_point now);  // moves rr when cached
    bool relevant(const ResourceRecord& rr, const std::string& key) const;  // key: the name's
    void expire(Clock::time_point now);
    void settle(Clock::time_point now);
    void sync(Browse& b, const std::string& key, Clock::time_point now, std::vector<ServiceEvent>& events);
    void schedule(Browse& b, const std::string& key, Instance& inst, Clock::time_point when);
    void unschedule(Browse& b, const std::string& key, Instance& inst);
    int need_of(const std::string& instance_key, const SrvData* srv) const;
    void take_due_refreshes(Clock::time_point now);
    bool refresh_wanted(const Key& key) const;
    void send_due_queries(Clock::time_point now);
    bool send_one(Clock::time_point now);
    int datagrams_due(Clock::time_point now) const;
    std::optional<ResolvedService> view_of(const Browse& b, const std::string& key, const Instance& inst,
                                           const SrvData* srv) const;
    const Group* group(const std::string& name, std::uint16_t type) const;
    const Group* group_of_key(std::string_view key, std::uint16_t type) const;  // key: a lower-cased name
    const SrvData* best_srv(const std::string& instance_key) const;
    static Clock::time_point refresh_time(const Entry& e);

    // Cache book-keeping: every entry is in the indexes below while it is in cache_.
    bool needed(const Key& key) const;
    void insert(const Key& key, Entry entry, std::string data);
    void remove(Serial serial);
    void index(const Key& key, Serial serial, const Entry& e);
    void unindex(const Key& key, Serial serial, const Entry& e);
    void count_live(const Key& key, const Entry& e, int delta);
    void touch(const Key& key, const Entry& e);
    void mark_flushed(const Key& key, Serial serial, Entry& e, Clock::time_point now);
    void set_expiry(Serial serial, Entry& e, Clock::time_point when);
    void drop_refresh(Serial serial, const Entry& e);
    void reclassify_addresses(const std::string& host_key);
    bool make_room(const Key& key, const asio::ip::address& from, std::size_t octets);

    struct Share {  // one sender's entries
        std::set<Serial> unrelated, kept;
        std::size_t octets = 0;  // what they hold, counted as in max_cache_octets
        std::size_t size() const { return unrelated.size() + kept.size(); }
    };
    static std::size_t octets_of(const Entry& e) { return entry_overhead + e.data->size(); }
    void count_share(const asio::ip::address& sender, Share& share, std::ptrdiff_t octets);

    Sender send_;
    using Groups = std::map<Key, Group, PairOrder>;
    Groups cache_;
    Serial next_serial_ = 1;
    Serial message_first_ = 1;  // the first serial of the message handle_response() is taking in
    std::map<Serial, Groups::iterator> where_;  // the group each entry is in
    std::set<std::pair<Clock::time_point, Serial>> by_expiry_;
    std::set<std::pair<Clock::time_point, Serial>> by_refresh_;  // the next refresh time of each entry
    std::set<Serial> unrelated_;  // addresses no cached SRV record names: evicted first
    std::set<Serial> kept_;       // the rest
    std::map<asio::ip::address, Share> by_sender_;
    std::set<std::pair<std::size_t, asio::ip::address>> shares_;  // (octets, sender): the largest last
    std::size_t octets_ = 0;                                      // of all entries
    std::uint64_t turns_ = 0;                                     // of SenderDue::turn
    // lower-cased host names of cached SRV records -> the instances (keys) they belong to
    std::map<std::string, std::map<std::string, int>> srv_hosts_;
    std::map<std::string, std::unordered_map<std::string, PtrTarget>> ptr_targets_;  // by type key, instance key
    std::vector<std::string> dirty_;  // instance keys whose records changed since the last settle() (repeats too)
    std::vector<std::string> settling_;      // those that settle() is bringing up to date
    std::vector<ServiceEvent> outbox_;       // a browse's events of one settle(), sent together
    std::map<Key, Question> refresh_questions_;  // refreshes of resolved instances' records, not yet sent
    Budget budget_;
    Clock::time_point last_now_{};  // of the last send_due_queries()
    std::vector<Browse> browses_;
};

}  // namespace pelmark::mdns
