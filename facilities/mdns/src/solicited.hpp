// The one-shot queries recently sent from the daemon's ephemeral port: a
// reply to that port is taken only when it carries the ID of one of them and
// asks only what that query asked (the usual DNS rule for unicast replies).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "mdns/message.hpp"
#include "mdns/querier.hpp"

namespace pelmark::mdns {

class SentQueries {
public:
    // Replies come within a few hundred milliseconds; a query is kept a
    // little longer, and only so many are kept.
    static constexpr std::chrono::seconds lifetime{3};
    static constexpr std::size_t max_kept = 64;

    void sent(std::uint16_t id, const std::vector<Question>& questions, Clock::time_point now) {
        forget(now);
        if (kept_.size() >= max_kept) kept_.pop_front();
        Sent s{id, now, {}};
        for (const auto& q : questions) s.questions.emplace_back(name_key(q.name), q.type);
        kept_.push_back(std::move(s));
    }

    // Whether `reply` answers one of the queries sent in the last `lifetime`.
    bool answers(const Message& reply, Clock::time_point now) const {
        if (reply.questions.empty()) return false;
        for (const auto& s : kept_) {
            if (s.id != reply.id || now - s.at > lifetime) continue;
            const bool all_asked = std::all_of(reply.questions.begin(), reply.questions.end(), [&](const Question& q) {
                return q.qclass == class_in && std::find(s.questions.begin(), s.questions.end(),
                                                         std::make_pair(name_key(q.name), q.type)) != s.questions.end();
            });
            if (all_asked) return true;
        }
        return false;
    }

private:
    void forget(Clock::time_point now) {
        while (!kept_.empty() && now - kept_.front().at > lifetime) kept_.pop_front();
    }
    struct Sent {
        std::uint16_t id;
        Clock::time_point at;
        std::vector<std::pair<std::string, std::uint16_t>> questions;  // lower-cased name, type
    };
    std::deque<Sent> kept_;
};

}  // namespace pelmark::mdns
