#!/usr/bin/python3
"""End-to-end runs of the real program on a private workstation (see workstation.py): real windows under
Xvfb with openbox and xcompmgr, a real mDNS responder and the registration server stand-in in a private
network, real keyboard and mouse input through xdotool, and the pages' texts read through the
accessibility bus. Window state is checked from outside with xwininfo/xprop; screenshots are kept.

usage: e2e_test.py CASE --program PELMARK --regtool PELMARK_REG --artifacts DIR [--collect PELMARK_COLLECT]
CASE: one of the names in CASES below.
"""
import argparse
import glob
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from workstation import (EXAM_BROWSER, MAIN, REGISTER_PATHS, SPLASH, SYSTEM_INFO_MEMBERS,  # noqa: E402
                         WINDOWS_10_VERSION, Failure, Page, Workstation, compact, ordered, wait_until)
from wine_workstation import WineWorkstation  # noqa: E402
from harness import check, failures  # noqa: E402  (on the path through workstation)

START = 60         # generous: cases run side by side on a busy machine
BUDGET = 30        # the search's budget before it reports "Failed"
SERVER_IP = "10.213.0.11"  # the stand-in's address in its namespace (testnet: r1)
ELSEWHERE_IP = "10.213.0.12"  # the second stand-in's (testnet: r2)
SERVER_NAME = "regserver.exam"  # a host name the workstation resolves to SERVER_IP
TIME_LIMIT = 20    # the pages' limit on the registration request
TIME_LIMIT_TEXT = "The registration server did not answer within 20 seconds."
NETWORK_ERROR_TEXT = "Failed to fetch"  # Chromium's message for a request that failed as a network error
ADDRESS_TEXT = "Type only the server's name or IP address, such as 192.168.1.170, without http://, a port or a path."
UUID7 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
EXIT_LINE = re.compile(r"^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[app_lib\]\[INFO\] 🚨 Exit requested!$", re.M)
DIALOG_TITLE = "System does not have the required application !!"
DIALOG_TEXT = "Please install the wexa browser and try again"

ARGS = None


# ---- shared checks -----------------------------------------------------------------------------------

def check_registration(ws, requests, kind):
    """One preflight and one POST to the kind's path, the POST carrying the exact compact record.
    Returns the posted record (a dict), or None."""
    path = REGISTER_PATHS[kind]
    check([(r["method"], r["path"]) for r in requests] == [("OPTIONS", path), ("POST", path)],
          "%s registration: the server got one preflight, then one POST, to %s (got %s)"
          % (kind, path, [(r["method"], r["path"]) for r in requests]))
    pre = next((r for r in requests if r["method"] == "OPTIONS"), None)
    post = next((r for r in requests if r["method"] == "POST"), None)
    if pre is None or post is None:
        return None
    h = pre["headers"]
    check(h.get("access-control-request-method") == "POST"
          and h.get("access-control-request-headers", "").lower() == "content-type" and pre["body"] == "",
          "preflight asks for POST with content-type (%s)" % h)
    check(h.get("origin") == ws.page_origin, "preflight comes from the pages' origin %s (%r)" % (ws.page_origin, h.get("origin")))
    h = post["headers"]
    check(h.get("content-type") == "application/json", "POST content-type is exactly application/json (%r)"
          % h.get("content-type"))
    check(h.get("origin") == ws.page_origin, "POST comes from the pages' origin %s (%r)" % (ws.page_origin, h.get("origin")))
    check("cookie" not in h and "authorization" not in h, "POST carries no cookie and no authorisation")
    body = post["body"]
    try:
        pairs = ordered(body)
    except ValueError:
        check(False, "POST body is JSON (%r)" % body[:200])
        return None
    check([k for k, _ in pairs] == list(SYSTEM_INFO_MEMBERS),
          "body holds the 16 members in order (%s)" % [k for k, _ in pairs])
    record = dict(pairs)
    check(compact(record) == body, "body is compact JSON, escaped the standard way")
    text_members = [m for m in SYSTEM_INFO_MEMBERS if m not in ("cpu_cores", "is_rdp", "rdp_id", "installed_app")]
    check(all(isinstance(record.get(m), str) for m in text_members), "every text member is a JSON string")
    check(isinstance(record.get("cpu_cores"), int) and not isinstance(record.get("cpu_cores"), bool)
          and record["cpu_cores"] >= 1, "cpu_cores is a bare positive integer (%r)" % record.get("cpu_cores"))
    check(record.get("is_rdp") is False and record.get("rdp_id") is None,
          "is_rdp false, rdp_id null on a local session")
    check(record.get("installed_app") is True and record.get("app_name") == EXAM_BROWSER,
          "the installed exam browser is reported (%r, %r)" % (record.get("installed_app"), record.get("app_name")))
    check(record.get("os_name") == "Windows" and record.get("os_version") == WINDOWS_10_VERSION,
          "os_name is Windows, os_version %r from the registry (%r)" % (WINDOWS_10_VERSION, record.get("os_version")))
    check(bool(UUID7.match(record.get("id", ""))), "id is a version-7 UUID (%r)" % record.get("id"))
    check(record.get("id") == ws.machine_id_in_registry(),
          "id is the machine identifier kept in the registry (%r)" % ws.machine_id_in_registry())
    if ARGS.collect:
        # The back end's own record, collected afresh on the same workstation: the page posts it unchanged.
        r = ws.run([ARGS.collect, "com.quorvanta.dev"])
        check(r.returncode == 0 and r.stdout.rstrip("\r\n") == body,
              "body is byte for byte the record the back end produces\n  posted:    %s\n  collected: %s"
              % (body, r.stdout.strip() or r.stderr.strip()))
    return record


