#!/usr/bin/env python3
"""The Windows program (either build: the i686 one runs as a 32-bit process on the 64-bit prefix) under
Wine on a private X display (openbox), checked from outside:
- with the test web-view environment as its WebView2Loader.dll: both windows are made with their sizes,
  styles, position and stacking, and the pages are asked for through the asset protocol, the hidden
  main window's only once the splash's content (which enters a moment after its page loaded) has been
  painted and drawn;
- the hand-over, asked for by the main page: the main window is shown, its page drawn, then the splash
  closed, and the main window ends as the foreground window;
- with the SDK's own loader and no runtime installed, and with the test environment's browser process
  ending: the message box with the panic text, the panic line already the log file's last record,
  and exit code 101 once the box is dismissed.

usage: program_window_test.py PROGRAM FAKE_LOADER REAL_LOADER WINDOW_TEXT_EXE WORK_DIR ARTIFACT_DIR [EMULATOR...]
Wine: through the build's emulator when given (the test run's prefix and server), else wine64 in the
prefix of WINEPREFIX when set, else in a fresh one in WORK_DIR.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "xvfb"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from xvfb import Display  # noqa: E402
from harness import WINE, WINESERVER, check, failure_count, wait_for, windows_path  # noqa: E402

PROGRAM, FAKE_LOADER, REAL_LOADER, WINDOW_TEXT, WORK, ARTIFACTS = sys.argv[1:7]
EMULATOR = sys.argv[7:]
TIMEOUT = 90  # generous: Wine starts slowly on a busy machine
SPLASH_PAGE = "http://app.localhost/splash"
SPLASH_CONTENT_MS = 300  # when the splash's content is first painted, after its page loaded
SCREEN = (1280, 1024)  # the size of the test run's own display, which Wine's desktop may take its size from

def wine():
    return list(EMULATOR) if EMULATOR else [WINE]


def wine_env(x):
    env = x.env()
    env.setdefault("WINEDEBUG", "-all")
    env["WINEARCH"] = "win64"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    if not EMULATOR and not os.environ.get("WINEPREFIX"):
        env["WINEPREFIX"] = os.path.join(WORK, "wineprefix")
        env["TMPDIR"] = os.path.join(WORK, "winetmp")
    return env


def program_log_lines(env):
    """The lines of the program's log file in the prefix it runs in (the user's local application-data
    folder there)."""
    prefix = os.path.join(EMULATOR[EMULATOR.index("--dir") + 1], "prefix") if EMULATOR else env["WINEPREFIX"]
    found = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local", "com.quorvanta.dev", "logs",
                                   "Pelmark.log"))
    if not found:
        return []
    with open(found[0], encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def program_copy(name, loader):
    folder = os.path.join(WORK, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    exe = os.path.join(folder, os.path.basename(PROGRAM))
    shutil.copy(PROGRAM, exe)
    shutil.copy(loader, os.path.join(folder, "WebView2Loader.dll"))
    return exe


def start(exe, env):
    # Wine's own services inherit the standard streams: files, so that nothing waits on a pipe.
    base = os.path.splitext(exe)[0]
    out, err = open(base + ".out", "w"), open(base + ".err", "w")
    p = subprocess.Popen(wine() + [exe], env=env, cwd=os.path.dirname(exe), stdin=subprocess.DEVNULL, stdout=out,
                         stderr=err)
    return p, base + ".err"


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def stacking(x):
    """The window manager's stacking order of its clients, bottom first."""
    text = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], env=x.env(), capture_output=True,
                          text=True).stdout
    return [int(w, 16) for w in text.split("#", 1)[1].replace(",", " ").split()] if "#" in text else []


