#include "mdns/querier.hpp"

#include <algorithm>

namespace pelmark::mdns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds first_interval{1000};
constexpr milliseconds max_interval{3600 * 1000};
constexpr seconds goodbye_grace{1};  // a TTL-0 record lives one more second (RFC 6762 10.1)
constexpr seconds flush_age{1};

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

void grow(milliseconds& interval) {
    interval = interval.count() == 0 ? first_interval : std::min(interval * 2, max_interval);
}

}  // namespace

Querier::Querier(Sender send) : send_(std::move(send)) {}

void Querier::add_browse(const std::string& service_type, EventReceiver events, const std::string& started_text,
                         Clock::time_point now) {
    events.send(SearchStarted{started_text});
    browses_.push_back(Browse{service_type, std::move(events), now, milliseconds{0}, {}});
    // Records already cached for this type count at once.
    update_browses(now);
    send_due_queries(now);
}

bool Querier::relevant(const ResourceRecord& rr) const {
    if (rr.rrclass != class_in) return false;
    switch (rr.type) {
    case rrtype::A:
    case rrtype::AAAA:
        return true;  // may name a host before its SRV record arrives
    case rrtype::PTR:
    case rrtype::SRV:
    case rrtype::TXT: {
        const std::string key = name_key(rr.name);
        for (const auto& b : browses_) {
            const std::string type_key = name_key(b.service_type);
            if (rr.type == rrtype::PTR ? key == type_key : ends_with_name(key, type_key)) return true;
        }
        return false;
    }
    default:
        return false;
    }
}

bool Querier::needed(const Key& key) const {
    if (key.second != rrtype::A && key.second != rrtype::AAAA) return true;
    return srv_targets_.count(key.first) != 0;
}

void Querier::index(const Key& key, const Entry& e) {
    where_.emplace(e.serial, key);
    by_expiry_.emplace(e.expires, e.serial);
    (needed(key) ? kept_ : unrelated_).insert(e.serial);
    by_sender_[e.sender].insert(e.serial);
    if (key.second == rrtype::SRV) {
        const std::string host = name_key(std::get<SrvData>(e.record.data).target);
        if (++srv_targets_[host] == 1) reclassify_addresses(host);
    }
}

void Querier::unindex(const Key& key, const Entry& e) {
    where_.erase(e.serial);
    by_expiry_.erase({e.expires, e.serial});
    kept_.erase(e.serial);
    unrelated_.erase(e.serial);
    if (auto it = by_sender_.find(e.sender); it != by_sender_.end()) {
        it->second.erase(e.serial);
        if (it->second.empty()) by_sender_.erase(it);
    }
    if (key.second == rrtype::SRV) {
        const std::string host = name_key(std::get<SrvData>(e.record.data).target);
        auto it = srv_targets_.find(host);
        if (it != srv_targets_.end() && --it->second == 0) {
            srv_targets_.erase(it);
            reclassify_addresses(host);
        }
    }
}

void Querier::reclassify_addresses(const std::string& host_key) {
    for (std::uint16_t type : {rrtype::A, rrtype::AAAA}) {
        const Key key{host_key, type};
        auto it = cache_.find(key);
        if (it == cache_.end()) continue;
        const bool keep = needed(key);
        for (const auto& e : it->second) {
            (keep ? unrelated_ : kept_).erase(e.serial);
            (keep ? kept_ : unrelated_).insert(e.serial);
        }
    }
}

void Querier::set_expiry(Entry& e, Clock::time_point when) {
    by_expiry_.erase({e.expires, e.serial});
    e.expires = when;
    by_expiry_.emplace(e.expires, e.serial);
}

void Querier::insert(const Key& key, Entry entry) {
    entry.serial = next_serial_++;
    auto& list = cache_[key];
    list.push_back(std::move(entry));
    ++cache_entries_;
    index(key, list.back());
}

void Querier::remove(Serial serial) {
    auto w = where_.find(serial);
    if (w == where_.end()) return;
    const Key key = w->second;
    auto it = cache_.find(key);
    if (it == cache_.end()) return;
    auto& list = it->second;
    auto e = std::find_if(list.begin(), list.end(), [&](const Entry& x) { return x.serial == serial; });
    if (e == list.end()) return;
    unindex(key, *e);
    list.erase(e);
    --cache_entries_;
    if (list.empty()) cache_.erase(it);
}

