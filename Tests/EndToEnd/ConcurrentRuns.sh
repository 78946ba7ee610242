#!/usr/bin/env bash
# Runs that meet other runs, and runs the system asks to stop. The arguments name the cases (default:
# all of them):
#   frozen-commit  an upgrade is frozen (SIGSTOP, injected by strace) in the middle of its commit; meanwhile
#                  a run of another product is killed in its execute phase, a run of the same product is
#                  refused, and a non-destructive run of the other product into the same game folder
#                  waits and is refused. None of them touches the frozen commit; the killed run's scratch
#                  objects and temporary data folder are removed, the frozen run's folder is kept. Resumed,
#                  the upgrade ends with the new version and the player's own files.
#   stop-signals   SIGINT, SIGTERM and SIGHUP arrive in the execute phase of an upgrade (injected by strace):
#                  the run is cancelled (exit 1), the earlier version stays as it was, nothing is left behind.
source "$(dirname "$0")/EndToEnd.sh"
need_tool strace
leak_checks_off_under_strace

# The same game as another product: its own single-instance lock.
OTHER_PRODUCT="$SANDBOX/other-product.xml"
sed 's/^ApplicationName .*/ApplicationName Ashfall Keep Tools Installer/' \
  "$SAMPLES/InstallerData/InstallCD/ALL/ProductData.xml" >"$OTHER_PRODUCT"
OTHER_GAME='C:\Games\Ashfall Keep Tools'
TEMPORARY_DATA="$TMPDIR/Kestrune"

FROZEN_TRACE="$SANDBOX/frozen-trace.txt"
# A test that fails while the traced run is frozen ends it too: a stopped installer would stay forever.
FROZEN_TRACER=
end_frozen_run() {
  [ -n "$FROZEN_TRACER" ] || return 0
  local traced
  traced=$(pgrep -P "$FROZEN_TRACER" -x installer || true)
  kill -KILL $traced "$FROZEN_TRACER" 2>/dev/null || true
}
trap 'end_frozen_run; chmod -R u+w "$SANDBOX" 2>/dev/null; rm -rf "$SANDBOX"' EXIT

# Waits, up to 60 s, until every thread of the installer strace (pid $1) runs is stopped by SIGSTOP, as
# strace reports each; the installer's pid in FROZEN. Before it starts the installer, strace forks
# children of its own that test what the kernel allows and end at once: the installer is the child that
# runs the installer program, and a child that is gone by the time its threads are counted is skipped.
wait_until_frozen() {
  local until=$((SECONDS + 60)) threads stopped
  while ((SECONDS < until)); do
    FROZEN=$(pgrep -P "$1" -x installer || true)
    if [ -n "$FROZEN" ]; then
      threads=$(ls /proc/"$FROZEN"/task 2>/dev/null | wc -l || true)
      stopped=$(grep -c -- '--- stopped by SIGSTOP ---' "$FROZEN_TRACE" || true)
      [ "$threads" -gt 0 ] && [ "$stopped" -ge "$threads" ] && return 0
    fi
    kill -0 "$1" 2>/dev/null || fail "the traced run ended before it froze; $(cat "$SANDBOX/frozen.txt")"
    sleep 0.05
  done
  fail "the traced run did not freeze"
}

# The folders of the temporary data folder, one a line.
temporary_data_folders() {
  find "$TEMPORARY_DATA" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' 2>/dev/null | sort
}

# The game folder holds the new version and the player's own files as they were.
expect_new_version_with_player_files() {
  [ "$(cat "$GAME/Notes.txt")" = "my notes" ] || fail "the player's notes are lost"
  [ "$(cat "$GAME/Saves/slot1.keepsave")" = "floor 3, the library" ] || fail "the saved game is lost"
  rm -rf "$SANDBOX/installed"
  cp -R "$GAME" "$SANDBOX/installed"
  rm "$SANDBOX/installed/Notes.txt" "$SANDBOX/installed/Saves/slot1.keepsave"
  expect_install "$SANDBOX/installed"
}

