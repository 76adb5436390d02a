// The search task, the forwarder and the payload forms, with a fake discovery client.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "commands/commands.hpp"
#include "commands/discovery.hpp"
#include "core/app_core.hpp"
#include "framework/runtime.hpp"
#include "lib/app_state.hpp"
#include "log/plugin.hpp"

using namespace app_lib;
using namespace std::chrono_literals;
namespace mdns = pelmark::mdns;

namespace {

std::filesystem::path log_dir() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("pelmark-discovery-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    return d;
  }();
  return dir;
}

struct Fake {
  mdns::EventReceiver stream;
  std::atomic<int> shutdowns{0};
  const char* fail_at = nullptr;  // "create", "enable" or "browse"
  // Like the real daemon, which closes its streams from its own thread once it has stopped: the
  // stream is closed this long after the shutdown request (zero: at once).
  std::chrono::milliseconds close_delay{0};
  std::atomic<bool> closing{false};
  std::thread closer;
  ~Fake() {
    if (closer.joinable()) closer.join();
  }
};

bool fails(const Fake& f, const char* step) { return f.fail_at && std::string(f.fail_at) == step; }

class FakeClient : public DiscoveryClient {
 public:
  explicit FakeClient(std::shared_ptr<Fake> f) : f_(std::move(f)) {}
  void enable_interface(const std::string& name) override {
    EXPECT_EQ(name, "en0");
    if (fails(*f_, "enable")) throw mdns::Error("no interfaces here");
  }
  mdns::EventReceiver browse(const std::string& type) override {
    EXPECT_EQ(type, "_qzm-dns._udp.local.");
    if (fails(*f_, "browse")) throw mdns::Error("browse refused");
    return f_->stream;
  }
  void shutdown() override {
    ++f_->shutdowns;
    if (f_->close_delay.count() == 0) {
      f_->stream.close();
      return;
    }
    f_->closer = std::thread([f = f_.get()] {
      std::this_thread::sleep_for(f->close_delay);
      f->closing = true;
      f->stream.close();
    });
  }

 private:
  std::shared_ptr<Fake> f_;
};

mdns::ServiceEvent resolved(std::vector<std::string> addrs, std::string host = "srv.local.",
                            std::uint16_t port = 13579) {
  mdns::ResolvedService info;
  info.service_type = "_qzm-dns._udp.local.";
  info.fullname = "srv._qzm-dns._udp.local.";
  info.host_name = std::move(host);
  info.port = port;
  for (const auto& a : addrs) info.addresses.insert(asio::ip::make_address(a));
  return mdns::ServiceResolved{info};
}

