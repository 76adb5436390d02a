#pragma once
// Server discovery: the event payload and its forms, the page event, the search task and the small
// client interface the search uses (the multicast DNS daemon in the program, a fake in tests).
#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/dns_types.hpp"
#include "framework/app.hpp"
#include "framework/channel.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"
#include "mdns/mdns.hpp"

namespace app_lib {

// `ServerDNS { host: "…", ip_addr: "…", port: 13579 }`
std::string debug_form(const ServerDNS& server);
// {"host":…,"ip_addr":…,"port":…}, keys in declaration order
fw::ordered_json to_json(const ServerDNS& server);

// Payload of the event "dns::query".
struct DnsQueryStatus {
  enum class Kind { Success, Failed, FoundButFailedToConnect, InProgress };
  Kind kind = Kind::Failed;
  std::optional<ServerDNS> server;  // set for Success

  static DnsQueryStatus Success(ServerDNS s) { return {Kind::Success, std::move(s)}; }
  static DnsQueryStatus Failed() { return {Kind::Failed, std::nullopt}; }
  static DnsQueryStatus FoundButFailedToConnect() { return {Kind::FoundButFailedToConnect, std::nullopt}; }
  static DnsQueryStatus InProgress() { return {Kind::InProgress, std::nullopt}; }

  // {"Success":{…}} or the bare variant name as a JSON string
  fw::ordered_json to_json() const;
  // Compact; text that is not valid UTF-8 is written with U+FFFD in its place.
  std::string to_json_text() const {
    return to_json().dump(-1, ' ', false, fw::ordered_json::error_handler_t::replace);
  }
};

// Emits "dns::query" with `status` to every web view and native listener.
fw::Result<void, fw::Error> emit_dns_query(const fw::AppHandle& app, const DnsQueryStatus& status);

// What the search needs of a discovery client. Every call may throw pelmark::mdns::Error.
class DiscoveryClient {
 public:
  virtual ~DiscoveryClient() = default;
  virtual void enable_interface(const std::string& name) = 0;
  virtual pelmark::mdns::EventReceiver browse(const std::string& service_type) = 0;
  // Queues the stop; the client then closes its streams.
  virtual void shutdown() = 0;
};
using DiscoveryFactory = std::function<std::unique_ptr<DiscoveryClient>()>;

// The multicast DNS daemon behind that interface.
std::unique_ptr<DiscoveryClient> make_mdns_client();

inline constexpr const char* server_service_type = "_qzm-dns._udp.local.";
inline constexpr std::chrono::seconds search_window{30};

// What one search writes at most of its lines about single instances (found, removed) and dropped
// events, in bytes of the log file; the rest is counted in one line at the search's end.
inline constexpr std::size_t search_event_log_budget = std::size_t{1} << 20;

struct SearchOptions {
  DiscoveryFactory factory = make_mdns_client;
  std::chrono::steady_clock::duration window = search_window;
};

// Browses for the registration server for at most the search window (counted from the accepted
// browse). A find goes into `sender` as Found (emitted as Success directly when that send fails) and
// into AppState.server_address; no find, or a client that cannot be set up, emits Failed.
asio::awaitable<void> search_for_server(fw::Sender<DnsTrigger> sender, fw::AppHandle app);
asio::awaitable<void> search_for_server(fw::Sender<DnsTrigger> sender, fw::AppHandle app, SearchOptions options);

}  // namespace app_lib
