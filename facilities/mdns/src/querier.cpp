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

// The record's data as a string that compares as the data does.
std::string comparable(const RData& data) {
    std::string out(1, static_cast<char>(data.index()));
    auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v & 0xff));
    };
    if (const auto* p = std::get_if<PtrData>(&data)) {
        out += p->target;
    } else if (const auto* s = std::get_if<SrvData>(&data)) {
        put16(s->priority);
        put16(s->weight);
        put16(s->port);
        out += s->target;
    } else if (const auto* t = std::get_if<TxtData>(&data)) {
        for (const auto& str : t->strings) {
            put16(static_cast<std::uint16_t>(str.size() >> 16));
            put16(static_cast<std::uint16_t>(str.size() & 0xffff));
            out += str;
        }
    } else if (const auto* a = std::get_if<AData>(&data)) {
        out.append(a->bytes.begin(), a->bytes.end());
    } else if (const auto* a6 = std::get_if<AaaaData>(&data)) {
        out.append(a6->bytes.begin(), a6->bytes.end());
    } else if (const auto* r = std::get_if<RawData>(&data)) {
        out.append(r->bytes.begin(), r->bytes.end());
    }
    return out;
}

bool is_address(std::uint16_t type) { return type == rrtype::A || type == rrtype::AAAA; }

// Octets a name takes at most on the wire (without compression).
std::size_t wire_size(const std::string& name) { return name.size() + 2; }

constexpr auto query_spacing = std::chrono::duration_cast<Clock::duration>(
    std::chrono::microseconds(1'000'000 / (Querier::max_queries_per_second - Querier::query_burst)));

}  // namespace

bool Querier::Budget::take(Clock::time_point now) {
    if (now < free_at(1)) return false;
    next = std::max(next, now) + query_spacing;
    return true;
}

Clock::time_point Querier::Budget::free_at(int datagrams) const {
    // a full bucket holds query_burst datagrams
    if (next == Clock::time_point{}) return Clock::time_point::min();
    return next - query_spacing * (query_burst - datagrams);
}

Querier::Querier(Sender send) : send_(std::move(send)) {}

void Querier::add_browse(const std::string& service_type, EventReceiver events, const std::string& started_text,
                         Clock::time_point now) {
    events.send(SearchStarted{started_text});
    Browse b;
    b.service_type = service_type;
    b.type_key = name_key(service_type);
    b.events = std::move(events);
    b.next_query = now;
    browses_.push_back(std::move(b));
    // Records already cached for this type count at once.
    if (auto it = ptr_targets_.find(browses_.back().type_key); it != ptr_targets_.end())
        for (const auto& [key, target] : it->second) dirty_.push_back(key);
    settle(now);
    send_due_queries(now);
}

bool Querier::relevant(const ResourceRecord& rr, const std::string& key) const {
    if (rr.rrclass != class_in) return false;
    switch (rr.type) {
    case rrtype::A:
    case rrtype::AAAA:
        return true;  // may name a host before its SRV record arrives
    case rrtype::PTR:
    case rrtype::SRV:
    case rrtype::TXT: {
        for (const auto& b : browses_)
            if (rr.type == rrtype::PTR ? key == b.type_key : ends_with_name(key, b.type_key)) return true;
        return false;
    }
    default:
        return false;
    }
}

bool Querier::needed(const Key& key) const {
    if (!is_address(key.second)) return true;
    return srv_hosts_.count(key.first) != 0;
}

// What follows from a change of this entry: the instances whose view it is part of.
void Querier::touch(const Key& key, const Entry& e) {
    switch (key.second) {
    case rrtype::PTR:
        dirty_.push_back(e.target_key);
        break;
    case rrtype::SRV:
    case rrtype::TXT:
        dirty_.push_back(key.first);
        break;
    default:
        if (auto it = srv_hosts_.find(key.first); it != srv_hosts_.end())
            for (const auto& [instance, n] : it->second) dirty_.push_back(instance);
    }
}