class Search : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto core = std::make_shared<fw::AppCore>();
    pelmark::log::Settings s;
    s.to_stdout = false;
    s.log_dir = log_dir();
    s.file_name = "search";
    s.max_file_size = 1 << 30;  // the cases read one file; rotation is the logger's own test
    ASSERT_TRUE(core->handle().plugin(pelmark::log::plugin(s)).ok());
    logger_core() = core;
  }
  static std::shared_ptr<fw::AppCore>& logger_core() {
    static std::shared_ptr<fw::AppCore> c;
    return c;
  }

  void SetUp() override {
    core = std::make_shared<fw::AppCore>();
    core->states.manage<AppState>();
    app = core->handle();
    app.listen("dns::query", [this](const fw::json& payload) {
      std::lock_guard l(m);
      payloads.push_back(payload.dump());
    });
    log_mark = log_text().size();
  }

  static std::string log_text() {
    std::ifstream in(log_dir() / "search.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string new_log() const { return log_text().substr(log_mark); }

  // Runs one search to its end on the runtime, with a fake client.
  void run_search(std::shared_ptr<Fake> fake, std::chrono::steady_clock::duration window,
                  std::optional<fw::Sender<DnsTrigger>> sender = std::nullopt) {
    if (!sender) sender = channel.first;
    SearchOptions options;
    options.window = window;
    options.factory = [fake]() -> std::unique_ptr<DiscoveryClient> {
      if (fails(*fake, "create")) throw mdns::Error("port in use");
      return std::make_unique<FakeClient>(fake);
    };
    std::promise<void> done;
    auto finished = done.get_future();
    fw::rt::spawn(
        [](fw::Sender<DnsTrigger> s, fw::AppHandle a, SearchOptions o, std::promise<void> p) -> asio::awaitable<void> {
          co_await search_for_server(std::move(s), std::move(a), std::move(o));
          p.set_value();
        }(*sender, app, options, std::move(done)));
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
  }

  CommandResult run_command() {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    fw::rt::spawn([](fw::AppHandle a, std::promise<CommandResult> out) -> asio::awaitable<void> {
      out.set_value(co_await start_search_for_server(std::move(a)));
    }(app, std::move(p)));
    return f.get();
  }

  std::vector<std::string> received_payloads() {
    std::lock_guard l(m);
    return payloads;
  }
  // Every search has ended: drop our sender and read what the channel holds.
  std::vector<DnsTrigger> drain_triggers() {
    { auto drop = std::move(channel.first); }
    std::vector<DnsTrigger> out;
    while (auto v = channel.second.recv()) out.push_back(*v);
    return out;
  }

  std::shared_ptr<fw::AppCore> core;
  fw::AppHandle app;
  std::pair<fw::Sender<DnsTrigger>, fw::Receiver<DnsTrigger>> channel = fw::unbounded_channel<DnsTrigger>();
  std::mutex m;
  std::vector<std::string> payloads;
  std::size_t log_mark = 0;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(Search, NothingFoundEmitsFailedOnceAfterTheBudgetWithTheWarnLine) {
  auto fake = std::make_shared<Fake>();
  auto t0 = std::chrono::steady_clock::now();
  run_search(fake, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(received_payloads(), std::vector<std::string>{"\"Failed\""});
  EXPECT_EQ(count(new_log(), "[app_lib::commands][WARN] Timeout reached while waiting for mdns events\n"), 1u);
  EXPECT_EQ(fake->shutdowns, 1);
  EXPECT_TRUE(drain_triggers().empty());
}

TEST_F(Search, ACycleThatBeginsAfterTheBudgetEndsWithoutTheWarnLine) {
  auto fake = std::make_shared<Fake>();
  run_search(fake, 1ns);
  EXPECT_EQ(received_payloads(), std::vector<std::string>{"\"Failed\""});
  EXPECT_EQ(count(new_log(), "Timeout reached"), 0u);
  EXPECT_EQ(fake->shutdowns, 1);
}

TEST_F(Search, OtherEventsAreLoggedAndDoNotExtendTheBudget) {
  auto fake = std::make_shared<Fake>();
  fake->stream.send(mdns::SearchStarted{"_qzm-dns._udp.local. on 1 interface"});
  fake->stream.send(mdns::ServiceFound{"_qzm-dns._udp.local.", "srv._qzm-dns._udp.local."});
  fake->stream.send(mdns::ServiceRemoved{"_qzm-dns._udp.local.", "srv._qzm-dns._udp.local."});
  const mdns::ServiceEvent other = mdns::ServiceFound{"_qzm-dns._udp.local.", "x._qzm-dns._udp.local."};
  fake->stream.send(other);
  // Events keep coming, far more often than the budget, until the search shuts its client down (which
  // closes the stream): a search whose budget each event renewed would never end.
  std::atomic<bool> ended{false};
  std::thread more([s = fake->stream, other, &ended] {
    while (!ended && s.send(other)) std::this_thread::sleep_for(5ms);
  });
  run_search(fake, 250ms);
  ended = true;
  more.join();
  const auto log = new_log();
  EXPECT_TRUE(fake->stream.is_closed());
  EXPECT_GE(count(log,
                  "[app_lib::commands][INFO] Received event: ServiceFound(\"_qzm-dns._udp.local.\", "
                  "\"x._qzm-dns._udp.local.\")\n"),
            1u);
  EXPECT_EQ(
      count(log, "[app_lib::commands][INFO] Received event: SearchStarted(\"_qzm-dns._udp.local. on 1 interface\")\n"),
      1u);
  EXPECT_EQ(count(log, "[INFO] Received event: ServiceRemoved(\"_qzm-dns._udp.local.\", \"srv._qzm-dns._udp.local.\")"),
            1u);
  EXPECT_EQ(received_payloads(), std::vector<std::string>{"\"Failed\""});
}

TEST_F(Search, ResolutionWithIpv4IsSentStoredAndStopsTheClient) {
  auto fake = std::make_shared<Fake>();
  fake->stream.send(resolved({"fd00::1"}));                          // IPv6 only: ignored quietly
  fake->stream.send(resolved({"fd00::2", "10.0.0.7", "10.0.0.8"}));  // several IPv4: one find
  fake->stream.send(resolved({"10.0.0.9"}));                         // after the find: never read
  run_search(fake, 5s);
  auto triggers = drain_triggers();
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].found.host, "srv.local.");
  EXPECT_EQ(triggers[0].found.port, 13579);
  EXPECT_TRUE(triggers[0].found.ip_addr == "10.0.0.7" || triggers[0].found.ip_addr == "10.0.0.8");
  EXPECT_EQ(*app.state<AppState>().server_address.read(), std::optional<std::string>(triggers[0].found.ip_addr));
  EXPECT_EQ(fake->shutdowns, 1);
  EXPECT_TRUE(received_payloads().empty());  // a find is reported through the channel only
  const auto log = new_log();
  EXPECT_EQ(count(log, "[app_lib::commands][INFO] Found event about to Fire Event\n"), 1u);
  EXPECT_EQ(count(log, "ServiceResolved"), 0u);
}

// A backlog larger than the stream holds, as a flood the search cannot keep up with leaves it: the
// stream keeps what it has room for and the resolution behind them, the search logs each event it
// took and one line for those dropped, and finds the server.
TEST_F(Search, BacklogBeyondTheStreamsRoomIsCountedAndTheResolutionIsStillFound) {
  auto fake = std::make_shared<Fake>();
  const std::size_t room = mdns::ChannelLimits<mdns::ServiceEvent>::capacity;
  for (std::size_t i = 0; i < room + 1000; ++i) {
    const auto name = "fake-" + std::to_string(i) + "._qzm-dns._udp.local.";
    if (i % 2)
      fake->stream.send(mdns::ServiceRemoved{"_qzm-dns._udp.local.", name});
    else
      fake->stream.send(mdns::ServiceFound{"_qzm-dns._udp.local.", name});
  }
  fake->stream.send(resolved({"10.0.0.5"}));
  run_search(fake, 10s);
  auto triggers = drain_triggers();
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].found.ip_addr, "10.0.0.5");
  const auto log = new_log();
  EXPECT_EQ(count(log, "[app_lib::commands][INFO] Received event: Service"), room);
  // the first ones are kept, in order
  EXPECT_LT(log.find("\"fake-0._qzm-dns._udp.local.\""), log.find("\"fake-1._qzm-dns._udp.local.\""));
  EXPECT_EQ(count(log, "\"fake-" + std::to_string(room) + "._qzm-dns._udp.local.\""), 0u);
  EXPECT_EQ(count(log,
                  "[app_lib::commands][WARN] Dropped 1000 mdns events that came faster than the search could "
                  "take them\n"),
            1u);
  EXPECT_LT(log.find("Dropped 1000"), log.find("Found event about to Fire Event"));
}

