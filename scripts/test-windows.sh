#!/usr/bin/env bash
# The Windows build, checked on this Linux machine:
# - i686 (the shipped target) is compiled and linked; these machines cannot
#   run 32-bit code at all, so its tests are not run.
# - x86_64 is built from the same sources and its tests run under wine64, in a
#   fresh private Wine prefix that reports Windows 10, with one persistent wine
#   server and a private X display (Xvfb) for the whole run. Tests on the network
#   start their own wine server in a namespace of their own (scripts/wine-run.sh).
#
#   scripts/test-windows.sh [--build-only] [ctest arguments...]     e.g. -R Registry
#
# Build folder: $PELMARK_WINDOWS_BUILD, default <checkout>/build-windows. The two
# builds run side by side. The pages embedded are $PELMARK_CLIENT_OUT (default
# <checkout>/client/out), as in the host build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${PELMARK_WINDOWS_BUILD:-$root/build-windows}
jobs=${JOBS:-$(nproc)}
client_out=${PELMARK_CLIENT_OUT:-$root/client/out}
wineserver=/usr/lib/wine/wineserver64
build_only=0
if [ "${1:-}" = "--build-only" ]; then build_only=1; shift; fi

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
# executables are several times larger and the builds take a third longer.
build() {
  local arch=$1
  cmake -S "$root" -B "$out/$arch" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DPELMARK_CLIENT_OUT="$client_out"
  cmake --build "$out/$arch" -j"$jobs"
}
echo "== Windows i686 and x86_64 builds (logs: $out/{i686,x86_64}.log)"
pids=()
for arch in i686 x86_64; do
  build "$arch" >"$out/$arch.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in 0 1; do
  arch=$([ $i -eq 0 ] && echo i686 || echo x86_64)
  if wait "${pids[$i]}"; then
    echo "   $arch: built"
  else
    failed=1
    echo "test-windows: the $arch build failed:" >&2
    tail -n 60 "$out/$arch.log" >&2
  fi
done
[ $failed -eq 0 ] || exit 1
[ $build_only -eq 1 ] && exit 0

echo "== tests of the x86_64 build under wine64"
winedir=$out/x86_64/wine   # the emulator's folder (cmake/toolchain-mingw-common.cmake)
rm -rf "$winedir"
mkdir -p "$winedir/tmp"
# A private display: Wine's desktop process needs one, or wmic hangs once it has died.
xvfb_log=$winedir/xvfb.log
Xvfb -displayfd 8 -nolisten tcp -screen 0 1280x1024x24 8>"$winedir/display" >"$xvfb_log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$winedir/display" ] && break; sleep 0.05; done
[ -s "$winedir/display" ] || { echo "test-windows: Xvfb did not start:" >&2; cat "$xvfb_log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$winedir/display")"
export XAUTHORITY=/dev/null
stop() {
  # this prefix's server only, and let it write its registry (never -k9)
  WINEPREFIX=$winedir/prefix TMPDIR=$winedir/tmp "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$winedir/prefix TMPDIR=$winedir/tmp "$wineserver" -w 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap stop EXIT
# The persistent server first, so that every test uses the same one.
"$root/scripts/wine-run.sh" --dir "$winedir" --start-server
# No test may hang: one without a time limit of its own gets 10 minutes.
ctest --test-dir "$out/x86_64" --output-on-failure --timeout 600 -j"$jobs" "$@"
