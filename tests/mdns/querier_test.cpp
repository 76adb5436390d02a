// The querier's protocol logic driven with a clock of the test's own.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mdns/querier.hpp"

#include "interfaces.hpp"
#include "solicited.hpp"

using namespace pelmark::mdns;
using namespace std::chrono_literals;

namespace {

const std::string type = "_qzm-dns._udp.local.";
const std::string inst = "srv._qzm-dns._udp.local.";
const std::string host = "box.local.";

ResourceRecord ptr(std::uint32_t ttl = 4500, const std::string& target = inst) {
    return {type, rrtype::PTR, class_in, false, ttl, PtrData{target}};
}
ResourceRecord srv(std::uint16_t port = 13579, std::uint32_t ttl = 120) {
    return {inst, rrtype::SRV, class_in, true, ttl, SrvData{0, 0, port, host}};
}
ResourceRecord txt() { return {inst, rrtype::TXT, class_in, true, 4500, TxtData{{"ver=1"}}}; }
ResourceRecord a(std::uint8_t last, bool flush = true, std::uint32_t ttl = 120) {
    return {host, rrtype::A, class_in, flush, ttl, AData{{10, 0, 0, last}}};
}
ResourceRecord aaaa() {
    AaaaData d;
    d.bytes = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return {host, rrtype::AAAA, class_in, true, 120, d};
}

Message response(std::vector<ResourceRecord> answers, std::vector<ResourceRecord> additionals = {}) {
    Message m;
    m.flags = 0x8400;
    m.answers = std::move(answers);
    m.additionals = std::move(additionals);
    return m;
}

struct Harness {
    Clock::time_point now = Clock::time_point{} + 1000s;
    std::vector<OutgoingQuery> sent;
    Querier q{[this](const OutgoingQuery& o) { sent.push_back(o); }};
    EventReceiver events;

    Harness() { q.add_browse(type, events, "started", now); }

    std::vector<ServiceEvent> drain() {
        std::vector<ServiceEvent> out;
        while (auto e = events.receive_for(0ms)) out.push_back(*e);
        return out;
    }
    void advance(std::chrono::milliseconds d) {
        // tick at every deadline on the way, as the daemon's timer does
        const auto end = now + d;
        for (int guard = 0; guard < 10000; ++guard) {
            auto next = q.next_deadline();
            if (next > end) break;
            now = std::max(now, next);
            q.tick(now);
            // what was due is done or waits for the budget: the daemon's timer never spins
            EXPECT_GT(q.next_deadline(), now);
        }
        now = end;
        q.tick(now);
    }
    bool asked(const std::string& name, std::uint16_t t, std::size_t from = 0) const {
        for (std::size_t i = from; i < sent.size(); ++i)
            for (const auto& question : sent[i].questions)
                if (same_name(question.name, name) && question.type == t) return true;
        return false;
    }
};

template <typename T>
std::vector<T> only(const std::vector<ServiceEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events)
        if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
}

}  // namespace

TEST(Querier, QueriesAtOnceThenBacksOffDoublingTheInterval) {
    Harness h;
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_TRUE(h.asked(type, rrtype::PTR));
    EXPECT_EQ(only<SearchStarted>(h.drain()), std::vector<SearchStarted>{SearchStarted{"started"}});
    std::vector<Clock::time_point> times;
    Clock::time_point start = h.now;
    for (int i = 0; i < 70; ++i) {
        std::size_t before = h.sent.size();
        h.advance(100ms);
        if (h.sent.size() > before) times.push_back(h.now);
    }
    // 7 s: queries near 1 s, 3 s and 7 s after the first one
    ASSERT_EQ(times.size(), 3u);
    EXPECT_NEAR(std::chrono::duration<double>(times[0] - start).count(), 1.0, 0.11);
    EXPECT_NEAR(std::chrono::duration<double>(times[1] - start).count(), 3.0, 0.11);
    EXPECT_NEAR(std::chrono::duration<double>(times[2] - start).count(), 7.0, 0.11);
}

TEST(Querier, ResolvesFromAnswerAndAdditionalSectionsInOneEvent) {
    Harness h;
    h.drain();
    h.q.handle_response(response({ptr()}, {srv(), txt(), a(1), a(2), aaaa()}), h.now);
    auto ev = h.drain();
    ASSERT_EQ(only<ServiceFound>(ev).size(), 1u);
    auto resolved = only<ServiceResolved>(ev);
    ASSERT_EQ(resolved.size(), 1u);
    const auto& info = resolved[0].info;
    EXPECT_EQ(info.fullname, inst);
    EXPECT_EQ(info.host_name, host);
    EXPECT_EQ(info.port, 13579);
    EXPECT_EQ(info.addresses.size(), 3u);
    EXPECT_EQ(info.properties.at("ver"), "1");
}

