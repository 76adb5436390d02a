#!/usr/bin/python3
"""Advertise one DNS-SD instance whose host name is given as raw bytes (so it may hold bytes that are
not UTF-8, which no ordinary responder library sends), from a plain UDP socket on port 5353, until
SIGTERM or SIGINT.

    raw_responder.py IFACE_IP --host-hex HEX [--instance NAME] [--type T] [--port N]

HEX is the host name's bytes, dots included (for example 6261ff2e6c6f63616c for b"ba\\xff.local").
The answer (PTR, SRV, TXT, A) goes to the mDNS group for every query that names the service type and
once a second besides. Prints "announcing ..." once the socket is ready.
"""
import argparse
import select
import signal
import socket
import struct
import threading

GROUP = "224.0.0.251"
PORT = 5353

ap = argparse.ArgumentParser()
ap.add_argument("iface")
ap.add_argument("--host-hex", required=True)
ap.add_argument("--instance", default="raw-srv")
ap.add_argument("--type", default="_qzm-dns._udp.local")
ap.add_argument("--port", type=int, default=13579)
a = ap.parse_args()

stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
signal.signal(signal.SIGINT, lambda *_: stop.set())


def name(raw):
    out = b""
    for label in raw.rstrip(b".").split(b"."):
        out += bytes([len(label)]) + label
    return out + b"\x00"


def record(owner, rtype, rclass, ttl, rdata):
    return name(owner) + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


service = a.type.encode()
instance = a.instance.encode() + b"." + service
host = bytes.fromhex(a.host_hex)
flush = 0x8001  # class IN with the cache-flush bit
answer = struct.pack("!HHHHHH", 0, 0x8400, 0, 4, 0, 0)
answer += record(service, 12, 1, 4500, name(instance))
answer += record(instance, 33, flush, 120, struct.pack("!HHH", 0, 0, a.port) + name(host))
answer += record(instance, 16, flush, 4500, b"\x00")
answer += record(host, 1, flush, 120, socket.inet_aton(a.iface))

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("", PORT))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(a.iface))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(a.iface))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
print("announcing %r at %s:%d" % (host, a.iface, a.port), flush=True)

while not stop.is_set():
    ready, _, _ = select.select([sock], [], [], 1.0)
    if ready:
        data, _ = sock.recvfrom(9000)
        # a query (QR bit clear) that names the service type
        if len(data) < 12 or data[2] & 0x80 or b"_qzm-dns" not in data:
            continue
    sock.sendto(answer, (GROUP, PORT))
sock.close()
print("stopped", flush=True)