def check_pushed(ws, expected):
    store = ws.store() or {}
    check((store.get("pushed") == {"value": True}) == expected,
          "store.json %s \"pushed\" (%s)" % ("holds" if expected else "does not hold", store))


def wait_summary(ws, prog, record=None, timeout=START):
    page = ws.wait_page(prog, MAIN, lambda p: p.has_text("Registration Success"), timeout,
                        "the summary page")
    check(True, "the main window shows the summary page")
    if record:
        # the page fetched the record afresh and shows it
        for label, value in (("System ID", record["id"]), ("Computer Name", record["computer_name"])):
            check(page.has_text(value), "summary shows %s %r" % (label, value))
    return page


SUMMARY_ENTRY = 1.0  # the summary card's entry animation (0.6 s), for pictures of the host's windows


def wait_form(ws, prog, timeout):
    return ws.wait_page(prog, MAIN, lambda p: p.has_text("Connect to Server") and p.find("entry", "Server URL"),
                        timeout, "the manual form")


def submit_address(ws, prog, address, by_enter):
    """Types the address into the form's field with real key presses and submits it."""
    page = wait_form(ws, prog, 10)
    field = page.find("entry", "Server URL")
    ws.click(field)
    wait_until(lambda: "focused" in (ws.page(prog, MAIN).find("entry", "Server URL") or {}).get("states", []),
               10, "the focus in the address field")
    ws.key("ctrl+a")
    ws.key("BackSpace")
    ws.type_text(address)
    typed = wait_until(lambda: (ws.page(prog, MAIN).find("entry", "Server URL") or {}).get("text") == address,
                       10, "the typed address in the field")
    check(bool(typed), "the field holds the typed address %r" % address)
    print("screenshot: " + ws.screenshot("typed", shown_main(ws))[-1])
    if by_enter:
        ws.key("Return")
    else:
        ws.click(ws.page(prog, MAIN).find("push button", "Submit"))


def splash_shot(ws, splash):
    """A screenshot of the splash once its page shows (it fades in); None when it never did."""
    rest = 1.5
    end = time.monotonic() + 30
    while time.monotonic() < end and ws.viewable(SPLASH):
        try:
            shot = ws.wait_painted("splash", splash, 1, rest)
        except Failure:
            continue
        finally:
            rest = 0.0
        print("screenshot: " + shot)
        return shot
    print("     the splash window left (or %d s passed) before a picture of its page was taken" % 30)
    return None


def shown_main(ws):
    """The main window for a picture of it, once it is on screen with the splash gone: the page can show
    its view while the window still waits for the hand-over (under Wine through the CPU emulator on a
    busy machine, tens of seconds), and a window lookup on a busy display can miss it for a moment."""
    return wait_until(lambda: not ws.viewable(SPLASH) and ws.viewable(MAIN), START, "the main window on screen",
                      interval=0.1)[0]


def main_window_viewable(ws):
    return ws.viewable(MAIN)


def close_and_check_exit(ws, prog):
    # The page can show its summary while the window still waits for the hand-over to be shown; under
    # Wine through the CPU emulator on a busy machine the shown window can take tens of seconds to be
    # mapped.
    try:
        main = wait_until(lambda: main_window_viewable(ws), 60, "the main window on screen")
    except Failure:
        main = None
    if not check(bool(main), "main window is on screen before closing it"):
        prog.stop()  # a later run in the same case must not find this program's window
        return
    ws.close_window(main[0]["id"])
    code = prog.wait(30)
    check(code == 0, "closing the main window ends the process with exit code 0 (%s)" % code)


