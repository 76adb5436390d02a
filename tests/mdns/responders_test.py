#!/usr/bin/python3
"""The client against real, independent responders (python3-zeroconf, Avahi)
in a private network of namespaces.

Usage: responders_test.py BROWSE_COMMAND... [-- unittest arguments]
BROWSE_COMMAND is the browse tool, or a command that runs it (for the Windows
build: scripts/wine-run.sh ... --own-server pelmark-mdns-browse.exe, which runs
a wine server of its own in the querier's namespace)."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "netns"))
from testnet import TestNet  # noqa: E402

from browse_run import TYPE, addresses, browse, resolved_of  # noqa: E402

BROWSE = None


class Responders(unittest.TestCase):
    net = None

    @classmethod
    def setUpClass(cls):
        cls.net = TestNet("pmq%d" % (os.getpid() % 100000), hosts=3)
        cls.net.up()

    @classmethod
    def tearDownClass(cls):
        cls.net.down()

    def tearDown(self):
        self.net.stop()
        time.sleep(1.1)  # let goodbyes settle before the next case

    def browse(self, wait, *extra, at_start=None):
        out, evs = browse(self.net, BROWSE, wait, *extra, at_start=at_start)
        self.assertIn("closed: receiving on a closed channel", out)
        return out, evs

    def test_zeroconf_instance_resolves_with_host_address_and_port(self):
        self.net.start_zeroconf("r1", instance="zc-one", host="zc-box.local.")
        out, evs = self.browse(3, "--until-resolved")
        found = resolved_of(evs, "zc-one")
        self.assertEqual(len(found), 1, out)
        self.assertIn('host_name: "zc-box.local."', found[0])
        self.assertIn("port: 13579", found[0])
        self.assertEqual(addresses(found[0]), [self.net.ip("r1")])
        kinds = [k for _, k, _ in evs]
        self.assertEqual(kinds[:2], ["SearchStarted", "ServiceFound"], out)

    def test_avahi_static_and_published_instances_resolve(self):
        self.net.start_avahi("r2", host="av-box", instance="av-static", publish="av-published")
        out, evs = self.browse(3)
        for inst in ("av-static", "av-published"):
            found = resolved_of(evs, inst)
            self.assertTrue(found, out)
            self.assertIn('host_name: "av-box.local."', found[0])
            self.assertIn("port: 13579", found[0])
            self.assertEqual(addresses(found[0]), [self.net.ip("r2")])

    def test_two_ipv4_addresses_come_in_one_resolution(self):
        self.net.start_zeroconf("r1", instance="zc-two", addrs=[self.net.ip("r1"), "10.213.0.99"])
        out, evs = self.browse(3)
        found = resolved_of(evs, "zc-two")
        self.assertEqual(len(found), 1, out)
        self.assertEqual(sorted(addresses(found[0])), sorted([self.net.ip("r1"), "10.213.0.99"]))

    def test_ipv6_only_advertisement_has_no_ipv4_address(self):
        self.net.start_zeroconf("r1", instance="zc-six", addrs=["fd00::5"])
        out, evs = self.browse(3)
        for body in resolved_of(evs, "zc-six"):
            self.assertTrue(all(":" in a for a in addresses(body)), out)

    def test_responders_going_away_show_as_removed(self):
        self.net.start_zeroconf("r1", instance="zc-bye")
        self.net.start_avahi("r2", instance="av-bye")
        out, evs = self.browse(5, at_start=[(1.5, lambda: self.net.stop("zc-r1", "avahi-r2"))])
        for inst in ("zc-bye", "av-bye"):
            self.assertTrue(resolved_of(evs, inst), out)
            removed = [t for t, k, b in evs if k == "ServiceRemoved" and '"%s.%s"' % (inst, TYPE) in b]
            self.assertEqual(len(removed), 1, out)
            self.assertGreater(removed[0], 1500, out)

    def test_service_announced_after_the_browse_began_is_found(self):
        out, evs = self.browse(6, at_start=[(1.0, lambda: self.net.start_zeroconf("r3", instance="zc-late"))])
        self.assertEqual(len(resolved_of(evs, "zc-late")), 1, out)

    def test_without_one_shot_queries_multicast_answers_alone_resolve(self):
        self.net.start_avahi("r2", instance="av-mc")
        self.net.start_zeroconf("r1", instance="zc-mc")
        time.sleep(1.1)
        out, evs = self.browse(3, "--no-one-shot")
        self.assertTrue(resolved_of(evs, "av-mc"), out)
        self.assertTrue(resolved_of(evs, "zc-mc"), out)


if __name__ == "__main__":
    args = sys.argv[1:]
    cut = args.index("--") if "--" in args else len(args)
    BROWSE = args[:cut]
    unittest.main(argv=[sys.argv[0]] + args[cut + 1:], verbosity=2)
