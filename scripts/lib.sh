# Shell functions the entry scripts share; sourced, not run:  . "$root/scripts/lib.sh"

# timed NAME COMMAND...: runs COMMAND; with $PELMARK_PHASES set, appends "NAME START END STATUS" (seconds
# since the epoch) to that file, for the caller's table of phases.
timed() {
  local name=$1 t0 rc=0
  shift
  t0=$(date +%s)
  "$@" || rc=$?
  [ -z "${PELMARK_PHASES:-}" ] || echo "$name $t0 $(date +%s) $rc" >>"$PELMARK_PHASES"
  return $rc
}

# mmss SECONDS: as minutes:seconds.
mmss() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
