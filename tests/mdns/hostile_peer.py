#!/usr/bin/python3
"""A hostile or noisy host on the test segment: sends multicast DNS packets of
its own making from port 5353, and counts what others send.

Run it inside a namespace of a test network (tests/netns/testnet.py):

    hostile_peer.py send KIND [--seconds S] [--rate R] [--sources N] [--packets P] [--count-from IP]
        KIND chain:     8.9 KB responses of 1482 question names, each name a
                        compression pointer to the name before
        KIND plain:     responses of the same size with plain question names
        KIND unrelated: packets of 40 valid A records of unrelated hosts (TTL
                        4500 s), P different packets from each of N addresses
                        (10.213.0.100 and up, added to veth0 while it runs):
                        one burst, or with --seconds S > 0 sent in turn at R a
                        second for S seconds
        KIND goodbyes:  announces an instance of the browsed type that answers
                        nothing more, then sends goodbyes (TTL 0) for records
                        never announced: its TXT and SRV records and the
                        address of a new host in every packet
        KIND instances: PTR records of the browsed type, each naming an
                        instance never named before that nobody answers for,
                        --per-packet K to a packet, from N addresses in turn
                        (with --txt T each resolves, with a TXT record of
                        about T octets);
                        one burst of P packets from each address, or with
                        --seconds S > 0 at R a second for S seconds
        KIND headers:   12-octet responses without any record, at R a second
        KIND forged:    one A record (TTL 120) of --host H with --addr IP; with
                        --repeat, again and again at R a second for S seconds
        KIND reply:     answers every one-shot query (from a port other than
                        5353) that --count-from IP sends, by unicast to that
                        port: a response of its own instance (--instance I,
                        as for own) with the query's ID or another one (--id
                        same|other) and the query's questions, another
                        question or none (--question same|other|none)
        KIND strict:    a responder of its own instance (--instance I, as for
                        own) that gives each record only when asked: it
                        announces the PTR record, then answers each question
                        about its names with that record alone, by multicast,
                        for S seconds; with --unicast it announces nothing and
                        answers only one-shot queries (from a port other than
                        5353), by unicast to that port, as legacy unicast
                        answers (the query's ID and questions, TTL 10, no
                        cache-flush bit): what is left of a responder whose
                        multicast answers are withheld
        KIND own:       one response of an instance of the browsed type of its
                        own (--instance I, host I-host.local. at this host's
                        address) with --extra E additional A records of
                        unrelated hosts after its own records
        --to IP         sends to IP (port 5353) instead of the group
        --ttl T         the IP time to live of what it sends (255 by default)
        --source-net N  the N addresses of unrelated and instances are
                        10.214.x.y/16 instead of 10.213.0.100 and up
        --count-from IP also counts the multicast DNS datagrams IP sends while
                        this runs ("queries-from IP N" on stdout); given
                        more than once, those of all of them together
    hostile_peer.py sniff --iface IF --seconds S --src IP [--src-port P] --dst IP [--not-dst-port P]
        counts the UDP datagrams IF receives that match, for S seconds or until
        SIGTERM ("datagrams N")

Prints "sending" when it starts to send and "sent N" at the end."""
import argparse
import select
import signal
import socket
import struct
import subprocess
import sys
import time

GROUP = "224.0.0.251"
PORT = 5353
TYPE = "_qzm-dns._udp.local."
MAX_MESSAGE = 9000


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(flags, qd=0, an=0, ns=0, ar=0):
    return struct.pack(">HHHHHH", 0, flags, qd, an, ns, ar)


def record(owner, rtype, ttl, rdata, flush=False):
    return name(owner) + struct.pack(">HHIH", rtype, 0x8001 if flush else 1, ttl, len(rdata)) + rdata


def chain_packet(questions=1482):
    """Questions whose names are each a pointer to the name of the question before."""
    b = bytearray(header(0x8400, qd=questions))
    previous = len(b)
    b += name("a.") + struct.pack(">HH", 1, 1)
    for _ in range(questions - 1):
        at = len(b)
        b += struct.pack(">HHH", 0xC000 | previous, 1, 1)
        previous = at
    return bytes(b)


def plain_packet(size):
    """A response of the given size whose questions have plain one-letter names."""
    count = (size - 12) // 7
    b = bytearray(header(0x8400, qd=count))
    for i in range(count):
        b += name(chr(ord("a") + i % 26) + ".") + struct.pack(">HH", 1, 1)
    return bytes(b)


