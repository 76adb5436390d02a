#!/usr/bin/env python3
"""Drives the framework's demo application in real windows under Xvfb (openbox + xcompmgr) and checks,
from outside the program, the windows, the page bridge, events, the origin check and the exit path.

usage: window_test.py FW_DEMO PAGES_DIR ARTIFACT_DIR
"""
import http.server
import json
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "xvfb"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from xvfb import Display  # noqa: E402
from harness import check, failure_count  # noqa: E402

DEMO, PAGES, ARTIFACTS = sys.argv[1:4]
TIMEOUT = 60  # generous: the machine may be busy


class Program:
    def __init__(self, env, *extra):
        self.p = subprocess.Popen([DEMO, PAGES, *extra], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, prefix, timeout=TIMEOUT):
        for line in self.seen:
            if line.startswith(prefix):
                self.seen.remove(line)
                return line
        end = time.time() + timeout
        while time.time() < end:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            print("  | " + line, flush=True)
            if line.startswith(prefix):
                return line
            self.seen.append(line)
        return None

    def order(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()


class ForeignSite(http.server.BaseHTTPRequestHandler):
    reports = queue.Queue()
    gets = []

    def do_GET(self):
        ForeignSite.gets.append(self.path)
        body = open(os.path.join(PAGES, "foreign.html"), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        ForeignSite.reports.put(json.loads(self.rfile.read(n)))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def wait_pixel(x, shot_path, px, py, want, timeout=TIMEOUT):
    """Takes screenshots until the pixel has the wanted colour (painting lags on a busy machine)."""
    end = time.time() + timeout
    while True:
        got = x.pixel(x.screenshot(shot_path), px, py)
        if got == want or time.time() > end:
            return got
        time.sleep(0.5)


def window_checks(x):
    splash = x.wait_window(name="FW Splash", timeout=TIMEOUT)
    main = x.wait_window(name="FW Main", timeout=TIMEOUT)
    s, m = x.info(splash), x.info(main)
    check(s["map_state"] == "IsViewable", f"splash window is visible ({s['map_state']})")
    check(m["map_state"] == "IsUnMapped", f"main window exists but is hidden ({m['map_state']})")
    check((s["width"], s["height"]) == (500, 400), f"splash is 500x400 ({s['width']}x{s['height']})")
    check(abs(s["x"] - (1600 - 500) // 2) <= 2 and abs(s["y"] - (1000 - 400) // 2) <= 2,
          f"splash is centred ({s['x']},{s['y']})")
    check(s["depth"] == 32, f"splash has an RGBA visual (depth {s['depth']})")
    check(x.motif_decorations(splash) == 0, "splash has no decorations")
    check("_NET_WM_STATE_ABOVE" in x.net_wm_state(splash), f"splash is always on top {x.net_wm_state(splash)}")
    hints = x.normal_hints(splash)
    check(hints.get("min") == (500, 400) and hints.get("max") == (500, 400), f"splash is not resizable {hints}")
    return splash, main


def where(prog):
    """Where the main window's page is, as the page itself says (page, width, ratio, history)."""
    prog.order("eval window.where && window.where()")
    line = prog.wait_for("REPORT main", 20)
    return json.loads(line.split(" ", 2)[2]) if line else {}


def browsing_checks(x, prog, main_w, foreign):
    """Real input and page requests that a browser would act on: the window stays on its page."""
    prog.order("navigate app://localhost/second.html")
    first = prog.wait_for("REPORT main", TIMEOUT)
    first = json.loads(first.split(" ", 2)[2]) if first else {}
    check(first.get("page") == "/second.html", f"another of the application's pages opens {first}")
    m = x.info(main_w)
    cx, cy = m["x"] + m["width"] // 2, m["y"] + m["height"] // 2
    green = wait_pixel(x, os.path.join(ARTIFACTS, "main-second.png"), cx, cy, (30, 160, 70))
    check(green == (30, 160, 70), f"the second page is painted {green}")

    env = x.env()
    subprocess.run(["xdotool", "windowactivate", "--sync", str(main_w)], env=env, capture_output=True, timeout=20)
    subprocess.run(["xdotool", "mousemove", str(cx), str(cy)], env=env, capture_output=True, timeout=20)
    inputs = [
        ("Alt+Left", ["key", "--clearmodifiers", "alt+Left"]),
        ("Alt+Right", ["key", "--clearmodifiers", "alt+Right"]),
        ("the Back key", ["key", "--clearmodifiers", "XF86Back"]),
        ("the Forward key", ["key", "--clearmodifiers", "XF86Forward"]),
        ("the mouse's back button", ["click", "8"]),
        ("the mouse's forward button", ["click", "9"]),
        ("Ctrl+plus", ["key", "--clearmodifiers", "ctrl+plus"]),
        ("Ctrl+minus", ["key", "--clearmodifiers", "ctrl+minus"]),
        ("Ctrl with the wheel", ["keydown", "ctrl", "click", "--repeat", "3", "4", "keyup", "ctrl"]),
    ]
    for name, args in inputs:
        subprocess.run(["xdotool"] + args, env=env, capture_output=True, timeout=20)
        time.sleep(0.7)
        now = where(prog)
        check(now.get("page") == "/second.html", f"{name}: the window stays on its page {now}")
        check(now.get("width") == first.get("width") and now.get("ratio") == first.get("ratio"),
              f"{name}: the page keeps its zoom ({now.get('width')}, {now.get('ratio')} vs "
              f"{first.get('width')}, {first.get('ratio')})")

    # Requests to leave: another site, a file (what a dropped file opens), new windows.
    windows_before = len(x.find_windows(visible_only=True))
    gets_before = len(ForeignSite.gets)
    click = lambda px, py: subprocess.run(["xdotool", "mousemove", str(m["x"] + px), str(m["y"] + py), "click", "1"],
                                          env=env, capture_output=True, timeout=20)
    # logged: what the framework logs; None where the web view refuses by itself first (a page may not
    # open a file, nor a window without a click)
    orders = [
        ("another site", lambda: prog.order("navigate " + foreign),
         "refused to leave the application's pages for " + foreign),
        ("a file", lambda: prog.order("navigate file:///etc/hostname"), None),
        ("a click on a link with a target", lambda: click(100, 50),
         "refused to open a new window for app://localhost/index.html"),
        ("window.open", lambda: prog.order(f"eval window.open({json.dumps(foreign)})"), None),
    ]
    for name, act, logged in orders:
        act()
        if logged:
            line = prog.wait_for("LOG warn window main " + logged, 20)
            check(line is not None, f"{name}: refused and logged")
        else:
            time.sleep(1.0)
        now = where(prog)
        check(now.get("page") == "/second.html", f"{name}: the window stays on its page {now}")
    time.sleep(1.0)
    check(len(ForeignSite.gets) == gets_before, f"nothing was fetched from the other site {ForeignSite.gets}")
    windows_after = len(x.find_windows(visible_only=True))
    check(windows_after == windows_before, f"no window opened ({windows_before} before, {windows_after} after)")


def page_report(prog, script, timeout=20):
    """Runs a script in the main window's page that ends by reporting an object; answers that object."""
    prog.order("eval " + script)
    line = prog.wait_for("REPORT main", timeout)
    return json.loads(line.split(" ", 2)[2]) if line else {}


def history_and_refusal_checks(prog):
    """Steps a page takes inside its document add no history entry that going back could re-run; a
    download and a permission request from the page are refused without anything saved or asked."""
    report = "window.__PELMARK__.invoke('report', "
    r = page_report(prog, "(function () { window.__popped = 0; addEventListener('popstate', function () { "
                          "window.__popped++; }); var before = history.length; "
                          "history.pushState({step: 1}, '', '/second.html?step=1'); "
                          + report + "{before: before, after: history.length, search: location.search}); })()")
    check(r.get("search") == "?step=1" and r.get("after") == r.get("before"),
          f"a step inside the document adds no history entry {r}")
    # Back from here is the document before this one (index.html), which is refused, not a step back
    # inside this document.
    prog.order("eval history.back()")
    check(prog.wait_for("LOG warn window main refused to go back or forward in its history to "
                        "app://localhost/index.html", 20) is not None, "going back is refused and logged")
    r = page_report(prog, report + "{page: location.pathname, search: location.search, popped: window.__popped})")
    check(r == {"page": "/second.html", "search": "?step=1", "popped": 0}, f"the page did not step back {r}")

    prog.order("eval (function () { var a = document.createElement('a'); a.href = '/second.html'; "
               "a.download = 'saved.html'; document.body.appendChild(a); a.click(); })()")
    check(prog.wait_for("LOG warn window main refused to download app://localhost/second.html", 20) is not None,
          "a download is refused and logged")

    r = page_report(prog, "Notification.requestPermission().then(function (answer) { "
                          + report + "{notification: answer}); })")
    check(r.get("notification") == "denied", f"a permission request is denied {r}")
    check(prog.wait_for("LOG warn window main refused the permission notifications to app://localhost/second.html",
                        5) is not None, "the refused permission is logged")


def web_processes(pid):
    """The web processes WebKit started for the program."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and comm.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def crash_checks(x):
    """A page whose web process hangs or ends is loaded again, a few times; the next time the program
    ends with the reason."""
    prog = Program(x.env())
    check(prog.wait_for("REPORT main") is not None, "crash run: the main page reports")
    prog.order("handover")
    check(prog.wait_for("EVENT splashscreen Destroyed") is not None, "crash run: only the main window is left")
    check(prog.wait_for("SHOWN main ok") is not None, "crash run: the main window is shown")
    main_w = x.wait_window(name="FW Main", timeout=TIMEOUT)
    # A page that never returns from a script: the keys it is sent go unanswered. The keys are sent
    # only once the page has entered that script: a key sent before, which a busy machine's page may
    # answer late (WebKit waits 3 s), gives the same warning, but the page then answers and hangs with
    # nothing sent to it, which WebKit does not report again.
    prog.order("eval setTimeout(function () { window.__PELMARK__.invoke('report', {hangs: true}); for (;;) {} }, 0)")
    check(prog.wait_for('REPORT main {"hangs":true}') is not None, "the page enters a script that never returns")
    hung = None
    end = time.time() + TIMEOUT
    while hung is None and time.time() < end:
        x.activate_and_key(main_w, "a")
        hung = prog.wait_for("LOG warn the page of window main does not answer", 2)
    check(hung is not None, "a page that stops answering is noticed")
    line = prog.wait_for("LOG error the page of window main stopped answering", TIMEOUT)
    check(line is not None and line.endswith("loading app://localhost/index.html again (1 of 3)"),
          f"and, still silent, loaded again (1 of 3): {line}")
    check(prog.wait_for("REPORT main") is not None, "the page runs again (1 of 3)")
    for n in (2, 3):
        for pid in web_processes(prog.p.pid):
            os.kill(pid, 9)
        line = prog.wait_for("LOG error the page of window main ended with its web process", TIMEOUT)
        check(line is not None and line.endswith(f"loading app://localhost/index.html again ({n} of 3)"),
              f"a crashed page is loaded again ({n} of 3): {line}")
        check(prog.wait_for("REPORT main") is not None, f"the page runs again ({n} of 3)")
    for pid in web_processes(prog.p.pid):
        os.kill(pid, 9)
    try:
        code = prog.p.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        prog.p.kill()
        code = None
    err = prog.p.stderr.read()
    check(code == 101, f"the fourth crash ends the program with 101 ({code})")
    check("the page of window main ended with its web process (it crashed), after it was loaded again 3 times" in err,
          f"and says why: {err.strip()!r}")


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ForeignSite)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    foreign = f"http://127.0.0.1:{site.server_address[1]}/foreign.html"

    with Display(wm=True, compositor=True) as x:
        prog = Program(x.env())
        check(prog.wait_for("SETUP windows=2") is not None, "setup hook runs with both windows made")
        splash, main_w = window_checks(x)

        splash_report = prog.wait_for("REPORT splashscreen")
        r = json.loads(splash_report.split(" ", 2)[2]) if splash_report else {}
        check(r.get("acl") == "Command plugin:event|listen not allowed by ACL",
              f"event command refused from the splash window: {r.get('acl')!r}")

        main_report = prog.wait_for("REPORT main")
        r = json.loads(main_report.split(" ", 2)[2]) if main_report else {}
        expected_echo = {"z": 1, "a": [1, 2, {"b": None}], "s": 'quote " backslash \\ line\n é ✓'}
        check(r.get("order") == [1, 2], f"calls made at document start are answered in order {r.get('order')}")
        check(r.get("echo") == {"ok": True, "v": expected_echo}, "round trip keeps the value")
        check(r.get("no_args") == {"ok": True, "v": {}}, "no arguments are sent as an empty object")
        check(r.get("unknown") == {"ok": False, "e": "Command set_server not found"}, "unknown command text")
        check(r.get("failing") == {"ok": False, "e": 'a failure with "quotes"\nand a line break'},
              "a rejection is the error's text")
        check(r.get("twice") == {"ok": True, "v": "first"}, "a call is answered once")
        check(r.get("plugin_refused") == {"ok": False, "e": "Command plugin:demo|hello not allowed by ACL"},
              "plugin command outside the grant is refused")
        check(r.get("bad_name", {}).get("ok") is False, "a non-text command name rejects")
        listen = r.get("listen", {})
        check(listen.get("ok") is True and isinstance(listen.get("v"), int), f"listen answers an event id {listen}")
        ev = r.get("event") or [{}]
        check(ev[0] == {"event": "test::ping", "id": listen.get("v"),
                        "payload": {"Success": {"host": 'h"q', "ip_addr": "10.0.0.1", "port": 13579}}},
              f"emitted event reaches the page listener {ev}")
        check(r.get("unlisten") == {"ok": True, "v": None}, "unlisten answers null")
        check(r.get("after_unlisten") == 1, "no delivery after unlisten")
        check(r.get("dropped") == "pending", "a call that is never answered stays pending")
        check(r.get("visibility_at_report") == "hidden", "the main page runs while its window is hidden")

        s = x.info(splash)
        shot = os.path.join(ARTIFACTS, "splash.png")
        card = wait_pixel(x, shot, s["x"] + 250, s["y"] + 200, (200, 30, 60))
        corner = x.pixel(shot, s["x"] + 20, s["y"] + 20)
        check(card == (200, 30, 60), f"splash page is painted {card}")
        desktop = x.pixel(shot, 10, 10)
        check(corner == desktop, f"splash background is see-through {corner} vs desktop {desktop}")

        # Hand-over from a thread that is not the event loop's.
        prog.order("handover")
        check(prog.wait_for("EVENT splashscreen CloseRequested") is not None, "close request seen")
        check(prog.wait_for("EVENT splashscreen Destroyed") is not None, "splash destroyed")
        check(prog.wait_for("SHOWN main ok") is not None, "main shown")
        # the X server unmaps it a moment later (later still on a busy machine)
        end = time.time() + TIMEOUT
        while x.find_windows(name="FW Splash") and time.time() < end:
            time.sleep(0.1)
        check(not x.find_windows(name="FW Splash"), "splash window is gone")
        check(x.info(main_w)["map_state"] == "IsViewable", "main window is visible")
        m = x.info(main_w)
        painted = wait_pixel(x, os.path.join(ARTIFACTS, "main.png"), m["x"] + 500, m["y"] + 600, (20, 90, 200))
        check(painted == (20, 90, 200), f"main page is painted {painted}")

        # A close request from the window manager, refused, then let through.
        prog.order("block-close on")
        prog.wait_for("BLOCK on")
        x.activate_and_key(main_w, "alt+F4")
        check(prog.wait_for("EVENT main CloseRequested") is not None, "window manager close reaches the handlers")
        time.sleep(0.5)
        check(x.info(main_w)["map_state"] == "IsViewable", "a prevented close keeps the window open")

        browsing_checks(x, prog, main_w, foreign)
        history_and_refusal_checks(prog)

        prog.order("block-close off")
        prog.wait_for("BLOCK off")
        x.activate_and_key(main_w, "alt+F4")
        check(prog.wait_for("EVENT main Destroyed") is not None, "main destroyed")
        check(prog.wait_for("RUN ExitRequested") is not None, "exit requested after the last window")
        check(prog.wait_for("RUN Exit 0") is not None, "exit event")
        try:
            code = prog.p.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            prog.p.kill()
            code = None
        check(code == 0, f"process ends with 0 ({code})")

        # A failing setup hook ends the process through the caller's panic handling.
        p = subprocess.run([DEMO, PAGES, "--fail-setup"], env=x.env(), capture_output=True, text=True,
                           timeout=TIMEOUT)
        check(p.returncode == 101, f"failing setup exits 101 ({p.returncode})")
        check("Failed to setup app: forced set-up failure" in p.stderr, "failing setup message")

        crash_checks(x)

    site.shutdown()
    return failure_count()


if __name__ == "__main__":
    sys.exit(main())
