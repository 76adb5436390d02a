#!/usr/bin/env bash
# Runs the front end's tests: `run.sh unit` (vitest) or `run.sh pages` (Chromium page tests).
# Builds client/out first when it is missing or older than any source of the front end.
set -euo pipefail
client=$(cd "$(dirname "$0")/.." && pwd)
cd "$client"
stale=0
if [ ! -f out/index.html ] || [ ! -d node_modules ]; then
  stale=1
elif [ -n "$(find app components lib assets public scripts package-lock.json next.config.mjs \
              -newer out/index.html -type f 2>/dev/null | grep -v -e '^public/' -e '^app/fonts/' | head -1)" ]; then
  stale=1
fi
[ $stale -eq 0 ] || "$client/../scripts/build-client.sh"
case "${1:-all}" in
  unit) npm test --silent ;;
  pages) npm run --silent test:pages ;;
  all) npm test --silent && npm run --silent test:pages ;;
  *) echo "usage: $0 [unit|pages|all]" >&2; exit 2 ;;
esac