// Makes room for one more record of `key` from `from`; false when the record
// should not be cached because everything it could displace is needed more.
bool Querier::make_room(const Key& key, const asio::ip::address& from) {
    const bool address = key.second == rrtype::A || key.second == rrtype::AAAA;
    if (address) {
        // one host name: its oldest address makes way
        if (auto it = cache_.find(key); it != cache_.end() && it->second.size() >= max_addresses_per_name)
            remove(std::min_element(it->second.begin(), it->second.end(), [](const Entry& x, const Entry& y) {
                       return x.serial < y.serial;
                   })->serial);
    }
    // one sender: its oldest record makes way
    if (auto it = by_sender_.find(from); it != by_sender_.end() && it->second.size() >= max_entries_per_sender)
        remove(*it->second.begin());
    if (cache_entries_ < max_cache_entries) return true;
    // a full cache: the oldest address that no SRV record names goes first
    if (!unrelated_.empty()) {
        remove(*unrelated_.begin());
        return true;
    }
    if (address && !needed(key)) return false;
    remove(*kept_.begin());
    return true;
}

void Querier::add_record(const ResourceRecord& rr, const asio::ip::address& from, Clock::time_point now) {
    if (!relevant(rr)) return;
    const Key key{name_key(rr.name), rr.type};
    auto it = cache_.find(key);
    if (it == cache_.end() && rr.ttl == 0) return;  // a goodbye for something never cached
    if (it != cache_.end() && rr.cache_flush) {
        // RFC 6762 10.2: other records of this name and type that are older
        // than one second are stale and go in one second.
        for (auto& e : it->second)
            if (e.record.data != rr.data && e.received + flush_age <= now)
                set_expiry(e, std::min(e.expires, now + flush_age));
    }
    Entry* same = nullptr;
    if (it != cache_.end())
        for (auto& e : it->second)
            if (e.record.data == rr.data) same = &e;
    if (rr.ttl == 0) {
        if (same && !same->goodbye) {
            same->goodbye = true;
            set_expiry(*same, std::min(same->expires, now + goodbye_grace));
        }
        return;
    }
    ResourceRecord record = rr;
    record.ttl = std::min(rr.ttl, needed(key) ? max_ttl : max_unrelated_ttl);
    if (same) {
        // heard again: fresh, and the youngest of the cache
        unindex(key, *same);
        same->record = std::move(record);
        same->sender = from;
        same->received = now;
        same->expires = now + seconds(same->record.ttl);
        same->refresh_step = 0;
        same->goodbye = false;
        same->serial = next_serial_++;
        index(key, *same);
        return;
    }
    if (!make_room(key, from)) return;
    const auto ttl = record.ttl;
    insert(key, Entry{std::move(record), from, now, now + seconds(ttl), 0, false, 0});
}

void Querier::handle_response(const Message& message, Clock::time_point now, const asio::ip::address& from) {
    if (!message.is_response() || message.opcode() != 0 || message.rcode() != 0) return;
    // Service records first, so that the SRV records of this message decide
    // which of its addresses the search needs.
    auto is_address = [](const ResourceRecord& rr) { return rr.type == rrtype::A || rr.type == rrtype::AAAA; };
    for (bool addresses : {false, true})
        for (const auto* section : {&message.answers, &message.additionals})
            for (const auto& rr : *section)
                if (is_address(rr) == addresses) add_record(rr, from, now);
    update_browses(now);
    send_due_queries(now);
}

void Querier::tick(Clock::time_point now) {
    expire(now);
    update_browses(now);
    send_due_queries(now);
}

void Querier::expire(Clock::time_point now) {
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) remove(by_expiry_.begin()->second);
}

const std::vector<Querier::Entry>* Querier::entries(const std::string& name, std::uint16_t type) const {
    auto it = cache_.find(Key{name_key(name), type});
    return it == cache_.end() || it->second.empty() ? nullptr : &it->second;
}