frozen_commit() {
  plant_earlier_version
  # Frozen in its commit, on the install thread, at the first move of the read-me it replaces (strace
  # counts the moves of each thread apart, and the main thread makes one for each file of the UI data).
  # In a session of its own: a process group that holds a stopped process and loses its last parent
  # outside the group (the shell that started the test run ends) is sent SIGHUP and SIGCONT by the kernel,
  # which would wake or end the frozen run in the middle of the test.
  setsid strace -f -o "$FROZEN_TRACE" -P "$GAME/Readme.txt" -e trace=renameat2 -e inject=renameat2:signal=SIGSTOP:when=1 \
    "$BIN/installer" "--destination=$GameFolder" "--errors=$SANDBOX/frozen-errors.txt" >"$SANDBOX/frozen.txt" 2>&1 &
  local tracer=$!
  FROZEN_TRACER=$tracer
  wait_until_frozen "$tracer"
  local frozen_data
  frozen_data=$(temporary_data_folders)
  [ -n "$frozen_data" ] || fail "the frozen run has no temporary data folder"

  # Killed half-way through its execute phase: its scratch objects, its journal and its temporary data
  # folder stay behind.
  STATUS=0
  strace -f -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=2 "$BIN/installer" \
    "--destination=$OTHER_GAME" "--externalproductdataxml=$OTHER_PRODUCT" "--errors=$ERRORS" >"$OUTPUT" 2>&1 || STATUS=$?
  expect_status 137
  [ "$(temporary_data_folders | wc -l)" -eq 2 ] || fail "the killed run left no temporary data folder"

  # The same product: refused as a second instance, after start-up put right what the killed run left.
  run_installer
  expect_status 1
  grep -q "another installer of this product is running" "$OUTPUT" || fail "the second instance: $(run_report)"
  [ "$(temporary_data_folders)" = "$frozen_data" ] ||
    fail "the killed run's temporary data folder should be gone and the frozen run's kept: $(temporary_data_folders)"
  local left
  left=$(scratch_names "$INSTALLER_PREFIX/drive_c/Games/Ashfall Keep Tools")
  [ -z "$left" ] || fail "the killed run's scratch objects are left: $left"

  # Another product into the same game folder waits for the frozen run, then gives up.
  run_installer --nondestructive=1 "--externalproductdataxml=$OTHER_PRODUCT"
  expect_status 1
  grep -q "Another installer is installing into" "$ERRORS" "$OUTPUT" || fail "the run into the same folder: $(run_report)"

  kill -CONT "$FROZEN"
  STATUS=0
  wait "$tracer" || STATUS=$?
  FROZEN_TRACER=
  [ "$STATUS" -eq 0 ] || fail "the resumed upgrade ended with $STATUS: $(cat "$SANDBOX/frozen.txt" "$SANDBOX/frozen-errors.txt")"
  expect_new_version_with_player_files
  expect_no_scratch "$INSTALLER_PREFIX"
  expect_temporary_folder_clean
}

stop_signals() {
  plant_earlier_version
  local signal before
  before=$(describe_prefix)
  for signal in SIGINT SIGTERM SIGHUP; do
    STATUS=0
    # The second write of file contents: the execute phase is under way.
    strace -f -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=$signal:when=2 \
      "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1 || STATUS=$?
    [ "$STATUS" -eq 1 ] || fail "$signal: exit status $STATUS, not 1; $(run_report)"
    grep -q "The install was stopped" "$ERRORS" "$OUTPUT" || fail "$signal: the cancel is not reported; $(run_report)"
    [ "$(describe_prefix)" = "$before" ] || fail "$signal: the prefix changed: $(diff <(echo "$before") <(describe_prefix))"
    expect_temporary_folder_clean
  done
}

CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(frozen-commit stop-signals)
for which in "${CASES[@]}"; do
  case "$which" in
    frozen-commit) frozen_commit ;;
    stop-signals) stop_signals ;;
    *) fail "no case named $which" ;;
  esac
done
echo "every run kept to itself"
