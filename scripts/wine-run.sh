#!/usr/bin/env bash
# Runs a program of a Windows build under Wine: CTest's emulator for both builds. A 64-bit prefix for
# both: wine64 runs the x86_64 programs itself and starts the i686 ones through Wine's 32-bit loader
# (as a 32-bit process on 64-bit Windows), which only the private root of scripts/wine32-root.sh has
# (scripts/test-windows.sh runs the i686 build's tests there).
#
#   wine-run.sh --dir DIR [--own-server] PROGRAM [ARGS...]
#   wine-run.sh --dir DIR --prepare
#   wine-run.sh --dir DIR --until-exit PROGRAM [ARGS...]   the same; ends when the program ends
#   wine-run.sh --dir DIR --start-server
#
# DIR holds the build's private Wine prefix (DIR/prefix, never ~/.wine) and the wine server's socket
# folder (DIR/tmp). The prefix is made on first use: wineboot, then Windows 10 as the reported system.
# scripts/test-windows.sh prepares it, keeps one wine server and a private X display (Xvfb) for a
# whole run: programs that start wmic need a display, or Wine's desktop process dies and wmic hangs.
#
# --start-server: prepares the prefix and starts its wine server for good (until `wineserver -k`), with
# the system's own processes (services, the desktop) on /dev/null: started by the first test instead,
# they would hold that test's output pipe open long after it ended.
#
# --own-server: for a program in a network namespace of its own. The wine server makes its clients'
# sockets, so it must run in the same namespace: this run gets a copy of the prefix (hard links, but
# copies of the registry files, which the server rewrites in place), its own wine server and wineboot,
# all in the caller's namespace, and removes them afterwards.
set -euo pipefail
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

dir="" own=0 prepare=0 start=0 until_exit=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --own-server) own=1; shift ;;
    --until-exit) until_exit=1; shift ;;
    --prepare) prepare=1; shift ;;
    --start-server) start=1; shift ;;
    *) break ;;
  esac
done
[ -n "$dir" ] || { echo "wine-run: --dir is missing" >&2; exit 2; }

# pe_machine FILE: the machine field of a Windows program's header (014c: i386, 8664: x86_64).
pe_machine() {
  local at
  at=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
  [ -n "$at" ] && od -An -tx2 -j$((at + 4)) -N2 "$1" 2>/dev/null | tr -d ' '
}
if [ $# -gt 0 ] && [ -f "$1" ] && [ ! -e /usr/lib/wine/wine ] && [ "$(pe_machine "$1")" = "014c" ]; then
  echo "wine-run: $1 is a 32-bit program and Wine's 32-bit loader is missing here: run the i686 build's" \
       "tests with scripts/test-windows.sh (it runs them in the private root of scripts/wine32-root.sh)" >&2
  exit 2
fi
mkdir -p "$dir/tmp"

export WINEDEBUG=-all WINEARCH=win64
# No Mono/Gecko install prompts, no menu entries or file associations written to the machine.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

ready() { [ -f "$1/.pelmark-ready" ]; }

# boot PREFIX: a new prefix that reports Windows 10.
boot() {
  local prefix=$1
  rm -rf "$prefix"
  WINEPREFIX=$prefix "$wine" wineboot -i >/dev/null 2>&1
  WINEPREFIX=$prefix "$wine" winecfg /v win10 >/dev/null 2>&1
  # A crashing program ends with its report on standard error, never a dialog waiting on the display.
  WINEPREFIX=$prefix "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >/dev/null 2>&1
  local version
  version=$(WINEPREFIX=$prefix "$wine" reg query 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' \
            /v ProductName 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
  # Let the server write the registry before the prefix counts as ready.
  WINEPREFIX=$prefix "$wineserver" -w
  case "$version" in
    "Microsoft Windows 10"*) touch "$prefix/.pelmark-ready" ;;
    *) echo "wine-run: the prefix $prefix reports \"$version\", not Windows 10" >&2; return 1 ;;
  esac
}

shared=$dir/prefix
export TMPDIR=$dir/tmp  # Debian's wine server keeps its socket folder below TMPDIR
if ! ready "$shared"; then
  (
    flock 9
    ready "$shared" || boot "$shared"
  ) 9>"$dir/.prefix.lock"
fi
[ $prepare -eq 1 ] && exit 0
if [ $start -eq 1 ]; then
  export WINEPREFIX=$shared
  "$wineserver" -p
  "$wine" wineboot </dev/null >/dev/null 2>&1
  # the desktop process too (the first window, such as a message box, would start it)
  "$wine" rundll32 user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1
  # It ends a second after its last user has gone, and a program whose first window comes while it
  # ends gets ERROR_INVALID_PARAMETER: a console program that waits on its input stays its user until
  # the server is stopped (its input: a FIFO it holds open for writing itself, so no end ever comes).
  rm -f "$dir/desktop-user"
  mkfifo "$dir/desktop-user"
  setsid "$wine" cmd /c pause <>"$dir/desktop-user" >/dev/null 2>&1 &
  exit 0
fi
[ $# -gt 0 ] || { echo "wine-run: no program given" >&2; exit 2; }

# Wine's desktop process ends a few seconds after its last user; the first window of a later program
# starts it again. Started from a 32-bit program through the CPU emulator, that takes longer than the
# programs wait for their first window: a 64-bit helper starts it first.
desktop_first() {
  [ "$(pe_machine "$1")" = "014c" ] || return 0
  "$wine" rundll32 user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
}

if [ $own -eq 0 ]; then
  export WINEPREFIX=$shared
  desktop_first "$1"
  [ $until_exit -eq 1 ] || exec "$wine" "$@"
  # --until-exit: the program's output is passed on as it comes and ends when the program ends. A
  # process it started (a console host, a child it let go) can keep the output open after that, and
  # whoever reads it would wait until that process ends too.
  # The files exist before their readers start: a reader that finds no file gives up at once, and
  # the output (a test program's list of cases, say) would be lost without a word.
  outs=$(mktemp -d "$dir/tmp/out.XXXXXX")
  : >"$outs/1"
  : >"$outs/2"
  "$wine" "$@" <&0 >>"$outs/1" 2>>"$outs/2" &
  pid=$!
  trap 'kill $pid 2>/dev/null; exit 143' TERM INT
  tail -s 0.1 -n +1 -f --pid=$pid "$outs/1" &
  t1=$!
  tail -s 0.1 -n +1 -f --pid=$pid "$outs/2" >&2 &
  t2=$!
  rc=0
  wait $pid || rc=$?
  passed_on=0
  wait $t1 || passed_on=1
  wait $t2 || passed_on=1
  rm -rf "$outs"
  if [ $passed_on -ne 0 ]; then
    echo "wine-run: the program's output could not be passed on whole" >&2
    [ $rc -ne 0 ] || rc=1
  fi
  exit $rc
fi

own_dir=$(mktemp -d "$dir/own.XXXXXX")
export WINEPREFIX=$own_dir/prefix TMPDIR=$own_dir/tmp
mkdir -p "$TMPDIR"
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$own_dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
cp -al "$shared" "$WINEPREFIX"
# The wine server rewrites its registry files in place: those must be copies, or this run's registry
# would land in the shared prefix.
for reg in "$WINEPREFIX"/*.reg; do cp --remove-destination "$shared/$(basename "$reg")" "$reg"; done
"$wine" wineboot </dev/null >/dev/null 2>&1
# In the background, so that a TERM ends the run (and its wine server) at once.
"$wine" "$@" &
rc=0
wait $! || rc=$?
exit $rc
