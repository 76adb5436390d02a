#!/usr/bin/env bash
# Sets up this machine, builds, and shows the program's whole job: a private network holding the
# registration server stand-in and a real mDNS responder, the program in the other namespace with an
# exam browser marked installed, from the splash to the summary. It prints what the server received
# and where the screenshots were saved, then ends the program and removes the namespaces. With a usable
# display ($DISPLAY) the program runs in real windows and stays until its window is closed; without one
# it runs under a private Xvfb.
#   scripts/demo.sh [--responder zeroconf|avahi]
# Needs root (network namespaces).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (it creates network namespaces)" >&2
  exit 1
fi
"$root/scripts/build.sh" "$build"
exec /usr/bin/python3 "$root/tests/e2e/demo.py" --program "$build/src/pelmark" \
  --regtool "$build/oslayer/pelmark-reg" --artifacts "$root/artifacts/demo" "$@"
