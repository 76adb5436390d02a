#!/usr/bin/python3
"""One exam-centre workstation for end-to-end runs of the real program, built from real parts:

- a private network (tests/netns/testnet.py): the program runs in namespace P-q, the registration
  server stand-in (regserver.py) and an mDNS responder (python3-zeroconf or Avahi) in P-r1;
- a private X display (tests/xvfb/xvfb.py) with openbox and xcompmgr;
- a private session bus with its own accessibility bus, through which the pages' texts and the
  position of their controls are read from outside the program (a11y_dump.py);
- folders of its own for the store, the logs and the registry hives, with the Windows version values of a
  Windows 10 machine and the exam browser marked installed (or not) in HKEY_LOCAL_MACHINE.

    with Workstation("auto", artifacts="artifacts/e2e/auto") as ws:
        prog = ws.start_program()
        ws.wait_page("Browser", lambda page: page.has_text("Registration Success"))
        ws.screenshot("summary")
        ws.records()       # what the server received

The program, pelmark-reg and the artifact folder come from the environment (PELMARK, PELMARK_REG) or
from the arguments of the caller.
"""
import contextlib
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "netns"))
sys.path.insert(0, os.path.join(TESTS, "xvfb"))
sys.path.insert(0, os.path.join(TESTS, "harness"))
from testnet import TestNet, wait_for_text  # noqa: E402
from xvfb import Display  # noqa: E402
from harness import Failure, wait_until  # noqa: E402,F401  (also the drivers' through this module)

PY = "/usr/bin/python3"  # Debian's interpreter: python3-zeroconf and the accessibility bindings live there
IDENTIFIER = "com.quorvanta.dev"
PORT = 13579
EXAM_BROWSER = "Wexa Secure Browser"
UNINSTALL = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
CURRENT_VERSION = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
# The version values as a Windows 10 22H2 workstation holds them.
WINDOWS_10 = (("ProductName", "REG_SZ", "Windows 10 Pro"), ("DisplayVersion", "REG_SZ", "22H2"),
              ("CurrentVersion", "REG_SZ", "6.3"), ("CurrentMajorVersionNumber", "REG_DWORD", "10"),
              ("CurrentMinorVersionNumber", "REG_DWORD", "0"), ("CurrentBuild", "REG_SZ", "19045"),
              ("CurrentBuildNumber", "REG_SZ", "19045"), ("UBR", "REG_DWORD", "5247"))
WINDOWS_10_VERSION = "10 (19045)"  # os_version as the collector makes it from those values
SYSTEM_INFO_MEMBERS = ("computer_name", "mac_address", "os_name", "os_version", "os_arch", "ram_size",
                       "hard_disk_size", "cpu_cores", "processor_id", "processor_name", "serial_number", "id",
                       "is_rdp", "rdp_id", "installed_app", "app_name")
REGISTER_PATHS = {"auto": "/api/umir/sys/register/Automatic", "manual": "/api/umir/sys/register/Manual"}
SPLASH, MAIN = "Splash", "Browser"  # window titles


class Page:
    """One look at a window's page through the accessibility bus."""

    def __init__(self, frame):
        self.name = frame["name"] if frame else None
        self.nodes = frame["nodes"] if frame else []

    def __bool__(self):
        return self.name is not None

    def texts(self):
        out = []
        for n in self.nodes:
            for t in (n["name"], n["text"]):
                if t and t.strip() and t not in out:
                    out.append(t)
        return out

    def has_text(self, text):
        return any(text == n["name"] or text == (n["text"] or "").replace("\ufffc", "").strip()
                   for n in self.nodes)

    def find(self, role, name=None):
        for n in self.nodes:
            if n["role"] == role and (name is None or n["name"] == name):
                return n
        return None

    def describe(self):
        return "%s: %s" % (self.name, " | ".join(self.texts())[:2000])