TEST(Querier, AsksForWhatTheAnswerLeftOutAndResolvesWhenItComes) {
    Harness h;
    std::size_t mark = h.sent.size();
    h.q.handle_response(response({ptr()}), h.now);
    EXPECT_TRUE(h.asked(inst, rrtype::SRV, mark));
    EXPECT_TRUE(h.asked(inst, rrtype::TXT, mark));
    EXPECT_TRUE(only<ServiceResolved>(h.drain()).empty());

    // the host's address, the next step of the resolution, is asked for as
    // soon as the budget allows (the burst went on the browse's question and
    // the first follow-up query, each with its one-shot copy: 120 ms later);
    // what was asked a moment ago is not asked again
    mark = h.sent.size();
    h.now += 5ms;
    h.q.handle_response(response({srv(), txt()}), h.now);
    h.advance(120ms);
    EXPECT_TRUE(h.asked(host, rrtype::A, mark));
    EXPECT_TRUE(h.asked(host, rrtype::AAAA, mark));
    EXPECT_FALSE(h.asked(inst, rrtype::SRV, mark));
    EXPECT_FALSE(h.asked(inst, rrtype::TXT, mark));
    // unanswered, the address is asked again a second later, not sooner
    mark = h.sent.size();
    h.advance(990ms);
    EXPECT_FALSE(h.asked(host, rrtype::A, mark));
    h.advance(20ms);
    EXPECT_TRUE(h.asked(host, rrtype::A, mark));
    EXPECT_TRUE(only<ServiceResolved>(h.drain()).empty());

    // the address arrives on its own, e.g. as a multicast answer to someone else
    h.q.handle_response(response({a(7)}), h.now + 10ms);
    auto resolved = only<ServiceResolved>(h.drain());
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].info.addresses.begin()->to_string(), "10.0.0.7");
}

TEST(Querier, UnansweredFollowUpQueriesAreRetriedWithBackOff) {
    Harness h;
    h.q.handle_response(response({ptr()}), h.now);
    int srv_queries = 0;
    for (int i = 0; i < 80; ++i) {
        std::size_t mark = h.sent.size();
        h.advance(100ms);
        if (h.asked(inst, rrtype::SRV, mark)) ++srv_queries;
    }
    // first at once (not counted here), then after 1, 2 and 4 s: three in 8 s
    EXPECT_EQ(srv_queries, 3);
}

TEST(Querier, GoodbyeRemovesTheServiceOneSecondLater) {
    Harness h;
    h.q.handle_response(response({ptr()}, {srv(), txt(), a(1)}), h.now);
    h.drain();
    h.q.handle_response(response({ptr(0)}), h.now);
    EXPECT_TRUE(only<ServiceRemoved>(h.drain()).empty());
    h.advance(1100ms);
    auto removed = only<ServiceRemoved>(h.drain());
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].fullname, inst);
}

TEST(Querier, ARecordSentAgainWithinTheGraceSecondCancelsTheGoodbye) {
    Harness h;
    h.q.handle_response(response({ptr()}, {srv(), txt(), a(1)}), h.now);
    h.q.handle_response(response({ptr(0)}), h.now);
    h.q.handle_response(response({ptr()}), h.now + 500ms);
    h.drain();
    h.advance(2s);
    EXPECT_TRUE(only<ServiceRemoved>(h.drain()).empty());
}

TEST(Querier, RecordsExpireAfterTheirTtl) {
    Harness h;
    h.q.handle_response(response({ptr(10)}, {srv(), txt(), a(1)}), h.now);
    h.drain();
    h.advance(11s);
    EXPECT_EQ(only<ServiceRemoved>(h.drain()).size(), 1u);
}

TEST(Querier, ShortLivedPtrIsRefreshedBeforeItLapses) {
    // a one-shot answer carries TTL 10; the querier asks again at 80 % of it
    Harness h;
    h.q.handle_response(response({ptr(10)}, {srv(), txt(), a(1)}), h.now);
    h.advance(7900ms);
    std::size_t mark = h.sent.size();
    h.advance(200ms);
    EXPECT_TRUE(h.asked(type, rrtype::PTR, mark));
    h.q.handle_response(response({ptr(4500)}), h.now);
    h.drain();
    h.advance(10s);
    EXPECT_TRUE(only<ServiceRemoved>(h.drain()).empty());
}

TEST(Querier, RecordsOfAResolvedInstanceAreRefreshedOthersAreNot) {
    // SRV and address records of 10 s, and the address of a host no SRV record names
    Harness h;
    ResourceRecord other = a(9, true, 10);
    other.name = "other.local.";
    h.q.handle_response(response({ptr()}, {srv(13579, 10), txt(), a(1, true, 10), other}), h.now);
    ASSERT_EQ(only<ServiceResolved>(h.drain()).size(), 1u);
    h.advance(7900ms);
    std::size_t mark = h.sent.size();
    h.advance(200ms);
    EXPECT_TRUE(h.asked(inst, rrtype::SRV, mark));
    EXPECT_TRUE(h.asked(host, rrtype::A, mark));
    EXPECT_FALSE(h.asked("other.local.", rrtype::A));
    // answered, nothing lapses
    h.q.handle_response(response({srv(13579, 120), a(1, true, 120)}), h.now);
    h.advance(5s);
    EXPECT_TRUE(only<ServiceRemoved>(h.drain()).empty());
    EXPECT_EQ(h.q.cache_size(), 4u);  // the other host's address lapsed
}

