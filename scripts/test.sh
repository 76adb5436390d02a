#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: unit tests, the Windows build under Wine,
# the page tests in a real browser, the real-window and the end-to-end tests.
#   scripts/test.sh [ctest arguments...]     e.g. scripts/test.sh -L pages
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
"$root/scripts/build.sh" "$build"
mkdir -p "$root/artifacts"
cd "$build"
ctest --output-on-failure --timeout 900 "$@"
echo "test: all tests passed; screenshots and logs are under $root/artifacts"