// A flood of instances, as fake records from anyone on the segment make it, far more than the
// search's budget of event lines: the lines written stay within it, one line at the end counts the
// rest (together they are every instance event the search took), and the search's own flow is still
// written: a start reported after the budget was spent, the find.
TEST_F(Search, FloodOfInstancesIsWrittenUpToTheBudgetAndTheRestCounted) {
  auto fake = std::make_shared<Fake>();
  constexpr std::size_t flood = 20000;  // about 2.7 MB of lines
  fake->stream.send(mdns::SearchStarted{"_qzm-dns._udp.local. on 1 interface"});
  std::thread sender([s = fake->stream] {
    for (std::size_t i = 0; i < flood;) {
      // Each event once: one that finds the stream full is sent again a moment later.
      if (s.send(mdns::ServiceFound{"_qzm-dns._udp.local.", "fake-" + std::to_string(i) + "._qzm-dns._udp.local."}))
        ++i;
      else
        std::this_thread::sleep_for(100us);
    }
    while (!s.send(mdns::SearchStarted{"late start"})) std::this_thread::sleep_for(100us);
    while (!s.send(resolved({"10.0.0.5"}))) std::this_thread::sleep_for(100us);
  });
  run_search(fake, 15s);
  sender.join();
  ASSERT_EQ(drain_triggers().size(), 1u);

  const auto log = new_log();
  std::size_t written = 0, written_bytes = 0, dropped_lines_bytes = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("][INFO] Received event: ServiceFound(") != std::string::npos) {
      ++written;
      written_bytes += line.size() + 1;
    } else if (line.find("][WARN] Dropped ") != std::string::npos) {
      dropped_lines_bytes += line.size() + 1;
    }
  }
  EXPECT_LE(written_bytes + dropped_lines_bytes, search_event_log_budget);
  EXPECT_GE(written_bytes + dropped_lines_bytes, search_event_log_budget - 200) << "the budget is used";
  const std::string head = "[app_lib::commands][INFO] Left out of the log past " +
                           std::to_string(search_event_log_budget) + " bytes of event lines: ";
  const auto at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  const std::size_t left_out = std::stoul(log.substr(at + head.size()));
  EXPECT_EQ(log.substr(at + head.size() + std::to_string(left_out).size(), 35), " lines of instances found or remove");
  EXPECT_EQ(written + left_out, flood);
  EXPECT_EQ(count(log, "Left out of the log"), 1u);
  EXPECT_EQ(
      count(log, "[app_lib::commands][INFO] Received event: SearchStarted(\"_qzm-dns._udp.local. on 1 interface\")\n"),
      1u);
  EXPECT_EQ(count(log, "[app_lib::commands][INFO] Received event: SearchStarted(\"late start\")\n"), 1u);
  EXPECT_EQ(count(log, "[app_lib::commands][INFO] Found event about to Fire Event\n"), 1u);
  EXPECT_LT(at, log.find("Found event about to Fire Event"));
  // The file holds whole lines only.
  EXPECT_TRUE(!log.empty() && log.back() == '\n');
}