def window_texts(env, title):
    """The texts of a top-level window and its children, read by a Windows program of the same desktop."""
    try:
        r = subprocess.run(wine() + [WINDOW_TEXT, title], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
    except subprocess.TimeoutExpired:
        return []
    return r.stdout.decode("utf-8", "replace").replace("\r", "").splitlines() if r.returncode == 0 else []


def with_test_environment(x, env):
    exe = program_copy("with-test-environment", FAKE_LOADER)
    log = os.path.join(WORK, "with-test-environment", "webview.log")
    # The splash's content (its logo card) enters by script a moment after the page loaded: its first
    # frames show only the white ground.
    env = dict(env, PELMARK_FAKE_WEBVIEW2_LOG=windows_path(log),
               PELMARK_FAKE_WEBVIEW2_PAGE_CALLS=f"{SPLASH_PAGE} {SPLASH_CONTENT_MS} first-contentful-paint")
    p, _ = start(exe, env)
    try:
        splash = wait_for(lambda: x.find_windows(name="Splash", visible_only=True), TIMEOUT)
        check(bool(splash), "the splash window appears")
        if not splash:
            return
        splash = splash[0]
        s = wait_for(lambda: (lambda i: i if i["map_state"] == "IsViewable" else None)(x.info(splash)), 20) \
            or x.info(splash)
        check((s["width"], s["height"]) == (500, 400), f"splash is 500x400 ({s['width']}x{s['height']})")
        cx, cy = (SCREEN[0] - 500) // 2, (SCREEN[1] - 400) // 2
        check(abs(s["x"] - cx) <= 2 and abs(s["y"] - cy) <= 2, f"splash is centred ({s['x']},{s['y']})")
        check(x.motif_decorations(splash) == 0, f"splash has no decorations ({x.prop(splash, '_MOTIF_WM_HINTS')})")
        check("_NET_WM_STATE_ABOVE" in x.net_wm_state(splash), f"splash is always on top {x.net_wm_state(splash)}")

        # The main window is made (hidden) with its size; it is never shown while the page cannot run.
        main = x.find_windows(name="Browser")
        visible_main = x.find_windows(name="Browser", visible_only=True)
        check(not visible_main, "the main window is not shown")
        check(bool(main), "the main window is made")
        if main:
            m = x.info(main[0])
            check(m["map_state"] != "IsViewable", f"the main window exists hidden ({m['map_state']})")
            check((m["width"], m["height"]) == (1000, 800), f"main is 1000x800 ({m['width']}x{m['height']})")
            check("_NET_WM_STATE_ABOVE" not in x.net_wm_state(main[0]), "main is not always on top")
            check(x.motif_decorations(main[0]) != 0, f"main keeps its decorations ({x.prop(main[0], '_MOTIF_WM_HINTS')})")
        # The web views asked for both pages (made in order: main, then splash), the hidden main window's
        # once the splash's content had been painted and drawn.
        lines = log_lines_once(log, lambda ls: len([l for l in ls if l.startswith("navigate")]) >= 2)
        print("  | " + "\n  | ".join(lines) if lines else "  | no log", flush=True)
        steps = [f"navigate {SPLASH_PAGE}", f"content {SPLASH_PAGE}", f"drawn {SPLASH_PAGE}",
                 "navigate http://app.localhost/index.html"]
        check(all(before(lines, a, b) for a, b in zip(steps, steps[1:])),
              "the main page is asked for only after the splash's content was painted and drawn")
        check(any(l.startswith("navigate http://app.localhost/splash -> 200 text/html") for l in lines),
              "the splash page is served by the asset protocol")
        check(any(l.startswith("navigate http://app.localhost/") and "-> 200 text/html" in l and "splash" not in l
                  for l in lines), "the main page is served by the asset protocol")
        env_lines = [l for l in log_lines(log) if l.startswith("environment")]
        check(len(env_lines) == 1 and " scheme=" not in env_lines[0], f"one environment, without a custom scheme {env_lines}")
        grants = [l for l in log_lines(log) if l.startswith("set permission")]
        check(len(grants) >= 2 and all(l.endswith(" for http://app.localhost") for l in grants),
              f"the grants are stored for the page origin, and taken {grants}")

        # Stacking: another window brought to the front stays below the always-on-top splash.
        other = subprocess.Popen(["xmessage", "-name", "other", "-geometry", "700x500+450+250", "in front"],
                                 env=x.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            o = wait_for(lambda: x.find_windows(name="xmessage", visible_only=True) or
                         x.find_windows(name="other", visible_only=True), 20)
            if o:
                subprocess.run(["xdotool", "windowactivate", "--sync", str(o[0])], env=x.env(), capture_output=True,
                               timeout=20)
                time.sleep(1.0)
                order = stacking(x)
                check(splash in order and o[0] in order and order.index(splash) > order.index(o[0]),
                      f"the splash stays above an activated window (stacking {order}, splash {splash}, other {o[0]})")
            else:
                check(False, "a second window for the stacking check appears")
        finally:
            stop(other)
        x.screenshot(os.path.join(ARTIFACTS, "windows-with-test-environment.png"))
        check(p.poll() is None, f"the program keeps running ({p.poll()})")
    finally:
        stop(p)


def log_lines(path):
    return open(path).read().splitlines() if os.path.exists(path) else []


def log_lines_once(path, done, timeout=30):
    """The log's lines once `done(lines)` holds, or as they are when `timeout` has passed."""
    return wait_for(lambda: (lambda ls: ls if done(ls) else None)(log_lines(path)), timeout) or log_lines(path)


def before(lines, first, then):
    """Both lines (by their start) are in the log, `first` before `then`."""
    at = lambda text: next((i for i, l in enumerate(lines) if l.startswith(text)), None)  # noqa: E731
    return at(first) is not None and at(then) is not None and at(first) < at(then)


def active_window(x):
    text = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=x.env(), capture_output=True, text=True).stdout
    return int(text.split("#", 1)[1].split(",")[0], 16) if "#" in text else None


def hand_over(x, env):
    """The main page asks for the hand-over a moment after it loaded, as the real one does once the
    search has answered."""
    main_page = "http://app.localhost/index.html"
    exe = program_copy("hand-over", FAKE_LOADER)
    log = os.path.join(WORK, "hand-over", "webview.log")
    env = dict(env, PELMARK_FAKE_WEBVIEW2_LOG=windows_path(log),
               PELMARK_FAKE_WEBVIEW2_PAGE_CALLS=f"{main_page} 1500 close_splashscreen")
    p, _ = start(exe, env)
    try:
        check(bool(wait_for(lambda: x.find_windows(name="Splash", visible_only=True), TIMEOUT)), "hand-over: the splash appears")
        main = wait_for(lambda: x.find_windows(name="Browser", visible_only=True), TIMEOUT)
        check(bool(main), "hand-over: the main window is shown")
        gone = wait_for(lambda: not x.find_windows(name="Splash", visible_only=True), 30)
        check(gone, "hand-over: the splash is gone")
        # The splash's window can leave the display a moment before its web view's close is logged.
        lines = log_lines_once(log, lambda ls: any(l.startswith("controller closed http://app.localhost/splash") for l in ls))
        print("  | " + "\n  | ".join(lines) if lines else "  | no log", flush=True)
        steps = [f"call close_splashscreen from {main_page}", f"visible true {main_page}", f"drawn {main_page}",
                 "controller closed http://app.localhost/splash"]
        check(all(before(lines, a, b) for a, b in zip(steps, steps[1:])),
              "hand-over: the main window's page becomes visible and is drawn before the splash closes")
        if main and gone:
            time.sleep(1.0)
            foreground = window_texts(env, "--foreground")
            check(foreground[:1] == ["Browser"], f"hand-over: GetForegroundWindow() is the main window ({foreground})")
            active = active_window(x)
            check(active is not None and x.find_windows(name="Browser") and active in x.find_windows(name="Browser"),
                  f"hand-over: the main window is the display's active window ({active}, {x.find_windows(name='Browser')})")
            x.screenshot(os.path.join(ARTIFACTS, "windows-after-hand-over.png"))
        check(p.poll() is None, f"hand-over: the program keeps running ({p.poll()})")
    finally:
        stop(p)


def ends_with_a_panic(x, env, folder, loader, what, panic_says):
    """The program ends as a start-up failure does: the panic line on standard error and in a message
    box, then exit code 101 once the box is dismissed."""
    exe = program_copy(folder, loader)
    p, err_path = start(exe, env)
    try:
        box = wait_for(lambda: x.find_windows(name="pelmark", visible_only=True), TIMEOUT)
        check(bool(box), f"{what}: a message box appears")
        stderr = open(err_path, errors="replace").read()
        panic = [l for l in stderr.splitlines() if l.startswith("thread 'main' panicked: ")]
        print("  | " + "\n  | ".join(panic or ["(no panic line)"]), flush=True)
        check(bool(panic) and all(part in panic[0] for part in panic_says), f"{what}: the panic line says {panic_says}")
        # Before the box is answered: the log file holds the line already, as its last record.
        lines = program_log_lines(env)
        print("  | log: " + (lines[-1] if lines else "(no log file)"), flush=True)
        check(bool(panic) and bool(lines) and re.fullmatch(r"\[[-\d]+\]\[[:\d]+\]\[app_lib\]\[ERROR\] (.*)", lines[-1])
              and lines[-1].split("[ERROR] ", 1)[1] == panic[0], f"{what}: the log file ends with the panic line")
        if box:
            x.screenshot(os.path.join(ARTIFACTS, f"message-box-{folder}.png"))
            texts = window_texts(env, "pelmark")
            print("  | box: " + "\n  | box: ".join(texts), flush=True)
            check(bool(panic) and panic[0] in texts, f"{what}: the message box shows the panic line")
        code = None
        for _ in range(3 if box else 1):
            # OK: the box's default button (again, should the key have gone elsewhere).
            if box:
                x.activate_and_key(box[0], "Return")
            try:
                code = p.wait(TIMEOUT // 3)
                break
            except subprocess.TimeoutExpired:
                pass
        check(code == 101, f"{what}: the program ends with exit code 101 ({code})")
    finally:
        stop(p)


def without_runtime(x, env):
    ends_with_a_panic(x, env, "without-runtime", REAL_LOADER, "no runtime", ["WebView2 runtime", "not installed"])


def browser_process_ends(x, env):
    # The test environment's browser process ends once the first page shows.
    env = dict(env, PELMARK_FAKE_WEBVIEW2_FAILURE="browser-exits")
    ends_with_a_panic(x, env, "browser-process-ends", FAKE_LOADER, "the browser process ends",
                      ["the WebView2 runtime's browser process ended (exit code 0x0000005e)"])


def main():
    os.makedirs(WORK, exist_ok=True)
    os.makedirs(ARTIFACTS, exist_ok=True)
    with Display(wm=True, size=SCREEN) as x:
        env = wine_env(x)
        own_prefix = not EMULATOR and not os.environ.get("WINEPREFIX")
        if own_prefix:
            shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
            os.makedirs(env["TMPDIR"], exist_ok=True)
        try:
            if own_prefix:
                # A persistent server for this run, its streams not ours.
                subprocess.run([WINESERVER, "-p"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                subprocess.run([WINE, "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=300)
            with_test_environment(x, env)
            hand_over(x, env)
            without_runtime(x, env)
            browser_process_ends(x, env)
        finally:
            if own_prefix:
                subprocess.run([WINESERVER, "-k"], env=env, capture_output=True)
                subprocess.run([WINESERVER, "-w"], env=env, capture_output=True, timeout=60)
    return failure_count()


if __name__ == "__main__":
    sys.exit(main())
