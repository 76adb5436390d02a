"""The client on a hostile segment, for discovery_bench.py: the CPU the browse tool spends per received
packet, for plain packets and for pointer-chain packets of the same size (8.9 KB); the CPU per received
datagram with an empty cache and with the browsed type's part of the cache full; the client's own
datagrams a second under a flood of new instances; and the time from browse to resolved while each
flood of tests/mdns/hostile_peer.py runs, against the same without one. With an earlier build of the
browse tool, the cache and query-rate figures are measured for it too, in the same rounds."""
import os
import re
import statistics
import subprocess
import threading
import time

from testnet import PY, TestNet

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "mdns", "hostile_peer.py")
FLOODS = {
    "chain": ["chain", "--rate", "1000"],
    "unrelated": ["unrelated", "--rate", "500", "--packets", "20"],
    "goodbyes": ["goodbyes", "--rate", "500"],
}


def start_peer(net, args, seconds):
    p = subprocess.Popen(net.cmd("r3", [PY, PEER, "send"] + args + ["--seconds", str(seconds)]),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = p.stdout.readline()
    if line.strip() != "sending":
        raise RuntimeError("hostile peer did not start: " + line + p.communicate()[0])
    return p


def udp_counters(net):
    """The querier namespace's UDP counters (InDatagrams, RcvbufErrors)."""
    lines = subprocess.run(net.cmd("q", ["cat", "/proc/net/snmp"]), capture_output=True, text=True).stdout.splitlines()
    names, values = [l.split()[1:] for l in lines if l.startswith("Udp:")][:2]
    row = dict(zip(names, map(int, values)))
    return row["InDatagrams"], row["RcvbufErrors"]


def browse_cpu(net, binary, seconds):
    """CPU seconds (user + system, and user alone) of one browse of `seconds` (ip netns exec runs the
    tool in its own place, so the child's usage is the tool's)."""
    p = subprocess.Popen(net.cmd("q", [binary, "--wait", str(seconds), "--no-one-shot"]), stdout=subprocess.DEVNULL)
    _, _, usage = os.wait4(p.pid, 0)
    p.returncode = 0
    return usage.ru_utime + usage.ru_stime, usage.ru_utime


def cpu_per_packet(net, binary, kind, seconds, rounds, idle):
    """Median microseconds of CPU (all, user alone) per packet received, and the share of packets dropped."""
    per, per_user, dropped = [], [], []
    for _ in range(rounds):
        before = udp_counters(net)
        flood = start_peer(net, [kind, "--rate", "1000"], seconds + 1)
        cpu, user = browse_cpu(net, binary, seconds)
        flood.terminate()
        flood.communicate()
        after = udp_counters(net)
        received, lost = after[0] - before[0], after[1] - before[1]
        per.append((cpu - idle[0]) / max(received, 1) * 1e6)
        per_user.append((user - idle[1]) / max(received, 1) * 1e6)
        dropped.append(lost / max(received + lost, 1))
        time.sleep(0.5)
    return statistics.median(per), statistics.median(per_user), statistics.median(dropped)


def process_cpu(pid):
    """CPU seconds the process's threads have run so far (the scheduler's count, in nanoseconds)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def started_browse(net, binary, seconds):
    """The browse tool, once it has begun its browse (its first event)."""
    p = subprocess.Popen(net.cmd("q", [binary, "--wait", str(seconds), "--no-one-shot"]), stdout=subprocess.PIPE,
                         text=True)
    p.stdout.readline()
    return p


def end_browse(p):
    p.terminate()
    p.communicate()


def run_peer(net, args):
    """Runs the hostile peer to its end (a burst unless `args` give --seconds); returns its output."""
    p = start_peer(net, args, 0) if "--seconds" not in args else start_peer(net, args[:-2], args[-1])
    return p.communicate()[0]


def cache_cost(net, binary, full, seconds=4, rate=500):
    """Microseconds of CPU per datagram received while header-only responses come in at `rate` a
    second, with the cache empty or first filled with 4096 PTR records of the browsed type (16 senders
    of 256, instances that never resolve); and the share of datagrams dropped. The client's own work
    meanwhile (its queries about the instances, within its budget) is measured in a window of the same
    length without the flood just before, and taken off."""
    p = started_browse(net, binary, 2 * seconds + 8)
    try:
        if full:
            run_peer(net, ["instances", "--sources", "16", "--packets", "4", "--per-packet", "64"])
        time.sleep(0.5)
        idle0, cpu0 = udp_counters(net), process_cpu(p.pid)
        time.sleep(seconds)
        idle1, cpu1 = udp_counters(net), process_cpu(p.pid)
        run_peer(net, ["headers", "--rate", str(rate), "--seconds", str(seconds)])
        after, cpu2 = udp_counters(net), process_cpu(p.pid)
    finally:
        end_browse(p)
    received = (after[0] - idle1[0]) - (idle1[0] - idle0[0])
    lost = after[1] - idle1[1]
    work = (cpu2 - cpu1) - (cpu1 - cpu0)
    return (work / max(received, 1) * 1e6, (cpu2 - cpu1) / max(received, 1) * 1e6, lost / max(received + lost, 1),
            (cpu1 - cpu0) / seconds * 1e3)


def storm_rate(net, binary, seconds=4):
    """The client's own datagrams a second while 1000 packets a second come to it, each a PTR record
    naming a new instance of the browsed type."""
    p = started_browse(net, binary, seconds + 4)
    try:
        out = run_peer(net, ["instances", "--rate", "1000", "--sources", "1", "--count-from", net.ip("q"),
                             "--seconds", str(seconds)])
    finally:
        end_browse(p)
    m = re.search(r"^queries-from \S+ (\d+)$", out, re.M)
    return int(m.group(1)) / seconds if m else None


def thread_cpu(pid, skip_main=True):
    """CPU seconds of the process's threads other than its main one (the browse tool's main thread
    prints the events; the multicast DNS client runs in the others)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        if skip_main and int(task) == pid:
            continue
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def new_instance_cost(net, binary, seconds=4, rate=500, per_packet=149):
    """Microseconds of the client thread's CPU per new PTR record while `rate` packets a second of
    `per_packet` PTR records come in (each naming an instance never named before, 16 senders), the
    share of the client thread's core it takes, and the share of datagrams dropped."""
    p = subprocess.Popen(net.cmd("q", [binary, "--wait", str(seconds + 30), "--no-one-shot"]),
                         stdout=subprocess.PIPE, text=True)
    p.stdout.readline()
    drain = threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True)
    drain.start()
    try:
        time.sleep(0.5)
        before, cpu0 = udp_counters(net), thread_cpu(p.pid)
        t0 = time.monotonic()
        run_peer(net, ["instances", "--rate", str(rate), "--sources", "16", "--per-packet", str(per_packet),
                       "--seconds", str(seconds)])
        time.sleep(0.3)  # what is queued is read
        after, cpu1 = udp_counters(net), thread_cpu(p.pid)
        wall = time.monotonic() - t0
    finally:
        end_browse(p)
    received, lost = after[0] - before[0], after[1] - before[1]
    cpu = cpu1 - cpu0
    return cpu / max(received * per_packet, 1) * 1e6, cpu / wall, lost / max(received + lost, 1)