TEST(Querier, KnownAnswersAreSentOnlyWhileMoreThanHalfTheirTtlIsLeft) {
    Harness h;
    h.q.handle_response(response({ptr(8)}, {srv(), txt(), a(1)}), h.now);
    h.advance(1000ms);  // the 1 s query: 7 s of 8 left
    ASSERT_FALSE(h.sent.back().known_answers.empty());
    EXPECT_EQ(std::get<PtrData>(h.sent.back().known_answers[0].data).target, inst);
    h.advance(2000ms);  // the 3 s query: 5 s of 8 left, still more than half
    EXPECT_FALSE(h.sent.back().known_answers.empty());
    h.advance(3500ms);  // refresh queries by now carry no known answer for it
    EXPECT_TRUE(h.sent.back().known_answers.empty());
}

TEST(Querier, CacheFlushReplacesOldAddressesButKeepsTheBurst) {
    Harness h;
    h.q.handle_response(response({ptr()}, {srv(), txt(), a(1)}), h.now);
    h.drain();
    // a second address in the same second is part of the same announcement
    h.q.handle_response(response({a(2)}), h.now + 200ms);
    auto r = only<ServiceResolved>(h.drain());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].info.addresses.size(), 2u);
    // later, a flushing record for a new address makes both old ones stale:
    // the resolution it brings has the new address alone, and stays so
    h.advance(5s);
    h.q.handle_response(response({a(3)}), h.now);
    r = only<ServiceResolved>(h.drain());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].info.addresses, std::set<asio::ip::address>{asio::ip::make_address("10.0.0.3")});
    h.advance(1100ms);
    EXPECT_TRUE(only<ServiceResolved>(h.drain()).empty());
    EXPECT_EQ(h.q.cache_size(), 4u);  // PTR, SRV, TXT and the new address
}

TEST(Querier, IgnoresQueriesOtherTypesAndForeignInstances) {
    Harness h;
    Message query = response({ptr()}, {srv(), a(1)});
    query.flags = 0;  // a query carrying known answers is not a response
    h.q.handle_response(query, h.now);
    h.q.handle_response(
        response({{"_other._tcp.local.", rrtype::PTR, class_in, false, 120, PtrData{"x._other._tcp.local."}},
                  ptr(4500, "evil._http._tcp.local.")}),
        h.now);
    EXPECT_TRUE(only<ServiceFound>(h.drain()).empty());
}

TEST(Querier, PortChangeIsReportedAsANewResolution) {
    Harness h;
    h.q.handle_response(response({ptr()}, {srv(), txt(), a(1)}), h.now);
    h.q.handle_response(response({srv(13579)}, {a(1)}), h.now + 10ms);  // the same again: no event
    EXPECT_EQ(only<ServiceResolved>(h.drain()).size(), 1u);
    h.advance(2s);
    h.q.handle_response(response({srv(8080)}), h.now);
    h.advance(1100ms);
    auto r = only<ServiceResolved>(h.drain());
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().info.port, 8080);
}

namespace {

asio::ip::address sender(int n) {
    return asio::ip::address_v4(0x0ad50000u + static_cast<std::uint32_t>(n));  // 10.213.x.y
}

// `count` A records of hosts no SRV record names, `per_packet` to a packet.
void flood_unrelated(Harness& h, const asio::ip::address& from, int count, const std::string& tag,
                     std::uint32_t ttl = 4500, int per_packet = 40) {
    for (int i = 0; i < count; i += per_packet) {
        std::vector<ResourceRecord> records;
        for (int j = i; j < std::min(count, i + per_packet); ++j) {
            ResourceRecord r = a(static_cast<std::uint8_t>(j), false, ttl);
            r.name = tag + std::to_string(j) + ".local.";
            records.push_back(r);
        }
        h.q.handle_response(response(records), h.now, from);
    }
}

}  // namespace

TEST(QuerierCache, ServerAnnouncedAfterAFloodOfUnrelatedAddressesIsFound) {
    Harness h;
    // 40 senders fill the cache, more than its size
    for (int s = 0; s < 40; ++s) flood_unrelated(h, sender(100 + s), 200, "s" + std::to_string(s) + "-");
    EXPECT_EQ(h.q.cache_size(), Querier::max_cache_entries);
    h.drain();
    h.q.handle_response(response({ptr()}, {srv(), txt(), a(1)}), h.now + 1s, sender(11));
    auto resolved = only<ServiceResolved>(h.drain());
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].info.addresses.size(), 1u);
    EXPECT_LE(h.q.cache_size(), Querier::max_cache_entries);
}

TEST(QuerierCache, AddressesOfTheServerOutliveAFloodThatCameAfterThem) {
    Harness h;
    h.q.handle_response(response({ptr()}, {a(1), srv(), txt()}), h.now, sender(11));  // the address first
    ASSERT_EQ(only<ServiceResolved>(h.drain()).size(), 1u);
    for (int s = 0; s < 40; ++s) flood_unrelated(h, sender(100 + s), 200, "s" + std::to_string(s) + "-");
    // the next change of the service still comes with the address it had
    h.q.handle_response(response({srv(8080)}), h.now + 2s, sender(11));
    h.advance(3s);
    auto resolved = only<ServiceResolved>(h.drain());
    ASSERT_FALSE(resolved.empty());
    EXPECT_EQ(resolved.back().info.port, 8080);
    EXPECT_EQ(resolved.back().info.addresses.size(), 1u);
}