void Querier::count_live(const Key& key, const Entry& e, int delta) {
    if (key.second != rrtype::PTR || e.flushed) return;
    auto of_type = ptr_targets_.try_emplace(key.first).first;
    auto& targets = of_type->second;
    auto t = targets.try_emplace(e.target_key).first;
    if (t->second.records == 0) {
        t->second.name = std::get<PtrData>(e.record.data).target;
        t->second.sender = e.sender;
    }
    t->second.records += delta;
    if (t->second.records <= 0) {
        targets.erase(t);
        if (targets.empty()) ptr_targets_.erase(of_type);
    }
}

void Querier::index(const Key& key, Serial serial, const Entry& e) {
    by_expiry_.emplace(e.expires, serial);
    if (key.second != rrtype::TXT && !e.goodbye && !e.flushed && e.refresh_step < 4)
        by_refresh_.emplace(refresh_time(e), serial);
    const bool keep = needed(key);
    (keep ? kept_ : unrelated_).insert(serial);
    auto& share = by_sender_[e.sender];
    (keep ? share.kept : share.unrelated).insert(serial);
    count_share(e.sender, share, static_cast<std::ptrdiff_t>(octets_of(e)));
    octets_ += octets_of(e);
    if (key.second == rrtype::SRV) {
        auto& owners = srv_hosts_[e.target_key];
        const bool first = owners.empty();
        ++owners[key.first];
        if (first) reclassify_addresses(e.target_key);
    }
    count_live(key, e, +1);
    touch(key, e);
}

void Querier::unindex(const Key& key, Serial serial, const Entry& e) {
    touch(key, e);
    count_live(key, e, -1);
    by_expiry_.erase({e.expires, serial});
    drop_refresh(serial, e);
    kept_.erase(serial);
    unrelated_.erase(serial);
    octets_ -= octets_of(e);
    if (auto it = by_sender_.find(e.sender); it != by_sender_.end()) {
        it->second.kept.erase(serial);
        it->second.unrelated.erase(serial);
        count_share(e.sender, it->second, -static_cast<std::ptrdiff_t>(octets_of(e)));
        if (it->second.size() == 0) by_sender_.erase(it);
    }
    if (key.second == rrtype::SRV) {
        auto it = srv_hosts_.find(e.target_key);
        if (it != srv_hosts_.end()) {
            auto owner = it->second.find(key.first);
            if (owner != it->second.end() && --owner->second == 0) it->second.erase(owner);
            if (it->second.empty()) {
                srv_hosts_.erase(it);
                reclassify_addresses(e.target_key);
            }
        }
    }
}

void Querier::count_share(const asio::ip::address& sender, Share& share, std::ptrdiff_t octets) {
    auto node = shares_.extract({share.octets, sender});  // its place is taken again below
    share.octets = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(share.octets) + octets);
    if (share.size() == 0) return;
    if (node.empty()) {
        shares_.emplace(share.octets, sender);
    } else {
        node.value().first = share.octets;
        shares_.insert(std::move(node));
    }
}

void Querier::reclassify_addresses(const std::string& host_key) {
    for (std::uint16_t type : {rrtype::A, rrtype::AAAA}) {
        const Key key{host_key, type};
        auto it = cache_.find(key);
        if (it == cache_.end()) continue;
        const bool keep = needed(key);
        for (const auto& [serial, e] : it->second.entries) {
            (keep ? unrelated_ : kept_).erase(serial);
            (keep ? kept_ : unrelated_).insert(serial);
            auto& share = by_sender_[e.sender];
            (keep ? share.unrelated : share.kept).erase(serial);
            (keep ? share.kept : share.unrelated).insert(serial);
        }
    }
}

void Querier::set_expiry(Serial serial, Entry& e, Clock::time_point when) {
    by_expiry_.erase({e.expires, serial});
    e.expires = when;
    by_expiry_.emplace(e.expires, serial);
}

void Querier::drop_refresh(Serial serial, const Entry& e) {
    if (e.refresh_step < 4) by_refresh_.erase({refresh_time(e), serial});
}

void Querier::mark_flushed(const Key& key, Serial serial, Entry& e, Clock::time_point now) {
    touch(key, e);
    count_live(key, e, -1);
    drop_refresh(serial, e);
    e.flushed = true;
    set_expiry(serial, e, std::min(e.expires, now + flush_age));
}

