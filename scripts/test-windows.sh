#!/usr/bin/env bash
# The Windows builds, checked on this Linux machine: both are built from the same sources, and the tests
# of each run under Wine, in a fresh private Wine prefix that reports Windows 10, with one persistent
# wine server and a private X display (Xvfb) for the whole run. Tests on the network start their own
# wine server in a namespace of their own (scripts/wine-run.sh).
# - x86_64: under the machine's wine64.
# - i686 (the shipped target): as a 32-bit process on a 64-bit prefix, as on 64-bit Windows (WoW64),
#   inside the private Debian root of scripts/wine32-root.sh (about 2.8 GiB, made on first use under
#   $PELMARK_CACHE, default /var/cache/pelmark, in a folder named by its recipe's key, or
#   $PELMARK_WINE32_ROOT): it has Wine's 32-bit loader, run natively where the processor runs 32-bit
#   code and through qemu-i386 where it does not (virtual machines with IA-32 emulation switched off).
#   The machine's own Wine is not changed.
# The two builds are built side by side, and each one's tests start as soon as it is built (the i686
# ones once the private root, made meanwhile, is there too), so the two runs overlap. Each run's output
# is printed whole once both have ended, then the test counts; both are in <build folder>/counts.txt.
#
#   scripts/test-windows.sh [--build-only] [ctest arguments...]     e.g. -R Registry
#   PELMARK_WINDOWS_TEST_ARCHS="x86_64"  scripts/test-windows.sh    one build's tests only
#
# Build folder: $PELMARK_WINDOWS_BUILD, default <checkout>/build-windows. The pages embedded are
# $PELMARK_CLIENT_OUT (default <checkout>/client/out), as in the host build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib.sh"
out=${PELMARK_WINDOWS_BUILD:-$root/build-windows}
jobs=${JOBS:-$(nproc)}               # compile jobs of each build
test_jobs=${TEST_JOBS:-$(nproc)}     # tests at once in each build's run
client_out=${PELMARK_CLIENT_OUT:-$root/client/out}
wineserver=/usr/lib/wine/wineserver64
archs=${PELMARK_WINDOWS_TEST_ARCHS:-x86_64 i686}
build_only=0 run_arch=""
if [ "${1:-}" = "--build-only" ]; then build_only=1; shift; fi
# --run ARCH JOBS: the tests of one build that is already built (how the i686 run is started inside
# the private root).
if [ "${1:-}" = "--run" ]; then run_arch=$2 jobs=$3; shift 3; fi