TEST(QuerierCache, OneSenderAndOneHostNameHoldOnlyTheirShare) {
    Harness h;
    flood_unrelated(h, sender(50), 1000, "one-");
    EXPECT_EQ(h.q.cache_size(), Querier::max_entries_per_sender);
    // many addresses for one host name: the newest ones are kept
    std::vector<ResourceRecord> same_name;
    for (int i = 0; i < 100; ++i) {
        ResourceRecord r = a(static_cast<std::uint8_t>(i), false);
        r.name = "crowded.local.";
        same_name.push_back(r);
    }
    h.q.handle_response(response(same_name), h.now, sender(51));
    EXPECT_EQ(h.q.cache_size(), Querier::max_entries_per_sender + Querier::max_addresses_per_name);
    // ... and once an SRV record names that host, the newest of them resolve it
    ResourceRecord to_crowded = srv();
    std::get<SrvData>(to_crowded.data).target = "crowded.local.";
    h.q.handle_response(response({ptr()}, {to_crowded, txt()}), h.now, sender(11));
    auto resolved = only<ServiceResolved>(h.drain());
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].info.addresses.size(), Querier::max_addresses_per_name);
    EXPECT_EQ(resolved[0].info.addresses.count(asio::ip::make_address("10.0.0.99")), 1u);
}

struct TtlCase {
    const char* what;
    ResourceRecord record;
    std::chrono::seconds lives;  // expected lifetime in the cache
};

class QuerierTtlCeiling : public testing::TestWithParam<TtlCase> {};

TEST_P(QuerierTtlCeiling, RecordLivesNoLongerThanTheCeiling) {
    Harness h;
    h.q.handle_response(response({GetParam().record}), h.now, sender(11));
    ASSERT_EQ(h.q.cache_size(), 1u);
    h.advance(GetParam().lives - 1s);
    EXPECT_EQ(h.q.cache_size(), 1u) << GetParam().what;
    h.advance(2s);
    EXPECT_EQ(h.q.cache_size(), 0u) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Querier, QuerierTtlCeiling,
                         testing::Values(TtlCase{"browse PTR with a TTL of 24 days", ptr(2'000'000),
                                                 std::chrono::seconds(Querier::max_ttl)},
                                         TtlCase{"address no SRV record names, TTL 4500 s", a(1, true, 4500),
                                                 std::chrono::seconds(Querier::max_unrelated_ttl)},
                                         TtlCase{"browse PTR under the ceiling", ptr(600), 600s}),
                         [](const testing::TestParamInfo<TtlCase>& info) {
                             std::string n;
                             for (const char* p = info.param.what; *p; ++p)
                                 n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return n;
                         });

TEST(QuerierCache, GoodbyesForRecordsNeverCachedLeaveNoTraceAndAskNothing) {
    Harness h;
    h.q.handle_response(response({ptr()}), h.now, sender(11));  // the instance, nothing else yet
    h.advance(100ms);
    const std::size_t cached = h.q.cache_size();
    const std::size_t mark = h.sent.size();
    // 10 spoofed goodbyes a millisecond, for one second: the records the
    // instance lacks and addresses of hosts never seen
    for (int i = 0; i < 1000; ++i) {
        ResourceRecord gone_a = a(static_cast<std::uint8_t>(i), true, 0);
        gone_a.name = "never" + std::to_string(i) + ".local.";
        ResourceRecord gone_txt = txt();
        gone_txt.ttl = 0;
        h.q.handle_response(response({gone_txt}, {gone_a}), h.now, sender(66));
        h.q.handle_response(response({srv(13579, 0)}, {a(1, true, 0)}), h.now, sender(66));
        h.now += 1ms;
        h.q.tick(h.now);
    }
    EXPECT_EQ(h.q.cache_size(), cached);
    // the instance's own back-off: the queries of 1 s after its first at most
    EXPECT_LE(h.sent.size() - mark, 1u);
    EXPECT_TRUE(h.q.next_deadline() > h.now);
}

// An address of the server's host name that another sender put in the cache
// before the server announced itself with cache-flush records.
struct ForgedCase {
    const char* what;
    std::chrono::milliseconds before;  // the forged record came this long before the announcement
    std::size_t addresses;             // in the first resolution
};

class QuerierForgedAddress : public testing::TestWithParam<ForgedCase> {};

