// Multicast DNS service-discovery client (querier side of RFC 6762 / RFC 6763).
//
// A Daemon owns one thread and its sockets. browse() returns an EventReceiver
// on which the daemon posts what it learns about the instances of one service
// type; receive() blocks until the next event and throws ChannelClosed once
// the stream has been closed (by shutdown() or by destroying the daemon) and
// drained.
#pragma once

#include <algorithm>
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
#include <utility>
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
    std::set<asio::ip::address> addresses;          // IPv4 and IPv6 together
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

// How many values a Channel<T> holds while its reader falls behind, and which of them may be
// dropped when it is full. Unless specialised: no limit, nothing dropped.
template <typename T>
struct ChannelLimits {
    static constexpr std::size_t capacity = static_cast<std::size_t>(-1);
    // Room beyond `capacity` for the values that are never dropped first.
    static constexpr std::size_t reserve = 0;
    static bool droppable(const T&) { return false; }
};

// Events about instances (found, removed) fill a stream up to 4096; a resolution and the start and
// stop of the search have 256 places beyond. A reader that falls behind a flood so loses what it
// would only have looked at, never the next resolution, and the stream's memory stays bounded.
template <>
struct ChannelLimits<ServiceEvent> {
    static constexpr std::size_t capacity = 4096;
    static constexpr std::size_t reserve = 256;
    static bool droppable(const ServiceEvent& e) {
        return std::holds_alternative<ServiceFound>(e) || std::holds_alternative<ServiceRemoved>(e);
    }
};

// A multi-producer queue of events with a close flag. Copies share the stream. It holds at most
// what ChannelLimits<T> allows: a value that finds it full is dropped and counted.
template <typename T>
class Channel {
public:
    using Limits = ChannelLimits<T>;

    // What one batch receive takes: the values in the order sent, and how many were dropped since
    // the last batch (all of them after the values before them, as they were dropped while full).
    struct Batch {
        std::vector<T> values;
        std::size_t dropped = 0;
    };

    Channel() : state_(std::make_shared<State>()) {}

    // Returns false when the channel is already closed or full (the value is dropped).
    bool send(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed || !offer_locked(value)) return false;
        }
        state_->ready.notify_one();
        return true;
    }
    // Sends the values in their order under one lock and wakes the readers once: each is taken or
    // dropped as send() would take or drop it. The vector is left empty (its capacity kept for the
    // next batch). Returns how many were taken.
    std::size_t send_all(std::vector<T>& values) const {
        std::size_t taken = 0;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->closed)
                for (auto& value : values) taken += offer_locked(value) ? 1 : 0;
        }
        values.clear();
        if (taken == 1)
            state_->ready.notify_one();
        else if (taken > 1)
            state_->ready.notify_all();
        return taken;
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
    // Blocks until a value is there, then takes up to `max` of those waiting; throws ChannelClosed
    // once closed and drained.
    Batch receive_batch(std::size_t max) const {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->closed; });
        if (state_->queue.empty()) throw ChannelClosed();
        return take_locked(max);
    }
    // Takes up to `max` of the values waiting without waiting for any (none: an empty batch, which
    // may still count drops); throws ChannelClosed once closed and drained.
    Batch try_receive_batch(std::size_t max) const {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty() && state_->closed) throw ChannelClosed();
        return take_locked(max);
    }

private:
    // Queues the value (moved from) when there is room for it, else counts it dropped.
    bool offer_locked(T& value) const {
        const std::size_t room = Limits::droppable(value) ? Limits::capacity : Limits::capacity + Limits::reserve;
        if (state_->queue.size() >= room) {
            ++state_->dropped;
            return false;
        }
        state_->queue.push_back(std::move(value));
        return true;
    }
    T pop_locked() const {
        if (state_->queue.empty()) throw ChannelClosed();
        T v = std::move(state_->queue.front());
        state_->queue.pop_front();
        return v;
    }
    Batch take_locked(std::size_t max) const {
        Batch b;
        const std::size_t n = std::min(max, state_->queue.size());
        b.values.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            b.values.push_back(std::move(state_->queue.front()));
            state_->queue.pop_front();
        }
        // Drops are told once the values sent before them have all been taken.
        if (state_->queue.empty()) b.dropped = std::exchange(state_->dropped, 0);
        return b;
    }
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        std::size_t dropped = 0;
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
