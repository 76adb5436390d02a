#include <atomic>
#include <random>
#include <thread>

#include <asio.hpp>

#include "datagram.hpp"
#include "interfaces.hpp"
#include "mdns/mdns.hpp"
#include "mdns/querier.hpp"
#include "solicited.hpp"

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

    // How long the list of interfaces is used before it is read again: an
    // interface that comes up during a search takes part within this time.
    static constexpr std::chrono::seconds interfaces_kept{5};
    static constexpr int receive_buffer = 1 << 20;  // octets
    // Datagrams read in one go before the timer gets its turn.
    static constexpr int reads_per_turn = 64;

    DaemonOptions options;
    asio::io_context io;
    udp::socket listener{io};  // options.port, joined to the group
    udp::socket one_shot{io};  // ephemeral port, for one-shot queries
    asio::steady_timer timer{io};
    Clock::time_point armed_for{};  // what the timer waits for
    Querier querier;
    std::vector<Ipv4Interface> interfaces;  // every address of every usable interface
    std::vector<Ipv4Interface> links;       // each interface once (its first address): joined and sent on
    std::optional<Clock::time_point> interfaces_read;
    std::vector<unsigned> joined;  // interface indexes (0: the system's choice)
    std::vector<std::string> enabled_names;
    SentQueries sent_one_shot;
    std::mt19937 rng;
    bool stopped = false;  // io thread only

    std::mutex mutex;
    bool stopping = false;
    std::promise<void> done;
    std::shared_future<void> done_future = done.get_future().share();
    std::thread thread;

    void refresh_interfaces() {
        const auto now = Clock::now();
        if (interfaces_read && now - *interfaces_read < interfaces_kept) return;
        interfaces = list_ipv4_interfaces();
        // An empty list is not kept: an interface that comes up a moment later is used at the next send.
        if (!interfaces.empty()) interfaces_read = now;
        links.clear();
        for (const auto& i : interfaces) {
            const bool listed = std::any_of(links.begin(), links.end(), [&](const Ipv4Interface& l) {
                return i.index ? l.index == i.index : l.name == i.name;
            });
            if (!listed) links.push_back(i);
        }
        if (!listener.is_open()) return;
        for (const auto& l : links) {
            if (std::find(joined.begin(), joined.end(), l.index) != joined.end()) continue;
            asio::error_code ec;
            listener.set_option(asio::ip::multicast::join_group(mdns_group, l.address), ec);
            // already a member there (e.g. joined through another of its addresses): counts as joined
            if (!ec || ec == asio::error::address_in_use) joined.push_back(l.index);
        }
        if (joined.empty()) {  // no usable interface listed: let the system choose
            asio::error_code ec;
            listener.set_option(asio::ip::multicast::join_group(mdns_group), ec);
            if (!ec) joined.push_back(0);
        }
    }

    // One datagram for each interface, whatever number of addresses it has.
    void send_on_each_interface(udp::socket& s, const std::vector<std::uint8_t>& bytes) {
        if (!s.is_open()) return;
        const udp::endpoint group(mdns_group, options.port);
        asio::error_code ec;
        if (links.empty()) {
            s.send_to(asio::buffer(bytes), group, 0, ec);
            return;
        }
        for (const auto& l : links) {
            s.set_option(asio::ip::multicast::outbound_interface(l.address), ec);
            if (!ec) s.send_to(asio::buffer(bytes), group, 0, ec);
        }
    }

    void send_query(const OutgoingQuery& q) {
        refresh_interfaces();
        Message m;
        m.questions = q.questions;
        m.answers = q.known_answers;
        try {
            // Once from the mDNS port; a browse's scheduled queries and its
            // follow-up questions also as one-shot queries (see
            // OutgoingQuery), and everything from the ephemeral port when the
            // mDNS port could not be opened.
            const bool multicast = listener.is_open();
            if (multicast) send_on_each_interface(listener, encode_message(m));
            if (options.one_shot_queries && (q.one_shot || !multicast)) {
                // A one-shot query carries no known answers: responders take
                // one that does as malformed (RFC 6762 6.7) and do not answer.
                m.id = static_cast<std::uint16_t>(rng() | 1);
                m.answers.clear();
                const auto bytes = encode_message(m);
                sent_one_shot.sent(m.id, m.questions, Clock::now());
                send_on_each_interface(one_shot, bytes);
            }
        } catch (const std::exception&) {
            // a name that cannot be encoded again: nothing sensible to send
        }
    }

    // Whether `peer` is on a subnet of the interface the datagram came in on
    // (of any usable interface when the system did not say which).
    bool on_local_subnet(const asio::ip::address_v4& peer, unsigned interface_index) const {
        if (peer.is_loopback() || interfaces.empty()) return true;
        return std::any_of(interfaces.begin(), interfaces.end(), [&](const Ipv4Interface& i) {
            return (interface_index == 0 || i.index == interface_index) && i.on_link(peer);
        });
    }

    // RFC 6762 6 and 11. Answers come from the mDNS port and from this link:
    // sent to the group with a time to live of 255 (which no router has
    // forwarded), or sent to us from an address on the subnet they came in
    // on. We never ask for unicast answers to the mDNS port, so a datagram
    // sent there to our own address is no answer of ours; to the one-shot
    // port only unicast replies to the one-shot queries sent from it are.
    bool from_this_link(const Arrival& a, bool one_shot_socket) const {
        if (a.from.port() != options.port || !a.from.address().is_v4()) return false;
        const auto peer = a.from.address().to_v4();
        if (a.destination) {
            const bool to_group = *a.destination == mdns_group;
            if (to_group == one_shot_socket) return false;
            if (to_group && a.ttl >= 0) return a.ttl == 255;
        } else if (!one_shot_socket && a.ttl >= 0 && a.ttl != 255) {
            return false;  // the system told the time to live alone
        }
        return on_local_subnet(peer, a.interface_index);
    }

    void on_packet(std::span<const std::uint8_t> data, const Arrival& arrival, bool one_shot_socket) {
        if (!from_this_link(arrival, one_shot_socket)) return;
        Message m;
        try {
            m = parse_message(data);
        } catch (const ParseError&) {
            return;
        }
        const auto now = Clock::now();
        if (one_shot_socket && !sent_one_shot.answers(m, now)) return;
        querier.handle_response(std::move(m), now, arrival.from.address());
        // The querier has sent what the packet made due; wake the timer only
        // when its next deadline came earlier.
        if (querier.next_deadline() < armed_for) timer.cancel();
    }

    asio::awaitable<void> read_loop(udp::socket& s, bool one_shot_socket) {
        std::vector<std::uint8_t> buf(max_message_size);
        Arrival arrival;
        while (!stopped && s.is_open()) {
            asio::error_code ec;
            int taken = 0;
            for (; taken < reads_per_turn && !stopped && s.is_open(); ++taken) {
                const std::size_t n = receive_with_arrival(s, buf, arrival, ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                if (ec) continue;  // e.g. a port-unreachable report for an earlier send, or a datagram too long
                try {
                    on_packet(std::span<const std::uint8_t>(buf.data(), n), arrival, one_shot_socket);
                } catch (const std::exception&) {
                }
            }
            if (stopped || !s.is_open()) co_return;
            if (taken == reads_per_turn) {
                co_await asio::post(io, asio::use_awaitable);  // more is waiting: after the timer's turn
                continue;
            }
            co_await s.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (stopped || ec == asio::error::operation_aborted) co_return;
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
        std::string text = type + " on " + std::to_string(links.size()) + " interface" + (links.size() == 1 ? "" : "s");
        if (!links.empty()) {
            text += " [";
            for (std::size_t i = 0; i < links.size(); ++i)
                text += (i ? ", " : "") + links[i].name + " " + links[i].address.to_string();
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
    for (auto* s : {&p->listener, &p->one_shot}) {
        if (!s->is_open()) continue;
        report_arrivals(*s);
        // room for the datagrams of a burst while the thread is busy or not scheduled (best effort:
        // the system may allow less)
        asio::error_code ec;
        s->set_option(udp::socket::receive_buffer_size(Impl::receive_buffer), ec);
    }
    asio::co_spawn(p->io, p->read_loop(p->listener, false), asio::detached);
    asio::co_spawn(p->io, p->read_loop(p->one_shot, true), asio::detached);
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