TEST_P(QuerierForgedAddress, FirstResolutionHasOnlyWhatTheFlushLeaves) {
    Harness h;
    h.q.handle_response(response({a(1, false, 120)}), h.now, sender(66));
    h.now += GetParam().before;
    h.q.handle_response(response({ptr()}, {srv(), txt(), a(200)}), h.now, sender(11));
    auto r = only<ServiceResolved>(h.drain());
    ASSERT_EQ(r.size(), 1u) << GetParam().what;
    EXPECT_EQ(r[0].info.addresses.size(), GetParam().addresses) << GetParam().what;
    EXPECT_EQ(r[0].info.addresses.count(asio::ip::make_address("10.0.0.200")), 1u) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Querier, QuerierForgedAddress,
                         testing::Values(ForgedCase{"two seconds before: stale", 2000ms, 1},
                                         ForgedCase{"within the announcement's second: part of it", 500ms, 2}),
                         [](const testing::TestParamInfo<ForgedCase>& info) {
                             std::string n;
                             for (const char* p = info.param.what; *p; ++p)
                                 n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return n;
                         });

TEST(QuerierCache, OneResponseWithMoreRecordsThanTheSendersShareStillResolves) {
    // the instance's own records, then more unrelated addresses than one sender may hold
    Harness h;
    std::vector<ResourceRecord> extra{srv(), txt(), a(1)};
    for (int i = 0; i < 500; ++i) {
        ResourceRecord r = a(static_cast<std::uint8_t>(i), false);
        r.name = "extra" + std::to_string(i) + ".local.";
        extra.push_back(r);
    }
    h.q.handle_response(response({ptr()}, extra), h.now, sender(11));
    auto r = only<ServiceResolved>(h.drain());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].info.addresses, std::set<asio::ip::address>{asio::ip::make_address("10.0.0.1")});
    EXPECT_EQ(h.q.cache_size(), Querier::max_entries_per_sender);
}

namespace {

// Names of the instances a query asks about (SRV or TXT questions).
std::set<std::string> instances_asked(const OutgoingQuery& q) {
    std::set<std::string> out;
    for (const auto& question : q.questions)
        if (question.type == rrtype::SRV || question.type == rrtype::TXT) out.insert(name_key(question.name));
    return out;
}

}  // namespace

TEST(QuerierSending, AFloodOfNewInstancesIsAskedAboutWithinTheBudget) {
    // 1000 packets a second for 3.5 seconds, each naming a new instance of
    // the browsed type and nothing more, from 16 senders
    Harness h;
    std::vector<std::pair<Clock::time_point, OutgoingQuery>> sent;
    Querier q([&](const OutgoingQuery& o) { sent.emplace_back(h.now, o); });
    EventReceiver events;
    q.add_browse(type, events, "started", h.now);
    for (int i = 0; i < 3500; ++i) {
        q.handle_response(response({ptr(4500, "fake" + std::to_string(i) + "." + type)}), h.now, sender(100 + i % 16));
        h.now += 1ms;
        if (q.next_deadline() <= h.now) q.tick(h.now);
        ASSERT_GT(q.next_deadline(), h.now);
    }
    std::map<std::string, std::vector<Clock::time_point>> asked;  // instance -> when
    for (const auto& [when, o] : sent)
        for (const auto& name : instances_asked(o)) asked[name].push_back(when);
    // at most max_queries_per_second datagrams in any one second, a one-shot copy counted too
    for (std::size_t i = 0; i < sent.size(); ++i) {
        int in_window = 0;
        for (std::size_t j = i; j < sent.size() && sent[j].first < sent[i].first + 1s; ++j)
            in_window += sent[j].second.one_shot ? 2 : 1;
        EXPECT_LE(in_window, Querier::max_queries_per_second) << "datagrams from " << i;
    }
    // the browse's own scheduled queries and the instances' follow-up questions go out as one-shot
    // copies too (counted above): here every datagram
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& s) { return s.second.one_shot; }),
              static_cast<std::ptrdiff_t>(sent.size()));
    // questions for many instances share a datagram, and no instance is asked about twice in a second
    EXPECT_GE(asked.size(), 5 * sent.size());
    for (const auto& [name, times] : asked)
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1s) << name;
}

// A responder that answers only one-shot queries, by unicast, and each with only the records it was
// asked about (as legacy unicast answers: TTL 10, no cache-flush bits); the multicast queries get
// nothing, as on a host whose firewall admits unicast replies to its own queries and no multicast.
TEST(QuerierSending, AResponderThatAnswersOnlyOneShotQueriesWithWhatIsAskedResolves) {
    Harness h;
    ResourceRecord service = srv(13579, 10), text = txt();
    text.ttl = 10;
    service.cache_flush = text.cache_flush = false;
    const std::map<std::pair<std::string, std::uint16_t>, ResourceRecord> records{{{type, rrtype::PTR}, ptr(10)},
                                                                                  {{inst, rrtype::SRV}, service},
                                                                                  {{inst, rrtype::TXT}, text},
                                                                                  {{host, rrtype::A}, a(1, false, 10)}};
    std::size_t answered = 0;
    std::vector<ServiceResolved> resolved;
    for (int step = 0; step < 30 && resolved.empty(); ++step) {
        while (answered < h.sent.size()) {
            const OutgoingQuery query = h.sent[answered++];
            if (!query.one_shot) continue;
            std::vector<ResourceRecord> answers;
            for (const auto& question : query.questions)
                if (auto r = records.find({name_key(question.name), question.type}); r != records.end())
                    answers.push_back(r->second);
            if (!answers.empty()) h.q.handle_response(response(answers), h.now, sender(12));
        }
        resolved = only<ServiceResolved>(h.drain());
        h.advance(100ms);
    }
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].info.port, 13579);
    EXPECT_EQ(resolved[0].info.addresses, std::set<asio::ip::address>{asio::ip::make_address("10.0.0.1")});
    EXPECT_EQ(resolved[0].info.properties.at("ver"), "1");
    for (const auto& query : h.sent)
        EXPECT_TRUE(query.one_shot) << query.questions.front().name << " " << query.questions.front().type;
}