void Querier::insert(const Key& key, Entry entry, std::string data) {
    const Serial serial = next_serial_++;
    const auto place = cache_.try_emplace(key).first;
    auto& g = place->second;
    // the same data of this name and type was removed first: its key is free
    auto d = g.by_data.insert_or_assign(std::move(data), serial).first;
    entry.data = &d->first;
    auto& e = g.entries.emplace(serial, std::move(entry)).first->second;
    where_.emplace(serial, place);
    index(place->first, serial, e);
}

void Querier::remove(Serial serial) {
    auto w = where_.find(serial);
    if (w == where_.end()) return;
    const auto it = w->second;
    auto& g = it->second;
    auto e = g.entries.find(serial);
    if (e == g.entries.end()) return;
    unindex(it->first, serial, e->second);
    where_.erase(w);
    if (auto d = g.by_data.find(*e->second.data); d != g.by_data.end() && d->second == serial) g.by_data.erase(d);
    g.entries.erase(e);
    if (g.entries.empty()) cache_.erase(it);
}

// Makes room for one more record of `key` from `from` that holds `octets`;
// false when the record should not be cached because everything it could
// displace is needed more. The records the browse needs that the message
// being taken in brought (serials from message_first_) never make room for
// each other: a responder's answer with its PTR, SRV, TXT and address records
// may be the largest share of a cache that many senders fill, and would push
// out its own PTR record for its address.
bool Querier::make_room(const Key& key, const asio::ip::address& from, std::size_t octets) {
    const bool address = is_address(key.second);
    const auto earlier = [this](const std::set<Serial>& kept) {
        return !kept.empty() && *kept.begin() < message_first_;
    };
    if (address) {
        // one host name: its oldest address makes way
        if (auto it = cache_.find(key);
            it != cache_.end() && it->second.entries.size() >= max_addresses_per_name)
            remove(it->second.entries.begin()->first);
    }
    // One sender's share: its oldest address that no SRV record names goes
    // first, records the browse needs last.
    if (auto it = by_sender_.find(from); it != by_sender_.end() && it->second.size() >= max_entries_per_sender) {
        auto& share = it->second;
        if (!share.unrelated.empty()) remove(*share.unrelated.begin());
        else if ((address && !needed(key)) || !earlier(share.kept)) return false;
        else remove(*share.kept.begin());
    }
    // The whole cache: the oldest address that no SRV record names, then the
    // oldest record of the sender that holds the most (the next one when all
    // the records of that sender the browse needs came in this message).
    while (!where_.empty() && (where_.size() >= max_cache_entries || octets_ + octets > max_cache_octets)) {
        if (!unrelated_.empty()) {
            remove(*unrelated_.begin());
            continue;
        }
        if (address && !needed(key)) return false;
        auto largest = shares_.rbegin();
        while (largest != shares_.rend() && !earlier(by_sender_.at(largest->second).kept)) ++largest;
        if (largest == shares_.rend()) return false;
        remove(*by_sender_.at(largest->second).kept.begin());
    }
    return true;
}

void Querier::add_record(ResourceRecord& rr, const asio::ip::address& from, Clock::time_point now) {
    Key key{name_key(rr.name), rr.type};
    if (!relevant(rr, key.first)) return;
    std::string data = comparable(rr.data);
    auto it = cache_.find(key);
    if (it == cache_.end() && rr.ttl == 0) return;  // a goodbye for something never cached
    if (it != cache_.end() && rr.cache_flush) {
        // RFC 6762 10.2: other records of this name and type that are older
        // than one second are stale: they go in one second and take no part
        // in an answer meanwhile. Entries are in order of arrival, so those
        // are the ones from the last flush on, up to the first younger one.
        auto& g = it->second;
        for (auto e = g.entries.upper_bound(g.flushed_through);
             e != g.entries.end() && e->second.received + flush_age <= now; ++e) {
            g.flushed_through = e->first;
            if (*e->second.data != data && !e->second.flushed) mark_flushed(key, e->first, e->second, now);
        }
    }
    Entry* same = nullptr;
    Serial same_serial = 0;
    if (it != cache_.end())
        if (auto d = it->second.by_data.find(data); d != it->second.by_data.end()) {
            same_serial = d->second;
            same = &it->second.entries.at(same_serial);
        }
    if (rr.ttl == 0) {
        if (same && !same->goodbye) {
            drop_refresh(same_serial, *same);
            same->goodbye = true;
            set_expiry(same_serial, *same, std::min(same->expires, now + goodbye_grace));
        }
        return;
    }
    ResourceRecord record = std::move(rr);
    record.ttl = std::min(record.ttl, needed(key) ? max_ttl : max_unrelated_ttl);
    const auto expires = now + seconds(record.ttl);
    // heard again, it is fresh and the youngest of the cache; room was made for it before
    if (same) remove(same_serial);
    else if (!make_room(key, from, entry_overhead + data.size())) return;
    Entry entry{std::move(record), nullptr, {}, from, now, expires, 0, false, false};
    if (const auto* p = std::get_if<PtrData>(&entry.record.data)) entry.target_key = name_key(p->target);
    else if (const auto* s = std::get_if<SrvData>(&entry.record.data)) entry.target_key = name_key(s->target);
    insert(key, std::move(entry), std::move(data));
}

