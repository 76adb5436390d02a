"""One search of the program's discovery path (discovery_probe) under a flood of new instances, in a
test network of tests/netns/testnet.py: 100 responses a second from a raw sender
(tests/mdns/hostile_peer.py), each about 9,000 octets of 149 PTR records naming instances of the
browsed type never named before; `lead` seconds after the search has begun a python3-zeroconf
responder comes up. For flood_test.py and bench/flood."""
import glob
import os
import re
import subprocess
import tempfile
import threading
import time

from testnet import PY

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "mdns", "hostile_peer.py")
FLOOD = ["send", "instances", "--per-packet", "149", "--rate", "100", "--sources", "1"]
INSTANCE = "zc-flooded"


def tree_rss_kb(root):
    """Resident memory of `root` and every process below it, in KiB."""
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(stat.split("/")[2]))
        except (OSError, IndexError, ValueError):
            pass
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        try:
            with open("/proc/%d/status" % pid) as f:
                m = re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)
            total += int(m.group(1)) if m else 0
        except OSError:
            pass
    return total


class Sampler(threading.Thread):
    """Samples a process tree's resident memory until stopped; keeps the peak."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0, threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, tree_rss_kb(self.pid))
            self.done.wait(0.1)


def _text(path):
    with open(path, errors="replace") as f:
        return f.read()


def search_under_flood(net, probe, lead=10.0, flood_ns="r2", server_ns="r1", server=True):
    """Runs `probe` (a command list) for one search under the flood; the server comes up `lead` s after
    the search has begun (never with server=False: the search runs its whole window). Returns a dict:
    out (the probe's output), started (whether the search began), found_after (s from the server's
    start, or from `lead`, to the probe's end), rss_before and rss_peak (KiB: when the search began, and
    the most while it ran), logs ({file name: bytes}, the host build's log folder)."""
    result = {"started": False, "logs": {}}
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, XDG_DATA_HOME=data, XDG_CONFIG_HOME=data, HOME=data)
        out_path = os.path.join(data, "probe.out")
        with open(out_path, "wb") as out:
            p = subprocess.Popen(net.cmd("q", probe + ["1"]), stdout=out, stderr=subprocess.STDOUT, env=env)
        flood = None
        sampler = None
        try:
            # The search has begun once its command has answered (a Windows build takes a while).
            end = time.monotonic() + 90
            while "answer: " not in _text(out_path) and p.poll() is None and time.monotonic() < end:
                time.sleep(0.05)
            result["started"] = "answer: ok null" in _text(out_path)
            if result["started"]:
                result["rss_before"] = tree_rss_kb(p.pid)
                sampler = Sampler(p.pid)
                sampler.start()
                flood = subprocess.Popen(net.cmd(flood_ns, [PY, PEER] + FLOOD + ["--seconds", "60"]),
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                if flood.stdout.readline().strip() != "sending":
                    raise RuntimeError("the flood did not start: " + flood.communicate()[0])
                time.sleep(lead)
                up = time.monotonic()
                if server:
                    net.start_zeroconf(server_ns, instance=INSTANCE)
                p.wait(timeout=120)
                result["found_after"] = time.monotonic() - up
                result["flood_went_on"] = flood.poll() is None
        finally:
            if sampler:
                sampler.done.set()
                sampler.join()
                result["rss_peak"] = sampler.peak
            if p.poll() is None:
                p.kill()
                p.wait()
            if flood is not None:
                flood.terminate()
                flood.communicate()
            net.stop()
        result["out"] = _text(out_path)
        for folder in glob.glob(os.path.join(data, "**", "logs"), recursive=True):
            for name in os.listdir(folder):  # the current file may be ".log" alone
                with open(os.path.join(folder, name), "rb") as log:
                    result["logs"][name] = log.read()
    return result
