#include "mdns/browse.hpp"

#include <algorithm>

namespace pelmark::mdns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool ends_with_name(const std::string& name_key_text, const std::string& suffix_key) {
    if (name_key_text.size() <= suffix_key.size()) return false;
    if (name_key_text.compare(name_key_text.size() - suffix_key.size(), suffix_key.size(), suffix_key) != 0)
        return false;
    // the part before the suffix must end at a label boundary ("x." + suffix)
    return name_key_text[name_key_text.size() - suffix_key.size() - 1] == '.';
}

std::map<std::string, std::string> txt_properties(const TxtData& txt) {
    std::map<std::string, std::string> props;
    for (const auto& s : txt.strings) {
        auto eq = s.find('=');
        std::string key = s.substr(0, eq);
        if (key.empty()) continue;
        // RFC 6763 6.4: only the first occurrence of a key counts
        props.emplace(std::move(key), eq == std::string::npos ? std::string() : s.substr(eq + 1));
    }
    return props;
}

// What an instance still lacks; srv: its best SRV record (RecordCache::best_srv).
Needs needs_of(const RecordCache& cache, const std::string& instance_key, const SrvData* srv) {
    Needs needs = 0;
    if (!srv) needs |= need_srv;
    if (!RecordCache::any_live(cache.group_of_key(instance_key, rrtype::TXT))) needs |= need_txt;
    if (srv && !RecordCache::any_live(cache.group(srv->target, rrtype::A)) &&
        !RecordCache::any_live(cache.group(srv->target, rrtype::AAAA)))
        needs |= need_address;
    return needs;
}

// Octets the follow-up questions for `needs` take.
std::size_t follow_up_size(Needs needs, const Instance& inst, const SrvData* srv) {
    std::size_t octets = 0;
    if (needs & need_srv) octets += QueryDatagram::question_size(inst.fullname);
    if (needs & need_txt) octets += QueryDatagram::question_size(inst.fullname);
    if ((needs & need_address) && srv) octets += 2 * QueryDatagram::question_size(srv->target);  // A and AAAA
    return octets;
}

bool asked_lately(const Instance& inst, Clock::time_point now) {
    return inst.last_asked != Clock::time_point::min() && now < inst.last_asked + first_query_interval;
}

}  // namespace

Browse::Browse(std::string service_type, EventReceiver events, Clock::time_point first_query)
    : service_type_(std::move(service_type)),
      type_key_(name_key(service_type_)),
      events_(std::move(events)),
      next_query_(first_query) {}

bool Browse::covers(const std::string& instance_key) const { return ends_with_name(instance_key, type_key_); }

bool Browse::resolved(const std::string& instance_key, const std::string* host_key) const {
    auto it = instances_.find(instance_key);
    if (it == instances_.end() || !it->second.last_resolved) return false;
    return !host_key || name_key(it->second.last_resolved->host_name) == *host_key;
}

// The instance as resolved so far; srv: its best SRV record.
std::optional<ResolvedService> Browse::view_of(const RecordCache& cache, const std::string& key, const Instance& inst,
                                               const SrvData* srv) const {
    if (!srv) return std::nullopt;
    ResolvedService r;
    r.service_type = service_type_;
    r.fullname = inst.fullname;
    r.host_name = srv->target;
    r.port = srv->port;
    if (const auto* g = cache.group(srv->target, rrtype::A))
        for (const auto& [serial, e] : g->entries)
            if (!e.flushed) r.addresses.insert(asio::ip::address_v4(std::get<AData>(e.record.data).bytes));
    if (const auto* g = cache.group(srv->target, rrtype::AAAA))
        for (const auto& [serial, e] : g->entries)
            if (!e.flushed) r.addresses.insert(asio::ip::address_v6(std::get<AaaaData>(e.record.data).bytes));
    if (const auto* g = cache.group_of_key(key, rrtype::TXT))
        for (const auto& [serial, e] : g->entries)
            if (!e.flushed) {
                r.properties = txt_properties(std::get<TxtData>(e.record.data));
                break;
            }
    return r;
}

void Browse::sync(const RecordCache& cache, const std::string& key, Clock::time_point now,
                  std::vector<ServiceEvent>& events) {
    const auto* target = cache.ptr_target(type_key_, key);
    if (!target) {
        auto it = instances_.find(key);
        if (it == instances_.end()) return;
        unschedule(key, it->second);
        events.push_back(ServiceRemoved{service_type_, std::move(it->second.fullname)});
        instances_.erase(it);
        return;
    }
    auto [it, found] = instances_.try_emplace(key);
    auto& inst = it->second;
    if (found) {
        inst.fullname = target->name;
        inst.owner = target->sender;
        events.push_back(ServiceFound{service_type_, target->name});
    }
    const SrvData* srv = cache.best_srv(key);
    auto view = view_of(cache, key, inst, srv);
    if (view && view->addresses.empty()) view.reset();
    if (view && view != inst.last_resolved) {
        inst.last_resolved = view;
        events.push_back(ServiceResolved{*view});
    }
    const Needs needs = needs_of(cache, key, srv);
    if (needs == 0) {
        unschedule(key, inst);
        inst.query_interval = milliseconds{0};
        inst.last_need = 0;
        return;
    }
    // Ask for what the answers did not bring: at once when the need is new
    // and asks something not asked in the last second (an SRV record named a
    // host we have no address for: the next step of the resolution), else a
    // second after the instance was last asked about; then with back-off
    // while it stays unanswered.
    if (needs != inst.last_need) {
        inst.last_need = needs;
        inst.query_interval = milliseconds{0};
        const bool new_question = (needs & ~inst.asked_need) != 0;
        schedule(key, inst, !asked_lately(inst, now) || new_question ? now : inst.last_asked + first_query_interval);
    }
}