# run_tests ARCH [ctest arguments...]: the tests of $out/ARCH under Wine, on a private display.
run_tests() {
  local arch=$1
  shift
  local winedir=$out/$arch/wine   # the emulator's folder (cmake/toolchain-mingw-common.cmake)
  rm -rf "$winedir"
  mkdir -p "$winedir/tmp"
  # A private display: Wine's desktop process needs one, or wmic hangs once it has died.
  local xvfb_log=$winedir/xvfb.log
  Xvfb -displayfd 8 -nolisten tcp -screen 0 1280x1024x24 8>"$winedir/display" >"$xvfb_log" 2>&1 &
  xvfb=$!
  # it writes the display's number once it accepts clients
  while [ ! -s "$winedir/display" ] && kill -0 "$xvfb" 2>/dev/null; do sleep 0.05; done
  [ -s "$winedir/display" ] || { echo "test-windows: Xvfb did not start:" >&2; cat "$xvfb_log" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$winedir/display")"
  export XAUTHORITY=/dev/null
  stop_dir=$winedir
  trap stop EXIT
  # The persistent server first, so that every test uses the same one.
  "$root/scripts/wine-run.sh" --dir "$winedir" --start-server
  # No test may hang: one without a time limit of its own gets 10 minutes.
  ctest --test-dir "$out/$arch" --output-on-failure --timeout 600 -j"$jobs" "$@"
}
stop_dir="" xvfb=""
stop() {
  [ -n "$stop_dir" ] || return 0
  # this prefix's server only, and let it write its registry (never -k9)
  WINEPREFIX=$stop_dir/prefix TMPDIR=$stop_dir/tmp "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$stop_dir/prefix TMPDIR=$stop_dir/tmp "$wineserver" -w 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
if [ -n "$run_arch" ]; then
  run_tests "$run_arch" "$@"
  exit
fi

# Started already by scripts/test.sh (process PELMARK_WINDOWS_STARTED, beside the host build): the test
# `windows` waits for that run to end and reports it (its output, its status) instead of running again.
if [ -n "${PELMARK_WINDOWS_STARTED:-}" ] && [ $build_only -eq 0 ] && [ $# -eq 0 ]; then
  status=$out/test-windows.status
  while [ ! -f "$status" ] && kill -0 "$PELMARK_WINDOWS_STARTED" 2>/dev/null; do sleep 1; done
  cat "$out/test-windows.log" 2>/dev/null || true
  [ -f "$status" ] || { echo "test-windows: the run started by scripts/test.sh ended without a status" >&2; exit 1; }
  exit "$(cat "$status")"
fi

for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix Xvfb; do
  command -v "$tool" >/dev/null || { echo "test-windows: $tool missing (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x /usr/lib/wine/wine64 ] || { echo "test-windows: wine64 missing (run scripts/setup.sh)" >&2; exit 1; }

mkdir -p "$out"
# One run at a time per build folder.
exec 9>"$out/.lock"
flock 9

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# Optimised like the host build (-O2), without debug information: with it the statically linked
# executables are several times larger and the builds take a third longer. The test drivers run with
# Debian's Python, which the private root of the i686 run has at the same path.
build() {
  local arch=$1
  cmake -S "$root" -B "$out/$arch" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DPELMARK_CLIENT_OUT="$client_out" -DPython3_EXECUTABLE=/usr/bin/python3
  cmake --build "$out/$arch" -j"$jobs"
}

# The private root of the i686 run: made once per recipe (scripts/wine32-root.sh key), and shared by every
# checkout of this machine that has the same recipe.
wine32_root=${PELMARK_WINE32_ROOT:-${PELMARK_CACHE:-/var/cache/pelmark}/wine32-root-$("$root/scripts/wine32-root.sh" key)}

# tests ARCH [ctest arguments...]: the tests of one build under Wine, each in a process of its own (its
# display and wine server end with it), all output in $out/ARCH/test.log.
tests() {
  local arch=$1
  shift
  case "$arch" in
    x86_64)
      echo "== tests of the x86_64 build under wine64"
      ( jobs=$test_jobs; run_tests x86_64 "$@" )
      ;;
    i686)
      echo "== tests of the i686 build under Wine's 32-bit loader, in the private root $wine32_root"
      PELMARK_WINDOWS_BUILD=$out "$root/scripts/wine32-root.sh" run "$wine32_root" --bind "$out" -- \
        "$root/scripts/test-windows.sh" --run i686 "$test_jobs" "$@"
      ;;
  esac
}

# pipeline ARCH [ctest arguments...]: builds ARCH and, unless --build-only, runs its tests as soon as it
# is built (i686: once the private root, made meanwhile, is there too). Its status is in $out/ARCH.rc
# and its test count in $out/ARCH.count.
pipeline() {
  local arch=$1 root_pid="" rc=0
  shift
  rm -f "$out/$arch.rc" "$out/$arch.count"
  if [ "$arch" = i686 ] && [ $build_only -eq 0 ]; then
    timed "i686-private-root" "$root/scripts/wine32-root.sh" make "$wine32_root" >"$out/wine32-root.make.log" 2>&1 &
    root_pid=$!
  fi
  if ! timed "$arch-build" build "$arch" >"$out/$arch.log" 2>&1; then
    echo "test-windows: the $arch build failed:" >&2
    tail -n 60 "$out/$arch.log" >&2
    [ -z "$root_pid" ] || wait "$root_pid" || true
    echo 1 >"$out/$arch.rc"
    return 1
  fi
  echo "   $arch: built"
  if [ $build_only -eq 1 ]; then echo 0 >"$out/$arch.rc"; return 0; fi
  if [ -n "$root_pid" ] && ! wait "$root_pid"; then
    echo "test-windows: the private root for the i686 tests was not made:" >&2
    tail -n 30 "$out/wine32-root.make.log" >&2
    echo "$arch: no test count (the private root was not made)" >"$out/$arch.count"
    echo 1 >"$out/$arch.rc"
    return 1
  fi
  local log=$out/$arch/test.log
  timed "$arch-tests" tests "$arch" "$@" >"$log" 2>&1 || rc=$?
  # "100% tests passed, 0 tests failed out of 271" → "x86_64: 271 of 271 tests passed"
  local summary failed_n total_n
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1 |
            sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/' || true)
  if [ -n "$summary" ]; then
    read -r failed_n total_n <<<"$summary"
    echo "$arch: $((total_n - failed_n)) of $total_n tests passed" >"$out/$arch.count"
  else
    echo "$arch: no test count (exit code $rc)" >"$out/$arch.count"
  fi
  echo "$rc" >"$out/$arch.rc"
  return "$rc"
}

for arch in $archs; do
  case "$arch" in x86_64|i686) ;; *) echo "test-windows: no such build: $arch" >&2; exit 2 ;; esac
done
# With --build-only both are built whatever PELMARK_WINDOWS_TEST_ARCHS says.
[ $build_only -eq 0 ] || archs="i686 x86_64"
echo "== Windows builds and their tests, side by side: $archs (logs: $out/<build>.log, $out/<build>/test.log)"
pids=()
for arch in $archs; do
  pipeline "$arch" "$@" &
  pids+=($!)
done
rc=0
for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
[ $build_only -eq 1 ] && exit $rc

# Each run's whole output, one after the other; the counts last.
counts=$out/counts.txt
rm -f "$counts"
for arch in x86_64 i686; do
  case " $archs " in *" $arch "*) ;; *) continue ;; esac
  [ -f "$out/$arch/test.log" ] && cat "$out/$arch/test.log"
  cat "$out/$arch.count" >>"$counts" 2>/dev/null || echo "$arch: no test count" >>"$counts"
done
echo "== Windows test counts"
cat "$counts"
exit $rc
