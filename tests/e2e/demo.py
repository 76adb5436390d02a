#!/usr/bin/python3
"""The program's whole job on this machine, to watch: a private network with the registration server
stand-in and a real mDNS responder, the program in the other namespace with the exam browser marked
installed, from the splash to the summary. Prints what the server received and where the screenshots
are, then ends the program and removes the namespaces. On a usable display ($DISPLAY) the program runs
in real windows and stays until its window is closed; otherwise it runs under a private Xvfb.

usage: demo.py --program PELMARK --regtool PELMARK_REG --artifacts DIR [--responder zeroconf|avahi]
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from workstation import MAIN, SPLASH, Failure, Workstation, wait_until  # noqa: E402

TIMEOUT = 90


def usable_display():
    d = os.environ.get("DISPLAY")
    if not d:
        return None
    r = subprocess.run(["xdpyinfo"], env=dict(os.environ, DISPLAY=d), capture_output=True)
    return d if r.returncode == 0 else None


PAGES = (("summary", "Registration Success"), ("search", "Searching for Server, please wait ...."),
         ("manual form", "Connect to Server"))


def page_name(page):
    """What the main window's page is, by its text: "summary", "search", "manual form", or None."""
    return next((name for name, text in PAGES if page.has_text(text)), None)


def say(text):
    print("demo: " + text, flush=True)


def show_requests(requests):
    say("the registration server received %d request(s):" % len(requests))
    for r in requests:
        print("  %s %s" % (r["method"], r["path"]))
        for k, v in r["headers"].items():
            print("    %s: %s" % (k, v))
        if r["body"]:
            print("    body (%d bytes): %s" % (len(r["body"].encode()), r["body"]))
            try:
                print("\n".join("      " + line for line in
                                json.dumps(json.loads(r["body"]), indent=2, ensure_ascii=False).splitlines()))
            except ValueError:
                pass


def run(args):
    display = usable_display()
    ws = Workstation("demo", args.artifacts, program=args.program, regtool=args.regtool,
                     responder=args.responder, display=display)
    shots = []
    ok = False
    with ws:
        say("private network up: the program in %s, the registration server stand-in and a %s responder "
            "advertising _qzm-dns._udp.local. on port 13579 in %s" % (ws.net.ns("q"), args.responder, ws.net.ns("r1")))
        say("display: " + (display + " (real windows)" if display else ws.x_env["DISPLAY"] + " (private Xvfb)"))
        prog = ws.start_program()
        try:
            splash = wait_until(lambda: ws.viewable(SPLASH), TIMEOUT, "the splash window")[0]
            time.sleep(1.5)  # let the splash animation get going
            try:
                shots.append(ws.wait_painted("splash", splash, 4))
            except Failure:
                shots.append(ws.screenshot("splash", splash)[-1])
            say("splash window on screen")
            main = wait_until(lambda: ws.viewable(MAIN), TIMEOUT, "the main window", interval=0.1)[0]
            # Discovery and registration usually end before the splash closes, so the main window often
            # opens on the summary already: the screenshot is named for the page it shows.
            shown = page_name(ws.wait_page(prog, MAIN, lambda p: page_name(p), 20, "a page in the main window"))
            shots.append(ws.wait_painted("main-" + shown.replace(" ", "-"), main, 20))
            say("main window on screen, showing the %s" % shown)
            ws.wait_page(prog, MAIN, lambda p: p.has_text("Registration Success"), TIMEOUT, "the summary page")
            time.sleep(1.2)  # the card's entry animation
            main = (ws.viewable(MAIN) or [main])[0]
            shots.append(ws.screenshot("summary", main)[-1])
            say("summary page shown: the workstation is registered")
            ok = True
        except Failure as e:
            say("the workflow did not reach the summary: %s" % e)
            shots.append(ws.screenshot("failure")[0])
        show_requests(ws.records())
        store = ws.store()
        ws.keep_logs()
        say("store.json (the program's data folder; copied to %s): %s"
            % (os.path.join(ws.artifacts, "store.json"), json.dumps(store)))
        say("screenshots:")
        for s in shots:
            print("  " + s)
        say("program output: %s; log, store and requests copied to %s" % (prog.out_path, ws.artifacts))
        if display and ok:
            say("the program keeps running in its window; close the window to end the demo")
            prog.p.wait()
        else:
            say("ending the program")
        ws.keep_logs()
    ws.remove_home()
    say("namespaces removed")
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--regtool", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--responder", default="zeroconf", choices=["zeroconf", "avahi"])
    args = ap.parse_args()
    try:
        return run(args)
    except KeyboardInterrupt:
        say("interrupted; everything was removed")
        return 130


if __name__ == "__main__":
    sys.exit(main())