const SrvData* Querier::best_srv(const std::string& instance) const {
    const auto* srvs = entries(instance, rrtype::SRV);
    if (!srvs) return nullptr;
    // lowest priority, then highest weight (RFC 2782)
    return &std::get<SrvData>(
        std::min_element(srvs->begin(), srvs->end(), [](const Entry& x, const Entry& y) {
            const auto& a = std::get<SrvData>(x.record.data);
            const auto& c = std::get<SrvData>(y.record.data);
            return a.priority != c.priority ? a.priority < c.priority : a.weight > c.weight;
        })->record.data);
}

std::optional<ResolvedService> Querier::view_of(const Browse& b, const Instance& inst) const {
    const SrvData* srv = best_srv(inst.fullname);
    if (!srv) return std::nullopt;
    ResolvedService r;
    r.service_type = b.service_type;
    r.fullname = inst.fullname;
    r.host_name = srv->target;
    r.port = srv->port;
    if (const auto* as = entries(srv->target, rrtype::A))
        for (const auto& e : *as) r.addresses.insert(asio::ip::address_v4(std::get<AData>(e.record.data).bytes));
    if (const auto* as = entries(srv->target, rrtype::AAAA))
        for (const auto& e : *as) r.addresses.insert(asio::ip::address_v6(std::get<AaaaData>(e.record.data).bytes));
    if (const auto* txts = entries(inst.fullname, rrtype::TXT))
        r.properties = txt_properties(std::get<TxtData>(txts->front().record.data));
    return r;
}

void Querier::update_browses(Clock::time_point now) {
    for (auto& b : browses_) {
        if (b.events.is_closed()) continue;
        std::map<std::string, std::string> live;  // key -> name as received
        if (const auto* ptrs = entries(b.service_type, rrtype::PTR))
            for (const auto& e : *ptrs) {
                const auto& target = std::get<PtrData>(e.record.data).target;
                if (ends_with_name(name_key(target), name_key(b.service_type)))
                    live.emplace(name_key(target), target);
            }
        for (auto it = b.instances.begin(); it != b.instances.end();) {
            if (live.count(it->first)) {
                ++it;
                continue;
            }
            b.events.send(ServiceRemoved{b.service_type, it->second.fullname});
            it = b.instances.erase(it);
        }
        for (const auto& [key, name] : live) {
            auto [it, added] = b.instances.try_emplace(key, Instance{name, std::nullopt, now, milliseconds{0}, -1});
            if (added) b.events.send(ServiceFound{b.service_type, name});
            auto& inst = it->second;
            auto view = view_of(b, inst);
            if (view && view->addresses.empty()) view.reset();
            if (view && view != inst.last_resolved) {
                inst.last_resolved = view;
                b.events.send(ServiceResolved{*view});
            }
        }
    }
}

Clock::time_point Querier::refresh_time(const Entry& e) {
    // RFC 6762 5.2: refresh at 80, 85, 90 and 95 % of the record's lifetime
    auto life = std::chrono::duration_cast<milliseconds>(seconds(e.record.ttl));
    return e.received + life * (80 + 5 * e.refresh_step) / 100;
}

std::vector<Querier::Entry*> Querier::refresh_candidates(const Browse& b, std::uint16_t kind) {
    // kind PTR: the browse's own PTR records; kind SRV: the SRV records of its
    // resolved instances and the address records of their hosts.
    std::vector<Entry*> out;
    auto collect = [&](const std::string& name, std::uint16_t type) {
        auto it = cache_.find(Key{name_key(name), type});
        if (it == cache_.end()) return;
        for (auto& e : it->second)
            if (!e.goodbye && e.refresh_step < 4) out.push_back(&e);
    };
    if (kind == rrtype::PTR) {
        collect(b.service_type, rrtype::PTR);
        return out;
    }
    for (const auto& [key, inst] : b.instances) {
        if (!inst.last_resolved) continue;
        collect(inst.fullname, rrtype::SRV);
        collect(inst.last_resolved->host_name, rrtype::A);
        collect(inst.last_resolved->host_name, rrtype::AAAA);
    }
    return out;
}

