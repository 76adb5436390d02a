#!/usr/bin/env python3
"""The Windows build for users whose profile folder is not named in ASCII, under wine64.

For each user name of the table a private Wine prefix is made with that name as the user (Wine names
the profile folder C:\\users\\<name> after the Unix user name in $USER), and in it:
- the program itself (with the test web-view environment as its WebView2Loader.dll) makes its log folder
  <profile>\\AppData\\Local\\<identifier>\\logs and gives the web view <profile>\\AppData\\Local\\<identifier>
  as its data folder;
- the collector (pelmark-collect, the work of get_system_info) writes store.json into
  <profile>\\AppData\\Roaming\\<identifier>;
- the OS layer's and the store's own tests of these folders pass with this profile's folders (the store's
  tests also write and read a log file in the profile's temporary folder);
and no other folder appears beside the profile (such as the name decoded in another code page).

usage: profile_test.py WORK_DIR IDENTIFIER PRODUCT PROGRAM FAKE_LOADER COLLECT OSLAYER_TESTS STORE_TESTS
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "xvfb"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from xvfb import Display  # noqa: E402
from harness import WINE, WINESERVER, check, failure_count, wait_for, windows_path  # noqa: E402

WORK, IDENTIFIER, PRODUCT, PROGRAM, FAKE_LOADER, COLLECT, OSLAYER_TESTS, STORE_TESTS = sys.argv[1:9]
TIMEOUT = 120  # generous: Wine starts slowly on a busy machine

# A letter of Latin-1; letters beyond it (Latin Extended-A and a CJK ideograph).
USERS = ["José", "Łucja李"]


class Prefix:
    """A private Wine prefix whose user is `user`, with its own wine server."""

    def __init__(self, root, user, display):
        self.root = root
        self.user = user
        shutil.rmtree(root, ignore_errors=True)
        home = os.path.join(root, "home")
        os.makedirs(home)
        os.makedirs(os.path.join(root, "tmp"))
        self.env = display.env(dict(os.environ))
        self.env.update({
            "WINEPREFIX": os.path.join(root, "prefix"), "TMPDIR": os.path.join(root, "tmp"), "HOME": home,
            "USER": user, "LOGNAME": user, "USERNAME": user, "WINEDEBUG": "-all", "WINEARCH": "win64",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
        })
        self.env.pop("PELMARK_FAKE_WEBVIEW2_LOG", None)
        # The prefix is made by wineboot; its server then stays for this user's runs, its streams not ours.
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run([WINESERVER, "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.users = os.path.join(root, "prefix", "drive_c", "users")
        self.profile = os.path.join(self.users, user)

    def run(self, args, timeout=TIMEOUT, env=None):
        out = os.path.join(self.root, "run.out")
        with open(out, "wb") as f:
            try:
                r = subprocess.run([WINE] + args, env=env or self.env, stdin=subprocess.DEVNULL, stdout=f,
                                   stderr=subprocess.STDOUT, timeout=timeout)
                code = r.returncode
            except subprocess.TimeoutExpired:
                code = None
        return code, open(out, "rb").read().decode("utf-8", "replace")

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True)
        subprocess.run([WINESERVER, "-w"], env=self.env, capture_output=True, timeout=60)


def program_run(prefix):
    """Starts the program, waits for its log and its web-view environment, then ends it."""
    folder = os.path.join(prefix.root, "program")
    os.makedirs(folder)
    exe = os.path.join(folder, os.path.basename(PROGRAM))
    shutil.copy(PROGRAM, exe)
    shutil.copy(FAKE_LOADER, os.path.join(folder, "WebView2Loader.dll"))
    webview_log = os.path.join(folder, "webview.log")
    env = dict(prefix.env, PELMARK_FAKE_WEBVIEW2_LOG=windows_path(webview_log))
    local = os.path.join(prefix.profile, "AppData", "Local", IDENTIFIER)
    log = os.path.join(local, "logs", PRODUCT + ".log")
    with open(os.path.join(folder, "program.out"), "wb") as out:
        p = subprocess.Popen([WINE, exe], env=env, cwd=folder, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT)
    try:
        def environment_line():
            if not os.path.exists(webview_log):
                return None
            return next((l for l in open(webview_log, encoding="utf-8", errors="replace").read().splitlines()
                         if l.startswith("environment ")), None)
        line = wait_for(environment_line, TIMEOUT)
        # "environment user_data=FOLDER[ scheme=…]": the folder, up to the line's end or the next field
        data_folder = line.split(" ", 2)[1] if line else None
        check(data_folder == f"user_data=C:\\users\\{prefix.user}\\AppData\\Local\\{IDENTIFIER}",
              f"the web view's data folder is in the profile ({line})")
        # The file itself comes with the first record after start-up, which this run does not reach (the
        # pages' commands make them); writing the log file in such a folder is what store_test checks.
        check(bool(wait_for(lambda: os.path.isdir(os.path.dirname(log)), 30)),
              f"the log folder is made in the profile ({os.path.relpath(os.path.dirname(log), prefix.root)})")
        check(p.poll() is None, f"the program keeps running ({p.poll()})")
    finally:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    print("  | " + "\n  | ".join(open(os.path.join(folder, "program.out"), "rb").read()
                                 .decode("utf-8", "replace").splitlines()[-12:]), flush=True)


def one_user(user, display, index):
    print(f"== user {user}", flush=True)
    prefix = Prefix(os.path.join(WORK, f"user{index}"), user, display)
    try:
        check(os.path.isdir(prefix.profile), f"Wine made the profile folder {prefix.user}")
        if not os.path.isdir(prefix.profile):
            return
        program_run(prefix)

        code, out = prefix.run([COLLECT, IDENTIFIER])
        store = os.path.join(prefix.profile, "AppData", "Roaming", IDENTIFIER, "store.json")
        check(code == 0, f"the collector ran ({code}: {out.strip()[-300:]})")
        check(os.path.isfile(store) and '"id"' in open(store, encoding="utf-8", errors="replace").read(),
              f"store.json with the machine identifier is in the profile ({os.path.relpath(store, prefix.root)})")

        for exe, cases in ((OSLAYER_TESTS, "SystemProbes.UserFolders*:Table/PathText.*"),
                           (STORE_TESTS, "Store.*")):
            code, out = prefix.run([exe, "--gtest_filter=" + cases])
            tail = "\n  | ".join(out.replace("\r", "").splitlines()[-15:])
            check(code == 0 and "[  PASSED  ]" in out, f"{os.path.basename(exe)} {cases} in this profile\n  | {tail}")

        others = sorted(set(os.listdir(prefix.users)) - {user, "Public"})
        check(not others, f"no other folder beside the profile in C:\\users ({others})")
    finally:
        prefix.close()


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    with Display() as display:
        for i, user in enumerate(USERS):
            one_user(user, display, i)
    return failure_count()


if __name__ == "__main__":
    sys.exit(main())
