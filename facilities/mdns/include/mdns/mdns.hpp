// Multicast DNS service-discovery client (querier side of RFC 6762 / RFC 6763).
//
// A Daemon owns one thread and its sockets. browse() returns an EventReceiver
// on which the daemon posts what it learns about the instances of one service
// type; receive() blocks until the next event and throws ChannelClosed once
// the stream has been closed (by shutdown() or by destroying the daemon) and
// drained.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

namespace pelmark::mdns {

inline constexpr const char* default_service_domain = "local.";

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ChannelClosed : std::runtime_error {
    ChannelClosed() : std::runtime_error("receiving on a closed channel") {}
};

struct ResolvedService {
    std::string service_type;  // "_qzm-dns._udp.local."
    std::string fullname;      // "instance._qzm-dns._udp.local."
    std::string host_name;     // SRV target, "host.local."
    std::uint16_t port = 0;
    std::set<asio::ip::address> addresses;        // IPv4 and IPv6 together
    std::map<std::string, std::string> properties;  // TXT key=value pairs
    bool operator==(const ResolvedService&) const = default;
};

struct SearchStarted {
    std::string text;
    bool operator==(const SearchStarted&) const = default;
};
struct ServiceFound {
    std::string service_type;
    std::string fullname;
    bool operator==(const ServiceFound&) const = default;
};
struct ServiceResolved {
    ResolvedService info;
    bool operator==(const ServiceResolved&) const = default;
};
struct ServiceRemoved {
    std::string service_type;
    std::string fullname;
    bool operator==(const ServiceRemoved&) const = default;
};
struct SearchStopped {
    std::string service_type;
    bool operator==(const SearchStopped&) const = default;
};

using ServiceEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

// One line, e.g. ServiceFound("_x._udp.local.", "a._x._udp.local.").
std::string to_string(const ServiceEvent& event);
std::string to_string(const ResolvedService& info);

// A multi-producer queue of events with a close flag. Copies share the stream.
template <typename T>
class Channel {
public:
    Channel() : state_(std::make_shared<State>()) {}

    // Returns false when the channel is already closed (the value is dropped).
    bool send(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }
    void close() const {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->ready.notify_all();
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    // Blocks for the next value; throws ChannelClosed once closed and drained.
    T receive() const {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->closed; });
        return pop_locked();
    }
    // Like receive(), but gives up after `timeout` and returns nothing.
    std::optional<T> receive_for(std::chrono::nanoseconds timeout) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->closed; }))
            return std::nullopt;
        return pop_locked();
    }

private:
    T pop_locked() const {
        if (state_->queue.empty()) throw ChannelClosed();
        T v = std::move(state_->queue.front());
        state_->queue.pop_front();
        return v;
    }
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        bool closed = false;
    };
    std::shared_ptr<State> state_;
};

using EventReceiver = Channel<ServiceEvent>;

// Selects the interfaces a daemon uses in addition to its defaults.
struct InterfaceSelector {
    std::string name;
    static InterfaceSelector by_name(std::string n) { return InterfaceSelector{std::move(n)}; }
};

struct DaemonOptions {
    // Port the queries are answered to and the multicast group is heard on.
    std::uint16_t port = 5353;
    // Also send one-shot queries from an ephemeral port: responders answer
    // those at once by unicast, which is the quickest first answer.
    bool one_shot_queries = true;
};

class Daemon {
public:
    // Opens the sockets and starts the daemon's thread. Throws Error.
    static std::unique_ptr<Daemon> create(DaemonOptions options = {});
    ~Daemon();  // closes every stream and joins the thread
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Adds interfaces by name. Every usable IPv4 interface already takes part,
    // so a name that does not exist is accepted and changes nothing.
    void enable_interface(const std::vector<InterfaceSelector>& selectors);

    // Starts browsing `service_type` (e.g. "_http._tcp.local."). Throws Error
    // for a malformed type or a daemon that has been shut down.
    EventReceiver browse(const std::string& service_type);

    // Queues the shutdown: each browse reports SearchStopped, its stream is
    // closed and the thread ends. The future is ready once it has. Throws
    // Error when the daemon was shut down already.
    std::shared_future<void> shutdown();

    struct Impl;

private:
    explicit Daemon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelmark::mdns
