#include "commands/discovery.hpp"

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "commands/commands.hpp"
#include "framework/panic.hpp"
#include "framework/runtime.hpp"
#include "lib/app_state.hpp"
#include "log/log.hpp"
#include "log/plugin.hpp"

namespace app_lib {
namespace {

constexpr const char* commands_target = "app_lib::commands";
constexpr const char* app_target = "app_lib";

namespace mdns = pelmark::mdns;

class MdnsClient final : public DiscoveryClient {
 public:
  MdnsClient() : daemon_(mdns::Daemon::create()) {}
  void enable_interface(const std::string& name) override {
    daemon_->enable_interface({mdns::InterfaceSelector::by_name(name)});
  }
  mdns::EventReceiver browse(const std::string& service_type) override { return daemon_->browse(service_type); }
  void shutdown() override { daemon_->shutdown(); }

 private:
  std::unique_ptr<mdns::Daemon> daemon_;
};

// The outcome of one receive: the events waiting (with the count of those dropped), or the closed stream.
struct StreamClosed {
  std::string text;
};
using Received = std::variant<mdns::EventReceiver::Batch, StreamClosed>;

// How many events one cycle takes at most: each cycle logs what it took in one write.
constexpr std::size_t kBatchSize = 512;

// How long a timed-out search waits for its last receive to end after the shutdown request.
constexpr auto kReceiveEndLimit = std::chrono::seconds(2);

// The lines one search writes about single instances (found, removed) and about the events it had to
// drop. Anyone on the segment can send those by the thousand a second (fake instances of the browsed
// type), and rotated log files are kept for good: past a budget of bytes per search they are counted
// instead of written, and the search's end writes one line with the counts. Its own flow (search
// started and stopped, the find, the time-out, errors) is always written.
class EventLines {
 public:
  explicit EventLines(std::size_t budget) : budget_(budget) {}

  // Keeps the line of one instance event for the batch's write, or counts it once the budget is spent.
  void instance(std::vector<std::string>& lines, std::string line) {
    if (!take(line)) {
      ++left_out_;
      return;
    }
    lines.push_back(std::move(line));
  }
  // The one line of a batch's dropped events, or nothing once the budget is spent (they are counted).
  std::optional<std::string> dropped(std::size_t count) {
    std::string line =
        "Dropped " + std::to_string(count) + " mdns events that came faster than the search could take them";
    if (take(line)) return line;
    dropped_left_out_ += count;
    return std::nullopt;
  }
  // At the search's end: the line that says what was left out, if anything was.
  void write_summary() const {
    if (left_out_ == 0 && dropped_left_out_ == 0) return;
    std::string line = "Left out of the log past " + std::to_string(budget_) +
                       " bytes of event lines: " + std::to_string(left_out_) + " lines of instances found or removed";
    if (dropped_left_out_)
      line += "; " + std::to_string(dropped_left_out_) +
              " more events were dropped as they came faster than the search could take them";
    pelmark::log::info(commands_target, line);
  }

 private:
  bool take(const std::string& message) {
    // What the line costs in the file: its head, the message and the line feed.
    static const std::size_t head =
        pelmark::log::format_line({}, commands_target, pelmark::log::Level::Info, "").size();
    const std::size_t size = head + message.size() + 1;
    if (spent_ + size > budget_) {
      spent_ = budget_;  // later, shorter lines do not slip in after longer ones were left out
      return false;
    }
    spent_ += size;
    return true;
  }