void Querier::send_due_queries(Clock::time_point now) {
    OutgoingQuery q;
    auto ask = [&](const std::string& name, std::uint16_t type) {
        Question question{name, type, class_in, false};
        if (std::find(q.questions.begin(), q.questions.end(), question) == q.questions.end())
            q.questions.push_back(std::move(question));
    };
    for (auto& b : browses_) {
        if (b.events.is_closed()) continue;
        bool browse_due = now >= b.next_query;
        for (auto* e : refresh_candidates(b, rrtype::PTR))
            if (now >= refresh_time(*e)) {
                ++e->refresh_step;
                browse_due = true;
            }
        if (browse_due) {
            ask(b.service_type, rrtype::PTR);
            if (now >= b.next_query) {
                grow(b.query_interval);
                b.next_query = now + b.query_interval;
            }
            // Known-answer suppression (RFC 6762 7.1): records with more than
            // half their lifetime left need not be sent again.
            if (const auto* ptrs = entries(b.service_type, rrtype::PTR))
                for (const auto& e : *ptrs) {
                    auto half = std::chrono::duration_cast<milliseconds>(seconds(e.record.ttl)) / 2;
                    if (!e.goodbye && e.expires - now > half && q.known_answers.size() < max_known_answers) {
                        auto known = e.record;
                        known.ttl = static_cast<std::uint32_t>(
                            std::chrono::duration_cast<seconds>(e.expires - now).count());
                        known.cache_flush = false;
                        q.known_answers.push_back(std::move(known));
                    }
                }
        }
        // Refresh the records of resolved instances before they lapse.
        for (auto* e : refresh_candidates(b, rrtype::SRV))
            if (now >= refresh_time(*e)) {
                ++e->refresh_step;
                ask(e->record.name, e->record.type);
            }
        for (auto& [key, inst] : b.instances) {
            const SrvData* srv = best_srv(inst.fullname);
            const bool have_srv = srv != nullptr;
            const bool have_txt = entries(inst.fullname, rrtype::TXT) != nullptr;
            std::string host = have_srv ? srv->target : std::string();
            bool have_addr = have_srv && (entries(host, rrtype::A) || entries(host, rrtype::AAAA));
            if (have_srv && have_txt && have_addr) {
                inst.query_interval = milliseconds{0};
                inst.last_need = 0;
                continue;
            }
            // Ask for what the answers did not bring: at once when the need is
            // new (an SRV record named a host we have no address for), then
            // with back-off while it stays unanswered.
            const int need = (have_srv ? 0 : 1) | (have_txt ? 0 : 2) | (have_srv && !have_addr ? 4 : 0);
            if (need != inst.last_need) {
                inst.last_need = need;
                inst.query_interval = milliseconds{0};
                inst.next_query = now;
            }
            if (now < inst.next_query) continue;
            if (!have_srv) ask(inst.fullname, rrtype::SRV);
            if (!have_txt) ask(inst.fullname, rrtype::TXT);
            if (have_srv && !have_addr) {
                ask(host, rrtype::A);
                ask(host, rrtype::AAAA);
            }
            grow(inst.query_interval);
            inst.next_query = now + inst.query_interval;
        }
    }
    if (!q.questions.empty()) send_(q);
}

Clock::time_point Querier::next_deadline() const {
    auto next = by_expiry_.empty() ? Clock::time_point::max() : by_expiry_.begin()->first;
    for (const auto& b : browses_) {
        if (b.events.is_closed()) continue;
        for (std::uint16_t kind : {rrtype::PTR, rrtype::SRV})
            for (const auto* e : const_cast<Querier*>(this)->refresh_candidates(b, kind))
                next = std::min(next, refresh_time(*e));
        next = std::min(next, b.next_query);
        // only an instance that still lacks something has follow-up queries due
        for (const auto& [key, inst] : b.instances)
            if (inst.last_need != 0) next = std::min(next, inst.next_query);
    }
    return next;
}

void Querier::stop_all() {
    for (auto& b : browses_) {
        b.events.send(SearchStopped{b.service_type});
        b.events.close();
    }
    browses_.clear();
}

}  // namespace pelmark::mdns