def unrelated_packet(source, index, count=40):
    body = b"".join(record("noise-%d-%d-%d.local." % (source, index, i), 1, 4500,
                           bytes([10, 99, source % 256, (index * count + i) % 256])) for i in range(count))
    return header(0x8400, an=count) + body


def lazy_announcement():
    return header(0x8400, an=1) + record(TYPE, 12, 4500, name("lazy." + TYPE))


def goodbye_packet(n):
    inst = "lazy." + TYPE
    srv = struct.pack(">HHH", 0, 0, 13579) + name("lazy-host.local.")
    body = (record(inst, 16, 0, b"\x05ver=1", flush=True) + record(inst, 33, 0, srv, flush=True)
            + record("never-%d.local." % n, 1, 0, bytes([10, 98, n // 256 % 256, n % 256]), flush=True))
    return header(0x8400, an=3) + body


class Packet:
    """A response built record by record, its names compressed the usual way."""

    def __init__(self):
        self.body = bytearray()
        self.offsets = {}
        self.counts = [0, 0]  # answers, additionals

    def name(self, text, skip=0):
        """The name as it is written `skip` octets after the end of the packet so far."""
        labels = text.rstrip(".").split(".")
        out = b""
        for i in range(len(labels)):
            suffix = ".".join(labels[i:]).lower()
            if suffix in self.offsets:
                return out + struct.pack(">H", 0xC000 | self.offsets[suffix])
            at = 12 + len(self.body) + skip + len(out)
            if at < 0x3FFF:
                self.offsets[suffix] = at
            out += bytes([len(labels[i])]) + labels[i].encode()
        return out + b"\0"

    def add(self, owner, rtype, ttl, rdata_of, flush=False, section=0):
        """rdata_of: bytes, or a function of this packet that returns them (for names in the data)."""
        self.body += self.name(owner)
        fixed = len(self.body)
        self.body += b"\0" * 10
        rdata = rdata_of(self) if callable(rdata_of) else rdata_of
        struct.pack_into(">HHIH", self.body, fixed, rtype, 0x8001 if flush else 1, ttl, len(rdata))
        self.body += rdata
        self.counts[section] += 1

    def bytes(self):
        return header(0x8400, an=self.counts[0], ar=self.counts[1]) + bytes(self.body)


def instances_packet(serial, count, txt=0):
    """PTR records of new instances; with txt > 0 each instance also resolves (its SRV record, a TXT
    record of about `txt` octets and its host's address, all flushing)."""
    p = Packet()
    for i in range(count):
        inst = "fake-%d-%d.%s" % (serial, i, TYPE)
        p.add(TYPE, 12, 4500, lambda p, inst=inst: p.name(inst))
        if txt:
            host = "fake-%d-%d.local." % (serial, i)
            p.add(inst, 33, 120, lambda p: struct.pack(">HHH", 0, 0, 13579) + p.name(host, skip=6), flush=True,
                  section=1)
            strings = b"".join(bytes([255]) + (b"k%03d=" % n).ljust(255, b"x") for n in range(txt // 256))
            p.add(inst, 16, 4500, strings, flush=True, section=1)
            p.add(host, 1, 120, bytes([10, 96, serial // 256 % 256, serial % 256]), flush=True, section=1)
    return p.bytes()


def own_packet(instance, address, extra):
    inst, host = instance + "." + TYPE, instance + "-host.local."
    p = Packet()
    p.add(TYPE, 12, 4500, lambda p: p.name(inst))
    p.add(inst, 33, 120, lambda p: struct.pack(">HHH", 0, 0, 13579) + p.name(host, skip=6), flush=True, section=1)
    p.add(inst, 16, 4500, b"\x05ver=1", flush=True, section=1)
    p.add(host, 1, 120, socket.inet_aton(address), flush=True, section=1)
    for i in range(extra):
        p.add("x%d.local." % i, 1, 120, bytes([10, 97, i // 256 % 256, i % 256]), section=1)
    data = p.bytes()
    if len(data) > MAX_MESSAGE:
        raise SystemExit("a response of %d octets: more than a multicast DNS message may hold" % len(data))
    return data


TTL = 255


def sender_socket(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((address, PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, TTL)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, TTL)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    return s


def own_address(iface="veth0"):
    out = subprocess.run(["ip", "-4", "-o", "addr", "show", "dev", iface], capture_output=True, text=True).stdout
    return out.split()[3].split("/")[0]


def read_name(data, at):
    """The name at `at` (compression pointers followed) and the offset after it."""
    labels, end, jumps = [], None, 0
    while True:
        n = data[at]
        if n & 0xC0 == 0xC0:
            if end is None:
                end = at + 2
            at = ((n & 0x3F) << 8) | data[at + 1]
            jumps += 1
            if jumps > 64:
                raise ValueError("pointer loop")
            continue
        if n == 0:
            return ".".join(labels) + ".", (end if end is not None else at + 1)
        labels.append(data[at + 1:at + 1 + n].decode(errors="replace"))
        at += 1 + n


def parse_query(data):
    """ID, flags and questions (name, type, class) of a message; None for something unreadable."""
    try:
        ident, flags, qd = struct.unpack(">HHH", data[:6])
        at, questions = 12, []
        for _ in range(qd):
            qname, at = read_name(data, at)
            qtype, qclass = struct.unpack(">HH", data[at:at + 4])
            at += 4
            questions.append((qname, qtype, qclass))
        return ident, flags, questions
    except (struct.error, IndexError, ValueError):
        return None


class QueryCounter:
    """Counts the datagrams some hosts send to the multicast DNS group."""

    def __init__(self, sources, local):
        self.sources = set(sources)
        self.count = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind(("", PORT))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(GROUP) + socket.inet_aton(local))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.setblocking(False)

    def drain(self):
        while True:
            try:
                _, (addr, _) = self.sock.recvfrom(MAX_MESSAGE)
            except BlockingIOError:
                return
            if addr in self.sources:
                self.count += 1


def paced(packets, socks, seconds, rate, counter, to=GROUP):
    """Sends packets (cycled over socks) at `rate` a second for `seconds`; `packets` may be a
    function of the packet's number."""
    sent = 0
    start = time.monotonic()
    end = start + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - start) * rate) + 1
        while sent < due:
            data = packets(sent) if callable(packets) else packets[sent % len(packets)]
            socks[sent % len(socks)].sendto(data, (to, PORT))
            sent += 1
        if counter:
            counter.drain()
        time.sleep(min(0.002, max(0.0, start + sent / rate - time.monotonic())))
    return sent


def heard(sock, seconds):
    """(data, address, port) of each datagram the socket receives, for `seconds` or until SIGTERM."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if not select.select([sock], [], [], 0.05)[0]:
                continue
            data, (addr, port) = sock.recvfrom(MAX_MESSAGE)
        except BlockingIOError:
            continue
        except SystemExit:  # SIGTERM: what was counted still goes out
            return
        yield data, addr, port


def one_shot_replies(a, local):
    """Answers the one-shot queries of a.count_from until the time is up or SIGTERM."""
    listen = QueryCounter(a.count_from, local)
    sock = sender_socket(local)
    print("sending", flush=True)
    replies = 0
    for data, addr, port in heard(listen.sock, a.seconds):
        query = parse_query(data)
        if addr not in listen.sources or port == PORT or query is None or query[1] & 0x8000:
            continue
        ident, _, questions = query
        if a.id == "other":
            ident ^= 0x5A5A
        if a.question == "other":
            questions = [("_other._tcp.local.", 12, 1)]
        elif a.question == "none":
            questions = []
        p = Packet()
        p.body += b"".join(name(q) + struct.pack(">HH", t, c) for q, t, c in questions)
        reply = own_records(p, a.instance, local, ident, len(questions))
        sock.sendto(reply, (addr, port))
        replies += 1
    print("replies %d" % replies, flush=True)


def own_records(p, instance, address, ident, questions):
    """own_packet's records after what `p` holds already (questions), as one message."""
    inst, host = instance + "." + TYPE, instance + "-host.local."
    p.add(TYPE, 12, 10, lambda p: p.name(inst))
    p.add(inst, 33, 10, lambda p: struct.pack(">HHH", 0, 0, 13579) + p.name(host, skip=6), section=1)
    p.add(inst, 16, 10, b"\x05ver=1", section=1)
    p.add(host, 1, 10, socket.inet_aton(address), section=1)
    return struct.pack(">HHHHHH", ident, 0x8400, questions, p.counts[0], 0, p.counts[1]) + bytes(p.body)


def strict_responder(a, local):
    """Announces its PTR record, then answers each question about its names with that record alone;
    with --unicast only the one-shot queries, by unicast."""
    inst, host = a.instance + "." + TYPE, a.instance + "-host.local."
    # legacy unicast answers: short lifetimes, no cache-flush bits (RFC 6762 6.7)
    long_ttl, short_ttl, flush = (10, 10, False) if a.unicast else (4500, 120, True)
    records = {
        (TYPE.lower(), 12): lambda p: p.add(TYPE, 12, long_ttl, lambda p: p.name(inst)),
        (inst.lower(), 33): lambda p: p.add(inst, 33, short_ttl, lambda p: struct.pack(">HHH", 0, 0, 13579)
                                            + p.name(host, skip=6), flush=flush),
        (inst.lower(), 16): lambda p: p.add(inst, 16, long_ttl, b"\x05ver=1", flush=flush),
        (host.lower(), 1): lambda p: p.add(host, 1, short_ttl, socket.inet_aton(local), flush=flush),
    }
    listen = QueryCounter([], local)
    sock = sender_socket(local)
    print("sending", flush=True)
    if not a.unicast:
        announce = Packet()
        records[(TYPE.lower(), 12)](announce)
        sock.sendto(announce.bytes(), (GROUP, PORT))
    answered = 0
    for data, addr, port in heard(listen.sock, a.seconds):
        query = parse_query(data)
        if query is None or query[1] & 0x8000 or (a.unicast and port == PORT):
            continue
        ident, _, questions = query
        p = Packet()
        if a.unicast:
            p.body += b"".join(name(q) + struct.pack(">HH", t, c) for q, t, c in questions)
        for qname, qtype, _ in questions:
            add = records.get((qname.lower(), qtype))
            if add:
                add(p)
        if not p.counts[0]:
            continue
        if a.unicast:
            reply = struct.pack(">HHHHHH", ident, 0x8400, len(questions), p.counts[0], 0, 0) + bytes(p.body)
            sock.sendto(reply, (addr, port))
        else:
            sock.sendto(p.bytes(), (GROUP, PORT))
        answered += 1
    print("answered %d" % answered, flush=True)


def source_addresses(a):
    """The addresses the unrelated and instances floods are sent from, with their prefix length."""
    if a.source_net:
        return ["10.214.%d.%d/16" % (1 + i // 250, 1 + i % 250) for i in range(a.sources)]
    return ["10.213.0.%d/24" % (100 + i) for i in range(a.sources)]


def send(a):
    global TTL
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # ends the flood; the addresses go again
    TTL = a.ttl
    local = own_address()
    counter = QueryCounter(a.count_from, local) if a.count_from and a.kind != "reply" else None
    added = []
    to = a.to or GROUP
    try:
        if a.kind in ("unrelated", "instances"):
            addresses = source_addresses(a)
            subprocess.run(["ip", "-batch", "-"], check=True, text=True,
                           input="".join("addr replace %s dev veth0\n" % addr for addr in addresses))
            added = addresses
            time.sleep(0.2)  # the new addresses become usable
            socks = [sender_socket(addr.split("/")[0]) for addr in added]
        if a.kind == "instances":
            print("sending", flush=True)
            if a.seconds > 0:
                sent = paced(lambda n: instances_packet(n, a.per_packet, a.txt), socks, a.seconds, a.rate, counter, to)
            else:
                sent = 0
                for k in range(a.packets):
                    for sock in socks:
                        sock.sendto(instances_packet(sent, a.per_packet, a.txt), (to, PORT))
                        sent += 1
                        time.sleep(0.001)
        elif a.kind == "unrelated":
            # in turn from every address, each address its packets one after the other
            packets = [(i, unrelated_packet(i, k)) for k in range(a.packets) for i in range(len(socks))]
            print("sending", flush=True)
            if a.seconds > 0:
                sent = paced([p for _, p in packets], [socks[i] for i, _ in packets], a.seconds, a.rate, counter)
            else:
                for index, data in packets:
                    socks[index].sendto(data, (GROUP, PORT))
                    time.sleep(0.001)
                sent = len(packets)
        elif a.kind in ("reply", "strict"):
            (one_shot_replies if a.kind == "reply" else strict_responder)(a, local)
            sent = 0
        elif a.kind in ("forged", "own"):
            sock = sender_socket(local)
            data = (own_packet(a.instance, local, a.extra) if a.kind == "own" else
                    header(0x8400, an=1) + record(a.host, 1, 120, socket.inet_aton(a.addr)))
            print("sending", flush=True)
            if a.repeat:
                sent = paced([data], [sock], a.seconds, a.rate, counter, to)
            else:
                sock.sendto(data, (to, PORT))
                sent = 1
        else:
            sock = sender_socket(local)
            if a.kind == "headers":
                packets = [header(0x8400)]
            elif a.kind == "chain":
                packets = [chain_packet()]
            elif a.kind == "plain":
                packets = [plain_packet(len(chain_packet()))]
            else:
                sock.sendto(lazy_announcement(), (GROUP, PORT))
                time.sleep(0.3)
                packets = [goodbye_packet(n) for n in range(4096)]
            print("sending", flush=True)
            sent = paced(packets, [sock], a.seconds, a.rate, counter, to)
        if counter:
            time.sleep(0.05)
            counter.drain()
            print("queries-from %s %d" % (" ".join(a.count_from), counter.count), flush=True)
        print("sent %d" % sent, flush=True)
    finally:
        if added:
            subprocess.run(["ip", "-batch", "-"], check=False, text=True,
                           input="".join("addr del %s dev veth0\n" % addr for addr in added))


def sniff(a):
    """Counts matching UDP datagrams on an interface (IPv4 in Ethernet frames)."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    s.bind((a.iface, 0))
    count = 0
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    print("sniffing", flush=True)
    end = time.monotonic() + a.seconds
    while not stop:
        left = end - time.monotonic()
        if left <= 0:
            break
        try:
            if not select.select([s], [], [], min(left, 0.1))[0]:
                continue
        except InterruptedError:
            continue
        frame, where = s.recvfrom(65535)
        if where[2] == socket.PACKET_OUTGOING:
            continue
        ip = frame[14:]
        if len(ip) < 28 or ip[9] != 17:
            continue
        ihl = (ip[0] & 0x0F) * 4
        src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
        frag = struct.unpack(">H", ip[6:8])[0]
        if frag & 0x1FFF:  # a later fragment carries no UDP header
            continue
        sport, dport = struct.unpack(">HH", ip[ihl:ihl + 4])
        if src == a.src and dst == a.dst and (a.src_port is None or sport == a.src_port) \
                and (a.not_dst_port is None or dport != a.not_dst_port):
            count += 1
    print("datagrams %d" % count, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    sp = sub.add_parser("send")
    sp.add_argument("kind", choices=["chain", "plain", "unrelated", "goodbyes", "instances", "headers", "forged",
                                     "own", "reply", "strict"])
    sp.add_argument("--seconds", type=float, default=3)
    sp.add_argument("--rate", type=float, default=1000)
    sp.add_argument("--sources", type=int, default=40)
    sp.add_argument("--packets", type=int, default=3)
    sp.add_argument("--count-from", action="append")
    sp.add_argument("--to")
    sp.add_argument("--per-packet", type=int, default=1)
    sp.add_argument("--host")
    sp.add_argument("--addr")
    sp.add_argument("--instance", default="raw-own")
    sp.add_argument("--extra", type=int, default=0)
    sp.add_argument("--repeat", action="store_true")
    sp.add_argument("--txt", type=int, default=0)
    sp.add_argument("--ttl", type=int, default=255)
    sp.add_argument("--source-net", action="store_true")
    sp.add_argument("--unicast", action="store_true")
    sp.add_argument("--id", choices=["same", "other"], default="same")
    sp.add_argument("--question", choices=["same", "other", "none"], default="same")
    sn = sub.add_parser("sniff")
    sn.add_argument("--iface", required=True)
    sn.add_argument("--seconds", type=float, required=True)
    sn.add_argument("--src", required=True)
    sn.add_argument("--src-port", type=int)
    sn.add_argument("--dst", required=True)
    sn.add_argument("--not-dst-port", type=int)
    a = ap.parse_args()
    (send if a.command == "send" else sniff)(a)
    return 0


if __name__ == "__main__":
    sys.exit(main())
