#!/usr/bin/env python3
"""A private X display for tests that drive real windows.

    with Display(wm=True, compositor=True) as x:
        proc = subprocess.Popen([...], env=x.env())
        wid = x.wait_window(name="Splash")
        info = x.info(wid)            # geometry and map state (xwininfo)
        x.net_wm_state(wid)           # ['_NET_WM_STATE_ABOVE', ...] (xprop)
        x.screenshot("shot.png")      # the whole screen (import -window root)

Command line: xvfb.py [--wm] [--compositor] -- command args...  runs the command on a fresh display
and exits with its exit code.
"""
import os
import re
import select
import subprocess
import sys
import time


def _run(args, env, check=True):
    return subprocess.run(args, env=env, capture_output=True, text=True, check=check)


class Display:
    def __init__(self, wm=False, compositor=False, size=(1600, 1000), root_color="#3a7d5c"):
        self.wm = wm
        self.compositor = compositor
        self.size = size
        self.root_color = root_color
        self.number = None
        self._procs = []

    # ---- set-up and tear-down ----------------------------------------------------------------------

    def __enter__(self):
        try:
            return self._start_all()
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def _start_all(self):
        # Xvfb takes the first free display number itself (under its lock file) and writes it once it
        # accepts clients, so displays started side by side, by this run or another, never clash.
        # Without auto-repeat (-r): on a busy machine xdotool's release of a key can come later than the
        # repeat delay (660 ms), and the key would type itself again ("10.213.0..11").
        r, w = os.pipe()
        try:
            xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
                 "-noreset", "-r"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(w,))
        finally:
            os.close(w)
        self._procs.append(xvfb)
        with os.fdopen(r) as f:
            # at the latest a minute: the number, or the end of the pipe when Xvfb exits
            ready = select.select([f], [], [], 60)[0]
            text = f.readline() if ready else ""
        if not text.strip().isdigit():
            raise RuntimeError("Xvfb did not start (exit status %s)" % xvfb.poll())
        self.number = int(text)
        self._wait(lambda: _run(["xdpyinfo"], self.env(), check=False).returncode == 0, 30, "Xvfb did not start")
        if self.root_color:
            _run(["xsetroot", "-solid", self.root_color], self.env())
        if self.wm:
            self._start(["openbox", "--sm-disable"])
            self._wait(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in
                       _run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], self.env(), check=False).stdout,
                       10, "openbox did not start")
        if self.compositor:
            self._start(["xcompmgr"])
            time.sleep(0.5)  # it takes over the screen's redirection right after start
        return self

    def __exit__(self, *exc):
        for p in reversed(self._procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        return False

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = f":{self.number}"
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def _start(self, args):
        p = subprocess.Popen(args, env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._procs.append(p)
        return p

    @staticmethod
    def _wait(pred, timeout, what):
        end = time.time() + timeout
        while time.time() < end:
            if pred():
                return True
            time.sleep(0.05)
        raise RuntimeError(what)

    # ---- windows -----------------------------------------------------------------------------------

    def find_windows(self, name=None, cls=None, visible_only=False):
        args = ["xdotool", "search"]
        if visible_only:
            args.append("--onlyvisible")
        if name is not None:
            args += ["--name", f"^{re.escape(name)}$"]
        elif cls is not None:
            args += ["--class", cls]
        r = _run(args, self.env(), check=False)
        return [int(x) for x in r.stdout.split()]

    def wait_window(self, name=None, cls=None, timeout=20, visible_only=False):
        found = []
        self._wait(lambda: found.extend(self.find_windows(name, cls, visible_only)) or found, timeout,
                   f"no window named {name!r}")
        return found[0]

    def info(self, wid):
        """xwininfo of a window: x, y (absolute), width, height, depth, map_state."""
        out = _run(["xwininfo", "-id", str(wid)], self.env()).stdout
        def num(label):
            m = re.search(rf"{label}:\s+(-?\d+)", out)
            return int(m.group(1)) if m else None
        m = re.search(r"Map State:\s+(\w+)", out)
        return {"x": num("Absolute upper-left X"), "y": num("Absolute upper-left Y"),
                "width": num("Width"), "height": num("Height"), "depth": num("Depth"),
                "map_state": m.group(1) if m else None}

    def prop(self, wid, name):
        return _run(["xprop", "-id", str(wid), name], self.env(), check=False).stdout.strip()

    def net_wm_state(self, wid):
        text = self.prop(wid, "_NET_WM_STATE")
        return re.findall(r"_NET_WM_STATE_\w+", text)

    def motif_decorations(self, wid):
        """The decorations field of _MOTIF_WM_HINTS, or None when the window sets no such hints."""
        text = self.prop(wid, "_MOTIF_WM_HINTS")
        nums = re.findall(r"0x[0-9a-f]+|\d+", text.split("=", 1)[1]) if "=" in text else []
        if len(nums) < 3:
            return None
        flags = int(nums[0], 0)
        return int(nums[2], 0) if flags & 2 else None

    def normal_hints(self, wid):
        text = self.prop(wid, "WM_NORMAL_HINTS")
        hints = {}
        for key, label in (("min", "minimum size"), ("max", "maximum size")):
            m = re.search(rf"program specified {label}: (\d+) by (\d+)", text)
            if m:
                hints[key] = (int(m.group(1)), int(m.group(2)))
        return hints

    def activate_and_key(self, wid, keys):
        _run(["xdotool", "windowactivate", "--sync", str(wid)], self.env(), check=False)
        time.sleep(0.2)
        _run(["xdotool", "key", "--clearmodifiers", keys], self.env())

    # ---- pixels ------------------------------------------------------------------------------------

    def screenshot(self, path):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        _run(["import", "-window", "root", path], self.env())
        return path

    @staticmethod
    def pixel(path, x, y):
        out = subprocess.run(["convert", path, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                             capture_output=True, text=True, check=True).stdout
        m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
        return tuple(int(v) for v in m.groups())


def main(argv):
    wm = "--wm" in argv
    comp = "--compositor" in argv
    if "--" not in argv:
        print(__doc__)
        return 2
    cmd = argv[argv.index("--") + 1:]
    with Display(wm=wm, compositor=comp) as x:
        return subprocess.call(cmd, env=x.env())


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