TEST_F(Search, Ipv6OnlyServerEndsAsNotFound) {
  auto fake = std::make_shared<Fake>();
  fake->stream.send(resolved({"fd00::1"}));
  run_search(fake, 200ms);
  EXPECT_TRUE(drain_triggers().empty());
  EXPECT_EQ(received_payloads(), std::vector<std::string>{"\"Failed\""});
  EXPECT_EQ(count(new_log(), "Found event"), 0u);
}

// A search that times out still has a receive waiting on a worker; it ends when the stream closes.
// The search must not report (and so let the program end) before that: a worker that is still
// waiting, or throwing, while the process exits aborts it (32-bit Windows).
TEST_F(Search, TimedOutSearchEndsItsWaitingReceiveBeforeReporting) {
  auto fake = std::make_shared<Fake>();
  fake->close_delay = 300ms;
  run_search(fake, 200ms);
  EXPECT_TRUE(fake->closing) << "the search ended before its stream was closed";
  EXPECT_EQ(received_payloads(), std::vector<std::string>{"\"Failed\""});
  EXPECT_EQ(fake->shutdowns, 1);
}

TEST_F(Search, SendFailureIsLoggedAndTheFindStillReachesThePages) {
  auto fake = std::make_shared<Fake>();
  fake->stream.send(resolved({"10.1.2.3"}));
  auto [sender, receiver] = fw::unbounded_channel<DnsTrigger>();
  { auto gone = std::move(receiver); }
  run_search(fake, 5s, sender);
  EXPECT_EQ(count(new_log(), "[app_lib::commands][ERROR] Error sending DNS trigger: sending on a closed channel\n"),
            1u);
  EXPECT_EQ(*app.state<AppState>().server_address.read(), std::optional<std::string>("10.1.2.3"));
  // Emitted directly, once, and no Failed after it.
  EXPECT_EQ(received_payloads(),
            std::vector<std::string>{R"({"Success":{"host":"srv.local.","ip_addr":"10.1.2.3","port":13579}})"});
  EXPECT_EQ(fake->shutdowns, 1);
}

TEST_F(Search, ClosedStreamIsLoggedAndEndsAsNotFound) {
  auto fake = std::make_shared<Fake>();
  fake->stream.close();
  run_search(fake, 2s);
  const auto log = new_log();
  EXPECT_EQ(count(log, "[app_lib::commands][ERROR] Error receiving mdns event: receiving on a closed channel\n"), 1u);
  EXPECT_EQ(received_payloads(), std::vector<std::string>{"\"Failed\""});
}

struct SetupFailure {
  const char* step;
  const char* line;
};
// Test names and messages show the failing step.
void PrintTo(const SetupFailure& f, std::ostream* os) { *os << f.step; }
class SearchSetup : public Search, public testing::WithParamInterface<SetupFailure> {};