  std::size_t budget_;
  std::size_t spent_ = 0;
  std::size_t left_out_ = 0;
  std::size_t dropped_left_out_ = 0;
};

void request_shutdown(DiscoveryClient& client) {
  try {
    client.shutdown();
  } catch (const std::exception&) {
    // the result of the request is not looked at
  }
}

std::optional<asio::ip::address_v4> first_ipv4(const std::set<asio::ip::address>& addresses) {
  std::set<asio::ip::address_v4> v4;
  for (const auto& a : addresses)
    if (a.is_v4()) v4.insert(a.to_v4());
  if (v4.empty()) return std::nullopt;
  return *v4.begin();
}

}  // namespace

std::string debug_form(const ServerDNS& server) {
  return "ServerDNS { host: " + fw::debug_quote(server.host) + ", ip_addr: " + fw::debug_quote(server.ip_addr) +
         ", port: " + std::to_string(server.port) + " }";
}

fw::ordered_json to_json(const ServerDNS& server) {
  fw::ordered_json j = fw::ordered_json::object();
  j["host"] = server.host;
  j["ip_addr"] = server.ip_addr;
  j["port"] = server.port;
  return j;
}

fw::ordered_json DnsQueryStatus::to_json() const {
  switch (kind) {
    case Kind::Success: {
      fw::ordered_json j = fw::ordered_json::object();
      j["Success"] = app_lib::to_json(server.value_or(ServerDNS{}));
      return j;
    }
    case Kind::Failed: return "Failed";
    case Kind::FoundButFailedToConnect: return "FoundButFailedToConnect";
    case Kind::InProgress: return "InProgress";
  }
  return "Failed";
}

fw::Result<void, fw::Error> emit_dns_query(const fw::AppHandle& app, const DnsQueryStatus& status) {
  // The payload's keys are already in declaration order, which is also their sorted order.
  return app.emit("dns::query", fw::json::parse(status.to_json_text()));
}

std::unique_ptr<DiscoveryClient> make_mdns_client() { return std::make_unique<MdnsClient>(); }

void dns_event_forwarder(fw::Receiver<DnsTrigger> receiver, fw::AppHandle app) {
  while (auto trigger = receiver.recv()) {
    // Whatever one trigger holds, the forwarder goes on with the next.
    try {
      pelmark::log::info(app_target, "Found dns " + debug_form(trigger->found));
      auto emitted = emit_dns_query(app, DnsQueryStatus::Success(trigger->found));
      if (!emitted.ok()) pelmark::log::error(app_target, emitted.error().display());
    } catch (const std::exception& e) {
      pelmark::log::error(app_target, e.what());
    }
  }
}

asio::awaitable<void> search_for_server(fw::Sender<DnsTrigger> sender, fw::AppHandle app) {
  co_await search_for_server(std::move(sender), std::move(app), SearchOptions{});
}

asio::awaitable<void> search_for_server(fw::Sender<DnsTrigger> sender, fw::AppHandle app, SearchOptions options) {
  // A client that cannot be set up is reported to the pages as Failed, so they move on to the
  // manual form instead of waiting for a result that never comes.
  auto give_up = [&](const char* step, const std::exception& e) {
    pelmark::log::error(commands_target, std::string(step) + ": " + e.what());
    (void)emit_dns_query(app, DnsQueryStatus::Failed());
  };
  std::unique_ptr<DiscoveryClient> client;
  try {
    client = options.factory();
  } catch (const std::exception& e) {
    give_up("Failed to create daemon", e);
    co_return;
  }
  try {
    // The search makes this request as it stands: one selector naming the interface "en0". The name is
    // that of no adapter on either system (Windows names its adapters by GUID, Linux eth0, enp0s3 and
    // the like): the request only has to be accepted, and nothing waits for an interface so named; the
    // daemon queries on every usable interface it finds itself.
    client->enable_interface("en0");
  } catch (const std::exception& e) {
    give_up("Failed to enable interface", e);
    co_return;
  }
  mdns::EventReceiver stream;
  try {
    stream = client->browse(server_service_type);
  } catch (const std::exception& e) {
    give_up("Failed to browse", e);
    co_return;
  }

  const auto budget = options.window;
  const auto start = std::chrono::steady_clock::now();
  EventLines event_lines(search_event_log_budget);
  std::optional<fw::rt::BlockingHandle<Received>> pending;  // the receive still waiting when time ran out
  for (;;) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = std::chrono::steady_clock::duration::zero();
    if (elapsed > budget) break;
    const auto remaining = budget - elapsed;

    // What is waiting already is taken at once; only an empty stream is waited for, on the blocking
    // pool, so a flood of events costs one receive per batch rather than a blocking task per event.
    Received received;
    try {
      received = stream.try_receive_batch(kBatchSize);
    } catch (const mdns::ChannelClosed& e) {
      received = StreamClosed{e.what()};
    }
    if (auto* batch = std::get_if<mdns::EventReceiver::Batch>(&received); batch && batch->values.empty()) {
      auto receive = fw::rt::spawn_blocking([clone = stream]() -> Received {
        try {
          return clone.receive_batch(kBatchSize);
        } catch (const mdns::ChannelClosed& e) {
          return StreamClosed{e.what()};
        }
      });
      auto joined = co_await receive.wait_for(remaining);
      if (joined.status == fw::rt::JoinStatus::TimedOut) {
        pelmark::log::warn(commands_target, "Timeout reached while waiting for mdns events");
        pending = std::move(receive);
        break;
      }
      if (joined.status == fw::rt::JoinStatus::Panicked) {
        pelmark::log::error(commands_target, "Join error: " + joined.panic_message);
        continue;
      }
      received = std::move(*joined.value);
    }
    if (auto* closed = std::get_if<StreamClosed>(&received)) {
      pelmark::log::error(commands_target, "Error receiving mdns event: " + closed->text);
      // Every later receive would fail at once: end as not found now rather than spin on it.
      break;
    }
    auto& batch = std::get<mdns::EventReceiver::Batch>(received);
    std::vector<std::string> lines;
    const mdns::ServiceResolved* found = nullptr;
    std::optional<asio::ip::address_v4> address;
    for (const auto& event : batch.values) {
      const auto* resolved = std::get_if<mdns::ServiceResolved>(&event);
      if (!resolved) {
        std::string line = "Received event: " + mdns::to_string(event);
        if (std::holds_alternative<mdns::ServiceFound>(event) || std::holds_alternative<mdns::ServiceRemoved>(event))
          event_lines.instance(lines, std::move(line));
        else
          lines.push_back(std::move(line));
        continue;
      }
      address = first_ipv4(resolved->info.addresses);
      if (!address) continue;
      found = resolved;
      break;  // what came after the find is never looked at
    }
    pelmark::log::write_all(pelmark::log::Level::Info, commands_target, lines);
    if (batch.dropped)
      if (auto line = event_lines.dropped(batch.dropped)) pelmark::log::warn(commands_target, *line);
    if (!found) {
      // Under a steady flood there is always a batch waiting: let the other tasks of the pool run.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }

    ServerDNS server{found->info.host_name, address->to_string(), found->info.port};
    const std::string address_text = server.ip_addr;
    event_lines.write_summary();
    pelmark::log::info(commands_target, "Found event about to Fire Event");
    if (auto sent = sender.send(DnsTrigger{server}); !sent.ok()) {
      pelmark::log::error(commands_target, "Error sending DNS trigger: " + sent.error().display());
      // The forwarder is gone: the pages still get the find.
      if (auto emitted = emit_dns_query(app, DnsQueryStatus::Success(std::move(server))); !emitted.ok())
        pelmark::log::error(commands_target, emitted.error().display());
    }

    auto& state = app.state<AppState>();
    auto slot = state.server_address.write();
    if (!slot.ok()) fw::panic("could not obtain lock on server state: " + slot.error().debug());
    *slot = address_text;
    request_shutdown(*client);
    co_return;  // the write lock is released here, last
  }

  event_lines.write_summary();
  request_shutdown(*client);
  // The shut-down client closes its stream, which ends the receive still waiting. The search reports
  // only once it has ended (within a limit), so that no worker of the search still runs, or throws,
  // when the program goes on to end.
  if (pending) (void)co_await pending->wait_for(kReceiveEndLimit);
  (void)emit_dns_query(app, DnsQueryStatus::Failed());
}

asio::awaitable<CommandResult> start_search_for_server(fw::AppHandle app) {
  auto& state = app.state<AppState>();
  std::shared_ptr<fw::RwLock<std::optional<fw::Sender<DnsTrigger>>>> slot = state.server_sender;
  auto guard = slot->read();
  if (!guard.ok()) co_return fw::Err{AppError::Internal("Could not read from App State")};
  if (!guard->has_value()) co_return fw::Err{AppError::Internal("Server Sender not found in App State")};
  fw::Sender<DnsTrigger> sender = **guard;
  fw::rt::spawn(search_for_server(std::move(sender), app));
  co_return fw::ordered_json(nullptr);
}

}  // namespace app_lib
