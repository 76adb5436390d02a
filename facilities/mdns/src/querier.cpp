#include "mdns/querier.hpp"

#include <algorithm>

namespace pelmark::mdns {

Querier::Querier(Sender send) : send_(std::move(send)) {}

void Querier::add_browse(const std::string& service_type, EventReceiver events, const std::string& started_text,
                         Clock::time_point now) {
    events.send(SearchStarted{started_text});
    browses_.emplace_back(service_type, std::move(events), now);
    // Records already cached for this type count at once.
    if (const auto* targets = cache_.ptr_targets(browses_.back().type_key()))
        for (const auto& [key, target] : *targets) cache_.changed().push_back(key);
    settle(now);
    send_due_queries(now);
}

bool Querier::relevant(const ResourceRecord& rr, const std::string& key) const {
    if (rr.rrclass != class_in) return false;
    switch (rr.type) {
    case rrtype::A:
    case rrtype::AAAA: return true;  // may name a host before its SRV record arrives
    case rrtype::PTR:
    case rrtype::SRV:
    case rrtype::TXT: {
        for (const auto& b : browses_)
            if (rr.type == rrtype::PTR ? key == b.type_key() : b.covers(key)) return true;
        return false;
    }
    default: return false;
    }
}

void Querier::handle_response(Message message, Clock::time_point now, const asio::ip::address& from) {
    if (!message.is_response() || message.opcode() != 0 || message.rcode() != 0) return;
    cache_.begin_message();
    // Service records first, so that the SRV records of this message decide
    // which of its addresses the search needs.
    for (bool addresses : {false, true})
        for (auto* section : {&message.answers, &message.additionals})
            for (auto& rr : *section) {
                if (is_address(rr.type) != addresses) continue;
                RecordCache::Key key{name_key(rr.name), rr.type};
                if (relevant(rr, key.first)) cache_.add(std::move(key), rr, from, now);
            }
    settle(now);
    send_due_queries(now);
}

void Querier::tick(Clock::time_point now) {
    cache_.expire(now);
    settle(now);
    send_due_queries(now);
}

// Brings the browses up to date with the instances whose records changed,
// in the order of their keys; each browse's events go to its stream together.
void Querier::settle(Clock::time_point now) {
    auto& changed = cache_.changed();
    if (changed.empty()) return;
    // The buffers are kept from one response to the next: a flood's packets
    // bring hundreds of changes each, and the memory of one comes back.
    settling_.swap(changed);
    std::sort(settling_.begin(), settling_.end());
    settling_.erase(std::unique(settling_.begin(), settling_.end()), settling_.end());
    for (auto& b : browses_) {
        if (b.closed()) continue;
        for (const auto& key : settling_)
            if (b.covers(key)) b.sync(cache_, key, now, outbox_);
        b.events().send_all(outbox_);
    }
    settling_.clear();
}

// Whether a cached record is one the browses refresh: their PTR records, the
// SRV records of their resolved instances and the addresses of those hosts.
bool Querier::refresh_wanted(const RecordCache::Key& key) const {
    auto resolved = [&](const std::string& instance_key, const std::string* host_key) {
        return std::any_of(browses_.begin(), browses_.end(),
                           [&](const Browse& b) { return !b.closed() && b.resolved(instance_key, host_key); });
    };
    switch (key.second) {
    case rrtype::PTR: return false;  // the browse's own question (see take_due_refreshes)
    case rrtype::SRV: return resolved(key.first, nullptr);
    default:
        if (const auto* owners = cache_.srv_owners(key.first))
            for (const auto& [instance, n] : *owners)
                if (resolved(instance, &key.first)) return true;
        return false;
    }
}

// Takes the refresh times that have come: each leaves a question to send (or
// marks its browse's PTR question due).
void Querier::take_due_refreshes(Clock::time_point now) {
    cache_.take_due_refreshes(now, [this](const RecordCache::Key& key, const RecordCache::Entry& e) {
        if (key.second == rrtype::PTR) {
            for (auto& b : browses_)
                if (b.type_key() == key.first) b.want_refresh();
        } else if (refresh_wanted(key)) {
            refresh_questions_.try_emplace(key, Question{e.record.name, key.second, class_in, false});
        }
    });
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
    const int datagrams = datagrams_due(now);
    if (now < budget_.free_at(datagrams)) return false;
    QueryDatagram d;
    ask_browse_questions(d, now);
    ask_refreshes(d);
    ask_follow_ups(d, now);
    if (d.empty()) return false;
    const auto& query = d.query();
    budget_.take(now);
    if (query.one_shot) budget_.take(now);
    send_(query);
    return true;
}

// The browses' own questions first, with their known answers.
void Querier::ask_browse_questions(QueryDatagram& d, Clock::time_point now) {
    for (auto& b : browses_) {
        if (b.closed() || !b.question_due(now)) continue;
        if (!b.ask_question(cache_, d, now)) return;
    }
}

// Refreshes of the records of resolved instances before they lapse.
void Querier::ask_refreshes(QueryDatagram& d) {
    for (auto it = refresh_questions_.begin(); it != refresh_questions_.end();) {
        if (!d.fits(QueryDatagram::question_size(it->second.name))) return;
        d.ask(it->second.name, it->second.type);
        it = refresh_questions_.erase(it);
    }
}

// Follow-up queries of the instances: in each browse the senders take turns
// (the one whose instances were asked about longest ago first), each
// sender's instances the longest due first.
void Querier::ask_follow_ups(QueryDatagram& d, Clock::time_point now) {
    for (auto& b : browses_) {
        if (b.closed()) continue;
        if (!b.ask_follow_ups(cache_, d, now, turns_)) return;
    }
}

// Datagrams the next query takes: two when it carries a browse's scheduled
// question or an instance's follow-up questions (the one-shot copy), else one.
int Querier::datagrams_due(Clock::time_point now) const {
    const bool one_shot = std::any_of(browses_.begin(), browses_.end(), [&](const Browse& b) {
        return !b.closed() && (b.scheduled(now) || b.follow_ups_due(now));
    });
    return one_shot ? 2 : 1;
}

Clock::time_point Querier::next_deadline() const {
    auto next = cache_.next_expiry();
    auto query = refresh_questions_.empty() ? cache_.next_refresh() : Clock::time_point::min();
    for (const auto& b : browses_)
        if (!b.closed()) query = std::min(query, b.next_query());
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
        b.events().send(SearchStopped{b.service_type()});
        b.events().close();
    }
    browses_.clear();
}

}  // namespace pelmark::mdns
