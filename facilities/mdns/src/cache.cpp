#include "mdns/cache.hpp"

#include <algorithm>

namespace pelmark::mdns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds goodbye_grace{1};  // a TTL-0 record lives one more second (RFC 6762 10.1)
constexpr seconds flush_age{1};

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

}  // namespace

bool is_address(std::uint16_t type) { return type == rrtype::A || type == rrtype::AAAA; }

void RecordCache::add(Key key, ResourceRecord& rr, const asio::ip::address& from, Clock::time_point now) {
    std::string data = comparable(rr.data);
    auto it = cache_.find(key);
    if (it == cache_.end() && rr.ttl == 0) return;  // a goodbye for something never cached
    if (it != cache_.end() && rr.cache_flush) flush_stale(it->second, key, data, now);
    Entry* same = nullptr;
    Serial same_serial = 0;
    if (it != cache_.end())
        if (auto d = it->second.by_data.find(data); d != it->second.by_data.end()) {
            same_serial = d->second;
            same = &it->second.entries.at(same_serial);
        }
    if (rr.ttl == 0) {
        if (same) say_goodbye(same_serial, *same, now);
        return;
    }
    ResourceRecord record = std::move(rr);
    record.ttl = std::min(record.ttl, needed(key) ? max_ttl : max_unrelated_ttl);
    const auto expires = now + seconds(record.ttl);
    // heard again, it is fresh and the youngest of the cache; room was made for it before
    if (same)
        remove(same_serial);
    else if (!make_room(key, from, entry_overhead + data.size()))
        return;
    Entry entry{std::move(record), nullptr, {}, from, now, expires, 0, false, false};
    if (const auto* p = std::get_if<PtrData>(&entry.record.data))
        entry.target_key = name_key(p->target);
    else if (const auto* s = std::get_if<SrvData>(&entry.record.data))
        entry.target_key = name_key(s->target);
    insert(key, std::move(entry), std::move(data));
}

// RFC 6762 10.2: the other records of this name and type that are older than
// one second are stale: they go in one second and take no part in an answer
// meanwhile. Entries are in order of arrival, so those are the ones from the
// last flush on, up to the first younger one.
void RecordCache::flush_stale(Group& g, const Key& key, const std::string& data, Clock::time_point now) {
    for (auto e = g.entries.upper_bound(g.flushed_through);
         e != g.entries.end() && e->second.received + flush_age <= now; ++e) {
        g.flushed_through = e->first;
        if (*e->second.data != data && !e->second.flushed) mark_flushed(key, e->first, e->second, now);
    }
}

void RecordCache::say_goodbye(Serial serial, Entry& e, Clock::time_point now) {
    if (e.goodbye) return;
    drop_refresh(serial, e);
    e.goodbye = true;
    set_expiry(serial, e, std::min(e.expires, now + goodbye_grace));
}

void RecordCache::expire(Clock::time_point now) {
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) remove(by_expiry_.begin()->second);
}

Clock::time_point RecordCache::next_expiry() const {
    return by_expiry_.empty() ? Clock::time_point::max() : by_expiry_.begin()->first;
}

Clock::time_point RecordCache::next_refresh() const {
    return by_refresh_.empty() ? Clock::time_point::max() : by_refresh_.begin()->first;
}

Clock::time_point RecordCache::refresh_time(const Entry& e) {
    // 80, 85, 90 and 95 % of the record's lifetime
    auto life = std::chrono::duration_cast<milliseconds>(seconds(e.record.ttl));
    return e.received + life * (80 + 5 * e.refresh_step) / 100;
}

const RecordCache::Group* RecordCache::group(const std::string& name, std::uint16_t type) const {
    return group_of_key(name_key(name), type);
}

const RecordCache::Group* RecordCache::group_of_key(std::string_view key, std::uint16_t type) const {
    auto it = cache_.find(KeyView{key, type});
    return it == cache_.end() ? nullptr : &it->second;
}

bool RecordCache::any_live(const Group* g) {
    if (!g) return false;
    for (const auto& [serial, e] : g->entries)
        if (!e.flushed) return true;
    return false;
}

const SrvData* RecordCache::best_srv(const std::string& instance_key) const {
    const auto* g = group_of_key(instance_key, rrtype::SRV);
    if (!g) return nullptr;
    const SrvData* best = nullptr;
    for (const auto& [serial, e] : g->entries) {
        if (e.flushed) continue;
        const auto& s = std::get<SrvData>(e.record.data);
        if (!best || s.priority < best->priority || (s.priority == best->priority && s.weight > best->weight))
            best = &s;
    }
    return best;
}

const RecordCache::PtrTargets* RecordCache::ptr_targets(const std::string& type_key) const {
    auto it = ptr_targets_.find(type_key);
    return it == ptr_targets_.end() ? nullptr : &it->second;
}

