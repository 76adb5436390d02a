#!/usr/bin/env python3
"""Runs a command on the X display of the caller when it has a usable one (the Windows test run keeps
one for Wine's desktop process), else on a private Xvfb for the command's lifetime.

usage: on_display.py COMMAND [ARGS...]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "xvfb"))
from xvfb import Display  # noqa: E402


def usable(display):
    if not display:
        return False
    try:
        return subprocess.run(["xdpyinfo"], env=dict(os.environ, DISPLAY=display), capture_output=True,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def main(cmd):
    if usable(os.environ.get("DISPLAY")):
        return subprocess.call(cmd)
    with Display() as x:
        return subprocess.call(cmd, env=x.env())


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
