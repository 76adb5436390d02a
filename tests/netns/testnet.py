#!/usr/bin/python3
"""A private test network of network namespaces with real mDNS responders.

Nothing is created in the machine's own namespace: every interface, address and
route lives inside namespaces this module creates and deletes again.

Topology for prefix P and N responder hosts:

    P-q   br0 10.213.0.10/24   (the querier side: the browser under test runs here)
     |-- vr1 == veth0 10.213.0.11/24 in P-r1
     |-- vr2 == veth0 10.213.0.12/24 in P-r2   ...

Each namespace has lo up, IPv6 off, and a 224.0.0.0/4 route (plain multicast
sockets need it there). Separate namespaces are needed: on one namespace's
loopback a unicast reply to port 5353 reaches the responder's own socket.

Command line (state, logs and pids in /tmp/pelmark-testnet/P):
    testnet.py up      [--prefix P] [--hosts N]
    testnet.py zc      [--prefix P] --ns r1 [--instance I] [--host H] [--port N] [--addr IP ...]
    testnet.py avahi   [--prefix P] --ns r2 [--host H] [--instance I] [--port N] [--no-service] [--publish I]
    testnet.py stop    [--prefix P] [NAME ...]      stop processes we started (all by default)
    testnet.py down    [--prefix P]                 stop everything and delete the namespaces
    testnet.py exec    [--prefix P] NS -- CMD ...   run CMD in namespace P-NS (NS: q, r1, r2, ...)
    testnet.py ip      [--prefix P] NS              print the namespace's test address

Python use:
    with TestNet("pmx", hosts=2) as net:
        net.start_zeroconf("r1", instance="srv")
        subprocess.run(net.cmd("q", ["./browser"]))
"""
import argparse
import ipaddress
import json
import os
import shutil
import signal
import subprocess
import sys
import time

PY = "/usr/bin/python3"  # Debian's interpreter, where python3-zeroconf is installed
HERE = os.path.dirname(os.path.abspath(__file__))
STATE_ROOT = "/tmp/pelmark-testnet"
SUBNET = "10.213.0."
SERVICE_TYPE = "_qzm-dns._udp"
PORT = 13579


class SetupError(RuntimeError):
    pass


def run(*args, check=True):
    r = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise SetupError("%s: %s" % (" ".join(args), r.stdout.strip()))
    return r


def wait_for_text(path, text, timeout, proc=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.02)
    return False