namespace {

// One packet of `count` PTR records of new instances nobody answers for.
Message fake_instances(int serial, int count) {
    std::vector<ResourceRecord> records;
    for (int i = 0; i < count; ++i)
        records.push_back(ptr(4500, "fake-" + std::to_string(serial) + "-" + std::to_string(i) + "." + type));
    return response(records);
}

}  // namespace

TEST(QuerierFairness, AFloodFromManySendersLeavesRoomAndTurnsToOneThatHoldsLittle) {
    // 300 senders, one packet of 4 new instances a millisecond: more than the
    // cache holds every second, and more than the budget can ask about. A
    // responder that answers only what is asked comes up in the middle of it.
    Harness h;
    int serial = 0;
    auto flood_for = [&](std::chrono::milliseconds d) {
        for (auto end = h.now + d; h.now < end; h.now += 1ms) {
            h.q.handle_response(fake_instances(serial, 4), h.now, sender(1000 + serial % 300));
            ++serial;
            if (h.q.next_deadline() <= h.now) h.q.tick(h.now);
        }
    };
    flood_for(2s);
    ASSERT_EQ(h.q.cache_size(), Querier::max_cache_entries);
    std::size_t mark = h.sent.size();
    h.q.handle_response(response({ptr()}), h.now, sender(11));
    // its questions come in their turn, at most one per other sender before them
    flood_for(2s);
    ASSERT_TRUE(h.asked(inst, rrtype::SRV, mark));
    mark = h.sent.size();
    h.q.handle_response(response({srv(), txt()}), h.now, sender(11));
    flood_for(2s);
    ASSERT_TRUE(h.asked(host, rrtype::A, mark));
    h.q.handle_response(response({a(1)}), h.now, sender(11));
    auto ev = h.drain();
    auto resolved = only<ServiceResolved>(ev);
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].info.fullname, inst);
    for (const auto& removed : only<ServiceRemoved>(ev)) EXPECT_NE(removed.fullname, inst);
    EXPECT_LE(h.q.cache_size(), Querier::max_cache_entries);
}

// How a responder gives its records: the messages in turn.
struct CrowdedCase {
    const char* what;
    std::vector<std::vector<ResourceRecord>> messages;
};

class QuerierCrowdedCache : public testing::TestWithParam<CrowdedCase> {};

// The cache full of new instances from 4000 senders, one or two records each, and the flood going
// on between the responder's messages: its records are soon the largest share. They make no room
// for each other within a message, and while no sender holds more than one instance's records the
// oldest records make room, not the responder's.
TEST_P(QuerierCrowdedCache, AResponderAmongThousandsOfSendersIsResolved) {
    Harness h;
    int serial = 0;
    auto flood = [&](int packets) {
        for (int i = 0; i < packets; ++i, ++serial) {
            h.q.handle_response(fake_instances(serial, 1), h.now, sender(1000 + serial % 4000));
            if (serial % 20 == 0) h.now += 1ms;
        }
    };
    flood(5000);
    ASSERT_EQ(h.q.cache_size(), Querier::max_cache_entries);
    h.drain();
    std::vector<ServiceEvent> ev;
    for (const auto& records : GetParam().messages) {
        h.q.handle_response(response(records), h.now, sender(11));
        flood(20);
        for (auto& e : h.drain()) ev.push_back(std::move(e));
    }
    auto resolved = only<ServiceResolved>(ev);
    ASSERT_EQ(resolved.size(), 1u) << GetParam().what;
    EXPECT_EQ(resolved[0].info.fullname, inst);
    EXPECT_EQ(resolved[0].info.addresses, std::set<asio::ip::address>{asio::ip::make_address("10.0.0.1")});
    EXPECT_EQ(resolved[0].info.properties.at("ver"), "1") << GetParam().what;
    for (const auto& removed : only<ServiceRemoved>(ev)) EXPECT_NE(removed.fullname, inst) << GetParam().what;
    EXPECT_EQ(h.q.cache_size(), Querier::max_cache_entries);
}

INSTANTIATE_TEST_SUITE_P(QuerierFairness, QuerierCrowdedCache,
                         testing::Values(CrowdedCase{"all in one message", {{ptr(), srv(), txt(), a(1)}}},
                                         CrowdedCase{"the PTR record first, then the rest",
                                                     {{ptr()}, {srv(), txt(), a(1)}}},
                                         CrowdedCase{"each record alone", {{ptr()}, {srv()}, {txt()}, {a(1)}}}),
                         [](const testing::TestParamInfo<CrowdedCase>& info) {
                             std::string n;
                             for (const char* p = info.param.what; *p; ++p)
                                 n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return n;
                         });

