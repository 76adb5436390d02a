#!/usr/bin/python3
"""Start-up benchmark of the real program against bare WebKitGTK, timed from outside for both.

Every figure comes from outside the programs: `watch` grabs each window's area of the screen every
15 ms (Xvfb with openbox and xcompmgr, so what it grabs is what a user sees), and the memory and CPU
figures are sums over the whole process tree read from /proc. The runs are interleaved, round by
round, so all of them see the same machine load; the table gives medians and ratios.

Rows:
  floor         bare WebKitGTK (floor.c), its own trivial page in a plain window
  floor-splash  bare WebKitGTK showing the program's own built splash page in a window made like the
                splash window
  pelmark       the program, in a private network without a registration server (the search runs
                and the main page shows its searching view with the turning loader)
  floor-loader  bare WebKitGTK showing the program's own built main page (the same searching view and
                loader) in a 1000 x 800 window
  pelmark-job   the program's whole job: registration server stand-in and mDNS responder in the
                private network, so the main window is first shown with the summary page
  demo          the framework's demo program with its placeholder pages (--demo)
  before, before-job   another build of the program (--before), to compare a change with what it
                changes, in the same rounds

Figures:
  first frame   process start -> first frame of the (splash) window that is not one flat colour
  PSS / RSS     summed over the process tree, 5 s after start; "web" is the web process alone
  hand-over     the splash leaving or the main window appearing, whichever comes first ->
                the main window's first frame that is not one flat colour; "blank" is how long the
                main window was seen before that with one flat colour (GTK's empty window is #f6f5f4)
                or an empty frame; "gap" is how long neither window showed anything (the splash
                gone, the main window's page not yet on screen); "desktop seen" is the longest time,
                from the splash's first frame to the main page, in which neither window showed its
                content (the grabs' own interval, 15 ms, is its resolution)
  POST          (pelmark-job) when the registration reached the server, from the splash's first frame,
                and from its first frame with its page's ground painted (flat white, before the
                content fades in)
  CPU           cores used by the process tree over 4 s while the loader turns (from 1.5 s after the
                page first painted); "X" adds what Xvfb and the compositor spent meanwhile

usage: run.py --program PELMARK --regtool PELMARK_REG --floor FLOOR --watch WATCH --pages CLIENT_OUT
              [--demo FW_DEMO --demo-pages DIR] [--before PELMARK] [--rounds N] [--no-job] [--artifacts DIR]
Needs root (network namespaces).
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "xvfb"))
from e2e_test import screen_gaps  # noqa: E402
from workstation import MAIN, SPLASH, Workstation  # noqa: E402
from harness import wait_for  # noqa: E402  (on the path through workstation)
from xvfb import Display  # noqa: E402

SETTLE = 5.0        # memory is read this long after start
CPU_DELAY, CPU_SPAN = 1.5, 4.0
PAINT_LIMIT = 20.0  # a window that shows nothing for this long counts as never painted
TICK = os.sysconf("SC_CLK_TCK")


# ---- process trees -----------------------------------------------------------------------------------

def children_map():
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(d))
            except (OSError, IndexError, ValueError):
                pass
    return children


def tree(pid):
    children, out, todo = children_map(), [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def memory(pids):
    """(PSS, RSS, PSS of the web processes) in MiB."""
    pss = rss = web = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                vals = {l.split(":")[0]: int(l.split()[1]) for l in f if l.startswith(("Pss:", "Rss:"))}
        except (OSError, ValueError, IndexError):
            continue
        pss += vals.get("Pss", 0)
        rss += vals.get("Rss", 0)
        if comm(p).startswith("WebKitWebProces"):
            web += vals.get("Pss", 0)
    return pss / 1024, rss / 1024, web / 1024


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def cpu_use(x, pid):
    """Cores used over CPU_SPAN by the process tree of `pid`, and by it together with the display
    server, window manager and compositor (both read at the same two moments)."""
    x_pids = [q.pid for q in x._procs if q.poll() is None]
    def sample():
        own = {p: cpu_ticks([p]) for p in tree(pid)}
        return own, cpu_ticks(x_pids)
    (own0, x0), t0 = sample(), time.monotonic()
    time.sleep(CPU_SPAN)
    (own1, x1), span = sample(), time.monotonic() - t0
    own = sum(v - own0.get(p, 0) for p, v in own1.items())
    return {"cpu": own / TICK / span, "cpu_x": (own + x1 - x0) / TICK / span}


def kill_tree(proc):
    for p in tree(proc.pid):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    proc.wait()


# ---- watching windows ----------------------------------------------------------------------------------

class Watch:
    """The `watch` helper on the display, its lines read as they come."""

    def __init__(self, path, env, *names):
        self.p = subprocess.Popen([path, *names], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.names = names  # a name may hold blanks
        self.events = []  # (kind, name, epoch s, what, colour)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.p.stdout:
            kind, _, rest = line.rstrip("\n").partition(" ")
            name = next((n for n in self.names if rest.startswith(n + " ")), None)
            if name is None:
                continue
            f = rest[len(name) + 1:].split()
            self.events.append((kind, name, float(f[0]) / 1000.0, f[1] if len(f) > 1 else None,
                                f[2] if len(f) > 2 else None))

    def stop(self):
        if self.p.poll() is None:
            self.p.stdin.write("stop\n")
            self.p.stdin.flush()
        self.p.wait(10)
        self._reader.join(10)
        return self.events

    def first(self, kind, name, what=None, after=0.0):
        for k, n, t, w, _ in list(self.events):
            if k == kind and n == name and (what is None or w == what) and t >= after:
                return t
        return None


def wait_until(pred, timeout):
    return wait_for(pred, timeout, step=0.05)


# ---- one run of each kind ------------------------------------------------------------------------------

def run_floor(a, x, env, wrap, args, title, cpu=False):
    """A bare WebKitGTK window: first content frame, memory at 5 s, CPU while its page animates."""
    watch = Watch(a.watch, x.env(), title)
    t0 = time.time()
    p = subprocess.Popen(wrap([a.floor, "--title", title, *args]), env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(max(0.0, t0 + SETTLE - time.time()))
    pss, rss, web = memory(tree(p.pid))
    r = {"pss": pss, "rss": rss, "web": web}
    shown = wait_until(lambda: watch.first("SHOWS", title, "content"), PAINT_LIMIT)
    if cpu:
        time.sleep(max(0.0, shown + CPU_DELAY - time.time()) if shown else 0)
    watch.stop()
    r["first"] = (shown - t0) * 1000 if shown else None
    if cpu and shown:
        r.update(cpu_use(x, p.pid))
    kill_tree(p)
    return r


def run_program(a, x, ws, job, program=None):
    """The real program: splash's first frame, memory at 5 s, the hand-over, CPU on the search page."""
    watch = Watch(a.watch, x.env(), SPLASH, MAIN)
    requests_before = len(ws.records()) if job else 0
    t0 = time.time()
    ws.program_path = program or a.program
    prog = ws.start_program()
    time.sleep(max(0.0, t0 + SETTLE - time.time()))
    pss, rss, web = memory(tree(prog.pid))
    r = {"pss": pss, "rss": rss, "web": web}
    # The hand-over comes 5 s after the search command answered; then give the main page time to show.
    mapped = wait_until(lambda: watch.first("MAPPED", MAIN), 40)
    if mapped:
        wait_until(lambda: watch.first("SHOWS", MAIN, "content", after=mapped), PAINT_LIMIT)
    time.sleep(CPU_DELAY)
    if a.shots:
        x.screenshot(os.path.join(a.artifacts, "%s-%d.png" % ("job" if job else "plain", time.time())))
    watch.stop()
    shown = watch.first("SHOWS", SPLASH, "content")
    r["first"] = (shown - t0) * 1000 if shown else None
    # the splash's first frame with anything of its page: its ground, before its content fades in
    ground = min([t for k, n, t, w, _ in watch.events if k == "SHOWS" and n == SPLASH and w in ("blank", "content")],
                 default=None)
    if job and shown and len(ws.records()) > requests_before:
        # the registration's POST is the last request the server stand-in wrote down
        posted = os.path.getmtime(ws.record_file)
        r["post"] = (posted - shown) * 1000
        if ground:
            r["post_ground"] = (posted - ground) * 1000
    left = [t for t in (watch.first("UNMAPPED", SPLASH), watch.first("MAPPED", MAIN)) if t]
    if left:
        handover = min(left)
        painted = watch.first("SHOWS", MAIN, "content", after=handover)
        r["handover"] = (painted - handover) * 1000 if painted else None
        blank, since = 0.0, None
        for k, n, t, w, _ in watch.events:
            if n != MAIN or t < handover or (painted and t > painted):
                continue
            if since is not None:
                blank += t - since
                since = None
            if k == "SHOWS" and w in ("blank", "desktop"):  # the window is seen, its page is not
                since = t
        r["blank"] = blank * 1000
        gone = watch.first("UNMAPPED", SPLASH)
        # nothing of the program on screen: the splash gone, the main window's page not yet there
        r["gap"] = max(0.0, painted - gone) * 1000 if painted and gone else None
        # the longest time in which neither window showed its content, from the splash's first frame on
        _, _, spans = screen_gaps([(t, k, n, w) for k, n, t, w, _ in watch.events])
        r["desktop"] = max([(e - b) * 1000 for b, e, kind, _ in spans if kind == "neither"], default=0.0)
        r["blank_colours"] = sorted({c for k, n, t, w, c in watch.events if n == MAIN and w in ("blank", "desktop")
                                     and t >= handover and (not painted or t <= painted)})
    if not job and ws.viewable(MAIN):
        r.update(cpu_use(x, prog.pid))
    prog.stop()
    ws.programs.remove(prog)
    return r


