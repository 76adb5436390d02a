#!/usr/bin/env bash
# Sets up the machine (Debian packages), builds the web pages and the program into build/.
#   scripts/build.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
"$root/scripts/setup.sh"
# The front-end bundler's workers connect over loopback.
ip link set lo up 2>/dev/null || true
"$root/scripts/build-client.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
