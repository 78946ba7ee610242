#!/usr/bin/env bash
# Runs that meet other runs, and runs the system asks to stop. The arguments name the cases (default:
# all of them):
#   frozen-commit  an upgrade is frozen (SIGSTOP, injected by strace) in the middle of its commit; meanwhile
#                  a run of another product is killed in its execute phase, a run of the same product is
#                  refused, and a non-destructive run of the other product into the same game folder
#                  waits and is refused. None of them touches the frozen commit; the killed run's scratch
#                  objects and temporary data folder are removed, the frozen run's folder is kept. Resumed,
#                  the upgrade ends with the new version and the player's own files.
#   stop-signals   SIGINT, SIGTERM and SIGHUP arrive in the execute phase of an upgrade (injected by strace),
#                  at a write of file contents and as the game archive's signature check begins: the
#                  run is cancelled (exit 1), the earlier version stays as it was, nothing is left behind.
#   startup-signals  the same signals arrive in the first moments of start-up, from the first system call
#                  that sets up the watch for them on (injected by strace): the run ends with its own
#                  status (1, "asked to stop"), never killed by the signal, and leaves nothing behind.
#   registry-lock  another process holds the registry's lock and is stopped (SIGSTOP): an upgrade waits for
#                  it once, for a bounded time, names it and fails before its commit, so the earlier
#                  version and its registry values stay whole; SIGTERM ends a run that waits for it at once.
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

# Runs the installer with SIGNAL ($1) sent at one point (strace injects it): at the second write of file
# contents, when the execute phase is under way; or at the second read of the game archive, when its
# signature check begins (the first read is its header).
signal_at_write() {
  strace -f -o /dev/null -e trace=pwrite64 -e "inject=pwrite64:signal=$1:when=2" \
    "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS"
}
signal_at_check() {
  strace -f -o /dev/null -P "$BIN/Ashfall Keep.vda" -e trace=pread64 -e "inject=pread64:signal=$1:when=2" \
    "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS"
}

stop_signals() {
  plant_earlier_version
  local signal before point
  before=$(describe_prefix)
  for point in signal_at_write signal_at_check; do
    for signal in SIGINT SIGTERM SIGHUP; do
      STATUS=0
      "$point" "$signal" >"$OUTPUT" 2>&1 || STATUS=$?
      [ "$STATUS" -eq 1 ] || fail "$signal ($point): exit status $STATUS, not 1; $(run_report)"
      grep -q "The install was stopped" "$ERRORS" "$OUTPUT" || fail "$signal ($point): the cancel is not reported; $(run_report)"
      [ "$(describe_prefix)" = "$before" ] ||
        fail "$signal ($point): the prefix changed: $(diff <(echo "$before") <(describe_prefix))"
      expect_temporary_folder_clean
    done
  done
}

# The run ended by a stop request with its own status, and left the prefix as it found it.
expect_stopped_cleanly() {
  local what=$1 before=$2
  [ "$STATUS" -eq 1 ] || fail "$what: exit status $STATUS, not 1; $(run_report)"
  grep -q "asked to stop\|The install was stopped" "$ERRORS" "$OUTPUT" 2>/dev/null ||
    fail "$what: the stop is not reported; $(run_report)"
  [ "$(describe_prefix)" = "$before" ] || fail "$what: the prefix changed: $(diff <(echo "$before") <(describe_prefix))"
  expect_no_scratch "$INSTALLER_PREFIX"
  expect_temporary_folder_clean
}

startup_signals() {
  local trace="$SANDBOX/startup-trace.txt" watch first_made opens points=() point signal before
  # A run traced whole (one that changes nothing, so every later run meets a fresh prefix): the watch of
  # stop requests is set up before the run makes or reads anything of the prefix or the temporary folder.
  strace -o "$trace" "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" --nondestructive=1 \
    >"$OUTPUT" 2>&1 || fail "the traced run failed: $(run_report)"
  watch=$(grep -n -m1 '^rt_sigaction(SIGTERM, {sa_handler=0x' "$trace" | cut -d: -f1)
  first_made=$(grep -n -m1 -F -e "$INSTALLER_PREFIX" -e "$TMPDIR" "$trace" | cut -d: -f1)
  [ -n "$watch" ] && [ -n "$first_made" ] || fail "the trace shows no watch or no use of the prefix"
  [ "$watch" -lt "$first_made" ] || fail "the prefix is used (line $first_made) before stop requests are watched (line $watch)"
  # The watch's own calls, then every part of the start-up that follows it, at the main thread's opens
  # (a stride through them) and folder makes.
  opens=$(head -n "$watch" "$trace" | grep -c '^openat(' || true)
  local total
  total=$(grep -c '^openat(' "$trace")
  # The watch begins by holding the stop signals back; what a build's runtime calls before main (a
  # sanitizer's pipes, say) is not counted.
  local begins call made
  begins=$(grep -n -m1 -F 'rt_sigprocmask(SIG_BLOCK, [HUP INT TERM]' "$trace" | cut -d: -f1)
  [ -n "$begins" ] || fail "the trace shows no start of the watch"
  points=()
  for call in rt_sigprocmask pipe2 clone3 mkdir; do
    made=$(head -n "$((begins - 1))" "$trace" | grep -c "^$call(" || true)
    points+=("$call:$((made + 1))")
  done
  points+=("mkdir:$((made + 2))" "mkdir:$((made + 3))")
  for ((point = opens + 1; point <= total; point += (total - opens) / 8 + 1)); do points+=("openat:$point"); done
  before=$(describe_prefix)
  for signal in SIGTERM SIGHUP SIGINT; do
    for point in "${points[@]}"; do
      rm -f "$ERRORS"
      STATUS=0
      strace -o /dev/null -e trace="${point%:*}" -e inject="${point%:*}:signal=$signal:when=${point#*:}" \
        "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1 || STATUS=$?
      expect_stopped_cleanly "$signal at $point" "$before"
    done
  done
}

