#!/usr/bin/env bash
# Builds the web front end into client/out (the package that the native build embeds).
#   scripts/build-client.sh          install (npm ci, when needed) and build
# Installs with `npm ci` when node_modules is missing or was installed from another lock file,
# then makes the generated assets (fonts, logo, favicon) and runs the static export.
# The build id is fixed, so two builds of the same sources give byte-identical files.
# The bundler's workers talk to the build over loopback, so loopback must be up.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
client=$root/client
cd "$client"
export NEXT_TELEMETRY_DISABLED=1

stamp=node_modules/.pelmark-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -d node_modules ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "build-client: npm ci"
  npm ci --no-audit --no-fund
  echo "$want" > "$stamp"
fi

scripts/make-assets.sh
rm -rf out .next
npx --no-install next build
echo "build-client: $(find out -type f | wc -l) files in $client/out"
