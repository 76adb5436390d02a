"""Runs the browse tool in the querier's namespace of a test network and reads its events."""
import re
import subprocess
import threading

TYPE = "_qzm-dns._udp.local."
EVENT = re.compile(r"^t=([0-9.]+)ms (\w+)\((.*)\)$")


def events(output):
    out = []
    for line in output.splitlines():
        m = EVENT.match(line)
        if m:
            out.append((float(m.group(1)), m.group(2), m.group(3)))
    return out


def resolved_of(evs, instance):
    return [body for _, kind, body in evs if kind == "ServiceResolved" and '"%s.%s"' % (instance, TYPE) in body]


def addresses(body):
    return re.search(r"addresses: \{([^}]*)\}", body).group(1).split(", ")


def browse(net, command, wait, *extra, at_start=None):
    """Runs the browse tool `command` for `wait` seconds; returns its output and events.
    `at_start` is a list of (delay, action): timers that count from the tool's first event (a tool
    run through Wine takes seconds before it browses)."""
    timers = []
    p = subprocess.Popen(net.cmd("q", command + ["--wait", str(wait)] + list(extra)),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def stop():
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
    killer = threading.Timer(wait + (20 if len(command) == 1 else 90), stop)
    killer.start()
    lines = []
    try:
        for line in p.stdout:
            if not lines and at_start:
                for delay, action in at_start:
                    timers.append(threading.Timer(delay, action))
                    timers[-1].start()
            lines.append(line)
        p.wait()
    finally:
        killer.cancel()
        for t in timers:
            t.join()
    out = "".join(lines)
    return out, events(out)
