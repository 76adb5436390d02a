#!/usr/bin/python3
"""The program's discovery path under a flood of new instances (flood.py: 100 responses a second, each
about 9,000 octets of 149 PTR records naming instances never named before) beside a real responder
that comes up while the flood goes on, in a private network of namespaces. The search finds the
server before its window ends, the program's memory stays bounded, and (host build) the log keeps
its lines: no rotated file over the size limit, every line whole. Without the responder the search
runs its whole window under the flood, and what it writes to the log folder stays within its budget
of event lines, with one line that counts those left out.

Usage: flood_test.py PROBE_COMMAND... [-- unittest arguments]
PROBE_COMMAND: the discovery_probe program, or the Windows one with its runner (needs root)."""
import json
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "netns"))
from testnet import TestNet  # noqa: E402

from flood import search_under_flood  # noqa: E402

PROBE = None
MAX_LOG_FILE = 40000
EVENT_LOG_BUDGET = 1 << 20  # bytes of instance and dropped-event lines one search writes at most


class DiscoveryUnderFlood(unittest.TestCase):
    net = None

    @classmethod
    def setUpClass(cls):
        cls.net = TestNet("pmfl%d" % (os.getpid() % 100000), hosts=2)
        cls.net.up()

    @classmethod
    def tearDownClass(cls):
        cls.net.down()

    def test_server_that_comes_up_during_the_flood_is_found_in_bounded_memory(self):
        # Under Wine the client reads datagrams several times more slowly than on the host: there the
        # server comes up 5 s into the search's 30 s instead of 10 s.
        r = search_under_flood(self.net, PROBE, lead=5.0 if len(PROBE) > 1 else 10.0)
        out = r["out"]
        self.assertTrue(r["started"], out)
        self.assertTrue(r["flood_went_on"], "the flood ended before the search did:\n" + out[-3000:])
        events = [json.loads(line[len("event: "):]) for line in out.splitlines() if line.startswith("event: ")]
        self.assertEqual(events, [{"Success": {"host": "qzm-zc-host.local.", "ip_addr": self.net.ip("r1"),
                                               "port": 13579}}], out[-3000:])
        growth = (r["rss_peak"] - r["rss_before"]) / 1024
        print("found %.2f s after the server came up; resident memory %.0f MB when the search began, peak"
              " %.0f MB; %d log files" % (r["found_after"], r["rss_before"] / 1024, r["rss_peak"] / 1024,
                                         len(r["logs"])), file=sys.stderr)
        # A backlog of events that is not bounded grows by megabytes a second under this flood.
        self.assertLess(growth, 32, "resident memory grew by %.0f MB under the flood" % growth)

        if len(PROBE) > 1:
            return  # the Windows build's log is in the run's own Wine prefix, which goes with the run
        logs = r["logs"]
        self.assertEqual(b"".join(logs.values()).count(b"[app_lib::commands][INFO] Found event about to Fire Event\n"),
                         1)
        current = [n for n in logs if not re.search(r"_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log", n)]
        self.assertEqual(len(current), 1, sorted(logs))
        for name, body in logs.items():
            self.assertTrue(body.endswith(b"\n"), name)
            self.assertTrue(all(line.startswith(b"[") for line in body.split(b"\n")[:-1]), name)
            if name not in current:
                self.assertLessEqual(len(body), MAX_LOG_FILE, name)


    def test_a_search_under_the_flood_without_a_server_writes_a_bounded_log(self):
        # The flood for the search's whole window: each of its events taken would be a line of about
        # 130 bytes, some 100 MB in the 30 s. What the search writes of them stays within its budget of
        # event lines, one line counts the rest, and its own flow is written whole.
        r = search_under_flood(self.net, PROBE, lead=0.0, server=False)
        out = r["out"]
        self.assertTrue(r["started"], out)
        self.assertTrue(r["flood_went_on"], "the flood ended before the search did:\n" + out[-3000:])
        events = [json.loads(line[len("event: "):]) for line in out.splitlines() if line.startswith("event: ")]
        self.assertEqual(events, ["Failed"], out[-3000:])
        if len(PROBE) > 1:
            return  # the Windows build's log is in the run's own Wine prefix, which goes with the run
        logs = r["logs"]
        size = sum(len(body) for body in logs.values())
        text = b"".join(body for _, body in sorted(logs.items()))
        left_out = re.findall(rb"\]\[app_lib::commands\]\[INFO\] Left out of the log past %d bytes of event lines: "
                              rb"(\d+) lines of instances found or removed" % EVENT_LOG_BUDGET, text)
        print("log folder after a 30-s search under the flood: %d bytes in %d files; %s lines left out"
              % (size, len(logs), b", ".join(left_out).decode()), file=sys.stderr)
        self.assertLessEqual(size, EVENT_LOG_BUDGET + 64 * 1024, "the log folder grew by %d bytes" % size)
        self.assertEqual(len(left_out), 1, text[-3000:])
        self.assertGreater(int(left_out[0]), 10000)
        self.assertEqual(text.count(b"][app_lib::commands][INFO] Received event: SearchStarted("), 1)
        # The count is the search's last line: under the flood a cycle always finds events waiting, so
        # the window mostly ends between two batches, without the time-out's line.
        self.assertLessEqual(text.count(b"][app_lib::commands][WARN] Timeout reached while waiting for mdns events\n"), 1)
        for name, body in logs.items():
            self.assertTrue(body.endswith(b"\n"), name)
            self.assertTrue(all(line.startswith(b"[") for line in body.split(b"\n")[:-1]), name)


if __name__ == "__main__":
    args = sys.argv[1:]
    cut = args.index("--") if "--" in args else len(args)
    PROBE = args[:cut]
    unittest.main(argv=[sys.argv[0]] + args[cut + 1:], verbosity=2)