TEST_P(SearchSetup, FailureIsLoggedAsErrorAndReportedAsFailed) {
  auto fake = std::make_shared<Fake>();
  fake->fail_at = GetParam().step;
  run_search(fake, 5s);
  EXPECT_EQ(count(new_log(), std::string("[app_lib::commands][ERROR] ") + GetParam().line + "\n"), 1u) << new_log();
  EXPECT_EQ(received_payloads(), std::vector<std::string>{"\"Failed\""});
  EXPECT_EQ(fake->shutdowns, 0);  // released without a shutdown request
}

INSTANTIATE_TEST_SUITE_P(Search, SearchSetup,
                         testing::Values(SetupFailure{"create", "Failed to create daemon: port in use"},
                                         SetupFailure{"enable", "Failed to enable interface: no interfaces here"},
                                         SetupFailure{"browse", "Failed to browse: browse refused"}),
                         [](const testing::TestParamInfo<SetupFailure>& info) { return std::string(info.param.step); });

TEST_F(Search, TwoSearchesRunIndependentlyAndTheLastFindIsKept) {
  auto first = std::make_shared<Fake>();
  auto second = std::make_shared<Fake>();
  // budgets far longer than the searches take: each ends with its find
  std::thread a([&] { run_search(first, 15s); });
  std::this_thread::sleep_for(50ms);
  first->stream.send(resolved({"10.0.0.1"}));
  a.join();
  second->stream.send(resolved({"10.0.0.2"}));
  run_search(second, 15s);
  auto triggers = drain_triggers();
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(triggers[0].found.ip_addr, "10.0.0.1");
  EXPECT_EQ(triggers[1].found.ip_addr, "10.0.0.2");
  EXPECT_EQ(first->shutdowns, 1);
  EXPECT_EQ(second->shutdowns, 1);
  EXPECT_EQ(*app.state<AppState>().server_address.read(), std::optional<std::string>("10.0.0.2"));
}

TEST_F(Search, ForwarderEmitsEveryTriggerInOrderAndLogsIt) {
  auto [sender, receiver] = fw::unbounded_channel<DnsTrigger>();
  std::thread forwarder([r = std::make_shared<fw::Receiver<DnsTrigger>>(std::move(receiver)), a = app]() mutable {
    dns_event_forwarder(std::move(*r), a);
  });
  sender.send(DnsTrigger{ServerDNS{"a\"b.local.", "10.0.0.1", 13579}});
  sender.send(DnsTrigger{ServerDNS{"c.local.", "10.0.0.2", 1}});
  { auto last = std::move(sender); }  // every sender gone: the forwarder ends
  forwarder.join();
  EXPECT_EQ(received_payloads(),
            (std::vector<std::string>{R"({"Success":{"host":"a\"b.local.","ip_addr":"10.0.0.1","port":13579}})",
                                      R"({"Success":{"host":"c.local.","ip_addr":"10.0.0.2","port":1}})"}));
  const auto log = new_log();
  EXPECT_EQ(
      count(log,
            "[app_lib][INFO] Found dns ServerDNS { host: \"a\\\"b.local.\", ip_addr: \"10.0.0.1\", port: 13579 }\n"),
      1u)
      << log;
  EXPECT_LT(log.find("a\\\"b.local."), log.find("c.local."));
}

TEST(DnsQueryStatusForms, JsonAndDebugFormsCharacterForCharacter) {
  EXPECT_EQ(DnsQueryStatus::Success({"srv.local.", "10.213.0.11", 13579}).to_json_text(),
            R"({"Success":{"host":"srv.local.","ip_addr":"10.213.0.11","port":13579}})");
  EXPECT_EQ(DnsQueryStatus::Failed().to_json_text(), R"("Failed")");
  EXPECT_EQ(DnsQueryStatus::FoundButFailedToConnect().to_json_text(), R"("FoundButFailedToConnect")");
  EXPECT_EQ(DnsQueryStatus::InProgress().to_json_text(), R"("InProgress")");
  EXPECT_EQ(debug_form(ServerDNS{"x\\y\n", "1.2.3.4", 80}),
            R"(ServerDNS { host: "x\\y\n", ip_addr: "1.2.3.4", port: 80 })");
}

TEST_F(Search, CommandRefusesWhenNoSenderIsStored) {
  auto r = run_command();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Server Sender not found in App State");
}

TEST_F(Search, CommandRefusesWhenTheSenderLockIsPoisoned) {
  auto slot = app.state<AppState>().server_sender;
  try {
    auto g = slot->write();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto r = run_command();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Could not read from App State");
}
