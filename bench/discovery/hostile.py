"""The client on a hostile segment, for discovery_bench.py: the CPU the browse tool spends per received
packet, for plain packets and for pointer-chain packets of the same size (8.9 KB), and the time from
browse to resolved while each flood of tests/mdns/hostile_peer.py runs, against the same without one."""
import os
import re
import statistics
import subprocess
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


def resolve_time(net, binary):
    out = subprocess.run(net.cmd("q", [binary, "--wait", "5", "--until-resolved"]), capture_output=True,
                         text=True).stdout
    m = re.search(r"^t=([0-9.]+)ms ServiceResolved", out, re.M)
    return float(m.group(1)) if m else None


def run(binary, rounds):
    net = TestNet("pmx%d" % (os.getpid() % 100000), hosts=3)
    net.up()
    try:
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
