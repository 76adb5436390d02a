// The querier's record cache: the records of the browsed types and the
// addresses of the hosts their SRV records name, each held to account to the
// sender it came from, with their lifetimes, cache-flush and goodbye states
// and refresh times. It knows nothing of browses: the querier gives it only
// records it wants kept, and reads from it which instances changed.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mdns/mdns.hpp"
#include "mdns/message.hpp"

namespace pelmark::mdns {

using Clock = std::chrono::steady_clock;

bool is_address(std::uint16_t type);

// Orders pairs as std::pair does, and finds one by a pair whose string is a
// view (a name that is not copied for the look-up).
struct PairOrder {
    using is_transparent = void;
    template <typename T>
    static const T& view(const T& v) {
        return v;
    }
    static std::string_view view(const std::string& s) { return s; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        if (auto c = view(a.first) <=> view(b.first); c != 0) return c < 0;
        return view(a.second) < view(b.second);
    }
};

class RecordCache {
public:
    // Addresses of hosts no SRV record names are kept too (their SRV record
    // may come later), but for a shorter time, and they are the first to make
    // room when the cache or one sender's share of it is full; one sender and
    // one host name can hold only so much of it. When the whole cache is
    // full, the sender that holds the most of it makes room, so senders of a
    // flood cannot push out one that holds little; when none holds more than
    // small_share entries (a flood from thousands of addresses, where a
    // responder with its few records would hold the most), the oldest record
    // makes room. What an entry holds is counted as its data's octets and
    // entry_overhead more; the cache holds max_octets at most.
    static constexpr std::size_t max_entries = 4096;
    static constexpr std::size_t max_entries_per_sender = 256;
    // A responder's own records: its PTR, SRV and TXT records and a few addresses.
    static constexpr std::size_t small_share = 8;
    static constexpr std::size_t entry_overhead = 256;
    static constexpr std::size_t max_octets = 8 << 20;
    static constexpr std::size_t max_addresses_per_name = 16;  // of one type
    static constexpr std::uint32_t max_ttl = 4500;             // seconds
    static constexpr std::uint32_t max_unrelated_ttl = 120;    // seconds, an address no SRV record names
    // Refresh queries for a record (RFC 6762 5.2) at 80, 85, 90 and 95 % of its lifetime.
    static constexpr int refresh_steps = 4;

    using Key = std::pair<std::string, std::uint16_t>;  // lower-cased name, type
    using KeyView = std::pair<std::string_view, std::uint16_t>;
    using Serial = std::uint64_t;  // order of arrival: the lowest is the oldest
    struct Entry {
        ResourceRecord record;
        const std::string* data = nullptr;  // the record's data in comparable form: its key in Group::by_data
        std::string target_key;             // a PTR or SRV record's target, lower-cased (else empty)
        asio::ip::address sender;
        Clock::time_point received;
        Clock::time_point expires;
        int refresh_step = 0;  // refresh queries sent for this entry (refresh_steps at most)
        bool goodbye = false;
        // Marked for removal by a cache-flush answer (RFC 6762 10.2): it goes
        // in a second and meanwhile takes no part in any answer.
        bool flushed = false;
    };
    // The records of one name and type.
    struct Group {
        std::map<Serial, Entry> entries;                  // in order of arrival
        std::unordered_map<std::string, Serial> by_data;  // Entry::data -> serial
        Serial flushed_through = 0;                       // the entries up to here are flushed or newer than the flush
    };
    // Instances of one type named by live (not flushed) PTR records.
    struct PtrTarget {
        int records = 0;
        std::string name;          // as received first
        asio::ip::address sender;  // of the record that named it first
    };
    using PtrTargets = std::unordered_map<std::string, PtrTarget>;  // by instance key

    // The records of one message are taken in between begin_message() and
    // the next one: those the browses need never make room for each other.
    void begin_message() { message_first_ = next_serial_; }
    // Takes one record of `key` (its lower-cased name and type) from
    // `from`: caches it, renews it, or marks what it says is gone or stale;
    // moves rr when cached.
    void add(Key key, ResourceRecord& rr, const asio::ip::address& from, Clock::time_point now);
    // Removes the records whose lifetime ended.
    void expire(Clock::time_point now);
    Clock::time_point next_expiry() const;

