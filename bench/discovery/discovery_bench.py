#!/usr/bin/python3
"""Time from browse to the resolved instance, for the project's client, python3-zeroconf's browser and
avahi-browse -rpt, against the same python3-zeroconf responder in one private test network, plus the
responder's own answer time on the wire (first query to first answer, from a capture on the bridge).
With --windows, the Windows build's browse tool under wine64 is a fourth row: each round starts a
wine server of its own in the querier's namespace (scripts/wine-run.sh --own-server); the time is the
tool's own, from its browse to the resolved instance, so Wine's start-up is not counted.

Then the client on a hostile segment (hostile.py): its CPU per received datagram with an empty cache
against the browsed type's part of the cache full, its own datagrams a second under a flood of new
instances (with --earlier, the same of an earlier build in the same rounds), the CPU of its thread per new
instance under 500 packets a second of 149 new instances each and the peak memory under resolving instances
with large TXT records (likewise), its CPU per received packet
for plain packets and for pointer-chain packets of the same size, and browse to resolved under floods of
pointer chains, unrelated records and goodbyes, against the same without a flood.

    discovery_bench.py BROWSE_BINARY [--rounds N] [--windows WINDOWS_BUILD] [--hostile-only] [--earlier BINARY]
                       [--new-instances-only]

Prints the median of each and the ratios to the fastest. Needs root (network namespaces)."""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "netns"))
from testnet import PY, TestNet  # noqa: E402

import hostile  # noqa: E402

ZC_BROWSE = r'''
import sys, threading, time
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
t0 = time.monotonic()
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
done = threading.Event()
def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Removed: return
    def resolve():
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info and info.parsed_addresses():
            print("resolved %.3f" % ((time.monotonic() - t0) * 1000), flush=True); done.set()
    threading.Thread(target=resolve, daemon=True).start()
ServiceBrowser(zc, "_qzm-dns._udp.local.", handlers=[on_change])
done.wait(5)
zc.close()
'''


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def ours(net, binary):
    return browse_tool(net, [binary])


def windows_tool(windows_build):
    """The command that runs the x86_64 build's browse tool under wine64 with a server of its own."""
    x64 = os.path.join(windows_build, "x86_64")
    exe = os.path.join(x64, "tests", "mdns", "pelmark-mdns-browse.exe")
    if not os.path.exists(exe):
        print("no wine64 row: %s is missing (scripts/test-windows.sh --build-only builds it)" % exe)
        return None
    return [os.path.join(ROOT, "scripts", "wine-run.sh"), "--dir", os.path.join(x64, "wine"), "--own-server", exe]


def browse_tool(net, command):
    out = subprocess.run(net.cmd("q", command + ["--wait", "5", "--until-resolved"]), capture_output=True,
                         text=True).stdout
    m = re.search(r"^t=([0-9.]+)ms ServiceResolved", out, re.M)
    return float(m.group(1)) if m else None


def zeroconf_browser(net):
    out = subprocess.run(net.cmd("q", [PY, "-c", ZC_BROWSE, net.ip("q")]), capture_output=True, text=True).stdout
    m = re.search(r"^resolved ([0-9.]+)", out, re.M)
    return float(m.group(1)) if m else None


def avahi_browser(net):
    # wall time from start to the first resolved line ("=;...")
    t0 = time.monotonic()
    p = subprocess.Popen(net.cmd("q", ["avahi-browse", "-rp", "_qzm-dns._udp"]), stdout=subprocess.PIPE, text=True,
                         env=net.avahi_env("q"))
    ms = None
    for line in p.stdout:
        if line.startswith("=;"):
            ms = (time.monotonic() - t0) * 1000
            break
    p.terminate()
    p.wait()
    return ms


def wire_answer_times(pcap):
    """Query -> first response delay per query burst, in ms, from tcpdump's timestamps."""
    out = subprocess.run(["tcpdump", "-r", pcap, "-n", "-tt"], capture_output=True, text=True).stdout
    times, last_q = [], None
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        t = float(parts[0])
        src = parts[2]
        if src.startswith("10.213.0.10."):
            if last_q is None:
                last_q = t
        elif last_q is not None:
            times.append((t - last_q) * 1000)
            last_q = None
    return times


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--windows", metavar="WINDOWS_BUILD", help="the Windows builds' folder (adds the wine64 row)")
    ap.add_argument("--hostile-only", action="store_true", help="only the figures on a hostile segment")
    ap.add_argument("--new-instances-only", action="store_true",
                    help="only the client's CPU per new instance and its memory under floods of them")
    ap.add_argument("--earlier", metavar="BINARY", help="an earlier build of the browse tool, measured in the "
                    "same rounds for the cache and query-rate figures")
    a = ap.parse_args()
    if a.new_instances_only:
        hostile.run(a.binary, a.rounds, a.earlier, new_instances_only=True)
        return
    if not a.hostile_only:
        compare_clients(a)
    hostile.run(a.binary, a.rounds, a.earlier)


def compare_clients(a):
    wine_tool = windows_tool(a.windows) if a.windows else None
    net = TestNet("pmb%d" % (os.getpid() % 100000), hosts=1)
    net.up()
    try:
        net.start_zeroconf("r1", instance="bench")
        time.sleep(1.2)  # past the responder's announcements
        pcap = os.path.join(net.state, "ours.pcap")
        dump = subprocess.Popen(net.cmd("q", ["tcpdump", "-i", "br0", "-n", "-U", "--immediate-mode", "-w", pcap,
                                              "udp", "port", "5353"]), stderr=subprocess.DEVNULL)
        time.sleep(1)
        res = {"ours": [], "zeroconf": [], "avahi": []}
        if wine_tool:
            res["ours-wine"] = []
        for _ in range(a.rounds):
            res["ours"].append(ours(net, a.binary))
            time.sleep(1.1)
        dump.terminate()
        dump.wait()
        wire = wire_answer_times(pcap)
        for _ in range(a.rounds):
            res["zeroconf"].append(zeroconf_browser(net))
            time.sleep(1.1)
        if wine_tool:
            # prepare the prefix outside the rounds: its first making is no part of a browse
            subprocess.run(wine_tool[:3] + ["--prepare"], check=True)
            for _ in range(a.rounds):
                res["ours-wine"].append(browse_tool(net, wine_tool))
                time.sleep(1.1)
        net.start_avahi("q", host="bench-querier", service=False)
        for _ in range(a.rounds):
            res["avahi"].append(avahi_browser(net))
            time.sleep(1.1)
        med = {k: median(v) for k, v in res.items()}
        wire_med = median(wire)
        print("median time from browse to resolved (ms), %d rounds:" % a.rounds)
        for k, v in med.items():
            print("  %-9s %8.2f   runs: %s" % (k, v or float("nan"),
                                             " ".join("%.1f" % x if x else "-" for x in res[k])))
        print("  responder's answer on the wire (our queries): %.2f ms" % (wire_med or float("nan")))
        fastest = min(v for v in med.values() if v)
        print("ratios to the fastest: " + ", ".join("%s %.2fx" % (k, v / fastest) for k, v in med.items() if v))
        if wire_med:
            print("ours / responder's wire answer time: %.2fx" % (med["ours"] / wire_med))
    finally:
        net.down()


if __name__ == "__main__":
    main()