const RecordCache::PtrTarget* RecordCache::ptr_target(const std::string& type_key,
                                                      const std::string& instance_key) const {
    const auto* targets = ptr_targets(type_key);
    if (!targets) return nullptr;
    auto it = targets->find(instance_key);
    return it == targets->end() ? nullptr : &it->second;
}

const std::map<std::string, int>* RecordCache::srv_owners(const std::string& host_key) const {
    auto it = srv_hosts_.find(host_key);
    return it == srv_hosts_.end() ? nullptr : &it->second;
}

bool RecordCache::needed(const Key& key) const {
    if (!is_address(key.second)) return true;
    return srv_hosts_.count(key.first) != 0;
}

// What follows from a change of this entry: the instances whose view it is part of.
void RecordCache::touch(const Key& key, const Entry& e) {
    switch (key.second) {
    case rrtype::PTR: dirty_.push_back(e.target_key); break;
    case rrtype::SRV:
    case rrtype::TXT: dirty_.push_back(key.first); break;
    default:
        if (auto it = srv_hosts_.find(key.first); it != srv_hosts_.end())
            for (const auto& [instance, n] : it->second) dirty_.push_back(instance);
    }
}

void RecordCache::count_live(const Key& key, const Entry& e, int delta) {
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

void RecordCache::index(const Key& key, Serial serial, const Entry& e) {
    by_expiry_.emplace(e.expires, serial);
    if (key.second != rrtype::TXT && !e.goodbye && !e.flushed && e.refresh_step < refresh_steps)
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

void RecordCache::unindex(const Key& key, Serial serial, const Entry& e) {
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

void RecordCache::count_share(const asio::ip::address& sender, Share& share, std::ptrdiff_t octets) {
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

void RecordCache::reclassify_addresses(const std::string& host_key) {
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

void RecordCache::set_expiry(Serial serial, Entry& e, Clock::time_point when) {
    by_expiry_.erase({e.expires, serial});
    e.expires = when;
    by_expiry_.emplace(e.expires, serial);
}

void RecordCache::drop_refresh(Serial serial, const Entry& e) {
    if (e.refresh_step < refresh_steps) by_refresh_.erase({refresh_time(e), serial});
}

void RecordCache::mark_flushed(const Key& key, Serial serial, Entry& e, Clock::time_point now) {
    touch(key, e);
    count_live(key, e, -1);
    drop_refresh(serial, e);
    e.flushed = true;
    set_expiry(serial, e, std::min(e.expires, now + flush_age));
}

void RecordCache::insert(const Key& key, Entry entry, std::string data) {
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

void RecordCache::remove(Serial serial) {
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

// Whether the oldest of these entries came before the message being taken in.
bool RecordCache::from_earlier_message(const std::set<Serial>& serials) const {
    return !serials.empty() && *serials.begin() < message_first_;
}

// Makes room for one more record of `key` from `from` that holds `octets`;
// false when the record should not be cached because everything it could
// displace is needed more. The records the browses need that the message
// being taken in brought never make room for each other: a responder's
// answer with its PTR, SRV, TXT and address records may be the largest share
// of a cache that many senders fill, and would push out its own PTR record
// for its address.
bool RecordCache::make_room(const Key& key, const asio::ip::address& from, std::size_t octets) {
    const bool address = is_address(key.second);
    if (address) {
        // one host name: its oldest address makes way
        if (auto it = cache_.find(key); it != cache_.end() && it->second.entries.size() >= max_addresses_per_name)
            remove(it->second.entries.begin()->first);
    }
    // One sender's share: its oldest address that no SRV record names goes
    // first, records the browses need last.
    if (auto it = by_sender_.find(from); it != by_sender_.end() && it->second.size() >= max_entries_per_sender) {
        auto& share = it->second;
        if (!share.unrelated.empty())
            remove(*share.unrelated.begin());
        else if ((address && !needed(key)) || !from_earlier_message(share.kept))
            return false;
        else
            remove(*share.kept.begin());
    }
    // The whole cache: the oldest address that no SRV record names, then the
    // oldest record of the sender that holds the most (the next one when all
    // the records of that sender the browses need came in this message), or
    // the oldest record of all when that sender holds no more than a
    // responder's own records.
    while (!where_.empty() && (where_.size() >= max_entries || octets_ + octets > max_octets)) {
        if (!unrelated_.empty()) {
            remove(*unrelated_.begin());
            continue;
        }
        if (address && !needed(key)) return false;
        auto largest = shares_.rbegin();
        while (largest != shares_.rend() && !from_earlier_message(by_sender_.at(largest->second).kept)) ++largest;
        if (largest != shares_.rend() && by_sender_.at(largest->second).size() > small_share) {
            remove(*by_sender_.at(largest->second).kept.begin());
        } else if (from_earlier_message(kept_)) {
            remove(*kept_.begin());
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace pelmark::mdns