void Querier::handle_response(Message message, Clock::time_point now, const asio::ip::address& from) {
    if (!message.is_response() || message.opcode() != 0 || message.rcode() != 0) return;
    message_first_ = next_serial_;
    // Service records first, so that the SRV records of this message decide
    // which of its addresses the search needs.
    for (bool addresses : {false, true})
        for (auto* section : {&message.answers, &message.additionals})
            for (auto& rr : *section)
                if (is_address(rr.type) == addresses) add_record(rr, from, now);
    settle(now);
    send_due_queries(now);
}

void Querier::tick(Clock::time_point now) {
    expire(now);
    settle(now);
    send_due_queries(now);
}

void Querier::expire(Clock::time_point now) {
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) remove(by_expiry_.begin()->second);
}

const Querier::Group* Querier::group(const std::string& name, std::uint16_t type) const {
    return group_of_key(name_key(name), type);
}

const Querier::Group* Querier::group_of_key(std::string_view key, std::uint16_t type) const {
    auto it = cache_.find(KeyView{key, type});
    return it == cache_.end() ? nullptr : &it->second;
}

const SrvData* Querier::best_srv(const std::string& instance_key) const {
    const auto* g = group_of_key(instance_key, rrtype::SRV);
    if (!g) return nullptr;
    // lowest priority, then highest weight (RFC 2782)
    const SrvData* best = nullptr;
    for (const auto& [serial, e] : g->entries) {
        if (e.flushed) continue;
        const auto& s = std::get<SrvData>(e.record.data);
        if (!best || s.priority < best->priority || (s.priority == best->priority && s.weight > best->weight))
            best = &s;
    }
    return best;
}

// The instance as resolved so far; srv: its best SRV record (best_srv).
std::optional<ResolvedService> Querier::view_of(const Browse& b, const std::string& key, const Instance& inst,
                                                const SrvData* srv) const {
    if (!srv) return std::nullopt;
    ResolvedService r;
    r.service_type = b.service_type;
    r.fullname = inst.fullname;
    r.host_name = srv->target;
    r.port = srv->port;
    if (const auto* g = group(srv->target, rrtype::A))
        for (const auto& [serial, e] : g->entries)
            if (!e.flushed) r.addresses.insert(asio::ip::address_v4(std::get<AData>(e.record.data).bytes));
    if (const auto* g = group(srv->target, rrtype::AAAA))
        for (const auto& [serial, e] : g->entries)
            if (!e.flushed) r.addresses.insert(asio::ip::address_v6(std::get<AaaaData>(e.record.data).bytes));
    if (const auto* g = group_of_key(key, rrtype::TXT))
        for (const auto& [serial, e] : g->entries)
            if (!e.flushed) {
                r.properties = txt_properties(std::get<TxtData>(e.record.data));
                break;
            }
    return r;
}

// What an instance still lacks: 1 its SRV record, 2 its TXT record, 4 an
// address of the host its SRV record names; srv: its best SRV record (best_srv).
int Querier::need_of(const std::string& instance_key, const SrvData* srv) const {
    auto any_live = [](const Group* g) {
        if (!g) return false;
        for (const auto& [serial, e] : g->entries)
            if (!e.flushed) return true;
        return false;
    };
    const bool have_txt = any_live(group_of_key(instance_key, rrtype::TXT));
    const bool have_addr =
        srv && (any_live(group(srv->target, rrtype::A)) || any_live(group(srv->target, rrtype::AAAA)));
    return (srv ? 0 : 1) | (have_txt ? 0 : 2) | (srv && !have_addr ? 4 : 0);
}

