#!/usr/bin/env bash
# Installs every Debian package the project needs (the union of scripts/packages/*.txt).
# Safe to run again: apt-get only installs what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

pkgs=$(cat "$here"/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  # Package scripts must never start daemons (avahi-daemon above all) on this machine's interfaces.
  policy=/usr/sbin/policy-rc.d
  had_policy=0; [ -e "$policy" ] && had_policy=1
  if [ $had_policy -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null; $sudo chmod +x "$policy"
  fi
  trap '[ $had_policy -eq 1 ] || $sudo rm -f "$policy"' EXIT
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  # shellcheck disable=SC2086
  $sudo apt-get install -y -q --no-install-recommends $missing
fi

# Source packages built into the Windows cross build (Debian ships no mingw build of them): the
# configured Debian mirrors get matching deb-src entries, so that `apt-get source` can fetch them.
# The release archive only: the pinned versions are the release's own, and mirrors of the security
# archive may index source packages they do not serve.
brotli_version=$(sed -n 's/^set(PELMARK_BROTLI_VERSION "\(.*\)")$/\1/p' "$here/../cmake/brotli.cmake")
serves_brotli() { apt-cache showsrc --only-source brotli 2>/dev/null | grep -x "Version: $brotli_version" >/dev/null; }
if ! serves_brotli; then
  src822=/etc/apt/sources.list.d/pelmark-deb-src.sources
  src1=/etc/apt/sources.list.d/pelmark-deb-src.list
  debian='/debian/?'
  # deb822 files: every Debian "deb" stanza again, as "deb-src"
  entries822=$(for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$src822" ] || continue
      awk -v debian="$debian" 'BEGIN { RS = ""; ORS = "\n\n" }
        $0 ~ "(^|\n)Types:[^\n]*[ \t]deb([ \t\n]|$)" && $0 ~ "(^|\n)URIs:[^\n]*" debian "([ \t\n]|$)" {
          sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done)
  # one-line files
  entries1=$(for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && [ "$f" != "$src1" ] || continue
      grep -E "^deb[[:space:]].*$debian[[:space:]]" "$f" | sed 's/^deb/deb-src/'
    done)
  echo "setup: adding deb-src entries for the configured Debian mirrors"
  if [ -n "$entries822" ]; then printf '%s\n' "$entries822" | $sudo tee "$src822" >/dev/null; fi
  if [ -n "$entries1" ]; then printf '%s\n' "$entries1" | $sudo tee "$src1" >/dev/null; fi
  $sudo apt-get update -q
  serves_brotli || { echo "setup: the configured mirrors serve no brotli source $brotli_version" >&2; exit 1; }
fi
