#!/usr/bin/env bash
# A private Debian root in which the i686 Windows build's tests run under Wine, without touching the
# machine's own Wine.
#
#   wine32-root.sh make ROOT                     makes ROOT once (again when this script changes)
#   wine32-root.sh run ROOT [--bind DIR]... -- PROGRAM [ARGS...]
#   wine32-root.sh key                           prints the key of the recipe (this script)
#
# Why a root of its own: a 32-bit Windows program on a 64-bit Wine prefix is run by Wine's 32-bit
# loader (wine32:i386), which wine64 starts by a fixed path. Installed on the machine itself, wine32
# brings its own i386 libraries (and upgrades the amd64 ones to the same versions), and on machines
# that run no 32-bit code at all (some virtual machines have IA-32 emulation switched off) that loader
# must be started through a CPU emulator, which would mean replacing it for every Wine prefix of the
# machine or registering the emulator for the whole machine (binfmt_misc). Here all of that stays in
# ROOT: Debian 12 made by debootstrap from the machine's Debian mirror, the i386 architecture added,
# wine, wine64 and wine32:i386, qemu-user 10 from bookworm-backports (Debian 12's own qemu 7.2 takes
# a minute to start each Wine process), and the packages the Windows tests use. In ROOT the 32-bit
# loader is a wrapper that runs the real one directly where the processor runs 32-bit code, and
# through qemu-i386 where it does not. No binfmt handler is registered (qemu-user-binfmt is a
# recommendation, never installed), and the machine's packages stay as they are.
#
# `run` enters ROOT with a private mount namespace (its own /proc, /sys, /dev/shm, /tmp and /run; the
# checkout and each --bind folder at their own paths) and a private network namespace with only
# loopback up; both end with PROGRAM, so nothing is left mounted on the machine. Root only.
#
# Cost: about 2.8 GiB of disk, and a few minutes to make on a fresh machine (packages fetched from the
# mirror); later runs reuse ROOT as it is. What ROOT is made of is this script alone (the package list
# and the steps): its hash is the recipe's key, kept in ROOT, and a root of another key is made anew.
# scripts/test-windows.sh keeps the root under a path named by the key, so checkouts of one machine with
# the same recipe share it and one with a changed recipe gets its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/.." && pwd)

# What the Windows tests run beside the programs: ctest (and cmake for listing the cases), Python for
# the test drivers, a virtual display with its tools, real multicast DNS responders in namespaces, and
# the headless Chromium that renders the whole program's pages in its end-to-end cases, with a face for
# the Arial the pages ask for: Liberation Sans has Arial's metrics, and fontconfig gives it for Arial
# (without it Arial falls back to the wider DejaVu Sans; Chromium only recommends the package, and
# recommendations are not installed here).
packages=(
  wine wine64 wine32:i386
  cmake python3 python3-zeroconf
  xvfb xauth x11-utils x11-xserver-utils xdotool wmctrl imagemagick openbox xcompmgr
  iproute2 util-linux procps avahi-daemon avahi-utils dbus dbus-daemon
  chromium fonts-liberation
)
suite=bookworm

