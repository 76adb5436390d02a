#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: unit tests, the Windows build under Wine,
# the page tests in a real browser, the real-window and the end-to-end tests.
#   scripts/test.sh [ctest arguments...]     e.g. scripts/test.sh -L pages
# The work overlaps as far as it can:
# - the host build (build/) and the two Windows cross builds (scripts/test-windows.sh, folder
#   $PELMARK_WINDOWS_BUILD) are built side by side, and the private root of the i686 run is made meanwhile;
# - each Windows build's tests start as soon as that build is done (the i686 ones once the root is there
#   too), under Wine with a display and a wine server of their own, beside the host build and its tests;
# - the host tests run side by side (ctest -j): each makes its own display, namespaces and folders, and
#   those that must run alone say so (RUN_SERIAL, RESOURCE_LOCK).
# The Windows runs are what the host build's test `windows` (label windows) runs: when the arguments
# select it, they run as above and count as that test; its counts are printed last. The elapsed time of
# each phase is printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib.sh"
build=$root/build
windows_build=${PELMARK_WINDOWS_BUILD:-$root/build-windows}
export PELMARK_WINDOWS_BUILD=$windows_build
mkdir -p "$root/artifacts" "$windows_build" "$build"

# Phases: "NAME START END STATUS" lines (seconds since the epoch), also from scripts/test-windows.sh.
export PELMARK_PHASES=$windows_build/phases.txt
: >"$PELMARK_PHASES"
run_start=$(date +%s)
windows_pid=""
report() {
  local rc=$?
  if [ -n "$windows_pid" ] && kill -0 "$windows_pid" 2>/dev/null; then
    # ended early (a failed build, an interrupt): the Windows runs end with this run
    kill -TERM -- "-$windows_pid" 2>/dev/null || kill -TERM "$windows_pid" 2>/dev/null || true
    wait "$windows_pid" 2>/dev/null || true
  fi
  echo "test: elapsed time of each phase (minutes:seconds; from the start of the run, and how long):"
  sort -k2,2n "$PELMARK_PHASES" | while read -r name t0 t1 status; do
    printf '  %-20s %6s – %6s  %6s%s\n' "$name" "$(mmss $((t0 - run_start)))" "$(mmss $((t1 - run_start)))" \
      "$(mmss $((t1 - t0)))" "$([ "$status" = 0 ] || echo "  (failed: $status)")"
  done
  printf '  %-20s %6s   %6s  %6s\n' "whole run" "" "" "$(mmss $(($(date +%s) - run_start)))"
  exit $rc
}
trap report EXIT

timed packages "$root/scripts/setup.sh"
# The front-end bundler's workers connect over loopback.
ip link set lo up 2>/dev/null || true
timed pages-bundle "$root/scripts/build-client.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }

# Whether the arguments select the test `windows`: then its runs start here, beside the host build, and
# the test reports their outcome once they end.
windows_tests=0
# (The list is read whole first: `grep -q` leaves at its first match, and ctest, still writing, would end
# on a broken pipe that pipefail counts as no match.)
listed=$(cd "$build" && ctest -N "$@") || true
if grep -Eq '^ *Test +#[0-9]+: windows$' <<<"$listed"; then windows_tests=1; fi
windows_args=()
[ $windows_tests -eq 1 ] || windows_args=(--build-only)
windows_log=$windows_build/test-windows.log windows_status=$windows_build/test-windows.status
rm -f "$windows_status"
# Each of the two Windows builds takes half the cores, the host build all of them. In a process group of
# its own, so that an early end of this run ends it and its children.
set -m
(
  rc=0
  JOBS=$((($(nproc) + 1) / 2)) \
    "$root/scripts/test-windows.sh" "${windows_args[@]}" >"$windows_log" 2>&1 || rc=$?
  echo "$rc" >"$windows_status"
) &
windows_pid=$!
set +m

timed host-build cmake --build "$build" -j "$(nproc)"

cd "$build"
jobs=$(nproc)
if [ $windows_tests -eq 1 ]; then
  # `windows` only waits for the runs started above: it takes no core of the host tests
  jobs=$((jobs + 1))
  export PELMARK_WINDOWS_STARTED=$windows_pid
else
  wait "$windows_pid" || true
  windows_pid=""
  if [ "$(cat "$windows_status" 2>/dev/null)" != 0 ]; then
    echo "test: the Windows builds failed:" >&2
    tail -n 80 "$windows_log" >&2
    exit 1
  fi
fi
host_rc=0
timed host-tests ctest --output-on-failure --timeout 900 -j "$jobs" "$@" || host_rc=$?
if [ $windows_tests -eq 1 ]; then
  wait "$windows_pid" || true
  windows_pid=""
  echo "test: the Windows builds' tests (under Wine; whole output: $windows_log):"
  sed 's/^/  /' "$windows_build/counts.txt" 2>/dev/null || echo "  no test counts"
fi
[ $host_rc -eq 0 ] || exit 1
echo "test: all tests passed; screenshots and logs are under $root/artifacts"