def interleaved(builds, rounds, measure):
    """measure(binary) of each build, round by round, so that all builds see the same load: {build: [figures]}."""
    rows = {b: [] for b in builds}
    for _ in range(rounds):
        for b in builds:
            rows[b].append(measure(builds[b]))
            time.sleep(0.5)
    return rows


def new_instances(net, builds, rounds):
    """new_instance_cost of each build, interleaved round by round."""
    rows = interleaved(builds, rounds, lambda binary: new_instance_cost(net, binary))
    print("the client thread's CPU per new PTR record, 500 packets a second of 149 (8.9 KB) for 4 s, "
          "%d rounds, medians (spread):" % rounds)
    for b in builds:
        r = rows[b]
        print("  %-8s %7.2f us (%s)   its core %5.1f %% (%s)   dropped %5.1f %% (%s)" % (
            b, statistics.median(x[0] for x in r), spread([x[0] for x in r]),
            statistics.median(x[1] for x in r) * 100, spread([x[1] * 100 for x in r]),
            statistics.median(x[2] for x in r) * 100, spread([x[2] * 100 for x in r])))


def peak_memory(net, binary, seconds=8, rate=500, txt=8000):
    """The browse tool's peak resident memory (MB) while `rate` packets a second come in, each an
    instance of the browsed type that resolves with a TXT record of `txt` octets (16 senders)."""
    p = subprocess.Popen(net.cmd("q", [binary, "--wait", str(seconds + 30), "--no-one-shot"]),
                         stdout=subprocess.PIPE, text=True)
    p.stdout.readline()
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    try:
        run_peer(net, ["instances", "--rate", str(rate), "--sources", "16", "--txt", str(txt),
                       "--seconds", str(seconds)])
        with open("/proc/%d/status" % p.pid) as f:
            return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1)) / 1024
    finally:
        end_browse(p)


def memories(net, builds, rounds):
    rows = interleaved(builds, rounds, lambda binary: peak_memory(net, binary))
    print("the browse tool's peak resident memory, 500 resolving instances a second with 8000-octet TXT "
          "records for 8 s, %d rounds:" % rounds)
    for b in builds:
        print("  %-8s %7.1f MB (%s)" % (b, statistics.median(rows[b]), spread(rows[b])))