// Brings the browses up to date with the instances whose records changed,
// in the order of their keys; each browse's events go to its stream together.
void Querier::settle(Clock::time_point now) {
    if (dirty_.empty()) return;
    // The buffers are kept from one response to the next: a flood's packets
    // bring hundreds of changes each, and the memory of one comes back.
    settling_.swap(dirty_);
    std::sort(settling_.begin(), settling_.end());
    settling_.erase(std::unique(settling_.begin(), settling_.end()), settling_.end());
    for (auto& b : browses_) {
        if (b.events.is_closed()) continue;
        for (const auto& key : settling_)
            if (ends_with_name(key, b.type_key)) sync(b, key, now, outbox_);
        b.events.send_all(outbox_);
    }
    settling_.clear();
}

void Querier::sync(Browse& b, const std::string& key, Clock::time_point now, std::vector<ServiceEvent>& events) {
    const PtrTarget* target = nullptr;
    if (auto t = ptr_targets_.find(b.type_key); t != ptr_targets_.end())
        if (auto i = t->second.find(key); i != t->second.end()) target = &i->second;
    if (!target) {
        auto it = b.instances.find(key);
        if (it == b.instances.end()) return;
        unschedule(b, key, it->second);
        events.push_back(ServiceRemoved{b.service_type, std::move(it->second.fullname)});
        b.instances.erase(it);
        return;
    }
    auto [it, found] = b.instances.try_emplace(key);
    auto& inst = it->second;
    if (found) {
        inst.fullname = target->name;
        inst.owner = target->sender;
        events.push_back(ServiceFound{b.service_type, target->name});
    }
    const SrvData* srv = best_srv(key);
    auto view = view_of(b, key, inst, srv);
    if (view && view->addresses.empty()) view.reset();
    if (view && view != inst.last_resolved) {
        inst.last_resolved = view;
        events.push_back(ServiceResolved{*view});
    }
    const int need = need_of(key, srv);
    if (need == 0) {
        unschedule(b, key, inst);
        inst.query_interval = milliseconds{0};
        inst.last_need = 0;
        return;
    }
    // Ask for what the answers did not bring: at once when the need is new
    // and asks something not asked in the last second (an SRV record named a
    // host we have no address for: the next step of the resolution), else a
    // second after the instance was last asked about; then with back-off
    // while it stays unanswered.
    if (need != inst.last_need) {
        inst.last_need = need;
        inst.query_interval = milliseconds{0};
        const bool asked_lately = inst.last_asked != Clock::time_point::min() && now < inst.last_asked + first_interval;
        const bool new_question = (need & ~inst.asked_need) != 0;
        schedule(b, key, inst, !asked_lately || new_question ? now : inst.last_asked + first_interval);
    }
}

// b.due_heads holds the time of each sender's earliest item: it changes only
// when the earliest does.
void Querier::schedule(Browse& b, const std::string& key, Instance& inst, Clock::time_point when) {
    unschedule(b, key, inst);
    inst.next_query = when;
    inst.queued = true;
    auto& d = b.due[inst.owner];
    const bool earliest = d.items.empty() || when < d.items.begin()->first;
    if (earliest && !d.items.empty()) b.due_heads.erase({d.items.begin()->first, inst.owner});
    d.items.emplace(when, key);
    if (earliest) b.due_heads.emplace(when, inst.owner);
}

void Querier::unschedule(Browse& b, const std::string& key, Instance& inst) {
    if (!inst.queued) return;
    inst.queued = false;
    auto it = b.due.find(inst.owner);
    if (it == b.due.end()) return;
    auto& d = it->second;
    auto item = d.items.find(std::pair<Clock::time_point, std::string_view>{inst.next_query, key});
    if (item == d.items.end()) return;
    const Clock::time_point head = d.items.begin()->first;
    d.items.erase(item);
    if (d.items.empty()) {
        b.due_heads.erase({head, inst.owner});
        b.due.erase(it);
    } else if (d.items.begin()->first != head) {
        b.due_heads.erase({head, inst.owner});
        b.due_heads.emplace(d.items.begin()->first, inst.owner);
    }
}

