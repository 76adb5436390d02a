#!/usr/bin/env python3
"""The collector against this machine: the record's shape, the identifier across collections and
restarts, both wmic runs through a stand-in on PATH, and no wmic at all.

Usage: real_system_test.py <path of pelmark-collect>
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

CLI = None
MEMBERS = ["computer_name", "mac_address", "os_name", "os_version", "os_arch", "ram_size",
           "hard_disk_size", "cpu_cores", "processor_id", "processor_name", "serial_number", "id",
           "is_rdp", "rdp_id", "installed_app", "app_name"]
UUID7 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
SIZE = re.compile(r"^\d+\.\d\d (GB|TB)$")

# A wmic stand-in: 8-bit output with "\r\r\n" as Windows writes it, or UTF-16LE with a byte-order mark
# (WMIC_UTF16=1). It reports anything it finds on standard input, which must be empty.
STAND_IN = r'''#!/usr/bin/python3
import os, sys
extra = sys.stdin.buffer.read()
args = sys.argv[1:]
if args == ["cpu", "get", "ProcessorId"]:
    text = "ProcessorId       \r\r\nBFEBFBFF000906EA  \r\r\n\r\r\n"
elif args == ["bios", "get", "serialnumber"]:
    text = "SerialNumber  \r\r\nABC123        \r\r\n\r\r\n"
else:
    text = "unexpected arguments %r\r\n" % (args,)
if extra:
    text = "stdin was not empty\r\n"
if os.environ.get("WMIC_UTF16") == "1":
    sys.stdout.buffer.write(b"\xff\xfe" + text.encode("utf-16-le"))
else:
    sys.stdout.buffer.write(text.encode())
sys.exit(3)  # the exit status is ignored
'''


class RealSystem(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pelmark-real-")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.config = os.path.join(self.root, "config")
        self.data = os.path.join(self.root, "data")
        self.env = {
            "HOME": os.path.join(self.root, "home"),
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": self.data,
            "PATH": self.bin,  # no wmic unless a test puts one there
        }

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def collect(self, runs=1, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        proc = subprocess.run([CLI, "com.pelmark.test", str(runs)], env=env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        lines = proc.stdout.decode("utf-8").splitlines()
        self.assertEqual(len(lines), runs)
        return [json.loads(line) for line in lines]

    def store_file(self):
        return os.path.join(self.config, "com.pelmark.test", "store.json")

    def add_wmic(self):
        path = os.path.join(self.bin, "wmic")
        with open(path, "w") as f:
            f.write(STAND_IN)
        os.chmod(path, 0o755)

    def test_record_shape_on_this_machine(self):
        (info,) = self.collect()
        self.assertEqual(list(info.keys()), MEMBERS)
        self.assertEqual(info["os_name"], "Windows")
        self.assertIsNone(info["rdp_id"])
        self.assertIsInstance(info["cpu_cores"], int)
        self.assertEqual(info["cpu_cores"], len(os.sched_getaffinity(0)))
        self.assertRegex(info["ram_size"], SIZE)
        self.assertRegex(info["hard_disk_size"], SIZE)
        self.assertNotEqual(info["ram_size"], "0.00 GB")
        self.assertEqual(info["computer_name"], socket.gethostname())
        self.assertRegex(info["mac_address"], r"^([0-9A-F]{2}:){5}[0-9A-F]{2}$|^N/A$")
        self.assertRegex(info["id"], UUID7)
        self.assertFalse(info["installed_app"])
        self.assertEqual(info["app_name"], "")
        self.assertIs(info["is_rdp"], False)
        # No wmic on PATH: both child-process fields fall back.
        self.assertEqual(info["processor_id"], "N/A")
        self.assertEqual(info["serial_number"], "N/A")

    def test_identifier_survives_collections_and_restarts(self):
        first, second = self.collect(runs=2)
        self.assertEqual(first["id"], second["id"])
        (after_restart,) = self.collect()
        self.assertEqual(after_restart["id"], first["id"])
        with open(self.store_file()) as f:
            self.assertEqual(json.load(f)["id"], {"value": first["id"]})

        # The registry copy alone is enough...
        os.remove(self.store_file())
        self.assertEqual(self.collect()[0]["id"], first["id"])
        self.assertFalse(os.path.exists(self.store_file()), "a registry hit writes nothing")

        # ...and so is the store copy, which is written back to the registry.
        hive_dir = os.path.join(self.data, "pelmark", "registry")
        self.assertTrue(os.path.isdir(hive_dir), hive_dir)
        with open(self.store_file(), "w") as f:
            json.dump({"id": {"value": first["id"]}}, f)
        shutil.rmtree(hive_dir)
        self.assertEqual(self.collect()[0]["id"], first["id"])
        self.assertTrue(os.path.isdir(hive_dir))
        os.remove(self.store_file())
        self.assertEqual(self.collect()[0]["id"], first["id"])

        # Both gone: a new, different identifier.
        os.remove(self.store_file()) if os.path.exists(self.store_file()) else None
        shutil.rmtree(hive_dir)
        (fresh,) = self.collect()
        self.assertRegex(fresh["id"], UUID7)
        self.assertNotEqual(fresh["id"], first["id"])

    def test_wmic_stand_in_on_path(self):
        self.add_wmic()
        for utf16 in ("0", "1"):
            with self.subTest(utf16=utf16):
                (info,) = self.collect(extra_env={"WMIC_UTF16": utf16})
                self.assertEqual(info["processor_id"], "ProcessorId       \r\r\nBFEBFBFF000906EA  \r\r\n\r\r\n")
                self.assertEqual(info["serial_number"], "ABC123")

    def test_unwritable_first_run_is_rejected_with_the_system_text(self):
        with open(self.config, "w") as f:
            f.write("a file where the config folder should be")
        proc = subprocess.run([CLI, "com.pelmark.test"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(proc.stderr.decode().strip(), os.strerror(20))  # ENOTDIR


if __name__ == "__main__":
    CLI = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