// Packets of 149 new instances from 16 senders, nobody reading the stream: the instance events fill
// it in the order of the instances' names and the rest are dropped and counted; a server that
// announces itself behind them is still resolved.
TEST(QuerierEvents, AResolutionBehindAFullStreamOfInstanceEventsStillComes) {
    Harness h;
    for (int serial = 0; serial < 40; ++serial) {
        h.q.handle_response(fake_instances(serial, 149), h.now, sender(1000 + serial % 16));
        h.now += 2ms;
    }
    h.q.handle_response(response({ptr()}, {srv(), txt(), a(1)}), h.now, sender(11));
    const auto got = h.events.try_receive_batch(1 << 20);
    EXPECT_GT(got.dropped, 0u);
    ASSERT_GE(got.values.size(), ChannelLimits<ServiceEvent>::capacity);
    EXPECT_EQ(std::get<ServiceFound>(got.values[1]).fullname, "fake-0-0." + type);
    EXPECT_EQ(std::get<ServiceFound>(got.values[2]).fullname, "fake-0-1." + type);
    EXPECT_EQ(std::get<ServiceFound>(got.values[3]).fullname, "fake-0-10." + type);
    auto resolved = only<ServiceResolved>(got.values);
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].info.fullname, inst);
}

TEST(QuerierCache, LargeTxtRecordsAreHeldWithinTheCachesOctets) {
    // instances that resolve, each with a TXT record of 8000 octets, from 40
    // senders: the cache holds max_cache_octets at most; the server that
    // comes after them still resolves with its own small records
    Harness h;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "big-" + std::to_string(i) + "." + type;
        const std::string target = "big-" + std::to_string(i) + ".local.";
        ResourceRecord t{name, rrtype::TXT, class_in, true, 4500, TxtData{{std::string(8000, 'x')}}};
        ResourceRecord s{name, rrtype::SRV, class_in, true, 120, SrvData{0, 0, 1, target}};
        ResourceRecord addr{target, rrtype::A, class_in, true, 120, AData{{10, 1, 0, 1}}};
        h.q.handle_response(response({ptr(4500, name)}, {s, t, addr}), h.now, sender(100 + i % 40));
        ASSERT_LE(h.q.cache_octets(), Querier::max_cache_octets);
        h.drain();
    }
    EXPECT_GT(h.q.cache_octets(), Querier::max_cache_octets / 2);
    h.q.handle_response(response({ptr()}, {srv(), txt(), a(1)}), h.now, sender(11));
    auto resolved = only<ServiceResolved>(h.drain());
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].info.fullname, inst);
}

TEST(Querier, StopReportsSearchStoppedAndClosesTheStream) {
    Harness h;
    h.drain();
    h.q.stop_all();
    EXPECT_EQ(std::get<SearchStopped>(h.events.receive()).service_type, type);
    EXPECT_THROW(h.events.receive(), ChannelClosed);
}

TEST(Events, OneLineFormsQuoteAndEscape) {
    ResolvedService info{type, "a\"b\n._qzm-dns._udp.local.", host, 13579, {}, {{"k", "v"}}};
    info.addresses.insert(asio::ip::make_address("10.0.0.1"));
    EXPECT_EQ(to_string(ServiceEvent{ServiceResolved{info}}),
              "ServiceResolved(ResolvedService { fullname: \"a\\\"b\\n._qzm-dns._udp.local.\", host_name: "
              "\"box.local.\", port: 13579, addresses: {10.0.0.1}, properties: {\"k\": \"v\"} })");
    EXPECT_EQ(to_string(ServiceEvent{ServiceFound{type, inst}}),
              "ServiceFound(\"_qzm-dns._udp.local.\", \"srv._qzm-dns._udp.local.\")");
    EXPECT_EQ(to_string(ServiceEvent{SearchStopped{type}}), "SearchStopped(\"_qzm-dns._udp.local.\")");
}

