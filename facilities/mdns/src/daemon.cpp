#include <atomic>
#include <random>
#include <thread>

#include <asio.hpp>

#include "interfaces.hpp"
#include "mdns/mdns.hpp"
#include "mdns/querier.hpp"

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

namespace pelmark::mdns {
namespace {

using asio::ip::udp;
const asio::ip::address_v4 mdns_group = asio::ip::make_address_v4("224.0.0.251");

void allow_port_sharing(udp::socket& s) {
    s.set_option(udp::socket::reuse_address(true));
#if defined(SO_REUSEPORT) && !defined(_WIN32)
    int one = 1;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);  // best effort
#endif
}

std::string normalise_service_type(std::string type) {
    if (type.empty() || type.back() != '.') type.push_back('.');
    std::vector<std::string> labels;
    try {
        labels = split_name(type);
    } catch (const std::invalid_argument& e) {
        throw Error(std::string("invalid service type: ") + e.what());
    }
    if (labels.size() < 3 || name_key(labels.back()) != "local" || labels[0].empty() || labels[0][0] != '_')
        throw Error("invalid service type \"" + type + "\": expected \"_service._proto.local.\"");
    return type;
}

}  // namespace

struct Daemon::Impl {
    explicit Impl(DaemonOptions o)
        : options(o), querier([this](const OutgoingQuery& q) { send_query(q); }), rng(std::random_device{}()) {}

    DaemonOptions options;
    asio::io_context io;
    udp::socket listener{io};  // options.port, joined to the group
    udp::socket one_shot{io};  // ephemeral port, for one-shot queries
    asio::steady_timer timer{io};
    Clock::time_point armed_for{};  // what the timer waits for
    Querier querier;
    std::vector<Ipv4Interface> interfaces;
    std::vector<std::uint32_t> joined;
    std::vector<std::string> enabled_names;
    std::mt19937 rng;
    bool stopped = false;  // io thread only

    std::mutex mutex;
    bool stopping = false;
    std::promise<void> done;
    std::shared_future<void> done_future = done.get_future().share();
    std::thread thread;

    void refresh_interfaces() {
        interfaces = list_ipv4_interfaces();
        if (!listener.is_open()) return;
        for (const auto& i : interfaces) {
            if (std::find(joined.begin(), joined.end(), i.address.to_uint()) != joined.end()) continue;
            asio::error_code ec;
            listener.set_option(asio::ip::multicast::join_group(mdns_group, i.address), ec);
            if (!ec) joined.push_back(i.address.to_uint());
        }
        if (joined.empty()) {  // no usable interface listed: let the system choose
            asio::error_code ec;
            listener.set_option(asio::ip::multicast::join_group(mdns_group), ec);
            if (!ec) joined.push_back(0);
        }
    }

    void send_on_each_interface(udp::socket& s, const std::vector<std::uint8_t>& bytes) {
        if (!s.is_open()) return;
        const udp::endpoint group(mdns_group, options.port);
        asio::error_code ec;
        if (interfaces.empty()) {
            s.send_to(asio::buffer(bytes), group, 0, ec);
            return;
        }
        for (const auto& i : interfaces) {
            s.set_option(asio::ip::multicast::outbound_interface(i.address), ec);
            if (!ec) s.send_to(asio::buffer(bytes), group, 0, ec);
        }
    }

    void send_query(const OutgoingQuery& q) {
        refresh_interfaces();
        Message m;
        m.questions = q.questions;
        m.answers = q.known_answers;
        try {
            // Once from the mDNS port; a browse's scheduled queries also as
            // one-shot queries (see OutgoingQuery), and everything from the
            // ephemeral port when the mDNS port could not be opened.
            const bool multicast = listener.is_open();
            if (multicast) send_on_each_interface(listener, encode_message(m));
            if (options.one_shot_queries && (q.one_shot || !multicast)) {
                // A one-shot query carries no known answers: responders take
                // one that does as malformed (RFC 6762 6.7) and do not answer.
                m.id = static_cast<std::uint16_t>(rng() | 1);
                m.answers.clear();
                send_on_each_interface(one_shot, encode_message(m));
            }
        } catch (const std::exception&) {
            // a name that cannot be encoded again: nothing sensible to send
        }
    }

    // RFC 6762 6 and 11: answers come from the mDNS port and from this link.
    bool acceptable_sender(const udp::endpoint& from) const {
        if (from.port() != options.port) return false;
        if (!from.address().is_v4()) return false;
        const auto peer = from.address().to_v4();
        if (peer.is_loopback() || interfaces.empty()) return true;
        return std::any_of(interfaces.begin(), interfaces.end(), [&](const Ipv4Interface& i) { return i.on_link(peer); });
    }

    void on_packet(std::span<const std::uint8_t> data, const udp::endpoint& from) {
        if (!acceptable_sender(from)) return;
        Message m;
        try {
            m = parse_message(data);
        } catch (const ParseError&) {
            return;
        }
        querier.handle_response(m, Clock::now(), from.address());
        // The querier has sent what the packet made due; wake the timer only
        // when its next deadline came earlier.
        if (querier.next_deadline() < armed_for) timer.cancel();
    }

