#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: unit tests, the Windows build under Wine,
# the page tests in a real browser, the real-window and the end-to-end tests.
#   scripts/test.sh [ctest arguments...]     e.g. scripts/test.sh -L pages
# The two Windows cross builds (scripts/test-windows.sh, folder $PELMARK_WINDOWS_BUILD) are built side by
# side with the host build (build/); the host build's test `windows` (label windows) runs the tests of
# both under Wine (i686 in a private Debian root made on first use) and their counts are printed last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
windows_build=${PELMARK_WINDOWS_BUILD:-$root/build-windows}
"$root/scripts/setup.sh"
# The front-end bundler's workers connect over loopback.
ip link set lo up 2>/dev/null || true
"$root/scripts/build-client.sh"
mkdir -p "$root/artifacts" "$windows_build"

# The private root for the i686 build's tests (scripts/wine32-root.sh), made beside the builds on a
# fresh machine (mostly fetching and unpacking packages); reused as it is afterwards.
"$root/scripts/wine32-root.sh" make "$windows_build/wine32-root" >"$windows_build/wine32-root.make.log" 2>&1 &
wine32_root=$!
# Both Windows builds embed the pages just built; they need nothing of the host build.
# Each of the two takes half the cores, the host build all of them.
PELMARK_WINDOWS_BUILD=$windows_build JOBS=$((($(nproc) + 1) / 2)) "$root/scripts/test-windows.sh" --build-only \
  >"$windows_build/build.log" 2>&1 &
windows=$!
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
host_rc=0
cmake --build "$build" -j "$(nproc)" || host_rc=$?
windows_rc=0
wait "$windows" || windows_rc=$?
if [ $windows_rc -ne 0 ]; then
  echo "test: the Windows builds failed:" >&2
  tail -n 80 "$windows_build/build.log" >&2
fi
[ $host_rc -eq 0 ] && [ $windows_rc -eq 0 ] || { wait "$wine32_root" || true; exit 1; }

# Its failure is the `windows` test's to report (it tries again).
wait "$wine32_root" || echo "test: the private root for the i686 tests was not made (log: $windows_build/wine32-root.make.log)" >&2

cd "$build"
rm -f "$windows_build/counts.txt"
PELMARK_WINDOWS_BUILD=$windows_build ctest --output-on-failure --timeout 900 "$@"
if [ -f "$windows_build/counts.txt" ]; then
  echo "test: the Windows builds' tests (under Wine):"
  sed 's/^/  /' "$windows_build/counts.txt"
fi
echo "test: all tests passed; screenshots and logs are under $root/artifacts"
