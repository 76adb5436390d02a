#!/usr/bin/env bash
# The Windows build, checked on this Linux machine:
# - i686 (the shipped target) is compiled and linked; these machines cannot
#   run 32-bit code at all, so its tests are not run.
# - x86_64 is built from the same sources and its tests run under wine64, in a
#   fresh Wine prefix with one persistent wine server for the whole run.
# Extra arguments go to ctest (e.g. -R Registry). Build folder:
# $PELMARK_WINDOWS_BUILD, default <checkout>/build-windows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${PELMARK_WINDOWS_BUILD:-$root/build-windows}
jobs=${JOBS:-$(nproc)}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix; do
  command -v "$tool" >/dev/null || { echo "test-windows: $tool missing (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$wine" ] || { echo "test-windows: $wine missing (run scripts/setup.sh)" >&2; exit 1; }

mkdir -p "$out"
# One run at a time per build folder.
exec 9>"$out/.lock"
flock 9

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
for arch in i686 x86_64; do
  echo "== Windows $arch build"
  if [ ! -f "$out/$arch/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$out/$arch" "${generator[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  else
    cmake "$out/$arch" >/dev/null
  fi
  cmake --build "$out/$arch" -j"$jobs"
done

echo "== tests of the x86_64 build under wine64"
export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
export TMPDIR="$out/winetmp"  # the wine server's socket folder lives below TMPDIR
unset DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$TMPDIR" "$WINEPREFIX"
# The persistent server first, so that wineboot and every test use it.
"$wineserver" -p
"$wine" wineboot -i >/dev/null 2>&1
# Stop this prefix's server only, and let it write its registry (never -k9).
trap '"$wineserver" -k || true; "$wineserver" -w || true' EXIT
ctest --test-dir "$out/x86_64" --output-on-failure -j1 "$@"
