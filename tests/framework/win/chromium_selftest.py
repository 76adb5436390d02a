#!/usr/bin/env python3
"""Runs the Chromium web-view environment's self-test: a headless Chromium on loopback (a free port),
then the test program under the build's emulator with the environment's DLL and that port named.

usage: chromium_selftest.py LOADER_DLL WORK_DIR EMULATOR... PROGRAM [ARGS...]
"""
import os
import re
import shutil
import subprocess
import sys
import time

loader, work = sys.argv[1], sys.argv[2]
command = sys.argv[3:]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
log_path = os.path.join(work, "chromium.log")
with open(log_path, "w") as log:
    chromium = subprocess.Popen(
        ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--remote-debugging-address=127.0.0.1",
         "--remote-debugging-port=0", "--user-data-dir=" + os.path.join(work, "profile"), "about:blank"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
try:
    port = None
    end = time.monotonic() + 60
    while port is None and time.monotonic() < end and chromium.poll() is None:
        m = re.search(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/", open(log_path, errors="replace").read())
        port = m and m.group(1)
        time.sleep(0.1)
    if not port:
        sys.exit("chromium_selftest: Chromium did not start:\n" + open(log_path, errors="replace").read()[-3000:])
    env = dict(os.environ, PELMARK_CDP_PORT=port,
               PELMARK_CDP_LOADER="Z:" + os.path.abspath(loader).replace("/", "\\"),
               PELMARK_CDP_LOG="Z:" + os.path.join(os.path.abspath(work), "webview.log").replace("/", "\\"))
    sys.exit(subprocess.run(command, env=env, stdin=subprocess.DEVNULL).returncode)
finally:
    chromium.terminate()
    try:
        chromium.wait(10)
    except subprocess.TimeoutExpired:
        chromium.kill()
        chromium.wait()
