"""What the Python test drivers share: checks that are counted and reported, waits with a time limit,
and the machine's wine64.

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
    from harness import check, failures, wait_for  # noqa: E402
"""
import os
import time

failures = []  # the texts of the failed checks of this run


def check(cond, what):
    """Prints "ok" or "FAIL" with `what`; a failed check is kept in `failures`. Returns cond."""
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def failure_count():
    """Prints how many checks failed; the exit status for them (0 when none did)."""
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


def wait_for(pred, timeout, step=0.25):
    """pred() every `step` s until it gives a true value or `timeout` s have passed; its last value."""
    end = time.time() + timeout
    while time.time() < end:
        got = pred()
        if got:
            return got
        time.sleep(step)
    return pred()


class Failure(AssertionError):
    pass


def wait_until(pred, timeout, what, interval=0.25):
    """pred() until it gives a true value (returned); Failure naming `what` after `timeout` s."""
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= end:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


# Debian's wine64, the Wine the Windows builds' tests run.
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"


def windows_path(path):
    """A path of this machine as Wine's programs see it, on drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")
