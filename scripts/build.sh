#!/usr/bin/env bash
# Sets up the machine (Debian packages), builds the web pages and the program into build/.
#   scripts/build.sh [--log FILE] [build-dir [target...]]
# With targets, only those are built (and what they need); without, everything. With --log, the output
# of every step goes to FILE and one line a step is printed (its name and how long it took); a step that
# fails prints the end of FILE.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib.sh"
log=""
if [ "${1:-}" = "--log" ]; then
  log=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  : >"$log"
fi
build=${1:-$root/build}
[ $# -eq 0 ] || shift
targets=()
for t in "$@"; do targets+=(--target "$t"); done

# step NAME COMMAND...: runs COMMAND, its output into the log when there is one.
step() {
  local name=$1 t0 rc=0
  shift
  if [ -z "$log" ]; then
    "$@"
    return
  fi
  t0=$(date +%s)
  echo "== $name: $*" >>"$log"
  "$@" >>"$log" 2>&1 </dev/null || rc=$?
  local took=$(($(date +%s) - t0))
  if [ $rc -ne 0 ]; then
    echo "build: $name failed (exit status $rc) after $(mmss $took); the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit $rc
  fi
  echo "build: $name $(mmss $took)"
}

step "packages (scripts/setup.sh)" "$root/scripts/setup.sh"
# The front-end bundler's workers connect over loopback.
ip link set lo up 2>/dev/null || true
step "web pages (scripts/build-client.sh)" "$root/scripts/build-client.sh"
step "configure ($build)" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "build (${*:-all targets})" cmake --build "$build" -j "$(nproc)" "${targets[@]}"
