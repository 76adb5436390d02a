/*
 * Paces outgoing queries and assembles one query datagram. SendBudget keeps in next_ the time the
 * bucket would be full again; take() pushes it one query_spacing past the later of itself and now,
 * and free_at() counts back from it. QueryDatagram collects distinct questions and known answers
 * while adding up their encoded size.
 */
#include "mdns/query_schedule.hpp"

namespace pelmark::mdns {
namespace {

constexpr auto query_spacing = std::chrono::duration_cast<Clock::duration>(
    std::chrono::microseconds(1'000'000 / (SendBudget::max_per_second - SendBudget::burst)));

}  // namespace

bool SendBudget::take(Clock::time_point now) {
    if (now < free_at(1)) return false;
    next_ = std::max(next_, now) + query_spacing;
    return true;
}

Clock::time_point SendBudget::free_at(int datagrams) const {
    // a full bucket holds `burst` datagrams
    if (next_ == Clock::time_point{}) return Clock::time_point::min();
    // free_at(burst) is next_ itself, and each datagram fewer moves the time one spacing earlier;
    // a budget that never sent has next_ at the epoch and is free at once.
    return next_ - query_spacing * (burst - datagrams);
}

void QueryDatagram::ask(const std::string& name, std::uint16_t type) {
    Question question{name, type, class_in, false};
    if (std::find(query_.questions.begin(), query_.questions.end(), question) != query_.questions.end()) return;
    size_ += question_size(name);
    query_.questions.push_back(std::move(question));
}

void QueryDatagram::add_known_answer(ResourceRecord answer, std::size_t octets) {
    size_ += octets;
    query_.known_answers.push_back(std::move(answer));
}

}  // namespace pelmark::mdns