// due_heads_ holds the time of each sender's earliest item: it changes only
// when the earliest does.
void Browse::schedule(const std::string& key, Instance& inst, Clock::time_point when) {
    unschedule(key, inst);
    inst.next_query = when;
    inst.queued = true;
    auto& d = due_[inst.owner];
    const bool earliest = d.items.empty() || when < d.items.begin()->first;
    if (earliest && !d.items.empty()) due_heads_.erase({d.items.begin()->first, inst.owner});
    d.items.emplace(when, key);
    if (earliest) due_heads_.emplace(when, inst.owner);
}

void Browse::unschedule(const std::string& key, Instance& inst) {
    if (!inst.queued) return;
    inst.queued = false;
    auto it = due_.find(inst.owner);
    if (it == due_.end()) return;
    auto& d = it->second;
    auto item = d.items.find(std::pair<Clock::time_point, std::string_view>{inst.next_query, key});
    if (item == d.items.end()) return;
    const Clock::time_point head = d.items.begin()->first;
    d.items.erase(item);
    if (d.items.empty()) {
        due_heads_.erase({head, inst.owner});
        due_.erase(it);
    } else if (d.items.begin()->first != head) {
        due_heads_.erase({head, inst.owner});
        due_heads_.emplace(d.items.begin()->first, inst.owner);
    }
}

bool Browse::follow_ups_due(Clock::time_point now) const {
    return !due_heads_.empty() && due_heads_.begin()->first <= now;
}

Clock::time_point Browse::next_query() const {
    if (refresh_due_) return Clock::time_point::min();
    // only an instance that still lacks something has follow-up queries due
    return due_heads_.empty() ? next_query_ : std::min(next_query_, due_heads_.begin()->first);
}

bool Browse::ask_question(const RecordCache& cache, QueryDatagram& d, Clock::time_point now) {
    if (!d.fits(QueryDatagram::question_size(service_type_))) return false;
    d.ask(service_type_, rrtype::PTR);
    refresh_due_ = false;
    if (scheduled(now)) {
        d.mark_one_shot();
        grow(query_interval_);
        next_query_ = now + query_interval_;
    }
    add_known_answers(cache, d, now);
    return true;
}

// Known-answer suppression (RFC 6762 7.1): records with more than half their
// lifetime left need not be sent again. The newest first.
void Browse::add_known_answers(const RecordCache& cache, QueryDatagram& d, Clock::time_point now) const {
    const auto* g = cache.group_of_key(type_key_, rrtype::PTR);
    if (!g) return;
    std::size_t known = 0;
    for (auto e = g->entries.rbegin(); e != g->entries.rend() && known < max_known_answers; ++e) {
        const auto& entry = e->second;
        auto half = std::chrono::duration_cast<milliseconds>(seconds(entry.record.ttl)) / 2;
        if (entry.goodbye || entry.flushed || entry.expires - now <= half) continue;
        // the owner name is the question's, the target mostly its first label
        const std::size_t octets = 2 + 10 + 2 + QueryDatagram::name_size(std::get<PtrData>(entry.record.data).target);
        if (!d.fits(octets)) break;
        auto answer = entry.record;
        answer.ttl = static_cast<std::uint32_t>(std::chrono::duration_cast<seconds>(entry.expires - now).count());
        answer.cache_flush = false;
        d.add_known_answer(std::move(answer), octets);
        ++known;
    }
}

bool Browse::ask_follow_ups(const RecordCache& cache, QueryDatagram& d, Clock::time_point now, std::uint64_t& turns) {
    for (;;) {
        // the sender whose instances were asked about longest ago, of those with some due
        const asio::ip::address* owner = nullptr;
        const SenderDue* next = nullptr;
        for (const auto& [when, who] : due_heads_) {
            if (when > now) break;
            const auto& due = due_.at(who);
            if (!next || due.turn < next->turn) {
                next = &due;
                owner = &who;
            }
        }
        if (!next) return true;
        const asio::ip::address sender = *owner;
        const std::string key = next->items.begin()->second;  // its instance due longest
        if (!ask_follow_ups_of(cache, d, key, instances_.at(key), now)) return false;
        due_.at(sender).turn = ++turns;
    }
}

// Asks what the instance lacks, if it fits; what was asked less than a second
// ago waits for the next turn.
bool Browse::ask_follow_ups_of(const RecordCache& cache, QueryDatagram& d, const std::string& key, Instance& inst,
                               Clock::time_point now) {
    const SrvData* srv = cache.best_srv(key);
    const bool lately = asked_lately(inst, now);
    const Needs wanted = inst.last_need.value_or(0);
    Needs needs = lately ? wanted & ~inst.asked_need : wanted;
    if (needs == 0) needs = wanted;
    if (!d.fits(follow_up_size(needs, inst, srv))) return false;
    if (needs & need_srv) d.ask(inst.fullname, rrtype::SRV);
    if (needs & need_txt) d.ask(inst.fullname, rrtype::TXT);
    if ((needs & need_address) && srv) {
        d.ask(srv->target, rrtype::A);
        d.ask(srv->target, rrtype::AAAA);
    }
    d.mark_one_shot();
    grow(inst.query_interval);
    inst.asked_need = needs | (lately ? inst.asked_need : 0);
    inst.last_asked = now;
    schedule(key, inst, now + inst.query_interval);
    return true;
}

}  // namespace pelmark::mdns
