#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the splash page's first painted frame, and the summed
proportional memory (PSS) of the program and its web processes, against the floor program (one window,
one trivial page), in the same run, as ratios.

usage: run.py PROGRAM FLOOR [--pages DIR] [--rounds N] [--settle SECONDS]
PROGRAM is the framework's demo application (it prints "PAINTED <epoch ms>" from its splash page).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "xvfb"))
from xvfb import Display  # noqa: E402


def tree(pid):
    """pid and all its descendants."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(d))
        except (OSError, IndexError, ValueError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def one(cmd, env, settle):
    t0 = time.time() * 1000.0
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stdin=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    painted = None
    for line in p.stdout:
        if line.startswith("PAINTED "):
            painted = float(line.split()[-1])
            break
    time.sleep(settle)
    pids = tree(p.pid)
    mem = pss_kib(pids)
    for q in reversed(pids):
        try:
            os.kill(q, 9)
        except OSError:
            pass
    p.wait()
    return (painted - t0 if painted else float("nan")), mem / 1024.0, len(pids)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("floor")
    ap.add_argument("--pages", default=os.path.join(os.path.dirname(__file__), "..", "..", "tests", "framework", "pages"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--settle", type=float, default=3.0)
    a = ap.parse_args()
    results = {"program": [], "floor": []}
    with Display() as x:
        env = x.env()
        for _ in range(a.rounds):  # interleaved, so both see the same machine load
            results["floor"].append(one([a.floor], env, a.settle))
            results["program"].append(one([a.program, a.pages], env, a.settle))
    med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v), v[0][2])
           for k, v in results.items()}
    for k in ("floor", "program"):
        t, m, n = med[k]
        print(f"{k:8s} first paint {t:8.0f} ms   PSS {m:7.1f} MiB   processes {n}")
        print(f"         runs: " + ", ".join(f"{r[0]:.0f} ms/{r[1]:.0f} MiB" for r in results[k]))
    print(f"ratio    start-up {med['program'][0] / med['floor'][0]:.2f}x (goal 1.2x)   "
          f"memory {med['program'][1] / med['floor'][1]:.2f}x (goal 1.3x)")


if __name__ == "__main__":
    main()
