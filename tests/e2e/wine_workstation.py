#!/usr/bin/python3
"""The workstation of workstation.py for the Windows build: the real pelmark.exe under wine64 in the
querier namespace, with its own wine server there (Winsock sockets are the wine server's, so they live in
its namespace), in a prefix of its own (a hard-linked copy of the build's test prefix, with the
registry values the host build keeps in its hive files imported into Wine's registry). Its web views are
pages of one headless Chromium in the same namespace, driven by the test web-view environment
(tests/framework/win/chromium_webview2.cpp) over the DevTools protocol on that namespace's loopback; the
program's copy sits in a folder of the test's own with that environment as its WebView2Loader.dll.

The pages are read, clicked and typed into through the same protocol (cdp.py, run in the namespace);
windows are still looked at on the X display, where Wine makes them. Screenshots: NN-label.png is the
screen (the Wine windows), NN-label-window.png the page Chromium rendered for the window, taken once the
page is at rest (shown, its entry over) and checked for the faces its text is drawn in.
"""
import glob
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from workstation import CURRENT_VERSION, PY, Failure, IDENTIFIER, Page, Program, Workstation, wait_until  # noqa: E402
from testnet import wait_for_text  # noqa: E402  (on the path through workstation)
from harness import WINE, WINESERVER, windows_path  # noqa: E402  (on the path through workstation)
CHROMIUM = "/usr/bin/chromium"
CDP_PORT = 9222  # on the querier namespace's own loopback: no other run shares it
HIVES = {"HKLM": "HKEY_LOCAL_MACHINE", "HKCU": "HKEY_CURRENT_USER"}
# The pages ask for Arial (and their own web fonts): faces of Arial's metrics, as Windows draws them with
# Arial. Any other face (DejaVu Sans where the machine has no such face) lays the text out otherwise.
ARIAL_METRIC = ("Arial", "Liberation Sans", "Arimo")
REST = 30  # the longest a shown window's page is waited for to be shown and at rest
WOW64_CURRENT_VERSION = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion"


def pe_machine(path):
    """The machine field of a Windows program's header (0x14C: i386, 0x8664: x86_64)."""
    with open(path, "rb") as f:
        head = f.read(4096)
    at = int.from_bytes(head[60:64], "little")
    return int.from_bytes(head[at + 4:at + 6], "little")


def _fail_unless(cond, what):
    if not cond:
        raise Failure(what)
    return cond


def reg_text(value):
    return value.replace("\\", "\\\\").replace('"', '\\"')


