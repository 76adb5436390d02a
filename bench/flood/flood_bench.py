#!/usr/bin/python3
"""The program's discovery path under the flood of tests/discovery/flood.py (100 responses a second,
each about 9,000 octets of 149 PTR records of new instances; the server comes up 10 s after the search
has begun), against the client alone (the browse tool, under the same flood and server) and, with
--earlier, an earlier build's probe, interleaved round by round. For each: the time from the server's
start to the find, the events the search read a second (its "Received event" lines over its run) and
dropped, and the resident memory when the search began and at its peak. With --windows, the x86_64
Windows build's probe and browse tool under wine64 (each run with a wine server of its own in the
querier's namespace) are two more rows (their log files stay in the run's own prefix: not counted).

    flood_bench.py PROBE BROWSE [--earlier PROBE] [--windows WINDOWS_BUILD] [--rounds N]

Prints medians with the spread of the rounds. Needs root (network namespaces)."""
import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "netns"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "discovery"))
from testnet import PY, TestNet  # noqa: E402

import flood  # noqa: E402

LEAD = 10.0
WINDOW = 30.0


def probe_round(net, probe):
    r = flood.search_under_flood(net, probe, lead=LEAD)
    found = '"Success"' in r["out"]
    # the log's lines on standard output, which both builds have
    read = r["out"].count("Received event: ")
    dropped = sum(int(n) for n in re.findall(r"Dropped (\d+) mdns events", r["out"]))
    # from the search's start to its end: the lead, then until the find (or the window's end)
    ran = LEAD + r.get("found_after", WINDOW)
    return {"found": r.get("found_after") if found else None, "read": read / ran, "dropped": dropped / ran,
            "rss_before": r.get("rss_before", 0) / 1024, "rss_peak": r.get("rss_peak", 0) / 1024,
            "files": len(r["logs"])}


def browse_round(net, browse):
    """The browse tool alone: the time from the server's start to its resolution."""
    p = subprocess.Popen(net.cmd("q", browse + ["--wait", str(WINDOW), "--until-resolved"]), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    resolved_at = []
    browsing = threading.Event()

    def read():
        for line in p.stdout:
            browsing.set()  # its first event: the browse has begun (a Windows build takes a while)
            if "ServiceResolved" in line and flood.INSTANCE in line and not resolved_at:
                resolved_at.append(time.monotonic())
        browsing.set()
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    browsing.wait(90)
    f = subprocess.Popen(net.cmd("r2", [PY, flood.PEER] + flood.FLOOD + ["--seconds", "60"]), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    f.stdout.readline()
    try:
        time.sleep(LEAD)
        up = time.monotonic()
        net.start_zeroconf("r1", instance=flood.INSTANCE)
        p.wait(timeout=WINDOW + 30)
        reader.join(5)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        f.terminate()
        f.communicate()
        net.stop()
    return {"found": resolved_at[0] - up if resolved_at else None}


def spread(xs):
    return "%.2f-%.2f" % (min(xs), max(xs)) if xs else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("browse")
    ap.add_argument("--earlier")
    ap.add_argument("--windows")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    commands = {"this": ("probe", [a.probe])}
    if a.earlier:
        commands["earlier"] = ("probe", [a.earlier])
    commands["client alone"] = ("browse", [a.browse])
    if a.windows:
        build = os.path.join(os.path.abspath(a.windows), "x86_64")
        wine = [os.path.join(HERE, "..", "..", "scripts", "wine-run.sh"), "--dir", os.path.join(build, "wine"),
                "--own-server"]
        commands["this, wine64"] = ("probe", wine + [os.path.join(build, "tests", "discovery", "discovery_probe.exe")])
        commands["alone, wine64"] = ("browse", wine + [os.path.join(build, "tests", "mdns", "pelmark-mdns-browse.exe")])
    rows = {name: [] for name in commands}
    net = TestNet("pmfb%d" % (os.getpid() % 100000), hosts=2)
    net.up()
    try:
        for _ in range(a.rounds):
            for name, (kind, command) in commands.items():
                rows[name].append(browse_round(net, command) if kind == "browse" else probe_round(net, command))
                time.sleep(1.1)  # the responder's goodbyes settle
    finally:
        net.down()
    print("under 100 packets a second of 149 new instances each, the server up %.0f s into the search;"
          " %d rounds, medians (spread)" % (LEAD, a.rounds))
    for name, rs in rows.items():
        finds = [r["found"] for r in rs if r["found"] is not None]
        line = "  %-13s found %d/%d, %s s after the server came up (%s)" % (
            name, len(finds), len(rs), "%.2f" % statistics.median(finds) if finds else "-", spread(finds))
        if commands[name][0] == "probe":
            med = {k: statistics.median(r[k] for r in rs) for k in ("read", "dropped", "rss_before", "rss_peak", "files")}
            line += ("; events read %.0f/s (%s), dropped %.0f/s; resident %.0f MB at the start, peak %.0f MB (%s);"
                     " %d log files" % (med["read"], spread([r["read"] for r in rs]), med["dropped"], med["rss_before"],
                                        med["rss_peak"], spread([r["rss_peak"] for r in rs]), med["files"]))
        print(line)


if __name__ == "__main__":
    main()