    asio::awaitable<void> read_loop(udp::socket& s) {
        std::vector<std::uint8_t> buf(max_message_size);
        udp::endpoint from;
        while (!stopped && s.is_open()) {
            asio::error_code ec;
            std::size_t n =
                co_await s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
            if (stopped || ec == asio::error::operation_aborted) co_return;
            if (ec) continue;  // e.g. a port-unreachable report for an earlier send
            try {
                on_packet(std::span<const std::uint8_t>(buf.data(), n), from);
            } catch (const std::exception&) {
            }
        }
    }

    asio::awaitable<void> timer_loop() {
        while (!stopped) {
            auto next = querier.next_deadline();
            auto now = Clock::now();
            armed_for = next == Clock::time_point::max() ? now + std::chrono::hours(1) : next;
            timer.expires_at(armed_for);
            asio::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (stopped) co_return;
            // woken early (a new browse or an earlier deadline): only re-arm
            now = Clock::now();
            if (now < querier.next_deadline()) continue;
            try {
                querier.tick(now);
            } catch (const std::exception&) {
            }
        }
    }

    void start_browse(const std::string& type, const EventReceiver& events) {
        refresh_interfaces();
        std::string text = type + " on " + std::to_string(interfaces.size()) + " interface" +
                           (interfaces.size() == 1 ? "" : "s");
        if (!interfaces.empty()) {
            text += " [";
            for (std::size_t i = 0; i < interfaces.size(); ++i)
                text += (i ? ", " : "") + interfaces[i].name + " " + interfaces[i].address.to_string();
            text += "]";
        }
        querier.add_browse(type, events, text, Clock::now());
        timer.cancel();
    }

    void stop() {
        stopped = true;
        querier.stop_all();
        asio::error_code ec;
        listener.close(ec);
        one_shot.close(ec);
        timer.cancel();
    }

    void queue_stop_locked() {
        stopping = true;
        asio::post(io, [this] { stop(); });
    }
};

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Daemon> Daemon::create(DaemonOptions options) {
    auto impl = std::make_unique<Impl>(options);
    std::string why;
    try {
        impl->listener.open(udp::v4());
        allow_port_sharing(impl->listener);
        impl->listener.bind(udp::endpoint(asio::ip::address_v4::any(), options.port));
        impl->listener.set_option(asio::ip::multicast::hops(255));
        impl->listener.set_option(asio::ip::multicast::enable_loopback(true));
    } catch (const std::system_error& e) {
        // Another program may hold the port exclusively; one-shot queries still work.
        why = e.what();
        asio::error_code ec;
        impl->listener.close(ec);
    }
    if (options.one_shot_queries) {
        try {
            impl->one_shot.open(udp::v4());
            impl->one_shot.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
            impl->one_shot.set_option(asio::ip::multicast::hops(255));
        } catch (const std::system_error& e) {
            why += (why.empty() ? "" : "; ") + std::string(e.what());
            asio::error_code ec;
            impl->one_shot.close(ec);
        }
    }
    if (!impl->listener.is_open() && !impl->one_shot.is_open())
        throw Error("cannot open a multicast DNS socket: " + why);

    Impl* p = impl.get();
    asio::co_spawn(p->io, p->read_loop(p->listener), asio::detached);
    asio::co_spawn(p->io, p->read_loop(p->one_shot), asio::detached);
    asio::co_spawn(p->io, p->timer_loop(), asio::detached);
    try {
        p->thread = std::thread([p] {
            for (;;) {
                try {
                    p->io.run();
                    break;
                } catch (const std::exception&) {
                    // keep serving; a handler's failure must not end the daemon
                }
            }
            p->done.set_value();
        });
    } catch (const std::system_error& e) {
        throw Error(std::string("cannot start the multicast DNS thread: ") + e.what());
    }
    return std::unique_ptr<Daemon>(new Daemon(std::move(impl)));
}

Daemon::~Daemon() {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->stopping) impl_->queue_stop_locked();
    }
    if (impl_->thread.joinable()) impl_->thread.join();
}

void Daemon::enable_interface(const std::vector<InterfaceSelector>& selectors) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) throw Error("the multicast DNS daemon has been shut down");
    for (const auto& s : selectors) impl_->enabled_names.push_back(s.name);
}

EventReceiver Daemon::browse(const std::string& service_type) {
    const std::string type = normalise_service_type(service_type);
    EventReceiver events;
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) throw Error("the multicast DNS daemon has been shut down");
    asio::post(impl_->io, [p = impl_.get(), type, events] { p->start_browse(type, events); });
    return events;
}

std::shared_future<void> Daemon::shutdown() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) throw Error("the multicast DNS daemon has been shut down already");
    impl_->queue_stop_locked();
    return impl_->done_future;
}

}  // namespace pelmark::mdns