Clock::time_point Querier::refresh_time(const Entry& e) {
    // RFC 6762 5.2: refresh at 80, 85, 90 and 95 % of the record's lifetime
    auto life = std::chrono::duration_cast<milliseconds>(seconds(e.record.ttl));
    return e.received + life * (80 + 5 * e.refresh_step) / 100;
}

// Whether a cached record is one the browses refresh: their PTR records, the
// SRV records of their resolved instances and the addresses of those hosts.
bool Querier::refresh_wanted(const Key& key) const {
    auto resolved = [&](const std::string& instance_key, const std::string* host_key) {
        for (const auto& b : browses_) {
            if (b.events.is_closed()) continue;
            auto it = b.instances.find(instance_key);
            if (it == b.instances.end() || !it->second.last_resolved) continue;
            if (!host_key || name_key(it->second.last_resolved->host_name) == *host_key) return true;
        }
        return false;
    };
    switch (key.second) {
    case rrtype::PTR:
        return false;  // the browse's own question (see take_due_refreshes)
    case rrtype::SRV:
        return resolved(key.first, nullptr);
    default:
        if (auto it = srv_hosts_.find(key.first); it != srv_hosts_.end())
            for (const auto& [instance, n] : it->second)
                if (resolved(instance, &key.first)) return true;
        return false;
    }
}

// Takes the refresh times that have come: each advances its entry's step and
// leaves a question to send (or marks its browse's PTR question due).
void Querier::take_due_refreshes(Clock::time_point now) {
    while (!by_refresh_.empty() && by_refresh_.begin()->first <= now) {
        const Serial serial = by_refresh_.begin()->second;
        by_refresh_.erase(by_refresh_.begin());
        const auto place = where_.at(serial);
        const Key& key = place->first;
        auto& e = place->second.entries.at(serial);
        ++e.refresh_step;
        if (e.refresh_step < 4) by_refresh_.emplace(refresh_time(e), serial);
        if (key.second == rrtype::PTR) {
            for (auto& b : browses_)
                if (b.type_key == key.first) b.refresh_due = true;
        } else if (refresh_wanted(key)) {
            refresh_questions_.try_emplace(key, Question{e.record.name, key.second, class_in, false});
        }
    }
}

void Querier::send_due_queries(Clock::time_point now) {
    last_now_ = std::max(last_now_, now);
    take_due_refreshes(now);
    while (send_one(now)) {
    }
}

