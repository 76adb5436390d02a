#!/usr/bin/env python3
"""An application ends while its workers still run (exit_probe.cpp): with the code it asked for, no
abort, no static destructor run beside a worker, and an answer for a worker that calls on the loop
after the loop has ended. A few rounds: an abort of a worker that throws during exit is a race.

usage: exit_test.py COMMAND [ARGS...]     the probe, with its display wrapper and emulator
"""
import subprocess
import sys

ROUNDS = 3


def main(cmd):
    for n in range(ROUNDS):
        p = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=120)
        out = p.stdout + p.stderr
        problems = []
        if p.returncode != 7:
            problems.append(f"exit code {p.returncode}, not 7")
        for line in ("workers running", "after the loop: the event loop has ended"):
            if line not in p.stdout.splitlines():
                problems.append(f"no line {line!r}")
        if "terminate called" in out:
            problems.append("the program aborted")
        if problems:
            print(f"round {n + 1}: " + "; ".join(problems) + "\n--- output:\n" + out)
            return 1
    print(f"{ROUNDS} rounds ended with code 7")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