usage() { sed -n '5,7p' "$0" | sed 's/^# *//' >&2; exit 2; }
# The recipe's key: the hash of this script, which holds the package list and every step.
stamp() { sha256sum "$here/$(basename "${BASH_SOURCE[0]}")" | cut -c1-16; }
if [ "${1:-}" = key ]; then stamp; exit 0; fi
[ $# -ge 2 ] || usage
mode=$1 root=$2
shift 2
[ "$(id -u)" -eq 0 ] || { echo "wine32-root: needs root (debootstrap, namespaces)" >&2; exit 1; }
root=$(mkdir -p "$(dirname "$root")" && cd "$(dirname "$root")" && pwd)/$(basename "$root")

# The Debian mirror of this machine's apt sources (the release archive and the security archive).
source_uri() {
  local pattern=$1
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -Eo 'https?://[^ ]+' "$f"
  done | awk -v pattern="$pattern" '$0 ~ pattern { print; exit }'
}


make_root() {
  local mirror security new=$root.new
  mirror=${PELMARK_DEBIAN_MIRROR:-$(source_uri '/debian/?$')}
  mirror=${mirror:-http://deb.debian.org/debian}
  security=${PELMARK_DEBIAN_SECURITY_MIRROR:-$(source_uri '/debian-security/?$')}
  echo "wine32-root: making $root from $mirror"
  rm -rf "$new"
  command -v debootstrap >/dev/null || { echo "wine32-root: debootstrap missing (run scripts/setup.sh)" >&2; exit 1; }
  debootstrap --variant=minbase --arch=amd64 "$suite" "$new" "$mirror" >"$root.log" 2>&1 ||
    { tail -n 30 "$root.log" >&2; echo "wine32-root: debootstrap failed (log: $root.log)" >&2; exit 1; }
  {
    echo "deb $mirror $suite main"
    echo "deb $mirror $suite-updates main"
    echo "deb $mirror $suite-backports main"
    [ -z "$security" ] || echo "deb $security $suite-security main"
  } >"$new/etc/apt/sources.list"
  # debootstrap writes no hosts file; `ip netns exec` lays a namespace's own one over it (the end-to-end
  # cases' server names), which needs one there.
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$new/etc/hosts"
  # Package scripts never start services in the root.
  printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
  chmod +x "$new/usr/sbin/policy-rc.d"
  cat >"$new/install.sh" <<EOF
set -e
export DEBIAN_FRONTEND=noninteractive
dpkg --add-architecture i386
apt-get update -q
apt-get install -y -q --no-install-recommends ${packages[*]}
apt-get install -y -q --no-install-recommends -t $suite-backports qemu-user
apt-get clean
rm -rf /var/lib/apt/lists/*
# The 32-bit loader that wine64 starts: natively where that works, else through the CPU emulator.
dpkg-divert --local --rename --add /usr/lib/wine/wine
EOF
  unshare --mount --fork -- sh -c 'mount --make-rprivate / && mount -t proc proc "$1/proc" &&
      chroot "$1" /bin/sh /install.sh' sh "$new" >>"$root.log" 2>&1 ||
    { tail -n 30 "$root.log" >&2; echo "wine32-root: installing into the root failed (log: $root.log)" >&2; exit 1; }
  rm "$new/install.sh"
  cat >"$new/usr/lib/wine/wine" <<'EOF'
#!/bin/bash
# Wine's 32-bit loader, run by the processor where it runs 32-bit code, else by qemu-i386. Under the
# emulator the loader cannot re-execute itself through its preloader (a 32-bit program the kernel
# refuses), so it starts without it. (bash, not sh: sh reads a program the kernel refuses as a script.)
# The loader starts a program's child processes with the loader named by its own argv[0]: under the
# emulator that is this wrapper (-0), or the kernel would be asked to run the 32-bit loader itself and
# every child of a 32-bit program would fail to start.
real=/usr/lib/wine/wine.distrib
if "$real" --version </dev/null >/dev/null 2>&1; then exec "$real" "$@"; fi
WINELOADERNOEXEC=1 exec /usr/bin/qemu-i386 -0 /usr/lib/wine/wine "$real" "$@"
EOF
  chmod +x "$new/usr/lib/wine/wine"
  stamp >"$new/.pelmark-root"
  rm -rf "$root"
  mv "$new" "$root"
  echo "wine32-root: made $root ($(du -sh "$root" | cut -f1))"
}

case "$mode" in
  make)
    exec 9>"$root.lock"
    flock 9
    if [ -f "$root/.pelmark-root" ] && [ "$(cat "$root/.pelmark-root")" = "$(stamp)" ]; then exit 0; fi
    make_root
    ;;
  run)
    binds=("$checkout")
    while [ $# -gt 0 ]; do
      case "$1" in
        --bind) binds+=("$(cd "$2" && pwd)"); shift 2 ;;
        --) shift; break ;;
        *) usage ;;
      esac
    done
    [ $# -gt 0 ] || usage
    [ -f "$root/.pelmark-root" ] || { echo "wine32-root: $root is not made (wine32-root.sh make)" >&2; exit 1; }
    # The caller's PELMARK_* settings go along; the rest of the environment stays outside.
    vars=()
    for v in ${!PELMARK_@}; do vars+=("$v=${!v}"); done
    [ -z "${CI:-}" ] || vars+=("CI=$CI")
    [ -z "${TERM:-}" ] || vars+=("TERM=$TERM")
    # shellcheck disable=SC2016
    exec unshare --mount --net --fork -- bash -c '
      set -e
      root=$1 nbinds=$2 nvars=$3; shift 3
      mount --make-rprivate /
      # The root a mount point of its own, as / is: `ip netns exec` changes the propagation of /.
      mount --bind "$root" "$root"
      mount -t proc proc "$root/proc"
      mount -t sysfs sysfs "$root/sys"
      mount --rbind /dev "$root/dev"
      mount -t tmpfs tmpfs "$root/dev/shm"
      mount -t tmpfs tmpfs "$root/tmp"
      mount -t tmpfs tmpfs "$root/run"
      for ((i = 0; i < nbinds; i++)); do
        mkdir -p "$root$1"
        mount --bind "$1" "$root$1"
        shift
      done
      vars=("${@:1:nvars}")
      shift "$nvars"
      ip link set lo up
      exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        "${vars[@]}" "$@"
    ' sh "$root" "${#binds[@]}" "${#vars[@]}" "${binds[@]}" "${vars[@]}" "$@"
    ;;
  *) usage ;;
esac