// A stream takes a batch as it would take the same events one by one: instance events up to its
// capacity, resolutions and the search's start and stop into the reserve beyond, the rest dropped
// and counted, the order kept; a closed stream takes nothing.
TEST(Events, ABatchIsTakenAsTheSameEventsSentOneByOne) {
    using Limits = ChannelLimits<ServiceEvent>;
    std::vector<ServiceEvent> sequence;
    for (std::size_t i = 0; i < Limits::capacity + 10; ++i) {
        const std::string name = "fake-" + std::to_string(i) + "." + type;
        if (i % 2)
            sequence.push_back(ServiceRemoved{type, name});
        else
            sequence.push_back(ServiceFound{type, name});
    }
    ResolvedService info{type, inst, host, 13579, {asio::ip::make_address("10.0.0.1")}, {}};
    for (std::size_t i = 0; i < Limits::reserve + 5; ++i) {
        info.port = static_cast<std::uint16_t>(i);
        sequence.push_back(ServiceResolved{info});
    }
    sequence.push_back(ServiceFound{type, inst});

    EventReceiver one_by_one, batched;
    for (const auto& e : sequence) one_by_one.send(e);
    std::size_t taken = 0;
    for (std::size_t from = 0; from < sequence.size(); from += 1000) {
        std::vector<ServiceEvent> batch(
            sequence.begin() + static_cast<std::ptrdiff_t>(from),
            sequence.begin() + static_cast<std::ptrdiff_t>(std::min(from + 1000, sequence.size())));
        taken += batched.send_all(batch);
        EXPECT_TRUE(batch.empty());
    }
    const auto expected = one_by_one.try_receive_batch(sequence.size());
    const auto got = batched.try_receive_batch(sequence.size());
    EXPECT_EQ(got.values, expected.values);
    EXPECT_EQ(got.dropped, expected.dropped);
    EXPECT_EQ(taken, Limits::capacity + Limits::reserve);
    EXPECT_EQ(got.dropped, sequence.size() - taken);

    batched.close();
    std::vector<ServiceEvent> late{ServiceFound{type, inst}};
    EXPECT_EQ(batched.send_all(late), 0u);
    EXPECT_THROW(batched.receive(), ChannelClosed);
}

// Readers waiting on copies of one stream each get a value of a batch.
TEST(Events, ABatchWakesEveryWaitingReader) {
    EventReceiver events;
    auto reader = [clone = events] { return clone.receive(); };
    auto first = std::async(std::launch::async, reader);
    auto second = std::async(std::launch::async, reader);
    std::this_thread::sleep_for(50ms);  // both are waiting
    std::vector<ServiceEvent> batch{ServiceFound{type, "a." + type}, ServiceFound{type, "b." + type}};
    EXPECT_EQ(events.send_all(batch), 2u);
    const bool woken =
        first.wait_for(5s) == std::future_status::ready && second.wait_for(5s) == std::future_status::ready;
    if (!woken) {  // lets the one left waiting end
        std::vector<ServiceEvent> more{ServiceFound{type, inst}, ServiceFound{type, inst}};
        events.send_all(more);
    }
    ASSERT_TRUE(woken) << "a reader was left waiting while a value of the batch was there";
    std::set<std::string> names{std::get<ServiceFound>(first.get()).fullname,
                                std::get<ServiceFound>(second.get()).fullname};
    EXPECT_EQ(names, (std::set<std::string>{"a." + type, "b." + type}));
}

// The interfaces the daemon listens and asks on: never loopback, which Windows
// lists as an adapter that is up and can multicast.
TEST(Interfaces, NoLoopbackInterfaceIsListed) {
    for (const auto& i : list_ipv4_interfaces()) {
        EXPECT_FALSE(i.address.is_loopback()) << i.name << " " << i.address.to_string();
        EXPECT_NE(i.name, "lo");
    }
}

// Replies to the one-shot port: only those that carry a recent query's ID and
// ask only what it asked.
struct ReplyCase {
    const char* what;
    std::uint16_t id;
    std::vector<Question> questions;
    std::chrono::milliseconds after;
    bool taken;
};

class OneShotReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(OneShotReplies, AreTakenOnlyForARecentQueryOfOurs) {
    SentQueries sent;
    const auto t0 = Clock::time_point{} + 1000s;
    sent.sent(0x1235, {Question{type, rrtype::PTR}, Question{inst, rrtype::SRV}}, t0);
    sent.sent(0x4321, {Question{host, rrtype::A}}, t0 + 10ms);
    Message reply = response({ptr()});
    reply.id = GetParam().id;
    reply.questions = GetParam().questions;
    EXPECT_EQ(sent.answers(reply, t0 + GetParam().after), GetParam().taken) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    SentQueries, OneShotReplies,
    testing::Values(ReplyCase{"the query's ID and question", 0x1235, {Question{type, rrtype::PTR}}, 20ms, true},
                    ReplyCase{"all its questions, names in other case",
                              0x1235,
                              {Question{"_QZM-dns._udp.LOCAL.", rrtype::PTR},
                               Question{"SRV._qzm-dns._udp.local.", rrtype::SRV}},
                              20ms,
                              true},
                    ReplyCase{"the later query's", 0x4321, {Question{host, rrtype::A}}, 20ms, true},
                    ReplyCase{"an ID never sent", 0x1237, {Question{type, rrtype::PTR}}, 20ms, false},
                    ReplyCase{"a question of another query", 0x1235, {Question{host, rrtype::A}}, 20ms, false},
                    ReplyCase{"one question more than asked",
                              0x1235,
                              {Question{type, rrtype::PTR}, Question{host, rrtype::A}},
                              20ms,
                              false},
                    ReplyCase{"no question", 0x1235, {}, 20ms, false},
                    ReplyCase{"another type", 0x1235, {Question{type, rrtype::TXT}}, 20ms, false},
                    ReplyCase{"long after the query", 0x1235, {Question{type, rrtype::PTR}}, 4000ms, false}),
    [](const testing::TestParamInfo<ReplyCase>& info) {
        std::string n;
        for (const char* p = info.param.what; *p; ++p)
            n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
        return n;
    });
