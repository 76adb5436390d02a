#!/usr/bin/python3
"""The discovery path against a responder whose host name holds bytes that are not UTF-8, in a private
network of namespaces: every search of the program reaches the pages as a "dns::query" event, the
bad bytes replaced by U+FFFD, and the forwarder goes on serving later searches.

Usage: invalid_host_test.py PROBE   (the discovery_probe program; needs root)"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "netns"))
from testnet import PY, SetupError, TestNet, wait_for_text  # noqa: E402

PROBE = None
HOST = b"srv\xff\xfe-host.local"


class InvalidHostName(unittest.TestCase):
    net = None

    @classmethod
    def setUpClass(cls):
        cls.net = TestNet("pmih%d" % (os.getpid() % 10000), hosts=1)
        cls.net.up()
        p, log = cls.net._spawn("raw-r1", cls.net.cmd("r1", [PY, os.path.join(HERE, "raw_responder.py"),
                                                             cls.net.ip("r1"), "--host-hex", HOST.hex()]))
        if not wait_for_text(log, "announcing", 15, p):
            cls.net.down()
            raise SetupError("raw responder did not start:\n" + open(log).read())

    @classmethod
    def tearDownClass(cls):
        cls.net.down()

    def test_every_search_reaches_the_pages_with_replacement_characters(self):
        with tempfile.TemporaryDirectory() as data:
            env = dict(os.environ, XDG_DATA_HOME=data, XDG_CONFIG_HOME=data, HOME=data)
            r = subprocess.run(self.net.cmd("q", [PROBE, "2"]), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env, timeout=120)
            # The probe's own lines must be UTF-8; the log lines it prints too keep the peer's bytes.
            lines = [line.decode("utf-8", "strict") for line in r.stdout.splitlines()
                     if line.startswith((b"event: ", b"answer: "))]
            out = r.stdout.decode(errors="replace")
            log = b""
            for root, _, files in os.walk(data):
                for f in files:
                    if f.endswith(".log"):
                        log += open(os.path.join(root, f), "rb").read()
        self.assertEqual(r.returncode, 0, out + r.stderr.decode(errors="replace"))
        events = [json.loads(line[len("event: "):]) for line in lines if line.startswith("event: ")]
        answers = [line for line in lines if line.startswith("answer: ")]
        self.assertEqual(answers, ["answer: ok null"] * 2, out)
        expected = {"Success": {"host": "srv\ufffd\ufffd-host.local.", "ip_addr": self.net.ip("r1"), "port": 13579}}
        self.assertEqual(events, [expected, expected], out)
        # Both finds went through the forwarder, which logged the peer's bytes as they came.
        self.assertEqual(log.count(b'[app_lib][INFO] Found dns ServerDNS { host: "' + HOST + b'.", '), 2, log)
        self.assertNotIn(b"Error sending DNS trigger", log)


if __name__ == "__main__":
    PROBE = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
