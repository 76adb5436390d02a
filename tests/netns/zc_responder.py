#!/usr/bin/python3
"""Advertise one DNS-SD instance with python3-zeroconf until SIGTERM or SIGINT.

    zc_responder.py IFACE_IP [--type T] [--instance NAME] [--host HOST] [--port N] [--addr IP ...]

--addr may be given several times and may be IPv4 or IPv6 (default: IFACE_IP).
Prints "registered ..." once probing is done. On SIGTERM it unregisters, which
sends the goodbye records (TTL 0), and exits 0.
"""
import argparse
import ipaddress
import signal
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf

ap = argparse.ArgumentParser()
ap.add_argument("iface")
ap.add_argument("--type", default="_qzm-dns._udp.local.")
ap.add_argument("--instance", default="qzm-zc")
ap.add_argument("--host", default="qzm-zc-host.local.")
ap.add_argument("--port", type=int, default=13579)
ap.add_argument("--addr", action="append")
a = ap.parse_args()

stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
signal.signal(signal.SIGINT, lambda *_: stop.set())

addrs = [ipaddress.ip_address(x).packed for x in (a.addr or [a.iface])]
info = ServiceInfo(a.type, "%s.%s" % (a.instance, a.type), addresses=addrs, port=a.port,
                   properties={"ver": "1"}, server=a.host)
zc = Zeroconf(interfaces=[a.iface], ip_version=IPVersion.V4Only)
zc.register_service(info)
print("registered %s on %s:%d as %s" % (info.name, ",".join(a.addr or [a.iface]), a.port, a.host), flush=True)
stop.wait()
zc.unregister_service(info)
zc.close()
print("unregistered", flush=True)
