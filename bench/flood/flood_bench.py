#!/usr/bin/python3
"""The program's discovery path under the flood of tests/discovery/flood.py (100 responses a second,
each about 9,000 octets of 149 PTR records of new instances; the server comes up 5 s after the search
has begun), against the client alone (the browse tool, under the same flood and server) and, with
--earlier, an earlier build's probe, interleaved round by round. For each: the time from the server's
start to the find, the events the search read a second (its "Received event" lines over its run) and
dropped, and the resident memory when the search began and at its peak.

    flood_bench.py PROBE BROWSE [--earlier PROBE] [--rounds N]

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

LEAD = 5.0
WINDOW = 30.0


def probe_round(net, probe):
    r = flood.search_under_flood(net, probe, lead=LEAD)
    found = '"Success"' in r["out"]
    text = b"".join(r["logs"].values())
    read = text.count(b"Received event: ")
    dropped = sum(int(n) for n in re.findall(rb"Dropped (\d+) mdns events", text))
    # from the search's start to its end: the lead, then until the find (or the window's end)
    ran = LEAD + r.get("found_after", WINDOW)
    return {"found": r.get("found_after") if found else None, "read": read / ran, "dropped": dropped / ran,
            "rss_before": r.get("rss_before", 0) / 1024, "rss_peak": r.get("rss_peak", 0) / 1024,
            "files": len(r["logs"])}


def browse_round(net, browse):
    """The browse tool alone: the time from the server's start to its resolution."""
    p = subprocess.Popen(net.cmd("q", [browse, "--wait", str(WINDOW), "--until-resolved"]), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    resolved_at = []

    def read():
        for line in p.stdout:
            if "ServiceResolved" in line and flood.INSTANCE in line and not resolved_at:
                resolved_at.append(time.monotonic())
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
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
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    rows = {"this": []}
    if a.earlier:
        rows["earlier"] = []
    rows["client alone"] = []
    net = TestNet("pmfb%d" % (os.getpid() % 100000), hosts=2)
    net.up()
    try:
        for _ in range(a.rounds):
            for name in rows:
                if name == "client alone":
                    rows[name].append(browse_round(net, a.browse))
                else:
                    rows[name].append(probe_round(net, [a.probe if name == "this" else a.earlier]))
                time.sleep(1.1)  # the responder's goodbyes settle
    finally:
        net.down()
    print("under 100 packets a second of 149 new instances each, the server up 5 s into the search;"
          " %d rounds, medians (spread)" % a.rounds)
    for name, rs in rows.items():
        finds = [r["found"] for r in rs if r["found"] is not None]
        line = "  %-13s found %d/%d, %s s after the server came up (%s)" % (
            name, len(finds), len(rs), "%.2f" % statistics.median(finds) if finds else "-", spread(finds))
        if name != "client alone":
            med = {k: statistics.median(r[k] for r in rs) for k in ("read", "dropped", "rss_before", "rss_peak", "files")}
            line += ("; events read %.0f/s (%s), dropped %.0f/s; resident %.0f MB at the start, peak %.0f MB (%s);"
                     " %d log files" % (med["read"], spread([r["read"] for r in rs]), med["dropped"], med["rss_before"],
                                        med["rss_peak"], spread([r["rss_peak"] for r in rs]), med["files"]))
        print(line)


if __name__ == "__main__":
    main()