class WineWorkstation(Workstation):
    page_origin = "http://app.localhost"

    def __init__(self, name, artifacts, program=None, loader=None, wine_dir=None, check=None,
                 grants=True, **kw):
        """check(condition, what): reports a check of the pictures' pages (the faces of their text).
        grants: the web views' profile stores the grants the program asks for (false: it refuses
        them, and Chromium's Local Network Access finds none)."""
        super().__init__(name, artifacts, program=program, **kw)
        self.check = check or _fail_unless
        self.grants = grants
        self.loader = loader
        self.wine_dir = wine_dir
        self._reg_lines = {}
        self.chromium = None

    # ---- set-up ------------------------------------------------------------------------------------

    def reg(self, hive, *args):
        """Registry values for Wine's registry, imported when the prefix is made ("set" only)."""
        if args[0] != "set":
            raise Failure("the Windows workstation only sets registry values (%s)" % (args,))
        key, name, kind, data = args[1:]
        line = '"%s"=%s' % (reg_text(name), 'dword:%08x' % int(data) if kind == "REG_DWORD" else '"%s"' % reg_text(data))
        self._reg_lines.setdefault("%s\\%s" % (HIVES[hive], key), []).append(line)
        if hive == "HKLM" and key == CURRENT_VERSION:
            # 64-bit Windows keeps the version values in both registry views, and a 32-bit program (the
            # i686 build) reads the 32-bit one, which otherwise holds the values Wine made the prefix with
            self._reg_lines.setdefault("%s\\%s" % (HIVES[hive], WOW64_CURRENT_VERSION), []).append(line)
        return ""

    def _setup(self):
        if not self.loader or not os.path.exists(self.loader):
            raise Failure("the Chromium web-view environment is missing: %r" % self.loader)
        if self.home is None:
            # beside the build's prefix, on its file system, so that the copy below can be hard links
            # (the i686 run's /tmp is a file system of its own)
            os.makedirs(self.wine_dir, exist_ok=True)
            self.home = tempfile.mkdtemp(prefix="e2e-%s-" % self.name, dir=self.wine_dir)
        super()._setup()
        self.prefix = os.path.join(self.home, "wine", "prefix")
        self.wine_tmp = os.path.join(self.home, "wine", "tmp")
        os.makedirs(self.wine_tmp, exist_ok=True)
        r = subprocess.run([os.path.join(HERE, "..", "..", "scripts", "wine-run.sh"), "--dir", self.wine_dir, "--prepare"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure("the build's Wine prefix could not be made: " + r.stderr)
        # hard links, but copies of the registry files, which the wine server rewrites in place
        shared = os.path.join(self.wine_dir, "prefix")
        subprocess.run(["cp", "-al", shared, self.prefix], check=True)
        for reg in glob.glob(os.path.join(shared, "*.reg")):
            copy = os.path.join(self.prefix, os.path.basename(reg))
            os.unlink(copy)
            shutil.copy2(reg, copy)
        # the program's folder: the exe and the Chromium environment as its loader, nowhere else
        self.folder = os.path.join(self.home, "program")
        os.makedirs(self.folder, exist_ok=True)
        self.exe = os.path.join(self.folder, os.path.basename(self.program_path))
        shutil.copy(self.program_path, self.exe)
        shutil.copy(self.loader, os.path.join(self.folder, "WebView2Loader.dll"))
        self.targets_file = os.path.join(self.home, "cdp-targets.tsv")
        self._wine_server()
        self._start_chromium()

    def _wine_server(self):
        env = self.wine_env()
        p, log = self._spawn("wineserver", self.net.cmd("q", [WINESERVER, "-f", "-p"]), env=env)
        self.wine_server_process = p
        # the server's socket folder appears when it listens
        wait_until(lambda: glob.glob(os.path.join(self.wine_tmp, "*wine-*", "server-*", "socket")) or p.poll() is not None,
                   30, "the wine server")
        if p.poll() is not None:
            raise Failure("the wine server did not start:\n" + open(log).read())
        self.wine(["wineboot"], timeout=180)
        regfile = os.path.join(self.home, "workstation.reg")
        with open(regfile, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\r\n")
            for key, lines in self._reg_lines.items():
                f.write("\r\n[%s]\r\n" % key + "".join(line + "\r\n" for line in lines))
        r = self.wine(["regedit", "/S", windows_path(regfile)], timeout=120)
        if r.returncode != 0:
            raise Failure("regedit could not import the workstation's values: " + r.stderr)
        if pe_machine(self.exe) == 0x14C:
            self._hold_desktop()

    def _start_chromium(self):
        profile = os.path.join(self.home, "chromium")
        argv = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run", "--no-default-browser-check",
                # Local Network Access on, as the runtimes to come have it: the pages' request to the
                # server's private address passes only with the grant the program stores for its
                # page origin (the intercepted pages have no address of their own); see the README
                "--enable-features=LocalNetworkAccessChecks",
                "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=%d" % CDP_PORT,
                "--user-data-dir=" + profile, "about:blank"]
        env = dict(os.environ, HOME=os.path.join(self.home, "home"))
        self.chromium, log = self._spawn("chromium", self.net.cmd("q", argv), env=env)
        if not wait_for_text(log, "DevTools listening on", 60, self.chromium):
            raise Failure("Chromium did not start:\n" + open(log).read()[-3000:])

    def __exit__(self, *exc):
        # the program first, then every Wine process of the prefix, while the namespace is still there
        for prog in self.programs:
            prog.stop()
        if getattr(self, "prefix", None):
            subprocess.run(self.net.cmd("q", [WINESERVER, "-k"]), env=self.wine_env(), capture_output=True)
        return super().__exit__(*exc)

    # ---- Wine --------------------------------------------------------------------------------------

    def wine_env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "PELMARK_"))}
        env.update(self.x_env)
        env.update(WINEPREFIX=self.prefix, TMPDIR=self.wine_tmp, WINEDEBUG="-all", WINEARCH="win64",
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", HOME=os.path.join(self.home, "home"))
        return env

    def env(self):
        env = self.wine_env()
        # Wine's own account of a setting the program cannot work in (no display, no graphics driver, ...)
        # goes to the program's output, which a failure shows: its other messages stay off.
        env["WINEDEBUG"] = "-all,err+winediag"
        env.update(PELMARK_CDP_PORT=str(CDP_PORT), PELMARK_CDP_TARGETS=windows_path(self.targets_file),
                   PELMARK_CDP_LOG=windows_path(os.path.join(self.artifacts, "webview.log")))
        if not self.grants:
            env["PELMARK_CDP_REFUSE_GRANTS"] = "1"
        return env

    def wine(self, argv, timeout=60):
        """Runs a Windows program to its end; its output through files, since Wine's own processes that it
        may start inherit the streams and would hold a pipe open."""
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            p = subprocess.run(self.net.cmd("q", [WINE, *argv]), env=self.wine_env(), stdout=out, stderr=err,
                               timeout=timeout, stdin=subprocess.DEVNULL)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(p.args, p.returncode, out.read(), err.read())

    def run(self, argv, timeout=60):
        return self.wine(argv, timeout)

    def _hold_desktop(self):
        """Wine's desktop process, started by a 64-bit helper and kept for the whole case. Started by a
        32-bit program through the CPU emulator, it takes longer than Wine waits for it (the program's
        first window then fails with ERROR_INVALID_PARAMETER), and it ends a second after its last user
        has gone, before the next 32-bit program has reached the wine server: a 64-bit `cmd /c pause`
        that waits on a pipe the test keeps open stays its user."""
        self._desktop_holder = subprocess.Popen(self.net.cmd("q", [WINE, "cmd", "/c", "pause"]), env=self.wine_env(),
                                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL, start_new_session=True)
        self._procs.append(self._desktop_holder)
        self.wine(["rundll32", "user32.dll,GetDesktopWindow"])

    def end_report(self):
        """Also the case's wine server. When it is told to end (wineserver -k, its SIGINT) it ends every
        Windows process of the case first: one that waits ends with code 1, one busy starting with 0, and
        neither writes anything."""
        server = getattr(self, "wine_server_process", None)
        state = "running" if server and server.poll() is None else "ended (code %s)" % (server and server.returncode)
        return super().end_report() + "\n     the case's wine server: " + state

    def start_program(self, *args):
        n = len(self.programs) + 1
        prog = Program(self.net.cmd("q", [WINE, self.exe, *args]), self.env(),
                       os.path.join(self.artifacts, "program-%d.out" % n))
        self.programs.append(prog)
        return prog

    def _user_folder(self, which):
        user = pwd.getpwuid(os.getuid()).pw_name
        return os.path.join(self.prefix, "drive_c", "users", user, "AppData", which, IDENTIFIER)

    def store_path(self):
        return os.path.join(self._user_folder("Roaming"), "store.json")

    def log_files(self):
        return sorted(glob.glob(os.path.join(self._user_folder("Local"), "logs", "*")))

    def log_text(self):
        text = ""
        for path in self.log_files():
            with open(path, errors="replace") as f:
                text += f.read()
        return text

    def keep_logs(self):
        for path in self.log_files():
            shutil.copy(path, os.path.join(self.artifacts, os.path.basename(path)))
        if os.path.exists(self.store_path()):
            shutil.copy(self.store_path(), os.path.join(self.artifacts, "store.json"))
        if os.path.exists(getattr(self, "targets_file", "")):
            shutil.copy(self.targets_file, os.path.join(self.artifacts, "cdp-targets.tsv"))

    def machine_id_in_registry(self):
        r = self.wine(["reg", "query", "HKCU\\Software\\Ostrivane", "/v", "MachineID"])
        for line in r.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[0] == "MachineID" and parts[1] == "REG_SZ":
                return parts[2]
        return None

    # ---- the pages, through Chromium ---------------------------------------------------------------

    def cdp(self, *args, timeout=20):
        return subprocess.run(self.net.cmd("q", [PY, os.path.join(HERE, "cdp.py"), "--port", str(CDP_PORT), *args]),
                              capture_output=True, text=True, timeout=timeout)

    def target(self, title):
        """The page target of the window with this title (its latest controller)."""
        try:
            with open(self.targets_file, encoding="utf-8") as f:
                rows = [line.rstrip("\r\n").split("\t", 1) for line in f if "\t" in line]
        except OSError:
            return None
        found = [t for t, name in rows if name == title]
        return found[-1] if found else None

    def page(self, prog, title):
        target = self.target(title)
        if not target:
            return Page(None)
        try:
            r = self.cdp("look", target)
            look = json.loads(r.stdout) if r.returncode == 0 and r.stdout else None
        except (subprocess.TimeoutExpired, ValueError):
            look = None
        if not look:
            return Page(None)
        for node in look["nodes"]:
            node["target"] = target
        page = Page({"name": title, "nodes": look["nodes"]})
        page.url = look["url"]
        return page

    def pages(self, prog):
        return []

    def click(self, node):
        x, y, w, h = node["box"]
        self._focus = node["target"]
        self.cdp("click", node["target"], str(x + w / 2), str(y + h / 2))

    def type_text(self, text):
        self.cdp("type", self._focus, text)

    def key(self, keys):
        self.cdp("key", self._focus, keys)

    def screenshot(self, label, window=None, rest=0.0):
        """The screen as NN-label.png and, with a window, the page Chromium rendered for it as
        NN-label-window.png, both once that page is shown and at rest (judged from the page: `rest`, the
        host's seconds, is not needed here), and the faces of the page's text checked. Returns the paths."""
        target = None
        if window:
            title = self._x("xdotool", "getwindowname", str(window["id"]), check=False).stdout.strip()
            target = self.target(title)
            if not target:
                raise Failure("no page target for the window %r" % title)
            self.at_rest(target, label)
            # the page first, right after it came to rest: a window on its way out (the splash) may be gone
            # a moment later, and then no picture of this moment is kept
            self.check_faces(target, label)
        base = os.path.join(self.artifacts, "%02d-%s" % (self._shots + 1, label))
        if target:
            r = self.cdp("shot", target, base + "-window.png")
            if r.returncode != 0:
                raise Failure("the page of the %s picture could not be taken: %s" % (label, r.stderr.strip()[-500:]))
        self._shots += 1
        self._x("import", "-window", "root", base + ".png")
        return [base + ".png"] + ([base + "-window.png"] if target else [])

    def at_rest(self, target, label):
        """Waits until the page is shown and at rest (cdp.py settle); a page that is not fails the check."""
        try:
            r = self.cdp("settle", target, str(REST), timeout=REST + 150)
        except subprocess.TimeoutExpired:
            raise Failure("the page of the %s picture did not answer" % label) from None
        if r.returncode != 0:
            # the window's page gone (the splash leaving) or no longer answering
            raise Failure("the page of the %s picture could not be waited for: %s" % (label, r.stderr.strip()[-500:]))
        state = json.loads(r.stdout)
        self.check(state.get("atRest"), "the page of the %s picture is shown and at rest (%s)"
                   % (label, ", ".join("%s %s" % (k, v) for k, v in state.items() if k != "atRest")))

    def check_faces(self, target, label):
        """Every text the page lays out is drawn in a face of Arial's metrics or in one of the page's own
        web fonts (CSS.getPlatformFontsForNode), as on Windows."""
        r = self.cdp("faces", target, timeout=60)
        if r.returncode != 0:
            raise Failure("the faces of the %s page could not be read: %s" % (label, r.stderr.strip()[-500:]))
        texts = json.loads(r.stdout)
        wrong, used = [], {}
        for t in texts:
            for face in t["faces"]:
                name = face["familyName"] + (" (the page's)" if face["isCustomFont"] else "")
                used[name] = used.get(name, 0) + face["glyphCount"]
                if not face["isCustomFont"] and face["familyName"] not in ARIAL_METRIC:
                    wrong.append("%r (%s: %s) in %s" % (t["text"][:40], t["element"], t["family"], face["familyName"]))
        self.check(bool(texts) and not wrong,
                   "the %s page's text is drawn in faces of Arial's metrics or the page's own fonts "
                   "(%d texts; glyphs: %s)%s" % (label, len(texts), ", ".join("%s %d" % kv for kv in sorted(used.items())),
                                                 "".join("\n       " + w for w in wrong[:20])))
