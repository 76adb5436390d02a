#!/usr/bin/env python3
"""An application ends while its workers still run (exit_probe.cpp): with the code it asked for, no
abort, no static destructor run beside a worker, an answer for a worker that calls on the loop after
the loop has ended, and an end that comes. Many short rounds: an abort of a worker that throws during
exit, or an end that waits on a lock a terminated worker held, is a race that a round meets now and
then; a round that does not end is stopped and reported with what the probe wrote until then.

usage: exit_test.py COMMAND [ARGS...]     the probe, with its display wrapper and emulator
"""
import os
import signal
import subprocess
import sys
import tempfile

ROUNDS = 20
# A round takes a second or two (three for the 32-bit build under an emulated processor); one that
# has not ended long after that waits for something that never comes.
ROUND_LIMIT = 60


def run_round(cmd):
    """The probe's exit code (None when it did not end in time and was stopped) and its output."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        # A session of its own, so that a stop reaches the whole chain (display wrapper, emulator).
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        try:
            code = p.wait(timeout=ROUND_LIMIT)
        except subprocess.TimeoutExpired:
            code = None
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        texts = []
        for f in (out, err):
            f.seek(0)
            texts.append(f.read().decode("utf-8", errors="replace"))
        return code, texts[0], texts[1]


def problems_of(code, stdout, stderr):
    if code is None:
        return [f"it did not end within {ROUND_LIMIT} s and was stopped"]
    problems = []
    if code != 7:
        problems.append(f"exit code {code}, not 7")
    for line in ("workers running", "after the loop: the event loop has ended"):
        if line not in stdout.splitlines():
            problems.append(f"no line {line!r}")
    if "terminate called" in stdout + stderr:
        problems.append("the program aborted")
    return problems


def main(cmd):
    for n in range(1, ROUNDS + 1):
        code, stdout, stderr = run_round(cmd)
        problems = problems_of(code, stdout, stderr)
        if problems:
            print(f"round {n} of {ROUNDS}: " + "; ".join(problems))
            print("--- standard output so far:\n" + stdout + "--- standard error so far:\n" + stderr, end="")
            return 1
    print(f"{ROUNDS} rounds ended with code 7")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