// Sends one datagram of what is due, if the budget allows; false when nothing
// more can go now.
bool Querier::send_one(Clock::time_point now) {
    if (now < budget_.free_at(datagrams_due(now))) return false;
    OutgoingQuery q;
    std::size_t size = 12;
    auto fits = [&](std::size_t more) { return q.questions.empty() || size + more <= max_query_size; };
    auto ask = [&](const std::string& name, std::uint16_t type) {
        Question question{name, type, class_in, false};
        if (std::find(q.questions.begin(), q.questions.end(), question) != q.questions.end()) return;
        size += wire_size(name) + 4;
        q.questions.push_back(std::move(question));
    };
    // The browses' own questions first, with their known answers.
    for (auto& b : browses_) {
        if (b.events.is_closed()) continue;
        const bool scheduled = now >= b.next_query;
        if (!scheduled && !b.refresh_due) continue;
        if (!fits(wire_size(b.service_type) + 4)) break;
        ask(b.service_type, rrtype::PTR);
        b.refresh_due = false;
        if (scheduled) {
            q.one_shot = true;
            grow(b.query_interval);
            b.next_query = now + b.query_interval;
        }
        // Known-answer suppression (RFC 6762 7.1): records with more than
        // half their lifetime left need not be sent again. The newest first.
        const auto* g = group_of_key(b.type_key, rrtype::PTR);
        if (!g) continue;
        std::size_t known = 0;
        for (auto e = g->entries.rbegin(); e != g->entries.rend() && known < max_known_answers; ++e) {
            const auto& entry = e->second;
            auto half = std::chrono::duration_cast<milliseconds>(seconds(entry.record.ttl)) / 2;
            if (entry.goodbye || entry.flushed || entry.expires - now <= half) continue;
            // the owner name is the question's, the target mostly its first label
            const std::size_t octets = 2 + 10 + 2 + wire_size(std::get<PtrData>(entry.record.data).target);
            if (!fits(octets)) break;
            size += octets;
            auto answer = entry.record;
            answer.ttl = static_cast<std::uint32_t>(std::chrono::duration_cast<seconds>(entry.expires - now).count());
            answer.cache_flush = false;
            q.known_answers.push_back(std::move(answer));
            ++known;
        }
    }
    // Refreshes of the records of resolved instances before they lapse.
    for (auto it = refresh_questions_.begin(); it != refresh_questions_.end();) {
        if (!fits(wire_size(it->second.name) + 4)) break;
        ask(it->second.name, it->second.type);
        it = refresh_questions_.erase(it);
    }
    // Follow-up queries of the instances: the senders take turns (the one
    // whose instances were asked about longest ago first), each sender's
    // instances the longest due first.
    bool full = false;
    for (auto& b : browses_) {
        if (b.events.is_closed()) continue;
        while (!full) {
            const asio::ip::address* owner = nullptr;
            const SenderDue* next = nullptr;
            for (const auto& [when, who] : b.due_heads) {
                if (when > now) break;
                const auto& d = b.due.at(who);
                if (!next || d.turn < next->turn) {
                    next = &d;
                    owner = &who;
                }
            }
            if (!next) break;
            const asio::ip::address sender = *owner;
            const std::string key = next->items.begin()->second;
            auto& inst = b.instances.at(key);
            const SrvData* srv = best_srv(key);
            // what was asked less than a second ago waits for the next turn
            const bool lately = inst.last_asked != Clock::time_point::min() && now < inst.last_asked + first_interval;
            int need = lately ? inst.last_need & ~inst.asked_need : inst.last_need;
            if (need == 0) need = inst.last_need;
            std::size_t octets = 0;
            if (need & 1) octets += wire_size(inst.fullname) + 4;
            if (need & 2) octets += wire_size(inst.fullname) + 4;
            if ((need & 4) && srv) octets += 2 * (wire_size(srv->target) + 4);
            if (!fits(octets)) {
                full = true;
                break;
            }
            if (need & 1) ask(inst.fullname, rrtype::SRV);
            if (need & 2) ask(inst.fullname, rrtype::TXT);
            if ((need & 4) && srv) {
                ask(srv->target, rrtype::A);
                ask(srv->target, rrtype::AAAA);
            }
            q.one_shot = true;
            grow(inst.query_interval);
            inst.asked_need = need | (lately ? inst.asked_need : 0);
            inst.last_asked = now;
            schedule(b, key, inst, now + inst.query_interval);
            b.due.at(sender).turn = ++turns_;
        }
    }
    if (q.questions.empty()) return false;
    budget_.take(now);
    if (q.one_shot) budget_.take(now);
    send_(q);
    return true;
}

// Datagrams the next query takes: two when it carries a browse's scheduled
// question or an instance's follow-up questions (the one-shot copy), else one.
int Querier::datagrams_due(Clock::time_point now) const {
    for (const auto& b : browses_) {
        if (b.events.is_closed()) continue;
        if (now >= b.next_query || (!b.due_heads.empty() && b.due_heads.begin()->first <= now)) return 2;
    }
    return 1;
}

Clock::time_point Querier::next_deadline() const {
    auto next = by_expiry_.empty() ? Clock::time_point::max() : by_expiry_.begin()->first;
    auto query = by_refresh_.empty() ? Clock::time_point::max() : by_refresh_.begin()->first;
    if (!refresh_questions_.empty()) query = Clock::time_point::min();
    for (const auto& b : browses_) {
        if (b.events.is_closed()) continue;
        query = std::min(query, b.refresh_due ? Clock::time_point::min() : b.next_query);
        // only an instance that still lacks something has follow-up queries due
        if (!b.due_heads.empty()) query = std::min(query, b.due_heads.begin()->first);
    }
    if (query != Clock::time_point::max()) {
        // the first time the budget allows what is due then (never before the last time seen)
        auto send = std::max(query, budget_.free_at(1));
        if (datagrams_due(std::max(send, last_now_)) == 2) send = std::max(send, budget_.free_at(2));
        next = std::min(next, send);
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
