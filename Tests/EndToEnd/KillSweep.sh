#!/usr/bin/env bash
# The kill sweep: an upgrade over an earlier version is killed (SIGKILL, injected by strace) at every
# Nth rename, unlink and write the installer makes; the next run recovers at start-up, and the game
# folder is then exactly the earlier version or exactly the new one, with no scratch object left. A last
# full run then installs the new version.
#   KILL_SWEEP_POINTS  kill points per kind of call (default 12); the stride follows from the count of
#                      calls of a whole upgrade
source "$(dirname "$0")/EndToEnd.sh"
need_tool strace
leak_checks_off_under_strace

POINTS=${KILL_SWEEP_POINTS:-12}
declare -A CALLS=([rename]="rename,renameat,renameat2" [unlink]="unlink,unlinkat,rmdir"
                  [write]="write,pwrite64,writev,pwritev,pwritev2")

# The game folder without the install log, which is no part of either version. The maps archive is
# described by what it holds: two installs of the same maps differ in their bytes.
describe_game() {
  describe_tree "$GAME" | grep -v -e " $LogName " -e ' Data/Maps.vda ' || true
  if [ -f "$GAME/Data/Maps.vda" ]; then
    rm -rf "$SANDBOX/maps"
    "$BIN/vdatool" extract "$GAME/Data/Maps.vda" "$SANDBOX/maps" >/dev/null || echo "Data/Maps.vda does not extract"
    describe_tree "$SANDBOX/maps" | sed 's|^|Data/Maps.vda: |'
  fi
}

plant_earlier_version
cp -a "$INSTALLER_PREFIX" "$SANDBOX/earlier"
old=$(describe_game)

restore_earlier() {
  rm -rf "$INSTALLER_PREFIX" "$TMPDIR"
  cp -a "$SANDBOX/earlier" "$INSTALLER_PREFIX"
  mkdir -p "$TMPDIR"
}

# The new version, and the most calls of each kind one thread of the upgrade makes (strace counts the
# calls of each thread: a run dies at the Nth call of whichever thread makes it first).
TRACE="$SANDBOX/trace.txt"
STATUS=0
strace -f -o "$TRACE" -e trace="${CALLS[rename]},${CALLS[unlink]},${CALLS[write]}" \
  "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1 || STATUS=$?
expect_status 0
new=$(describe_game)
[ "$old" != "$new" ] || fail "the upgrade changed nothing"

most_calls() {
  local pattern=${1//,/|}
  grep -E "^[0-9]+ +($pattern)\(" "$TRACE" | awk '{print $1}' | sort | uniq -c | sort -rn | awk 'NR == 1 {print $1}'
}

killed=0
for kind in rename unlink write; do
  total=$(most_calls "${CALLS[$kind]}")
  [ -n "$total" ] || fail "the upgrade makes no $kind call"
  stride=$(( (total + POINTS - 1) / POINTS ))
  for ((point = 1; point <= total; point += stride)); do
    restore_earlier
    STATUS=0
    strace -f -o /dev/null -e inject="${CALLS[$kind]}":signal=SIGKILL:when=$point \
      "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1 || STATUS=$?
    [ "$STATUS" -eq 137 ] && killed=$((killed + 1))
    # The next run recovers at start-up; a non-destructive run then changes nothing more.
    run_installer --nondestructive=1
    [ "$STATUS" -eq 0 ] || fail "$kind $point: the run after the kill ended with $STATUS; $(run_report)"
    now=$(describe_game)
    if [ "$now" != "$old" ] && [ "$now" != "$new" ]; then
      fail "$kind $point: the game folder is neither the earlier nor the new version; against the new one:
$(diff <(echo "$new") <(echo "$now"))"
    fi
    # Also what is written after the commit, outside its journal (the install log, the late records of
    # the uninstall data, the shortcuts): the next run removes what a kill left of it.
    left=$(scratch_names "$INSTALLER_PREFIX")
    [ -z "$left" ] || fail "$kind $point: scratch objects left behind: $left"
  done
done
[ "$killed" -gt 0 ] || fail "no run was killed"

restore_earlier
run_installer
expect_status 0
[ "$(describe_game)" = "$new" ] || fail "the last full run did not install the new version"
echo "$killed killed runs recovered to the earlier or the new version, with nothing left behind"
