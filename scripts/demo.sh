#!/usr/bin/env bash
# Sets up this machine, builds, and shows the program's whole job: a private network holding the
# registration server stand-in and a real mDNS responder, the program in the other namespace with an
# exam browser marked installed, from the splash to the summary. It prints what the server received
# and where the screenshots were saved, then ends the program and removes the namespaces. With a usable
# display ($DISPLAY) the program runs in real windows and stays until its window is closed; without one
# it runs under a private Xvfb. Only the two programs it runs are built (pelmark, pelmark-reg); the
# set-up and build print a line a step, their whole output is kept in artifacts/demo/build.log.
#   scripts/demo.sh [--responder zeroconf|avahi]
# Needs root (network namespaces).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (it creates network namespaces)" >&2
  exit 1
fi
log=$root/artifacts/demo/build.log
"$root/scripts/build.sh" --log "$log" "$build" pelmark pelmark-reg
echo "demo: set up and built (the whole output: $log)"
exec /usr/bin/python3 "$root/tests/e2e/demo.py" --program "$build/src/pelmark" \
  --regtool "$build/oslayer/pelmark-reg" --artifacts "$root/artifacts/demo" "$@"