def spread(xs):
    return "%.2f-%.2f" % (min(xs), max(xs)) if xs else "-"


def cache_and_storm(net, builds, rounds):
    """The cache-cost and query-rate figures of each build, interleaved round by round."""
    cost = {(b, full): [] for b in builds for full in (False, True)}
    storms = {b: [] for b in builds}
    for _ in range(rounds):
        for b in builds:
            for full in (False, True):
                cost[(b, full)].append(cache_cost(net, builds[b], full))
                time.sleep(0.5)
            storms[b].append(storm_rate(net, builds[b]))
            time.sleep(0.5)
    print("CPU per received datagram (12-octet responses, 500 a second for 4 s), %d rounds, medians (spread);"
          % rounds)
    print("the client's own work meanwhile (its queries, within the budget) taken off, and with it:")
    for b in builds:
        med = {}
        for full in (False, True):
            rows = cost[(b, full)]
            med[full] = [statistics.median(r[i] for r in rows) for i in range(4)]
            print("  %-8s %-26s %8.1f us (%s)   with it %8.1f us (%s)   dropped %5.1f %%   own work %5.1f ms/s"
                  % (b, "browsed type's part full" if full else "empty cache", med[full][0],
                     spread([r[0] for r in rows]), med[full][1], spread([r[1] for r in rows]), med[full][2] * 100,
                     med[full][3]))
        print("  %-8s ratio full / empty: %.2fx, with the client's own work %.2fx (goal: within 2x)"
              % (b, med[True][0] / med[False][0], med[True][1] / med[False][1]))
    print("the client's datagrams a second under 1000 packets a second naming new instances (budget: 20):")
    for b in builds:
        ok = [x for x in storms[b] if x is not None]
        print("  %-8s %8.1f   runs: %s" % (b, statistics.median(ok) if ok else float("nan"),
                                         " ".join("%.1f" % x for x in ok)))


def resolve_time(net, binary):
    out = subprocess.run(net.cmd("q", [binary, "--wait", "5", "--until-resolved"]), capture_output=True,
                         text=True).stdout
    m = re.search(r"^t=([0-9.]+)ms ServiceResolved", out, re.M)
    return float(m.group(1)) if m else None


def run(binary, rounds, earlier=None, new_instances_only=False):
    """Every figure on a hostile segment (or only the CPU per new instance)."""
    net = TestNet("pmx%d" % (os.getpid() % 100000), hosts=3)
    net.up()
    try:
        builds = {"this": binary}
        if earlier:
            builds["earlier"] = earlier
        if new_instances_only:
            new_instances(net, builds, rounds)
            memories(net, builds, rounds)
            return
        cache_and_storm(net, builds, max(3, rounds // 3))
        new_instances(net, builds, max(3, rounds // 3))
        memories(net, builds, max(3, rounds // 3))
        seconds = 4
        idles = [browse_cpu(net, binary, seconds) for _ in range(3)]
        idle = tuple(statistics.median(x[i] for x in idles) for i in (0, 1))
        plain = cpu_per_packet(net, binary, "plain", seconds, max(3, rounds // 3), idle)
        chain = cpu_per_packet(net, binary, "chain", seconds, max(3, rounds // 3), idle)
        print("CPU per received 8.9 KB packet at 1000 packets a second (%d s browses, an idle one: %.0f ms):"
              % (seconds, idle[0] * 1000))
        print("                  all      user   dropped")
        for name, (total, user, drop) in (("plain names", plain), ("pointer chains", chain)):
            print("  %-14s %6.1f us %6.1f us  %5.1f %%" % (name, total, user, drop * 100))
        print("  ratio chain / plain: %.2fx, user time alone %.2fx (goal: within 2x)"
              % (chain[0] / plain[0], chain[1] / plain[1]))

        net.start_zeroconf("r1", instance="bench")
        time.sleep(1.2)  # past the responder's announcements
        times = {}
        for name in ["none"] + list(FLOODS):
            times[name] = []
            for _ in range(rounds):
                flood = start_peer(net, FLOODS[name], 8) if name != "none" else None
                if flood:
                    time.sleep(0.5)
                times[name].append(resolve_time(net, binary))
                if flood:
                    flood.terminate()
                    flood.communicate()
                time.sleep(1.1)
        base = statistics.median([t for t in times["none"] if t is not None])
        print("median time from browse to resolved (ms), %d rounds, under each flood:" % rounds)
        for name, ts in times.items():
            ok = [t for t in ts if t is not None]
            med = statistics.median(ok) if ok else float("nan")
            print("  %-9s %8.2f   %5.2fx   resolved %d/%d   runs: %s" % (
                name, med, med / base, len(ok), len(ts), " ".join("%.1f" % t if t else "-" for t in ts)))
    finally:
        net.down()