# A process other than an installer that takes the registry's lock and stops itself; its pid in HOLDER.
HOLDER=
start_stopped_registry_holder() {
  python3 -c 'import fcntl, os, signal, sys
lock = open(sys.argv[1], "a")
fcntl.flock(lock, fcntl.LOCK_EX)
os.kill(os.getpid(), signal.SIGSTOP)' "$INSTALLER_PREFIX/registry.lock" &
  HOLDER=$!
  local until=$((SECONDS + 30))
  until [ "$(ps -o stat= -p "$HOLDER" 2>/dev/null | cut -c1)" = T ]; do
    ((SECONDS < until)) || fail "the registry's holder did not stop"
    sleep 0.05
  done
}

registry_lock() {
  trap 'end_frozen_run; [ -z "$HOLDER" ] || kill -KILL "$HOLDER" 2>/dev/null; chmod -R u+w "$SANDBOX" 2>/dev/null; rm -rf "$SANDBOX"' EXIT
  # The earlier version: installed with its registry values, then its files as an older release had them.
  run_installer
  expect_status 0
  plant_earlier_version
  local game_before hives_before
  game_before=$(describe_tree "$GAME")
  hives_before=$(cat "$INSTALLER_PREFIX"/*.reg)
  start_stopped_registry_holder
  local started=$SECONDS
  STATUS=0
  timeout 120 "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1 || STATUS=$?
  [ "$STATUS" -eq 1 ] || fail "the run that meets the stopped holder: $(run_report)"
  # One wait of 10 s for every change of the registry the install makes would be minutes.
  ((SECONDS - started < 60)) || fail "the run waited $((SECONDS - started)) s for the stopped holder"
  grep -q "registry.lock is held by process $HOLDER;" "$ERRORS" || fail "the holder is not named: $(run_report)"
  grep -q "stopped before it changed the game" "$ERRORS" || fail "the run does not say it changed nothing: $(run_report)"
  [ "$(describe_tree "$GAME")" = "$game_before" ] ||
    fail "the earlier version was changed: $(diff <(echo "$game_before") <(describe_tree "$GAME"))"
  [ "$(cat "$INSTALLER_PREFIX"/*.reg)" = "$hives_before" ] || fail "the registry was changed"
  expect_no_scratch "$INSTALLER_PREFIX"

  # SIGTERM while a reinstall waits for the holder: it ends at once, well before the wait would.
  # Emptied here: the background run's own redirection empties it only once that shell runs, and the
  # wait below must not read the first run's lines.
  rm -f "$ERRORS" "$OUTPUT"
  "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1 &
  local run=$! until=$((SECONDS + 60))
  # It waits with the lock file open.
  until ls -l /proc/"$run"/fd 2>/dev/null | grep -q 'registry\.lock$'; do
    ((SECONDS < until)) || fail "the reinstall did not come to wait for the holder: $(run_report)"
    kill -0 "$run" 2>/dev/null || fail "the reinstall ended before it met the holder: $(run_report)"
    sleep 0.05
  done
  kill -TERM "$run"
  local signalled=$SECONDS
  STATUS=0
  wait "$run" || STATUS=$?
  ((SECONDS - signalled < 5)) || fail "the run took $((SECONDS - signalled)) s to end after SIGTERM"
  [ "$STATUS" -eq 1 ] || fail "the stopped run: $(run_report)"
  grep -q "held by process $HOLDER; .*asked to stop" "$ERRORS" || fail "the stop is not what ended the wait: $(run_report)"
  { kill -KILL "$HOLDER" && wait "$HOLDER"; } 2>/dev/null || true
  HOLDER=
  expect_no_scratch "$INSTALLER_PREFIX"
  expect_temporary_folder_clean
}

CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(frozen-commit stop-signals startup-signals registry-lock)
for which in "${CASES[@]}"; do
  case "$which" in
    frozen-commit) frozen_commit ;;
    stop-signals) stop_signals ;;
    startup-signals) startup_signals ;;
    registry-lock) registry_lock ;;
    *) fail "no case named $which" ;;
  esac
done
echo "every run kept to itself"
