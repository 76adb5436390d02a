#!/usr/bin/python3
"""The client on a hostile or noisy segment: a raw sender of the test's own
(tests/mdns/hostile_peer.py) beside real responders, in a private network of
namespaces. Each flood runs for a few seconds while the client browses.

Usage: hostile_segment_test.py BROWSE_COMMAND... [-- unittest arguments]
BROWSE_COMMAND as for responders_test.py."""
import contextlib
import os
import re
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "netns"))
from testnet import PY, TestNet  # noqa: E402

from browse_run import addresses, browse, resolved_of  # noqa: E402

BROWSE = None
PEER = os.path.join(HERE, "hostile_peer.py")


class HostileSegment(unittest.TestCase):
    net = None

    @classmethod
    def setUpClass(cls):
        cls.net = TestNet("pmh%d" % (os.getpid() % 100000), hosts=3)
        cls.net.up()
        cls.querier = cls.net.ip("q")

    @classmethod
    def tearDownClass(cls):
        cls.net.down()

    def setUp(self):
        self.peers = []
        self.addresses = []

    def tearDown(self):
        self.clean_up()

    def clean_up(self):
        for p in self.peers:
            if p.poll() is None:
                p.terminate()
            p.communicate()
        self.peers = []
        self.net.stop()
        if self.addresses:
            subprocess.run(self.net.cmd("q", ["ip", "-batch", "-"]), check=False, text=True,
                           input="".join("addr del %s dev br0\n" % ip for ip in self.addresses))
            self.addresses = []
        time.sleep(1.1)  # let goodbyes settle before the next case

    def peer(self, *args, ns="r3"):
        """Starts hostile_peer.py in namespace `ns`; returns once it sends (or sniffs)."""
        p = subprocess.Popen(self.net.cmd(ns, [PY, PEER] + list(args)), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        self.peers.append(p)
        line = p.stdout.readline()
        if line.strip() not in ("sending", "sniffing"):
            self.fail(line + p.communicate()[0])
        return p

    def finish(self, p, *fields):
        """Waits for the peer's end and returns the numbers it reports as `fields`."""
        # read through the stream peer() read its first line from: what it holds already counts too
        killer = threading.Timer(120, p.kill)
        killer.start()
        try:
            out = p.stdout.read()
            p.wait()
        finally:
            killer.cancel()
        numbers = []
        for field in fields:
            m = re.search(r"^%s (\d+)$" % re.escape(field), out, re.M)
            self.assertTrue(m, out)
            numbers.append(int(m.group(1)))
        return numbers[0] if len(numbers) == 1 else numbers

    def test_resolves_while_pointer_chains_flood_the_segment(self):
        # 1000 packets a second, each 8.9 KB of names pointing at names. Without
        # one-shot queries every answer comes through the flooded socket.
        flood = []
        out, evs = browse(self.net, BROWSE, 10, "--until-resolved", "--no-one-shot", at_start=[
            (0, lambda: flood.append(self.peer("send", "chain", "--seconds", "8", "--rate", "1000"))),
            (0.5, lambda: self.net.start_zeroconf("r1", instance="zc-chain"))])
        self.assertTrue(resolved_of(evs, "zc-chain"), out)
        self.assertIsNone(flood[0].poll(), "the flood ended before the client resolved:\n" + out)
        flood[0].terminate()

    def test_server_announced_after_a_flood_of_unrelated_records_is_found(self):
        # 120 packets of 40 valid A records of unrelated hosts (TTL 4500 s) from
        # 40 addresses, more than the whole cache, then the server announces itself
        def burst_then_server():
            self.assertGreaterEqual(self.finish(self.peer("send", "unrelated", "--seconds", "0"), "sent"), 120)
            self.net.start_zeroconf("r1", instance="zc-late")
        out, evs = browse(self.net, BROWSE, 10, "--until-resolved", at_start=[(0, burst_then_server)])
        self.assertTrue(resolved_of(evs, "zc-late"), out)

    def test_query_rate_stays_bounded_under_a_flood_of_goodbyes(self):
        # A lazy responder announces an instance and answers nothing more, then
        # 500 goodbyes a second for records never announced. The client asks
        # on its own schedule (in these 4 s: the browse's queries of 1 and 3 s,
        # multicast and one-shot, and three for the lazy instance), not some
        # for every packet.
        self.net.start_zeroconf("r1", instance="zc-bye")
        flood = []
        out, evs = browse(self.net, BROWSE, 4.5, at_start=[
            (0, lambda: flood.append(self.peer("send", "goodbyes", "--seconds", "4", "--rate", "500",
                                               "--count-from", self.querier)))])
        sent, queries = self.finish(flood[0], "sent", "queries-from " + self.querier)
        self.assertTrue(resolved_of(evs, "zc-bye"), out)
        self.assertGreater(sent, 1000)
        self.assertLess(queries, 30, "%d datagrams from the client while %d goodbyes came in" % (queries, sent))

    def test_a_flood_of_new_instances_gets_a_bounded_number_of_queries(self):
        # 1000 packets a second for 4 s, each a PTR record naming an instance of
        # the browsed type never named before that nobody answers for. The
        # client asks about them in shared datagrams, within its budget of 20
        # datagrams in any second (one-shot copies counted), and still resolves
        # the real server; also when its interface has 20 more addresses (one
        # datagram per query and interface, whatever its addresses).
        for extra in (0, 20):
            with self.case(extra_addresses=extra):
                mine = [self.querier] + ["10.213.0.%d" % (200 + i) for i in range(extra)]
                self.with_addresses(mine[1:])
                self.net.start_zeroconf("r1", instance="zc-storm")
                flood = []
                counted = sum((["--count-from", ip] for ip in mine), [])
                out, evs = browse(self.net, BROWSE, 4.5, at_start=[
                    (0, lambda: flood.append(self.peer("send", "instances", "--seconds", "4", "--rate", "1000",
                                                       "--sources", "1", *counted)))])
                sent, queries = self.finish(flood[0], "sent", "queries-from " + " ".join(mine))
                self.assertTrue(resolved_of(evs, "zc-storm"), out)
                self.assertGreater(sent, 2000)
                # counted from a little before the first packet to a little after the last: 5 s at most
                self.assertLessEqual(queries, 5 * 20, "%d datagrams from the client while %d packets came in"
                                     % (queries, sent))

    @contextlib.contextmanager
    def case(self, **what):
        """A sub-case; what it started is stopped when it ends, also when it fails."""
        with self.subTest(**what):
            try:
                yield
            finally:
                self.clean_up()

    def with_addresses(self, extra):
        """Gives the querier's interface these addresses too, until the case ends."""
        if not extra:
            return
        extra = [ip if "/" in ip else ip + "/24" for ip in extra]
        subprocess.run(self.net.cmd("q", ["ip", "-batch", "-"]), check=True, text=True,
                       input="".join("addr add %s dev br0\n" % ip for ip in extra))
        self.addresses.extend(extra)

    def test_address_flushed_by_the_real_announcement_is_not_in_the_resolution(self):
        # A forged, lower address for the server's host name 2 s before the server
        # comes up; the server's announcement carries the cache-flush bit, so the
        # forged record is stale and the resolution has the server's address
        # alone. Without one-shot queries: their answers are legacy unicast
        # answers, which carry no cache-flush bits.
        def forged_then_server():
            # counted from the forged record's going out, however long the peer takes to start
            self.finish(self.peer("send", "forged", "--host", "qzm-zc-host.local.", "--addr", "10.213.0.5"), "sent")
            time.sleep(2)
            self.net.start_zeroconf("r1", instance="zc-real")
        out, evs = browse(self.net, BROWSE, 10, "--until-resolved", "--no-one-shot",
                          at_start=[(0, forged_then_server)])
        found = resolved_of(evs, "zc-real")
        self.assertTrue(found, out)
        self.assertEqual(addresses(found[0]), [self.net.ip("r1")], out)

    def test_response_with_more_records_than_one_senders_share_resolves(self):
        # One response of a raw responder's own instance with 400 addresses of
        # unrelated hosts after its own records: more than a sender may hold.
        # The unrelated addresses make room, the instance resolves.
        self.net.start_zeroconf("r1", instance="zc-beside")
        out, evs = browse(self.net, BROWSE, 20, "--until-instance", "raw-own", "--until-instance", "zc-beside",
                          at_start=[
            (0.5, lambda: self.peer("send", "own", "--instance", "raw-own", "--extra", "400"))])
        found = resolved_of(evs, "raw-own")
        self.assertTrue(found, out)
        self.assertEqual(addresses(found[0]), [self.net.ip("r3")], out)
        self.assertTrue(resolved_of(evs, "zc-beside"), out)

    def test_forged_address_not_sent_to_the_group_from_this_link_is_ignored(self):
        # A forged, lower address for the server's host name again and again
        # (20 a second) while the client browses: sent by unicast to the mDNS
        # port, which nobody asked for (the client never asks for unicast
        # answers), or to the group with a time to live of 254, as a router
        # would have forwarded it. Neither is in any resolution.
        for what, args in (("unicast to the mDNS port", ["--to", self.querier]),
                           ("to the group through a router", ["--ttl", "254"])):
            with self.case(case=what):
                self.net.start_zeroconf("r1", instance="zc-real")
                self.peer("send", "forged", "--host", "qzm-zc-host.local.", "--addr", "10.213.0.5", "--repeat",
                          "--rate", "20", "--seconds", "30", *args)
                time.sleep(0.3)
                out, evs = browse(self.net, BROWSE, 2.5)
                found = resolved_of(evs, "zc-real")
                self.assertTrue(found, out)
                for body in found:
                    self.assertEqual(addresses(body), [self.net.ip("r1")], out)

    def test_one_shot_port_takes_only_replies_to_its_queries(self):
        # A peer that sees the client's one-shot queries and answers each by
        # unicast to the port it came from, with an instance of its own: taken
        # only with the query's ID and questions, as a legacy unicast reply
        # (the last case shows such a reply is taken).
        for ident, question, taken in (("other", "same", False), ("same", "other", False),
                                       ("same", "none", False), ("same", "same", True)):
            with self.case(id=ident, question=question):
                # It answers until it is stopped after the browse: the browse's start comes later than
                # the replier's by a wine server and a wineboot of its own under Wine, which can take
                # tens of seconds on a busy machine (with 30 s it had ended before the first query).
                replier = self.peer("send", "reply", "--instance", "raw-reply", "--count-from", self.querier,
                                    "--id", ident, "--question", question, "--seconds", "300")
                # one-shot queries go with the browse's at 0, 1 and 3 s
                out, evs = browse(self.net, BROWSE, 4.5)
                replier.terminate()
                self.assertGreaterEqual(self.finish(replier, "replies"), 2, out)
                self.assertEqual(bool(resolved_of(evs, "raw-reply")), taken, out)
                self.assertEqual(any(k == "ServiceFound" and "raw-reply" in b for _, k, b in evs), taken, out)

    def test_flood_from_many_senders_does_not_starve_a_responder_that_answers_only_what_is_asked(self):
        # 300 senders name new instances (1000 packets a second of 4 PTR records
        # each, more than the cache holds every second) that nobody answers for;
        # a responder that gives each of its records only when asked comes up a
        # second later. Its instance still gets its questions and its room in
        # the cache, and resolves.
        # Under Wine (the browse tool run through wine-run.sh) the client reads more slowly: one record a
        # packet there, still more new instances than the cache holds in four seconds.
        per_packet = "1" if len(BROWSE) > 1 else "4"
        self.with_addresses(["10.214.0.10/16"])
        # The browse ends once the instance resolved; the 32-bit build under the CPU emulator on a busy
        # machine can take most of a minute.
        flood = self.peer("send", "instances", "--seconds", "120", "--rate", "1000", "--per-packet", per_packet,
                          "--sources", "300", "--source-net")
        out, evs = browse(self.net, BROWSE, 90, "--until-resolved", at_start=[
            (1, lambda: self.peer("send", "strict", "--instance", "raw-strict", "--seconds", "120", ns="r2"))])
        self.assertTrue(resolved_of(evs, "raw-strict"), out[-3000:])
        self.assertIsNone(flood.poll(), "the flood ended before the client resolved:\n" + out[-3000:])
        self.assertGreater(sum(1 for _, k, _ in evs if k == "ServiceFound"), 500, out[-3000:])

    def test_responder_that_answers_one_shot_queries_alone_by_unicast_resolves(self):
        # A responder that answers only by unicast and only what is asked: the one-shot queries
        # (from the client's ephemeral port), each with the records asked about; its answers to the
        # queries from the mDNS port, multicast, are withheld. The path a workstation's firewall
        # leaves open (unicast replies to the program's own queries, no multicast): the browse
        # question brings the PTR record, and the SRV, TXT and address questions that follow go as
        # one-shot queries too.
        responder = self.peer("send", "strict", "--unicast", "--instance", "raw-unicast", "--seconds", "120",
                              ns="r2")
        out, evs = browse(self.net, BROWSE, 20, "--until-resolved")
        responder.terminate()
        self.assertGreaterEqual(self.finish(responder, "answered"), 3, out)
        found = resolved_of(evs, "raw-unicast")
        self.assertTrue(found, out)
        self.assertEqual(addresses(found[0]), [self.net.ip("r2")], out)
        self.assertIn('"ver": "1"', found[0], out)

    def test_avahi_answers_one_shot_queries_again_and_again(self):
        self.net.start_avahi("r2", instance="av-once")
        sniffer = self.peer("sniff", "--iface", "br0", "--seconds", "300", "--src", self.net.ip("r2"),
                            "--src-port", "5353", "--dst", self.querier, "--not-dst-port", "5353", ns="q")
        # one-shot queries go with the browse's queries at 0, 1 and 3 s
        out, evs = browse(self.net, BROWSE, 4.5)
        sniffer.terminate()
        answers = self.finish(sniffer, "datagrams")
        self.assertTrue(resolved_of(evs, "av-once"), out)
        self.assertGreaterEqual(answers, 2, out)
        with open(os.path.join(self.net.state, "avahi-r2.log"), errors="replace") as f:
            self.assertNotIn("Invalid legacy unicast query packet", f.read())


if __name__ == "__main__":
    args = sys.argv[1:]
    cut = args.index("--") if "--" in args else len(args)
    BROWSE = args[:cut]
    unittest.main(argv=[sys.argv[0]] + args[cut + 1:], verbosity=2)
