// One browse of a service type and the resolution of its instances: the
// browse's own question and its schedule, what each instance still lacks,
// when its follow-up questions are due, and what the browse last reported of
// it. The records themselves are the cache's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mdns/cache.hpp"
#include "mdns/mdns.hpp"
#include "mdns/query_schedule.hpp"

namespace pelmark::mdns {

// What an instance still lacks; its follow-up questions ask for it.
enum Need : unsigned {
    need_srv = 1u << 0,      // its SRV record
    need_txt = 1u << 1,      // its TXT record
    need_address = 1u << 2,  // an address of the host its SRV record names
};
using Needs = unsigned;  // Need values or-ed together; 0: nothing

struct Instance {
    std::string fullname;
    std::optional<ResolvedService> last_resolved;
    Clock::time_point next_query{};
    std::chrono::milliseconds query_interval{0};
    Clock::time_point last_asked = Clock::time_point::min();
    std::optional<Needs> last_need;  // what the follow-up queries ask for (none yet: not known)
    Needs asked_need = 0;            // what was asked at last_asked
    bool queued = false;             // in its browse's follow-up queue
    asio::ip::address owner;         // the sender that named it first: whose turn its questions take
};

class Browse {
public:
    // Known answers of the browse's question, the newest first.
    static constexpr std::size_t max_known_answers = 24;

    Browse(std::string service_type, EventReceiver events, Clock::time_point first_query);

    const std::string& service_type() const { return service_type_; }
    const std::string& type_key() const { return type_key_; }
    EventReceiver& events() { return events_; }
    bool closed() const { return events_.is_closed(); }
    // Whether the instance (a lower-cased full name) is of this browse's type.
    bool covers(const std::string& instance_key) const;

    // Brings the instance up to date with the cache: the events of what
    // changed go to `events`, and its follow-up questions are scheduled for
    // what it still lacks.
    void sync(const RecordCache& cache, const std::string& key, Clock::time_point now,
              std::vector<ServiceEvent>& events);
    // Whether the instance resolved (with an SRV record naming host_key, when given).
    bool resolved(const std::string& instance_key, const std::string* host_key) const;

    // One of its PTR records wants refreshing: the browse's question goes with the next datagram.
    void want_refresh() { refresh_due_ = true; }
    bool question_due(Clock::time_point now) const { return refresh_due_ || scheduled(now); }
    bool scheduled(Clock::time_point now) const { return now >= next_query_; }
    bool follow_ups_due(Clock::time_point now) const;
    // When its question or the next follow-up question is due.
    Clock::time_point next_query() const;

    // Asks the browse's question with its known answers; false when it did not fit.
    bool ask_question(const RecordCache& cache, QueryDatagram& d, Clock::time_point now);
    // Asks the follow-up questions due, the senders taking turns (`turns`
    // counts the turns of all browses); false once the datagram is full.
    bool ask_follow_ups(const RecordCache& cache, QueryDatagram& d, Clock::time_point now, std::uint64_t& turns);

private:
    // The follow-up queries due for the instances one sender named.
    struct SenderDue {
        std::set<std::pair<Clock::time_point, std::string>, PairOrder> items;  // (when, instance key)
        std::uint64_t turn = 0;  // when its instances were last asked about (0: never)
    };

    void schedule(const std::string& key, Instance& inst, Clock::time_point when);
    void unschedule(const std::string& key, Instance& inst);
    void add_known_answers(const RecordCache& cache, QueryDatagram& d, Clock::time_point now) const;
    bool ask_follow_ups_of(const RecordCache& cache, QueryDatagram& d, const std::string& key, Instance& inst,
                           Clock::time_point now);
    std::optional<ResolvedService> view_of(const RecordCache& cache, const std::string& key, const Instance& inst,
                                           const SrvData* srv) const;

    std::string service_type_;
    std::string type_key_;
    EventReceiver events_;
    Clock::time_point next_query_{};
    std::chrono::milliseconds query_interval_{0};
    bool refresh_due_ = false;
    std::unordered_map<std::string, Instance> instances_;                  // by lower-cased full name
    std::map<asio::ip::address, SenderDue> due_;                           // follow-up queries of its instances
    std::set<std::pair<Clock::time_point, asio::ip::address>> due_heads_;  // each sender's earliest
};

}  // namespace pelmark::mdns