# ---- the table -----------------------------------------------------------------------------------------

def med(rows, key):
    vals = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(vals) if vals else None


def fmt(v, unit="", digits=0):
    return "-" if v is None else f"{v:.{digits}f}{unit}"


def ratio(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}x"


def report(results, rounds, load):
    print(f"\n{rounds} rounds, interleaved; load average before/after: {load[0]} / {load[1]}")
    print(f"{'row':13s} {'first frame':>12s} {'PSS':>8s} {'RSS':>8s} {'web PSS':>8s} {'hand-over':>10s} "
          f"{'blank':>7s} {'gap':>7s} {'desktop':>8s} {'CPU':>6s} {'CPU+X':>6s}")
    for name, rows in results.items():
        if not rows:
            continue
        print(f"{name:13s} {fmt(med(rows, 'first'), ' ms'):>12s} {fmt(med(rows, 'pss'), ' MiB'):>8s} "
              f"{fmt(med(rows, 'rss'), ' MiB'):>8s} {fmt(med(rows, 'web'), ' MiB'):>8s} "
              f"{fmt(med(rows, 'handover'), ' ms'):>10s} {fmt(med(rows, 'blank'), ' ms'):>7s} "
              f"{fmt(med(rows, 'gap'), ' ms'):>7s} {fmt(med(rows, 'desktop'), ' ms'):>8s} "
              f"{fmt(med(rows, 'cpu'), '', 2):>6s} {fmt(med(rows, 'cpu_x'), '', 2):>6s}")
        if med(rows, "post") is not None:
            print(f"   registration POST {fmt(med(rows, 'post'), ' ms')} after the splash's first frame "
                  f"(runs: {', '.join(fmt(r.get('post')) for r in rows)}); "
                  f"{fmt(med(rows, 'post_ground'), ' ms')} after its first frame with its ground painted "
                  f"(runs: {', '.join(fmt(r.get('post_ground')) for r in rows)})")
        if med(rows, "desktop") is not None:
            print(f"   desktop seen per round: {', '.join(fmt(r.get('desktop'), ' ms') for r in rows)}; "
                  f"hand-over per round: {', '.join(fmt(r.get('handover'), ' ms') for r in rows)}")
        print("   runs: " + "; ".join(
            f"{fmt(r.get('first'))}/{fmt(r.get('pss'))}/{fmt(r.get('handover'))}/{fmt(r.get('cpu'), '', 2)}"
            + (f" blank {','.join(r['blank_colours'])}" if r.get("blank_colours") else "") for r in rows))
    p, f, s, l = (results.get(k, []) for k in ("pelmark", "floor", "floor-splash", "floor-loader"))
    print("\nratios (medians)                          goal")
    print(f"  first frame  pelmark / floor          {ratio(med(p, 'first'), med(f, 'first')):>7s}   <= 1.2x")
    print(f"  first frame  pelmark / floor-splash   {ratio(med(p, 'first'), med(s, 'first')):>7s}   <= 1.2x")
    print(f"  PSS at 5 s   pelmark / floor          {ratio(med(p, 'pss'), med(f, 'pss')):>7s}   <= 1.3x")
    print(f"  RSS at 5 s   pelmark / floor          {ratio(med(p, 'rss'), med(f, 'rss')):>7s}")
    print(f"  CPU, loader  pelmark / floor-loader   {ratio(med(p, 'cpu'), med(l, 'cpu')):>7s}   "
          f"<= 0.25 core (pelmark: {fmt(med(p, 'cpu'), ' cores', 2)})")
    b = results.get("before", [])
    if b:
        print(f"  pelmark / before: first frame {ratio(med(p, 'first'), med(b, 'first'))}, "
              f"PSS {ratio(med(p, 'pss'), med(b, 'pss'))}, CPU {ratio(med(p, 'cpu'), med(b, 'cpu'))}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--regtool", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--watch", required=True)
    ap.add_argument("--pages", required=True, help="the built pages (client/out)")
    ap.add_argument("--demo")
    ap.add_argument("--demo-pages")
    ap.add_argument("--before", help="another build of the program, run in the same rounds")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--no-job", action="store_true")
    ap.add_argument("--shots", action="store_true", help="keep a screenshot of each program run's main window")
    ap.add_argument("--artifacts", default=os.path.join(ROOT, "artifacts", "bench", "startup"))
    a = ap.parse_args()
    load = [os.getloadavg()[0], None]
    results = {k: [] for k in ("floor", "floor-splash", "pelmark", "floor-loader", "pelmark-job", "before",
                               "before-job", "demo")}
    with Display(wm=True, compositor=True) as x:
        disp = x.env()["DISPLAY"]
        plain = Workstation("bstartup", os.path.join(a.artifacts, "plain"), program=a.program, regtool=a.regtool,
                            server=False, responder=None, display=disp)
        job = None if a.no_job else Workstation("bstjob", os.path.join(a.artifacts, "job"), program=a.program,
                                                regtool=a.regtool, display=disp)
        with plain:
            if job:
                job.__enter__()
            try:
                env = plain.env()
                wrap = lambda argv: plain.net.cmd("q", argv)  # noqa: E731  same namespace and bus as the program
                for n in range(a.rounds):
                    print(f"round {n + 1}/{a.rounds}", flush=True)
                    results["floor"].append(run_floor(a, x, env, wrap, [], "floor"))
                    results["floor-splash"].append(run_floor(a, x, env, wrap, ["--dir", a.pages, "--page", "/splash",
                                                                               "--splash"], "floor-splash"))
                    results["pelmark"].append(run_program(a, x, plain, job=False))
                    results["floor-loader"].append(run_floor(a, x, env, wrap, ["--dir", a.pages, "--page", "/",
                                                                               "--size", "1000x800"],
                                                             "floor-loader", cpu=True))
                    if job:
                        results["pelmark-job"].append(run_program(a, x, job, job=True))
                    if a.before:
                        results["before"].append(run_program(a, x, plain, job=False, program=a.before))
                        if job:
                            results["before-job"].append(run_program(a, x, job, job=True, program=a.before))
                    if a.demo:
                        results["demo"].append(run_demo(a, x, env, wrap))
            finally:
                if job:
                    job.__exit__(None, None, None)
    load[1] = os.getloadavg()[0]
    report(results, a.rounds, load)


def run_demo(a, x, env, wrap):
    watch = Watch(a.watch, x.env(), "FW Splash")
    t0 = time.time()
    p = subprocess.Popen(wrap([a.demo, a.demo_pages]), env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(max(0.0, t0 + SETTLE - time.time()))
    pss, rss, web = memory(tree(p.pid))
    shown = wait_until(lambda: watch.first("SHOWS", "FW Splash", "content"), PAINT_LIMIT)
    watch.stop()
    kill_tree(p)
    return {"pss": pss, "rss": rss, "web": web, "first": (shown - t0) * 1000 if shown else None}


if __name__ == "__main__":
    main()