def confirm_and_exit(ws, prog):
    """Presses the summary's "Confirm & Exit": the program ends as when its main window is closed."""
    page = ws.page(prog, MAIN)
    ws.click(page.find("push button", "Confirm & Exit"))
    code = prog.wait(30)
    check(code == 0, "\"Confirm & Exit\" ends the program with exit code 0 (%s)" % code)
    check(bool(EXIT_LINE.search(ws.log_text())), "the log holds \"🚨 Exit requested!\", as for a closed window")
    check(not ws.windows(MAIN) and not ws.windows(SPLASH), "no window of the program is left")


def wait_error_text(ws, prog, text, timeout):
    return ws.wait_page(prog, MAIN, lambda p: p.has_text(text), timeout, "%r on the form" % text)


# ---- the cases ---------------------------------------------------------------------------------------

def case_windows(ws):
    """The two windows, the splash's looks, the hidden main window and the exit path. No server is
    reachable, so the main page stays on its search view while the windows are examined."""
    prog = ws.start_program()
    splash = wait_until(lambda: ws.viewable(SPLASH), START, "the splash window on screen")[0]
    mains = ws.windows(MAIN)
    check(len(mains) >= 1, "a main window exists while the splash shows")
    check(not ws.viewable(MAIN), "the main window is created hidden")
    check((splash["width"], splash["height"]) == (500, 400), "splash is 500 x 400 (%sx%s)"
          % (splash["width"], splash["height"]))
    sw, sh = 1600, 1000
    check(abs(splash["x"] - (sw - 500) // 2) <= 2 and abs(splash["y"] - (sh - 400) // 2) <= 2,
          "splash is centred on the screen (%s,%s)" % (splash["x"], splash["y"]))
    check("_NET_WM_STATE_ABOVE" in ws.prop(splash["id"], "_NET_WM_STATE"), "splash is always on top")
    motif = ws.prop(splash["id"], "_MOTIF_WM_HINTS")
    nums = re.findall(r"0x[0-9a-f]+|\d+", motif.split("=", 1)[1]) if "=" in motif else []
    check(len(nums) >= 3 and int(nums[0], 0) & 2 and int(nums[2], 0) == 0,
          "splash asks for no decorations (%s)" % motif)
    frame = ws.prop(splash["id"], "_NET_FRAME_EXTENTS")
    check("= 0, 0, 0, 0" in frame or "not found" in frame,
          "openbox draws no frame around the splash (%s)" % frame)
    check(splash["depth"] == 32, "splash has a window with an alpha channel (depth %s)" % splash["depth"])
    hints = ws.prop(splash["id"], "WM_NORMAL_HINTS")
    check("minimum size: 500 by 400" in hints and "maximum size: 500 by 400" in hints,
          "splash cannot be resized")
    # Whether the splash page paints before the splash leaves depends on the machine's load (six
    # programs starting side by side can keep it blank for its whole life), so it is only reported.
    splash_shot(ws, splash)

    # The main window stays hidden until its page asks for the splash to close (5 s after the search
    # command answered), and then replaces the splash.
    main = wait_until(lambda: ws.viewable(MAIN), START, "the main window on screen", interval=0.05)[0]
    shown = time.monotonic()
    check(shown - prog.started >= 5.0, "main window was hidden for at least 5 s after start (%.1f s)"
          % (shown - prog.started))
    wait_until(lambda: not ws.viewable(SPLASH), 10, "the splash window gone", interval=0.05)
    overlap = time.monotonic() - shown
    print("     (the splash left %.2f s after the main window was mapped)" % overlap)
    check(overlap < 3.0, "the splash window is gone once the main window shows, within the hand-over's "
          "2 s bound (%.2f s)" % overlap)
    check((main["width"], main["height"]) == (1000, 800), "main window is 1000 x 800 (%sx%s)"
          % (main["width"], main["height"]))
    check("_NET_WM_STATE_ABOVE" not in ws.prop(main["id"], "_NET_WM_STATE"), "main window is not always on top")
    page = ws.wait_page(prog, MAIN, lambda p: p.has_text("Searching for Server, please wait ...."), 20,
                        "the searching view")
    check(bool(page), "main window shows the searching view")
    shot = ws.screenshot("main-searching", main, rest=1.0)[-1]
    print("screenshot: " + shot)
    check(ws.spread(shot) > 1, "the main page is painted in its window")

    close_and_check_exit(ws, prog)
    log = ws.log_text()
    check(bool(EXIT_LINE.search(log)), "the log holds \"[date][time][app_lib][INFO] 🚨 Exit requested!\"")
    check(not ws.windows(MAIN) and not ws.windows(SPLASH), "no window of the program is left")
    check(ws.records() == [], "nothing was posted")


def case_auto(ws):
    prog = ws.start_program()
    splash = wait_until(lambda: ws.viewable(SPLASH), START, "the splash window on screen")[0]
    splash_shot(ws, splash)
    main = wait_until(lambda: ws.viewable(MAIN), START, "the main window on screen", interval=0.1)[0]
    wait_until(lambda: not ws.viewable(SPLASH), 3.0, "the splash window gone once the main window shows", 0.05)
    shown = time.monotonic()
    shot = ws.wait_painted("main", main, 15)
    print("screenshot: %s (painted %.1f s after the window was mapped)" % (shot, time.monotonic() - shown))
    requests = wait_until(lambda: [r for r in ws.records() if r["method"] == "POST"] and ws.records(), START,
                          "the registration POST")
    record = check_registration(ws, requests, "auto")
    wait_summary(ws, prog, record)
    main = ws.viewable(MAIN)
    check(bool(main) and not ws.viewable(SPLASH), "main window visible with the summary, splash gone")
    print("screenshot: " + ws.screenshot("summary", shown_main(ws), rest=SUMMARY_ENTRY)[-1])
    wait_until(lambda: (ws.store() or {}).get("pushed"), 10, "the pushed flag in store.json")
    check_pushed(ws, True)
    time.sleep(1.0)
    check(len(ws.records()) == 2, "no further request reached the server")
    close_and_check_exit(ws, prog)


def case_no_server(ws):
    """No responder answers: after the search budget the manual form shows; the typed address registers."""
    prog = ws.start_program()
    wait_until(lambda: ws.viewable(MAIN), START, "the main window on screen")
    page = wait_form(ws, prog, BUDGET + START)
    waited = time.monotonic() - prog.started
    check(waited >= BUDGET, "the manual form shows only after the %d s search budget (%.1f s)" % (BUDGET, waited))
    check(page.find("push button", "Submit") is not None, "the form offers its Submit button")
    check(ws.records() == [], "nothing was posted before the form was used")
    print("screenshot: " + ws.screenshot("manual-form", shown_main(ws), rest=0.6)[-1])
    submit_address(ws, prog, SERVER_IP, by_enter=False)
    requests = wait_until(lambda: [r for r in ws.records() if r["method"] == "POST"] and ws.records(), START,
                          "the manual registration POST")
    record = check_registration(ws, requests, "manual")
    wait_summary(ws, prog, record)
    print("screenshot: " + ws.screenshot("summary", shown_main(ws), rest=SUMMARY_ENTRY)[-1])
    wait_until(lambda: (ws.store() or {}).get("pushed"), 10, "the pushed flag in store.json")
    check_pushed(ws, True)
    confirm_and_exit(ws, prog)
    check(len(ws.records()) == 2, "nothing more was posted")


def case_status_500(ws):
    """The server answers 500: the automatic run fails over to the form, and a manual submit shows the
    status; nothing is marked pushed."""
    prog = ws.start_program()
    wait_form(ws, prog, START + 10)
    auto = wait_until(lambda: len(ws.records()) >= 2 and ws.records(), 10, "the automatic attempt")
    check_registration(ws, auto, "auto")
    check_pushed(ws, False)
    wait_until(lambda: ws.viewable(MAIN), START, "the main window on screen")
    submit_address(ws, prog, SERVER_IP, by_enter=True)
    page = ws.wait_page(prog, MAIN, lambda p: p.has_text("Registration failed with status: 500"), START,
                        "the error text under the button")
    check(bool(page), "the form shows \"Registration failed with status: 500\"")
    check(page.find("push button", "Submit") is not None and page.has_text("Connect to Server"),
          "the page stays on the form with its idle Submit button")
    print("screenshot: " + ws.screenshot("manual-500", shown_main(ws), rest=0.5)[-1])
    manual = ws.records()[2:]
    check_registration(ws, manual, "manual")
    check_pushed(ws, False)


def case_no_exam_browser(ws):
    """The exam browser is not installed: the missing-application dialog shows and nothing is posted."""
    prog = ws.start_program()
    page = ws.wait_page(prog, MAIN, lambda p: p.has_text(DIALOG_TITLE), START + 10, "the missing-application dialog")
    check(page.has_text(DIALOG_TEXT), "the dialog asks to install the exam browser")
    wait_until(lambda: ws.viewable(MAIN), START, "the main window on screen")
    time.sleep(2.0)  # the dialog's entry animation, and time for a request that must not come
    print("screenshot: " + ws.screenshot("missing-app", shown_main(ws))[-1])
    check(ws.records() == [], "nothing reached the server (%d requests)" % len(ws.records()))
    check_pushed(ws, False)
    page = ws.page(prog, MAIN)
    check(page.has_text(DIALOG_TITLE), "the dialog stays until Close is pressed")
    ws.click(page.find("push button", "Close"))
    wait_form(ws, prog, 20)
    check(True, "Close leads to the manual form")
    check(ws.records() == [], "still nothing posted")


def case_restart(ws):
    """Two runs on one workstation (found through Avahi): both register, with the same id."""
    ids = []
    for run in (1, 2):
        before = len(ws.records())
        prog = ws.start_program()
        requests = wait_until(lambda: len(ws.records()) >= before + 2 and ws.records()[before:], START + 10,
                              "registration of run %d" % run)
        record = check_registration(ws, requests, "auto")
        ids.append(record and record["id"])
        wait_summary(ws, prog, record)
        print("screenshot: " + ws.screenshot("summary-run%d" % run, shown_main(ws), rest=SUMMARY_ENTRY)[-1])
        close_and_check_exit(ws, prog)
    check(ids[0] is not None and ids[0] == ids[1], "both registrations carry the same id (%s)" % ids)
    store = ws.store() or {}
    check(store.get("pushed") == {"value": True}, "store.json holds \"pushed\" after the second run")


def case_silent_server(ws):
    """The server takes the connection and never answers: after the time limit the form shows a plain
    message and is usable again. (The responder advertises another port, so the form comes at once.)"""
    prog = ws.start_program()
    wait_form(ws, prog, START + 10)
    wait_until(lambda: ws.viewable(MAIN), START, "the main window on screen")
    submit_address(ws, prog, SERVER_IP, by_enter=True)
    wait_until(lambda: ws.records(), 20, "the request reaching the silent server")
    sent = time.monotonic()
    page = ws.wait_page(prog, MAIN, lambda p: p.has_text("Tunnelling ..."), 10, "the busy button")
    check(bool(page), "the form is busy while the server stays silent")
    page = wait_error_text(ws, prog, TIME_LIMIT_TEXT, TIME_LIMIT + 15)
    waited = time.monotonic() - sent
    check(waited >= TIME_LIMIT - 1, "the message comes after the %d s limit (%.1f s)" % (TIME_LIMIT, waited))
    check(page.find("push button", "Submit") is not None, "the Submit button is back")
    print("screenshot: " + ws.screenshot("time-limit", shown_main(ws))[-1])
    check_pushed(ws, False)


def case_redirect(ws):
    """The server answers the POST with a 307 to another host: the record goes nowhere else, the run
    fails over to the form, and a manual submit fails the same way."""
    prog = ws.start_program()
    wait_form(ws, prog, START + 10)
    auto = ws.records()
    check([(r["method"], r["path"]) for r in auto] == [("OPTIONS", REGISTER_PATHS["auto"]), ("POST", REGISTER_PATHS["auto"])],
          "the automatic run sent its preflight and POST to the found server only")
    wait_until(lambda: ws.viewable(MAIN), START, "the main window on screen")
    submit_address(ws, prog, SERVER_IP, by_enter=False)
    wait_until(lambda: len(ws.records()) >= 4, 20, "the manual attempt")
    page = ws.wait_page(prog, MAIN, lambda p: p.find("push button", "Submit"), 20, "the failed attempt")
    time.sleep(1.0)
    page = ws.page(prog, MAIN)
    print("     the form shows: " + page.describe())
    check(page.has_text("Connect to Server") and not page.has_text("Registration Success"),
          "the form stays, and no success is shown")
    print("screenshot: " + ws.screenshot("redirect", shown_main(ws))[-1])
    time.sleep(1.0)
    check(ws.records(elsewhere=True) == [], "nothing reached the host the redirect named (%d requests)"
          % len(ws.records(elsewhere=True)))
    check_pushed(ws, False)


def case_typed_addresses(ws):
    """Addresses typed into the form: anything but a bare host is refused under the field and sends
    nothing; a bare address, blanks around it, or a host name reach the server. (It answers 500, so
    the form stays for the next address; the responder advertises another port.)"""
    prog = ws.start_program()
    wait_form(ws, prog, START + 10)
    wait_until(lambda: ws.viewable(MAIN), START, "the main window on screen")
    # refused and accepted ones in turn, so each refusal's message is a new one
    table = [
        (SERVER_IP + "/x?y#", False),
        ("  %s  " % SERVER_IP, True),
        (SERVER_IP + ":8080", False),
        (SERVER_NAME, True),
        ("http://" + SERVER_IP, False),
        ("user@" + SERVER_IP, False),
    ]
    for typed, accepted in table:
        before = len(ws.records())
        submit_address(ws, prog, typed, by_enter=True)
        if accepted:
            posts = wait_until(lambda: [r for r in ws.records()[before:] if r["method"] == "POST"], 20,
                               "the POST for %r" % typed)
            wait_error_text(ws, prog, "Registration failed with status: 500", 20)
            check(len(posts) == 1 and posts[0]["path"] == REGISTER_PATHS["manual"]
                  and posts[0]["headers"].get("host") == "%s:13579" % typed.strip(),
                  "%r is posted to port 13579 of %s" % (typed, typed.strip()))
        else:
            page = wait_error_text(ws, prog, ADDRESS_TEXT, 10)
            field = page.find("entry", "Server URL")
            message = next(n for n in page.nodes if ADDRESS_TEXT in (n["name"], (n["text"] or "").strip()))
            button = page.find("push button", "Submit")
            check(field["box"][1] < message["box"][1] < button["box"][1], "the message for %r is under the field" % typed)
            if typed.endswith("#"):
                print("screenshot: " + ws.screenshot("bad-address", shown_main(ws))[-1])
            time.sleep(0.5)
            check(len(ws.records()) == before, "nothing is sent for %r" % typed)
    check_pushed(ws, False)


def case_no_grant(ws):
    """Local Network Access without the grant (the web views' profile refuses to store it): neither the
    automatic registration nor a typed address, an IP address or a host name that resolves to the
    server's private address, reaches the server; each fails as a network error."""
    prog = ws.start_program()
    wait_form(ws, prog, START + 10)
    wait_until(lambda: ws.viewable(MAIN), START, "the main window on screen")
    check(ws.records() == [], "the automatic registration did not reach the server (%d requests)" % len(ws.records()))
    # a refused address between the two, so the second failure's message is a new one
    for typed, refused in ((SERVER_IP, False), (SERVER_IP + ":8080", True), (SERVER_NAME, False)):
        submit_address(ws, prog, typed, by_enter=True)
        wait_error_text(ws, prog, ADDRESS_TEXT if refused else NETWORK_ERROR_TEXT, 20)
        time.sleep(0.5)
        check(ws.records() == [], "nothing reached the server for %r" % typed)
    print("screenshot: " + ws.screenshot("without-grant", shown_main(ws))[-1])
    check_pushed(ws, False)


def case_read_only_store(ws):
    """The server takes the record but the store cannot be written: the summary shows all the same,
    nothing is posted twice, and store.json stays as it was."""
    prog = ws.start_program()
    requests = wait_until(lambda: [r for r in ws.records() if r["method"] == "POST"] and ws.records(), START,
                          "the registration POST")
    record = check_registration(ws, requests, "auto")
    wait_summary(ws, prog, record)
    print("screenshot: " + ws.screenshot("summary", shown_main(ws), rest=SUMMARY_ENTRY)[-1])
    check(ws.store() is None, "store.json was not written (%s)" % ws.store())
    time.sleep(1.0)
    check(len(ws.records()) == 2, "the record was posted once")
    failed = re.findall(r"^\[[^]]*\]\[[^]]*\]\[app_lib::commands\]\[ERROR\] Registered with the server, but saving "
                        r"that on this workstation failed: (.+)$", ws.log_text(), re.M)
    check(len(failed) == 1, "the log says once that the registration could not be saved: %s" % failed)
    close_and_check_exit(ws, prog)


def web_processes(pid):
    """The web processes WebKit started for the program."""
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        if int(text[text.rindex(")") + 2:].split()[1]) == pid and comm.startswith("WebKitWebProces"):
            found.append(int(stat.split("/")[2]))
    return found


def case_page_keeps_crashing(ws):
    """The summary page's web process ends again and again: the page is loaded again three times, and
    the fourth end ends the program. Its reason goes to the log file, a dialog shows it with the
    program's windows hidden, and the program ends with 101 once the dialog is answered."""
    prog = ws.start_program()
    wait_summary(ws, prog)
    for n in (1, 2, 3, 4):
        crashed = web_processes(prog.pid)
        check(bool(crashed), "a web process to end (%d)" % n)
        for pid in crashed:
            os.kill(pid, signal.SIGKILL)
        if n == 4:
            break
        wait_until(lambda: "again (%d of 3)" % n in prog.output(), START, "reload %d of 3" % n)
        check(True, "the page is loaded again (%d of 3)" % n)
        wait_summary(ws, prog)
    reason = "the page of window main ended with its web process (it crashed), after it was loaded again 3 times"
    line = "thread 'main' panicked: " + reason

    def dialog_with_the_reason():
        if not prog.running():
            raise Failure("the program ended (code %s) before its dialog was answered" % prog.p.returncode)
        return next((page for page in map(Page, ws.pages(prog)) if page.has_text(line)), None)
    dialog = wait_until(dialog_with_the_reason, START, "the dialog with the reason", interval=0.4)
    check(True, "a dialog shows %r" % line)
    box = ws.viewable("pelmark")
    check(bool(box), "the dialog's window is named pelmark, as the Windows build's box")
    print("screenshot: " + ws.screenshot("fatal-end", (box or [None])[0])[-1])
    check(not ws.viewable(MAIN), "the main window is hidden while the dialog is up")
    logged = ws.log_text()
    check(logged.endswith("[app_lib][ERROR] " + line + "\n"), "the log file ends with the reason: %r" % logged[-300:])
    check(prog.running(), "the program waits for the dialog's answer")
    ok = dialog.find("push button", "OK") or dialog.find("push button", "_OK")
    check(bool(ok), "the dialog has an OK button (%s)" % dialog.describe())
    if ok:
        ws.click(ok)
    code = prog.wait(30)
    check(code == 101, "the program ends with 101 once the dialog is answered (%s)" % code)


def watch_events(watch):
    """The lines of the window watcher so far: (epoch s, kind, window name, what it shows)."""
    out = []
    for line in watch:
        kind, _, rest = line.rstrip("\n").partition(" ")
        name = next((n for n in (SPLASH, MAIN) if rest.startswith(n + " ")), None)
        if name is not None:
            f = rest[len(name) + 1:].split()
            out.append((float(f[0]) / 1000.0, kind, name, f[1] if len(f) > 1 else None))
    return out


def screen_gaps(events, until=None):
    """From the splash's first frame with content until the main window's page shows with the splash
    gone (or until `until`), the spans (start, end, kind, what) in which the screen shows neither
    window's content (kind "neither") or shows the main window empty ("empty"). Lines of one grab
    share their time and are taken together. Also whether the splash's content and the main page after
    it were seen."""
    shows = {SPLASH: None, MAIN: None}
    started = ended = False
    bad, since, what = [], None, None
    for t in sorted({t for t, _, _, _ in events}):
        for _, kind, name, seen in (e for e in events if e[0] == t):
            if kind in ("MAPPED", "UNMAPPED"):
                shows[name] = None
            elif kind == "SHOWS":
                shows[name] = seen
        if not started and shows[SPLASH] == "content":
            started = True
        if not started:
            continue
        if since is not None:
            bad.append((since, t) + what)
            since = None
        if shows[MAIN] == "content" and shows[SPLASH] is None:
            ended = True
            break
        if shows[MAIN] in ("blank", "desktop"):
            since, what = t, ("empty", "the main window shown empty (%s)" % shows[MAIN])
        elif "content" not in shows.values():
            since, what = t, ("neither", "neither window (splash %s, main %s)" % (shows[SPLASH], shows[MAIN]))
    if since is not None and until is not None:
        bad.append((since, until) + what)
    return started, ended, bad


def check_hand_over(ws, page_text, what):
    """Grabs the screen every 15 ms from before the start until the main page shows: at every grab
    after the splash's first frame, the splash or the main page is on screen."""
    if not ARGS.watch:
        raise Failure("no window watcher was given (--watch)")
    watch = subprocess.Popen([ARGS.watch, SPLASH, MAIN], env=ws.env(), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(watch.stdout), daemon=True)
    reader.start()
    try:
        time.sleep(0.3)
        ws.launched = time.time()
        prog = ws.start_program()
        wait_until(lambda: ws.viewable(MAIN), START, "the main window on screen", interval=0.1)
        # until the main page is on screen with the splash gone (the page's text is read only then: the
        # accessibility tree's questions take the page's own time)
        try:
            wait_until(lambda: screen_gaps(watch_events(list(lines)))[1], START, "the main page on screen", 0.1)
        except Failure:
            pass
    finally:
        stopped = time.time()
        if watch.poll() is None:
            watch.stdin.write("stop\n")
            watch.stdin.flush()
        watch.wait(10)
        reader.join(10)
    with open(os.path.join(ws.artifacts, "watch.txt"), "w") as f:
        f.writelines(lines)
    ws.wait_page(prog, MAIN, lambda p: p.has_text(page_text), START, what)
    started, ended, bad = screen_gaps(watch_events(lines), until=stopped)
    check(started, "the splash's page showed")
    check(ended, "the main window's page showed after the splash left")
    for start, end, _, why in bad:
        print("     %.0f ms: %s" % ((end - start) * 1000, why))
    gaps = [(s, e) for s, e, kind, _ in bad if kind == "neither"]
    check(not gaps, "from the splash's first frame to the main page, the splash or the main page is on screen "
          "at every grab (%d spans without: %s)" % (len(gaps), ", ".join("%.0f ms" % ((e - s) * 1000)
                                                                          for s, e in gaps)))
    return prog, watch_events(lines)


# The longest the core holds hidden windows' pages for a shown page's drawn report.
HELD_PAGES_LIMIT = 4.0


def case_hand_over(ws):
    """The hand-over with a server found: the main window first shows the summary. The main page loads
    once the splash's content is on screen, so the registration reaches the server after the splash's
    first frame with its content (its logo card), not while the splash still shows its empty ground."""
    prog, events = check_hand_over(ws, "Registration Success", "the summary page")
    content = next((t for t, kind, name, seen in events if kind == "SHOWS" and name == SPLASH and seen == "content"),
                   None)
    posted = [r for r in ws.records() if r["method"] == "POST"]
    check(len(posted) == 1, "the record was posted once (%d POSTs)" % len(posted))
    # the POST is the last request the server stand-in wrote down
    at = os.path.getmtime(ws.record_file)
    print("     the registration reached the server %.0f ms after the splash's first frame with its content"
          % ((at - content) * 1000 if content else float("nan")))
    check(content is not None, "the splash's content showed")
    # Held pages load at the latest 4 s after the start even without a drawn report (a machine too slow to
    # paint the splash by then); only then may the registration come first.
    late = content - ws.launched >= HELD_PAGES_LIMIT
    if late and at <= content:
        print("     the splash's content came %.1f s after the start, past the %.0f-s limit for held pages"
              % (content - ws.launched, HELD_PAGES_LIMIT))
    else:
        check(at > content, "the registration reaches the server after the splash's content is on screen")
    close_and_check_exit(ws, prog)


def case_hand_over_search(ws):
    """The hand-over with no server: the main window first shows the search."""
    prog, _ = check_hand_over(ws, "Searching for Server, please wait ....", "the searching view")
    close_and_check_exit(ws, prog)


CASES = {
    "hand_over": (case_hand_over, dict()),
    "hand_over_search": (case_hand_over_search, dict(server=False, responder=None)),
    "windows": (case_windows, dict(server=False, responder=None)),
    "auto": (case_auto, dict()),
    "no_server": (case_no_server, dict(responder=None)),
    "status_500": (case_status_500, dict(status=500)),
    "no_exam_browser": (case_no_exam_browser, dict(exam_browser=False)),
    "restart": (case_restart, dict(responder="avahi")),
    "silent_server": (case_silent_server, dict(server_args=["--silent"], responder_port=8080)),
    "redirect": (case_redirect, dict(elsewhere=True, server_args=[
        "--redirect", "http://%s:13579%s" % (ELSEWHERE_IP, REGISTER_PATHS["auto"])])),
    "typed_addresses": (case_typed_addresses, dict(status=500, responder_port=8080,
                                                   names={SERVER_NAME: SERVER_IP})),
    "read_only_store": (case_read_only_store, dict(read_only_store=True)),
    "page_keeps_crashing": (case_page_keeps_crashing, dict()),
    # the Windows build's only (its web views' grants)
    "no_grant": (case_no_grant, dict(grants=False, names={SERVER_NAME: SERVER_IP})),
}

# The cases the Windows build runs too (the program under Wine, its pages in Chromium); the others look
# at what only the host build's windows show (sizes, depth, the splash's looks) or at its files.
WINDOWS_CASES = ("auto", "no_server", "status_500", "no_exam_browser", "restart", "silent_server", "redirect",
                 "typed_addresses", "no_grant")


def main():
    global ARGS, START
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--program", required=True)
    ap.add_argument("--regtool", help="pelmark-reg (host build)")
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--collect", default="")
    ap.add_argument("--watch", default="", help="the window watcher that grabs the screen (bench/startup/watch.c)")
    ap.add_argument("--loader", help="Windows build: the Chromium web-view environment's WebView2Loader.dll")
    ap.add_argument("--wine-dir", help="Windows build: the folder of the build's Wine prefix (wine-run.sh --dir)")
    ARGS = ap.parse_args()
    func, options = CASES[ARGS.case]
    artifacts = os.path.join(ARGS.artifacts, ARGS.case)
    if ARGS.loader:
        if ARGS.case not in WINDOWS_CASES:
            ap.error("%s is not a case of the Windows build" % ARGS.case)
        START = 120  # Wine starts a program in a fresh prefix slowly on a busy machine
        ws = WineWorkstation(ARGS.case, artifacts, program=ARGS.program, loader=ARGS.loader, wine_dir=ARGS.wine_dir,
                             check=check, **options)
    else:
        if not ARGS.regtool:
            ap.error("--regtool is needed for the host build")
        ws = Workstation(ARGS.case, artifacts, program=ARGS.program, regtool=ARGS.regtool, **options)
    try:
        with ws:
            try:
                func(ws)
            finally:
                if ws.display is not None:
                    ws.screenshot("last")
                ws.keep_logs()
    except Failure as e:
        failures.append(str(e))
        print("FAIL " + str(e), flush=True)
    finally:
        ws.remove_home()
    print("artifacts: " + artifacts)
    if failures:
        print("%s: %d check(s) failed" % (ARGS.case, len(failures)))
        return 1
    print("%s: all checks passed" % ARGS.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
