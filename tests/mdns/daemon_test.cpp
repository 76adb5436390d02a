// Lifecycle of the daemon. CTest runs this binary in a network namespace of
// its own (unshare --net), so its sockets never touch the machine's network.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "mdns/mdns.hpp"

using namespace pelmark::mdns;
using namespace std::chrono_literals;

namespace {
const std::string type = "_qzm-dns._udp.local.";

// Reads until receive throws ChannelClosed, then checks the close message and that a SearchStopped
// event came before it.
void expect_stopped_then_closed(const EventReceiver& events) {
    bool saw_stopped = false;
    for (;;) {
        try {
            auto e = events.receive();
            if (std::holds_alternative<SearchStopped>(e)) saw_stopped = true;
        } catch (const ChannelClosed& e) {
            EXPECT_STREQ(e.what(), "receiving on a closed channel");
            break;
        }
    }
    EXPECT_TRUE(saw_stopped);
}
}  // namespace

TEST(Daemon, BrowseStartsWithSearchStarted) {
    auto d = Daemon::create();
    d->enable_interface({InterfaceSelector::by_name("en0")});  // no such interface: accepted
    auto events = d->browse(type);
    auto first = events.receive_for(5s);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<SearchStarted>(*first));
    // rfind with position 0 returns 0 only when the text starts with the service type.
    EXPECT_EQ(std::get<SearchStarted>(*first).text.rfind(type, 0), 0u);
}

TEST(Daemon, ShutdownEndsAReceiveThatIsWaiting) {
    auto d = Daemon::create();
    auto events = d->browse(type);
    // The lambda holds its own copy of the receiver, which reads the same stream. The sleep gives
    // it time to block in receive before shutdown.
    auto waiting = std::async(std::launch::async, [clone = events] { expect_stopped_then_closed(clone); });
    std::this_thread::sleep_for(50ms);
    auto done = d->shutdown();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
}

TEST(Daemon, DestroyingWithoutShutdownClosesStreamsToo) {
    EventReceiver events;
    {
        auto d = Daemon::create();
        // The receiver outlives the daemon, so the daemon's destruction at the closing brace must
        // end the stream.
        events = d->browse(type);
    }
    expect_stopped_then_closed(events);
}

TEST(Daemon, RequestsAfterShutdownAreRefused) {
    auto d = Daemon::create();
    d->shutdown();
    // Once shut down, every request throws Error, a second shutdown included.
    EXPECT_THROW(d->shutdown(), Error);
    EXPECT_THROW(d->browse(type), Error);
    EXPECT_THROW(d->enable_interface({InterfaceSelector::by_name("en0")}), Error);
}

struct BadType {
    const char* type;
};
class DaemonBadType : public testing::TestWithParam<BadType> {};

TEST_P(DaemonBadType, IsRefused) {
    auto d = Daemon::create();
    EXPECT_THROW(d->browse(GetParam().type), Error) << GetParam().type;
}

// The refused types are empty, a bare domain, a domain other than local, a first label without an
// underscore, and an empty label.
INSTANTIATE_TEST_SUITE_P(Daemon, DaemonBadType,
                         testing::Values(BadType{""}, BadType{"local."}, BadType{"_x._udp.example."},
                                         BadType{"x._udp.local."}, BadType{"_x.._udp.local."}));

TEST(Daemon, TypeWithoutTrailingDotIsAccepted) {
    auto d = Daemon::create();
    auto events = d->browse("_qzm-dns._udp.local");
    auto first = events.receive_for(5s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<SearchStarted>(*first).text.rfind(type, 0), 0u);
}

// Both daemons must start a browse, so the second one binding the same mDNS port must not fail.
TEST(Daemon, TwoDaemonsShareThePort) {
    auto a = Daemon::create();
    auto b = Daemon::create();
    EXPECT_TRUE(a->browse(type).receive_for(5s).has_value());
    EXPECT_TRUE(b->browse(type).receive_for(5s).has_value());
}
