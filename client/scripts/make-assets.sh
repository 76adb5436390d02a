#!/usr/bin/env bash
# Makes the generated static assets of the front end from their sources:
#   app/fonts/*.woff2   six subset fonts (Geist and Geist Mono, three unicode ranges each)
#   public/logo.png     the splash logo, 1024x1536, 8-bit indexed with per-entry transparency
#   public/favicon.ico  16, 32, 48 and 256 pixel images in 32-bit colour
# Every output is a pure function of its inputs, so two runs give the same bytes.
set -euo pipefail
client=$(cd "$(dirname "$0")/.." && pwd)
cd "$client"

for tool in pyftsubset rsvg-convert pngquant icotool; do
  command -v "$tool" >/dev/null || { echo "make-assets: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

# --- fonts ------------------------------------------------------------------
cyrillic='U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116'
latin_ext='U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+0304,U+0308,U+0329,U+1D00-1DBF,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF'
latin='U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD'
geist=node_modules/geist/dist/fonts
mkdir -p app/fonts
subset() { # family-file output ranges
  pyftsubset "$1" --unicodes="$3" --flavor=woff2 --layout-features='*' \
    --name-IDs="*" --notdef-outline --drop-tables+=meta --output-file="$2"
}
for fam in sans mono; do
  if [ $fam = sans ]; then src=$geist/geist-sans/Geist-Variable.woff2; name=geist
  else src=$geist/geist-mono/GeistMono-Variable.woff2; name=geist-mono; fi
  subset "$src" "app/fonts/$name-cyrillic.woff2" "$cyrillic"
  subset "$src" "app/fonts/$name-latin-ext.woff2" "$latin_ext"
  subset "$src" "app/fonts/$name-latin.woff2" "$latin"
done

# --- pictures ---------------------------------------------------------------
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p public
rsvg-convert -w 1024 -h 1536 assets/logo.svg -o "$tmp/logo-rgba.png"
pngquant --force --strip --speed 1 256 --output public/logo.png "$tmp/logo-rgba.png"
for s in 16 32 48 256; do
  rsvg-convert -w $s -h $s assets/square.svg -o "$tmp/fav-$s.png"
done
icotool -c -o public/favicon.ico "$tmp/fav-16.png" "$tmp/fav-32.png" "$tmp/fav-48.png" -r "$tmp/fav-256.png"
