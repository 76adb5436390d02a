#!/usr/bin/env bash
# Makes the application icons from the front end's drawing (client/assets):
#   icon.png (512), 128x128.png, 32x32.png, icon.ico (16..256) on a transparent ground.
# The build makes the default window icon from 32x32.png (tools/icongen).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
art=$here/../client/assets
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 16 24 32 48 64 128 256 512; do rsvg-convert -w $s -h $s "$art/square.svg" -o "$tmp/$s.png"; done
cp "$tmp/512.png" "$here/icon.png"
cp "$tmp/128.png" "$here/128x128.png"
cp "$tmp/32.png" "$here/32x32.png"
icotool -c -o "$here/icon.ico" "$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" -r "$tmp/256.png"