class Program:
    def __init__(self, argv, env, out_path):
        self.out_path = out_path
        self.out = open(out_path, "w")
        self.started = time.monotonic()
        self.p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.out,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        self.pid = self.p.pid

    def running(self):
        return self.p.poll() is None

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def wait(self, timeout):
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Ends the program (its whole process group: the web processes go with it)."""
        if self.p.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.p.pid, signal.SIGTERM)
            if self.wait(5) is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()
        self.out.close()


class Workstation:
    page_origin = "app://localhost"  # the origin the program serves its pages under (the server sees it)

    def __init__(self, name, artifacts, program=None, regtool=None, exam_browser=True, server=True,
                 responder="zeroconf", status=200, allow_origin=True, display=None, keep_home=None,
                 server_args=(), elsewhere=False, responder_port=PORT, names=None, read_only_store=False):
        """server_args: more arguments of regserver.py (--silent, --redirect URL); elsewhere: a second
        server stand-in on another host (r2, 10.213.0.12) that records what reaches it; responder_port: the
        port the responder advertises; names: {host name: address} the workstation resolves;
        read_only_store: the program sees its data folder (store.json) mounted read-only."""
        self.name = name
        self.artifacts = os.path.abspath(artifacts)
        self.program_path = program or os.environ.get("PELMARK")
        self.regtool = regtool or os.environ.get("PELMARK_REG")
        self.exam_browser = exam_browser
        self.server = server
        self.responder = responder
        self.status = status
        self.allow_origin = allow_origin
        self.use_display = display  # an existing display (":0"), or None for a private Xvfb
        self.home = keep_home
        self.server_args = list(server_args)
        self.elsewhere = elsewhere
        self.responder_port = responder_port
        self.names = dict(names or {})
        self.read_only_store = read_only_store
        # the process id keeps runs from two checkouts on one machine apart
        self.net = TestNet("pe2e%d-%s" % (os.getpid() % 100000, name[:8]), hosts=2 if elsewhere else 1)
        self.netns_etc = "/etc/netns/" + self.net.ns("q")
        self.display = None
        self.programs = []
        self._procs = []
        self._shots = 0

    # ---- set-up ------------------------------------------------------------------------------------

    def __enter__(self):
        try:
            self._setup()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _setup(self):
        if not self.program_path or not os.access(self.program_path, os.X_OK):
            raise Failure("program not found: %r" % self.program_path)
        os.makedirs(self.artifacts, exist_ok=True)
        if self.home is None:
            self.home = tempfile.mkdtemp(prefix="pelmark-e2e-%s-" % self.name)
        for sub in ("config", "data", "cache", "run", "home"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        os.chmod(os.path.join(self.home, "run"), 0o700)
        self.hklm = os.path.join(self.home, "HKEY_LOCAL_MACHINE.json")
        self.hkcu = os.path.join(self.home, "HKEY_CURRENT_USER.json")
        self.record_file = os.path.join(self.artifacts, "requests.jsonl")
        self.elsewhere_file = os.path.join(self.artifacts, "elsewhere.jsonl")
        for path in (self.record_file, self.elsewhere_file):
            with open(path, "w"):
                pass
        self._prepare_registry()
        if self.names:
            # `ip netns exec` shows the files of /etc/netns/<namespace>/ in place of those of /etc.
            os.makedirs(self.netns_etc, exist_ok=True)
            with open(os.path.join(self.netns_etc, "hosts"), "w") as f:
                f.write("127.0.0.1\tlocalhost\n")
                f.writelines("%s\t%s\n" % (ip, name) for name, ip in self.names.items())

        self.net.up()
        if self.server:
            self._start_server("regserver", "r1", self.record_file, self.server_args)
        if self.elsewhere:
            self._start_server("elsewhere", "r2", self.elsewhere_file, [])
        port = self.responder_port
        if self.responder == "zeroconf":
            self.net.start_zeroconf("r1", instance="pelmark-registration", host="regserver.local.", port=port)
        elif self.responder == "avahi":
            self.net.start_avahi("r1", host="regserver", instance="pelmark-registration", port=port)

        if self.use_display:
            self.x_env = {"DISPLAY": self.use_display}
        else:
            self.display = Display(wm=True, compositor=True).__enter__()
            self.x_env = {"DISPLAY": self.display.env()["DISPLAY"]}
        self._start_bus()

    def _prepare_registry(self):
        for name, kind, data in WINDOWS_10:
            self.reg("HKLM", "set", CURRENT_VERSION, name, kind, data)
        if self.read_only_store:
            # The identifier is kept in the registry already, so collecting the record reads nothing
            # from the store; only recording the registration has to write to it.
            self.reg("HKCU", "set", "Software\\Ostrivane", "MachineID", "REG_SZ", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")
            os.makedirs(os.path.dirname(self.store_path()), exist_ok=True)
        if self.exam_browser:
            self.reg("HKLM", "set", UNINSTALL + "\\WexaSecureBrowser", "DisplayName", "REG_SZ", EXAM_BROWSER)
            self.reg("HKLM", "set", UNINSTALL + "\\WexaSecureBrowser", "DisplayVersion", "REG_SZ", "3.1.0")
        else:
            # Something else is installed, so the scan has entries to look at.
            self.reg("HKLM", "set", UNINSTALL + "\\Notepad", "DisplayName", "REG_SZ", "Plain Text Editor")

    def reg(self, hive, *args):
        path = self.hklm if hive == "HKLM" else self.hkcu
        r = subprocess.run([self.regtool, "--file", path, *args], capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure("pelmark-reg %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def _spawn(self, name, argv, env=None):
        log = os.path.join(self.artifacts, name + ".log")
        out = open(log, "w")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                             start_new_session=True)
        out.close()
        self._procs.append(p)
        return p, log

    def _start_server(self, name, host, record_file, extra):
        argv = [PY, os.path.join(HERE, "regserver.py"), "--record", record_file, "--port", str(PORT),
                "--status", str(self.status), *extra]
        if not self.allow_origin:
            argv.append("--no-allow-origin")
        p, log = self._spawn(name, self.net.cmd(host, argv))
        if not wait_for_text(log, "listening on", 10, p):
            raise Failure("registration server stand-in did not start:\n" + open(log).read())

    def _start_bus(self):
        """A private session bus. With XDG_RUNTIME_DIR set, the accessibility bus that it starts on demand
        listens on a socket file, which the program reaches from inside its network namespace."""
        self.bus_path = os.path.join(self.home, "run", "session_bus")
        env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(self.home, "run"), **self.x_env)
        p, log = self._spawn("session-bus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                             "--address=unix:path=" + self.bus_path], env=env)
        wait_until(lambda: os.path.exists(self.bus_path) or p.poll() is not None, 10, "the session bus")
        if p.poll() is not None:
            raise Failure("session bus did not start:\n" + open(log).read())

    # ---- tear-down ---------------------------------------------------------------------------------

    def __exit__(self, *exc):
        for prog in self.programs:
            prog.stop()
        for p in reversed(self._procs):
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        self.net.down()
        shutil.rmtree(self.netns_etc, ignore_errors=True)
        if self.display is not None:
            self.display.__exit__(None, None, None)
            self.display = None
        return False

    def remove_home(self):
        shutil.rmtree(self.home, ignore_errors=True)

    # ---- the program -------------------------------------------------------------------------------

    def env(self):
        h = self.home
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "PELMARK_"))}
        env.update(self.x_env)
        env.update(HOME=os.path.join(h, "home"), XDG_CONFIG_HOME=os.path.join(h, "config"),
                   XDG_DATA_HOME=os.path.join(h, "data"), XDG_CACHE_HOME=os.path.join(h, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(h, "run"), DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.bus_path,
                   PELMARK_HKLM_FILE=self.hklm, PELMARK_HKCU_FILE=self.hkcu)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def run(self, argv, timeout=60):
        """Runs a program of the build on the workstation (in the program's namespace) to its end."""
        return subprocess.run(self.net.cmd("q", argv), env=self.env(), capture_output=True, text=True, timeout=timeout)

    def start_program(self, *args):
        n = len(self.programs) + 1
        argv = [self.program_path, *args]
        if self.read_only_store:
            # `ip netns exec` runs the command in a mount namespace of its own: the mount goes with it.
            folder = os.path.dirname(self.store_path())
            argv = ["sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', folder, *argv]
        prog = Program(self.net.cmd("q", argv), self.env(),
                       os.path.join(self.artifacts, "program-%d.out" % n))
        self.programs.append(prog)
        return prog

    def store_path(self):
        return os.path.join(self.home, "config", IDENTIFIER, "store.json")

    def store(self):
        try:
            with open(self.store_path()) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def log_text(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(self.home, "data", IDENTIFIER, "logs", "*"))):
            with open(path, errors="replace") as f:
                text += f.read()
        return text

    def machine_id_in_registry(self):
        r = subprocess.run([self.regtool, "--file", self.hkcu, "query", "Software\\Ostrivane", "MachineID"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return None
        fields = r.stdout.rstrip("\n").split("\t")  # NAME, TYPE, DATA, (size)
        return fields[2] if len(fields) >= 3 and fields[1] == "REG_SZ" else None

    def keep_logs(self):
        """Copies the program's log files and store into the artifacts."""
        for path in glob.glob(os.path.join(self.home, "data", IDENTIFIER, "logs", "*")):
            shutil.copy(path, os.path.join(self.artifacts, os.path.basename(path)))
        if os.path.exists(self.store_path()):
            shutil.copy(self.store_path(), os.path.join(self.artifacts, "store.json"))

    # ---- the server's side -------------------------------------------------------------------------

    def records(self, elsewhere=False):
        """What the server stand-in received; elsewhere=True: what the second one received."""
        out = []
        with open(self.elsewhere_file if elsewhere else self.record_file, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    out.append(json.loads(line))
        return out

    # ---- windows, pages, input ---------------------------------------------------------------------

    def _x(self, *args, check=True):
        return subprocess.run(list(args), env=dict(os.environ, **self.x_env), capture_output=True, text=True,
                              check=check)

    def windows(self, title):
        """The X windows with this title, each as a dict of xwininfo facts (plus "id")."""
        r = self._x("xdotool", "search", "--name", "^%s$" % title, check=False)
        out = []
        for wid in r.stdout.split():
            info = self._info(int(wid))
            if info:
                out.append(info)
        return out

    def _info(self, wid):
        r = self._x("xwininfo", "-id", str(wid), check=False)
        if r.returncode != 0:
            return None
        facts = {"id": wid}
        for line in r.stdout.splitlines():
            key, _, value = line.strip().partition(":")
            facts[key.strip()] = value.strip()
        return {"id": wid, "x": int(facts.get("Absolute upper-left X", 0)),
                "y": int(facts.get("Absolute upper-left Y", 0)), "width": int(facts.get("Width", 0)),
                "height": int(facts.get("Height", 0)), "depth": int(facts.get("Depth", 0)),
                "map_state": facts.get("Map State")}

    def viewable(self, title):
        return [w for w in self.windows(title) if w["map_state"] == "IsViewable"]

    def prop(self, wid, name):
        return self._x("xprop", "-id", str(wid), name, check=False).stdout.strip()

    def pages(self, prog):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.bus_path,
                   XDG_RUNTIME_DIR=os.path.join(self.home, "run"), **self.x_env)
        try:
            r = subprocess.run([PY, os.path.join(HERE, "a11y_dump.py"), str(prog.pid)], env=env,
                               capture_output=True, text=True, timeout=20)
            return json.loads(r.stdout) if r.returncode == 0 and r.stdout else []
        except (subprocess.TimeoutExpired, ValueError):
            return []

    def page(self, prog, title):
        for frame in self.pages(prog):
            if frame["name"] == title:
                return Page(frame)
        return Page(None)

    def wait_page(self, prog, title, pred, timeout, what):
        last = [Page(None)]

        def look():
            if not prog.running():
                raise Failure("the program ended (code %s) while waiting for %s\n%s\n%s"
                              % (prog.p.returncode, what, prog.output()[-3000:], self.end_report()))
            last[0] = self.page(prog, title)
            return last[0] if last[0] and pred(last[0]) else None
        try:
            return wait_until(look, timeout, what, interval=0.4)
        except Failure as e:
            if not prog.running():
                raise
            raise Failure("%s; last look at %s window: %s" % (e, title, last[0].describe())) from None

    def end_report(self):
        """What the program's surroundings show right after it ended unexpectedly: its namespace, and the
        display as seen from there (the program reaches it through the socket file only)."""
        lines = ["     the program's surroundings now (load %.0f):" % os.getloadavg()[0]]
        ns = self.net.ns("q")
        if not os.path.exists("/run/netns/" + ns):
            return "\n".join(lines + ["     its namespace %s is gone" % ns])
        display = self.x_env.get("DISPLAY", "")
        try:
            r = subprocess.run(self.net.cmd("q", ["xdpyinfo", "-display", display]), capture_output=True, text=True,
                               timeout=20)
            seen = "answers" if r.returncode == 0 else "does not answer (%s)" % (r.stderr.strip() or r.returncode)
        except subprocess.TimeoutExpired:
            seen = "does not answer within 20 s"
        lines.append("     the display %s from its namespace: %s" % (display, seen))
        return "\n".join(lines)

    def click(self, node):
        x, y, w, h = node["box"]
        self._x("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2))
        self._x("xdotool", "click", "1")

    def type_text(self, text):
        self._x("xdotool", "type", "--delay", "60", text)

    def key(self, keys):
        self._x("xdotool", "key", keys)

    def close_window(self, wid):
        """Asks the window manager to close the window, as its title bar's close button does."""
        self._x("wmctrl", "-i", "-c", hex(wid))

    def screenshot(self, label, window=None, rest=0.0):
        """The whole screen as NN-label.png, and with a window (a dict from windows()) also that window's
        part of it as NN-label-window.png. Returns the paths. rest: the seconds the window's page takes to
        come to rest after what the caller waited for (its entry animations), waited before the grab:
        the accessibility bus that the pages are read through tells nothing of their animations."""
        if window and rest:
            time.sleep(rest)
        self._shots += 1
        base = os.path.join(self.artifacts, "%02d-%s" % (self._shots, label))
        self._x("import", "-window", "root", base + ".png")
        paths = [base + ".png"]
        if window:
            crop = "%dx%d+%d+%d" % (window["width"], window["height"], max(window["x"], 0), max(window["y"], 0))
            subprocess.run(["convert", base + ".png", "-crop", crop, "+repage", base + "-window.png"], check=True)
            paths.append(base + "-window.png")
        return paths

    def wait_painted(self, label, window, timeout, rest=0.0):
        """Screenshots of the window until it shows more than a plain background; the last one's path.
        rest: as for screenshot(), before the first one."""
        end = time.monotonic() + timeout
        while True:
            shot = self.screenshot(label, window, rest)[-1]
            rest = 0.0
            if self.spread(shot) > 1:
                return shot
            for path in glob.glob(shot[:-len("-window.png")] + "*.png"):
                os.unlink(path)
            self._shots -= 1
            if time.monotonic() > end:
                raise Failure("the %s window stayed unpainted for %d s" % (label, timeout))
            time.sleep(0.2)

    @staticmethod
    def spread(path):
        """Standard deviation of a picture's grey levels (0 to 255): near 0 for an unpainted window."""
        r = subprocess.run(["convert", path, "-colorspace", "Gray", "-format", "%[fx:standard_deviation*255]",
                            "info:"], capture_output=True, text=True, check=True)
        try:
            return float(r.stdout.strip())
        except ValueError:
            return 0.0


def compact(obj):
    """The compact JSON text of obj, escaped as the web view's serialiser escapes."""
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def ordered(text):
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)