    // When the next refresh time of an entry comes.
    Clock::time_point next_refresh() const;
    // Takes the refresh times that have come, the earliest first: each
    // advances its entry's step and is passed to `due`.
    template <typename Due>
    void take_due_refreshes(Clock::time_point now, Due&& due) {
        while (!by_refresh_.empty() && by_refresh_.begin()->first <= now) {
            const Serial serial = by_refresh_.begin()->second;
            by_refresh_.erase(by_refresh_.begin());
            const auto place = where_.at(serial);
            auto& e = place->second.entries.at(serial);
            ++e.refresh_step;
            if (e.refresh_step < refresh_steps) by_refresh_.emplace(refresh_time(e), serial);
            due(place->first, e);
        }
    }

    const Group* group(const std::string& name, std::uint16_t type) const;
    const Group* group_of_key(std::string_view key, std::uint16_t type) const;  // key: a lower-cased name
    static bool any_live(const Group* g);                                       // a record of it not flushed
    // The instance's SRV record of the lowest priority, then the highest weight (RFC 2782).
    const SrvData* best_srv(const std::string& instance_key) const;
    const PtrTargets* ptr_targets(const std::string& type_key) const;
    const PtrTarget* ptr_target(const std::string& type_key, const std::string& instance_key) const;
    // The instances (keys) whose cached SRV records name the host, with how many.
    const std::map<std::string, int>* srv_owners(const std::string& host_key) const;

    // Instance keys whose records changed (repeats too), to be taken by the
    // caller; the buffer is kept from one call to the next.
    std::vector<std::string>& changed() { return dirty_; }

    std::size_t size() const { return where_.size(); }
    std::size_t octets() const { return octets_; }  // counted as in max_octets

private:
    // One sender's entries.
    struct Share {
        std::set<Serial> unrelated, kept;
        std::size_t octets = 0;  // what they hold, counted as in max_octets
        std::size_t size() const { return unrelated.size() + kept.size(); }
    };
    using Groups = std::map<Key, Group, PairOrder>;

    static Clock::time_point refresh_time(const Entry& e);
    static std::size_t octets_of(const Entry& e) { return entry_overhead + e.data->size(); }
    void flush_stale(Group& g, const Key& key, const std::string& data, Clock::time_point now);
    void say_goodbye(Serial serial, Entry& e, Clock::time_point now);
    bool make_room(const Key& key, const asio::ip::address& from, std::size_t octets);
    bool from_earlier_message(const std::set<Serial>& serials) const;

    // Book-keeping: every entry is in the indexes below while it is in cache_.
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
    void count_share(const asio::ip::address& sender, Share& share, std::ptrdiff_t octets);

    Groups cache_;
    Serial next_serial_ = 1;
    Serial message_first_ = 1;                  // the first serial of the message being taken in
    std::map<Serial, Groups::iterator> where_;  // the group each entry is in
    std::set<std::pair<Clock::time_point, Serial>> by_expiry_;
    std::set<std::pair<Clock::time_point, Serial>> by_refresh_;  // the next refresh time of each entry
    std::set<Serial> unrelated_;                                 // addresses no cached SRV record names: evicted first
    std::set<Serial> kept_;                                      // the rest
    std::map<asio::ip::address, Share> by_sender_;
    std::set<std::pair<std::size_t, asio::ip::address>> shares_;  // (octets, sender): the largest last
    std::size_t octets_ = 0;                                      // of all entries
    // lower-cased host names of cached SRV records -> the instances (keys) they belong to
    std::map<std::string, std::map<std::string, int>> srv_hosts_;
    std::map<std::string, PtrTargets> ptr_targets_;  // by type key
    std::vector<std::string> dirty_;                 // instance keys whose records changed since changed() was emptied
};

}  // namespace pelmark::mdns