class TestNet:
    def __init__(self, prefix="pmtn", hosts=2):
        self.prefix = prefix
        self.hosts = hosts
        self.state = os.path.join(STATE_ROOT, prefix)
        self._procs = {}

    # names and addresses
    def ns(self, short):
        return "%s-%s" % (self.prefix, short)

    def ip(self, short):
        return SUBNET + ("10" if short == "q" else str(10 + int(short[1:])))

    def cmd(self, short, argv):
        """The command line that runs argv inside namespace `short`."""
        return ["ip", "netns", "exec", self.ns(short)] + list(argv)

    def _all_ns(self):
        return ["q"] + ["r%d" % i for i in range(1, self.hosts + 1)]

    # lifecycle
    def __enter__(self):
        self.up()
        return self

    def __exit__(self, *exc):
        self.down()

    def up(self):
        self.down()
        os.makedirs(self.state, exist_ok=True)
        with open(os.path.join(self.state, "net.json"), "w") as f:
            json.dump({"hosts": self.hosts}, f)
        try:
            for s in self._all_ns():
                run("ip", "netns", "add", self.ns(s))
            q = self.ns("q")
            run("ip", "-n", q, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
            for i in range(1, self.hosts + 1):
                r = "r%d" % i
                run("ip", "-n", q, "link", "add", "v" + r, "type", "veth", "peer", "name", "veth0",
                    "netns", self.ns(r))
                run("ip", "-n", q, "link", "set", "v" + r, "master", "br0")
                run("ip", "-n", q, "link", "set", "v" + r, "up")
            for s in self._all_ns():
                n, dev = self.ns(s), ("br0" if s == "q" else "veth0")
                for key in ("all", "default"):
                    run("ip", "netns", "exec", n, "sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % key)
                run("ip", "-n", n, "link", "set", "lo", "up")
                run("ip", "-n", n, "addr", "add", self.ip(s) + "/24", "dev", dev)
                run("ip", "-n", n, "link", "set", dev, "multicast", "on", "up")
                run("ip", "-n", n, "route", "add", "224.0.0.0/4", "dev", dev)
        except Exception:
            self.down()
            raise

    def down(self):
        self.stop()
        for s in self._all_ns_known():
            n = self.ns(s)
            if not os.path.exists("/run/netns/" + n):
                continue
            # anything still running in our namespace was started from here
            for pid in run("ip", "netns", "pids", n, check=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run("ip", "netns", "del", n, check=False)
        shutil.rmtree(self.state, ignore_errors=True)

    def _all_ns_known(self):
        try:
            with open(os.path.join(self.state, "net.json")) as f:
                hosts = json.load(f)["hosts"]
        except (OSError, ValueError, KeyError):
            hosts = self.hosts
        return ["q"] + ["r%d" % i for i in range(1, max(hosts, self.hosts) + 1)]

    # processes
    def _spawn(self, name, argv, env=None):
        os.makedirs(self.state, exist_ok=True)
        log = os.path.join(self.state, name + ".log")
        with open(log, "w") as out:
            p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self._procs[name] = p
        with open(os.path.join(self.state, name + ".pid"), "w") as f:
            f.write("%d %s\n" % (p.pid, os.path.basename(argv[-1] if name != "avahi" else "avahi-daemon")))
        return p, log

    def stop(self, *names):
        """SIGTERM (then SIGKILL after 3 s) the processes started under these names;
        all of them when none is given. Responders send their goodbyes on SIGTERM."""
        if not os.path.isdir(self.state):
            return
        if not names:
            found = [f[:-4] for f in os.listdir(self.state) if f.endswith(".pid")]
            order = {"avpub": 0, "avahi": 1, "dbus": 2}
            names = sorted(found, key=lambda n: order.get(n.split("-")[0], 3))
        for name in names:
            pidfile = os.path.join(self.state, name + ".pid")
            try:
                with open(pidfile) as f:
                    pid = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
            try:
                os.kill(pid, signal.SIGTERM)
                for _ in range(150):
                    if not _alive(pid):
                        break
                    time.sleep(0.02)
                else:
                    os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc = self._procs.pop(name, None)
            if proc is not None:
                proc.wait()
            os.unlink(pidfile)

    def start_zeroconf(self, short, instance="qzm-zc", host="qzm-zc-host.local.", port=PORT, addrs=None,
                       name=None, service_type=SERVICE_TYPE + ".local."):
        """python3-zeroconf responder in namespace `short`; returns once registered."""
        name = name or "zc-" + short
        argv = self.cmd(short, [PY, os.path.join(HERE, "zc_responder.py"), self.ip(short), "--instance", instance,
                                "--host", host, "--port", str(port), "--type", service_type])
        for a in addrs or []:
            argv += ["--addr", a]
        p, log = self._spawn(name, argv)
        if not wait_for_text(log, "registered", 15, p):
            raise SetupError("zeroconf responder did not register:\n" + open(log).read())
        return name

    def start_avahi(self, short, host="qzm-avahi-host", instance="qzm-avahi", port=PORT, service=True,
                    publish=None):
        """avahi-daemon in namespace `short`, with its own configuration, a private
        D-Bus and its own mount namespace (so /run and /etc/avahi/services of the
        machine are untouched). service: a static service file for `instance`;
        publish: also publish that instance name with avahi-publish-service."""
        d = os.path.join(self.state, "avahi-" + short)
        os.makedirs(os.path.join(d, "run", "dbus"), exist_ok=True)
        os.makedirs(os.path.join(d, "services"), exist_ok=True)
        with open(os.path.join(d, "avahi-daemon.conf"), "w") as f:
            f.write("[server]\nhost-name=%s\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                    "allow-interfaces=%s\nenable-dbus=yes\nratelimit-interval-usec=1000000\n"
                    "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                    "publish-addresses=yes\npublish-hinfo=no\npublish-workstation=no\npublish-domain=no\n"
                    "publish-aaaa-on-ipv4=no\npublish-a-on-ipv6=no\n[reflector]\nenable-reflector=no\n"
                    % (host, "br0" if short == "q" else "veth0"))
        if service:
            with open(os.path.join(d, "services", "qzm.service"), "w") as f:
                f.write('<?xml version="1.0" standalone="no"?>\n'
                        '<!DOCTYPE service-group SYSTEM "avahi-service.dtd">\n'
                        "<service-group><name>%s</name><service><type>%s</type><port>%d</port>"
                        "<txt-record>ver=1</txt-record></service></service-group>\n"
                        % (instance, SERVICE_TYPE, port))
        bus = os.path.join(d, "run", "dbus", "system_bus_socket")
        with open(os.path.join(d, "dbus.conf"), "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>system</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                    '<policy context="default"><allow user="root"/><allow own="*"/>'
                    '<allow send_destination="*" eavesdrop="true"/><allow receive_sender="*"/></policy>'
                    "</busconfig>\n" % bus)
        p, log = self._spawn("dbus-" + short, self.cmd(short, ["dbus-daemon", "--config-file=" + d + "/dbus.conf",
                                                               "--nofork", "--nopidfile"]))
        end = time.monotonic() + 5
        while not os.path.exists(bus) and time.monotonic() < end:
            time.sleep(0.02)
        if not os.path.exists(bus):
            raise SetupError("private dbus-daemon did not start:\n" + open(log).read())
        inner = ("mount --bind '%s/run' /run && mount --bind '%s/services' /etc/avahi/services && "
                 "exec avahi-daemon -f '%s/avahi-daemon.conf' --no-drop-root --no-chroot --no-proc-title --debug"
                 % (d, d, d))
        p, log = self._spawn("avahi-" + short, self.cmd(short, ["unshare", "--mount", "--propagation", "private",
                                                                "sh", "-c", inner]))
        if not wait_for_text(log, "Server startup complete", 15, p):
            raise SetupError("avahi-daemon did not start:\n" + open(log).read())
        if service and not wait_for_text(log, "successfully established", 15, p):
            raise SetupError("avahi-daemon did not establish its service:\n" + open(log).read())
        if publish:
            env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + bus)
            p, plog = self._spawn("avpub-" + short, self.cmd(short, ["avahi-publish-service", "-v", publish,
                                                                     SERVICE_TYPE, str(port), "ver=1"]), env=env)
            if not wait_for_text(plog, "Established under name", 15, p):
                raise SetupError("avahi-publish-service did not establish:\n" + open(plog).read())
        return "avahi-" + short

    def avahi_env(self, short):
        """Environment for avahi-browse & co. talking to the daemon in `short`."""
        bus = os.path.join(self.state, "avahi-" + short, "run", "dbus", "system_bus_socket")
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + bus)


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def main():
    ap = argparse.ArgumentParser(description="private mDNS test network")
    ap.add_argument("command", choices=["up", "zc", "avahi", "stop", "down", "exec", "ip"])
    ap.add_argument("rest", nargs="*")
    ap.add_argument("--prefix", default="pmtn")
    ap.add_argument("--hosts", type=int, default=2)
    ap.add_argument("--ns")
    ap.add_argument("--instance")
    ap.add_argument("--host")
    ap.add_argument("--port", type=int, default=PORT)
    ap.add_argument("--addr", action="append")
    ap.add_argument("--no-service", action="store_true")
    ap.add_argument("--publish")
    argv = sys.argv[1:]
    tail = []
    if "--" in argv:
        cut = argv.index("--")
        argv, tail = argv[:cut], argv[cut + 1:]
    a = ap.parse_intermixed_args(argv)
    net = TestNet(a.prefix, a.hosts)
    try:
        if a.command == "up":
            net.up()
        elif a.command == "down":
            net.down()
        elif a.command == "stop":
            net.stop(*a.rest)
        elif a.command == "zc":
            kw = {k: v for k, v in (("instance", a.instance), ("host", a.host)) if v}
            print(net.start_zeroconf(a.ns, port=a.port, addrs=a.addr, **kw))
        elif a.command == "avahi":
            kw = {k: v for k, v in (("instance", a.instance), ("host", a.host)) if v}
            print(net.start_avahi(a.ns, port=a.port, service=not a.no_service, publish=a.publish, **kw))
        elif a.command == "ip":
            print(net.ip(a.rest[0]))
        elif a.command == "exec":
            os.execvp("ip", net.cmd(a.rest[0], a.rest[1:] + tail))
    except SetupError as e:
        print("testnet: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
