#!/usr/bin/env bash
# What an install leaves when a change after its file commit fails or the run dies there. The arguments
# name the cases (default: both):
#   faults  every plain rename after the file commit of a reinstall (the links' and desktop entries'
#           unfinished files to their names, the stand-ins' records' and the new files of the hives
#           and the uninstall description to theirs), of a reinstall over an earlier version's
#           registry values, and of a first install every rename of a link or desktop entry, fails
#           once: every link and desktop entry is then whole (as the full install writes it) or gone, a
#           reinstall's hives are as they were, every registry value is the earlier or the new one and
#           none is lost, nothing under a temporary name is left, and a non-destructive run changes
#           nothing more
#   random  a reinstall is killed (SIGKILL, from another process) at a random moment of the changes
#           after its file commit; the next run recovers at start-up, and the prefix is then exactly the
#           earlier or the new install
#   POST_COMMIT_ROUNDS  kills of the random case (default 10)
#   POST_COMMIT_LOAD    busy loops kept running through the cases (default 0): orders of events that
#                       only a loaded machine brings about. The long sweep is, for instance,
#                         POST_COMMIT_LOAD=40 POST_COMMIT_ROUNDS=300 PostCommitKills.sh random
#                         KILL_SWEEP_LOAD=40 KILL_SWEEP_POINTS=100000 KillSweep.sh reinstall
source "$(dirname "$0")/EndToEnd.sh"
need_tool strace python3
leak_checks_off_under_strace

CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(faults random)
ROUNDS=${POST_COMMIT_ROUNDS:-10}
start_busy_loops "${POST_COMMIT_LOAD:-0}"

# The links and desktop entries of a description.
shortcuts_of() { grep -E '\.(lnk|desktop) [0-9]+ ' <<<"$1" || true; }

restore_earlier() {
  rm -rf "$INSTALLER_PREFIX" "$TMPDIR"
  cp -a "$SANDBOX/earlier" "$INSTALLER_PREFIX"
  mkdir -p "$TMPDIR"
}

# The earlier state of a mode, in $SANDBOX/earlier; the new install's description in $new.
prepare() {
  rm -rf "$INSTALLER_PREFIX" "$TMPDIR"
  mkdir -p "$INSTALLER_PREFIX/drive_c/Program Files" "$INSTALLER_PREFIX/drive_c/windows/Temp" "$HOME" "$TMPDIR"
  case $1 in
    reinstall) plant_earlier_version; run_installer; expect_status 0 ;;
    earlier-values) plant_earlier_version; run_installer; expect_status 0; plant_earlier_registry_values ;;
    first-install) ;;
  esac
  rm -rf "$SANDBOX/earlier"
  cp -a "$INSTALLER_PREFIX" "$SANDBOX/earlier"
  old=$(describe_install)
  oldValues=$(registry_values)
  run_installer
  expect_status 0
  new=$(describe_install)
  newValues=$(registry_values)
  restore_earlier
}

# Every value of the hives, one a line: the hive, the key's section and the value as written.
registry_values() {
  local hive
  for hive in "$INSTALLER_PREFIX"/*.reg; do
    [ -f "$hive" ] || continue
    awk -v hive="${hive##*/}" '/^\[/ { key = $0 } /^["@]/ { print hive "\t" key "\t" $0 }' "$hive"
  done | sort
}

# The hive, key and name of each value line.
value_names() { awk -F'\t' '{ name = $3; sub(/^@=.*/, "@", name); sub(/"=.*/, "\"", name); print $1 "\t" $2 "\t" name }'; }

# Each registry value is the earlier or the new install's, and every value the new install has is there.
expect_values_earlier_or_new() {
  local when=$1 now line
  now=$(registry_values)
  while IFS= read -r line; do
    grep -qxF -- "$line" <<<"$oldValues" || grep -qxF -- "$line" <<<"$newValues" ||
      fail "$when: a registry value is neither the earlier nor the new one: $line"
  done <<<"$now"
  [ "$(value_names <<<"$now")" = "$(value_names <<<"$newValues")" ] || fail "$when: registry values are missing or added:
$(diff <(value_names <<<"$newValues") <(value_names <<<"$now"))"
}

# The plain renames after the file commit, as "number trace-line": the number among the renames of the
# thread that commits, and the rename as strace shows it. The commit's last move takes the last ".temp"
# placeholder to its name.
renames_after_file_commit() {
  local trace="$SANDBOX/trace.txt" thread
  strace -f -o "$trace" -e trace=rename,renameat2 "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" \
    >"$OUTPUT" 2>&1 || fail "the traced install failed; $(run_report)"
  thread=$({ grep -E '^[0-9]+ +renameat2\(.*\.temp", ' "$trace" || true; } | tail -1 | awk '{print $1}')
  [ -n "$thread" ] || fail "the traced install made no commit"
  { grep -E "^$thread +(rename|renameat2)\(" "$trace" || true; } | awk '
    $2 ~ /^renameat2\(/ && /\.temp", / { last = renames }
    $2 ~ /^rename\(/ { line[++renames] = $0 }
    END { for (n = last + 1; n <= renames; ++n) print n, line[n] }'
  restore_earlier
}

# Each link and desktop entry is the new install's or gone, and no scratch object is left.
expect_shortcuts_whole_or_gone() {
  local when=$1 now=$2 line
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    grep -qxF -- "$line" <<<"$new" || fail "$when: a shortcut is neither whole nor gone: $line"
  done <<<"$(shortcuts_of "$now")"
  local left
  left=$(scratch_names "$INSTALLER_PREFIX")
  [ -z "$left" ] || fail "$when: scratch objects left behind: $left"
}

faults_case() {
  local mode points point target when now after count=0
  for mode in reinstall earlier-values first-install; do
    prepare "$mode"
    [ -n "$(shortcuts_of "$new")" ] || fail "the $mode makes no shortcut"
    points=$(renames_after_file_commit)
    # A first install has no old version to keep: its links' and desktop entries' renames are the ones
    # to fail there.
    [ "$mode" != first-install ] || points=$(grep -E '\.(lnk|desktop)"' <<<"$points" || true)
    [ -n "$points" ] || fail "the $mode renames nothing after its file commit"
    for point in $(cut -d' ' -f1 <<<"$points"); do
      target=$(awk -v n="$point" '$1 == n' <<<"$points" | sed -E 's/.*", "([^"]*)".*/\1/')
      when="$mode, rename $point after the file commit (to ${target##*/}) failing"
      restore_earlier
      STATUS=0
      strace -f -o /dev/null -e inject=rename:error=EIO:when="$point" \
        "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1 || STATUS=$?
      [ "$STATUS" -eq 0 ] || [ "$STATUS" -eq 1 ] || fail "$when: the run ended with $STATUS; $(run_report)"
      now=$(describe_install)
      expect_shortcuts_whole_or_gone "$when" "$now"
      # A reinstall changes no registry value: whatever failed, the hives are as they were.
      [ "$mode" != reinstall ] || [ "$(grep -F '.reg ' <<<"$now")" = "$(grep -F '.reg ' <<<"$old")" ] ||
        fail "$when: the hives changed:
$(diff <(grep -F '.reg ' <<<"$old") <(grep -F '.reg ' <<<"$now"))"
      [ "$mode" != earlier-values ] || expect_values_earlier_or_new "$when"
      run_installer --nondestructive=1
      [ "$STATUS" -eq 0 ] || fail "$when: the non-destructive run after it ended with $STATUS; $(run_report)"
      after=$(describe_install)
      [ "$after" = "$now" ] || fail "$when: the non-destructive run changed the prefix:
$(diff <(echo "$now") <(echo "$after"))"
      count=$((count + 1))
    done
  done
  [ "$count" -ge 12 ] || fail "only $count renames after the file commit failed"
  echo "$count failed renames after the file commit left every shortcut whole or gone"
}

# Runs the install and kills it a random moment (0 to $1 seconds) after its journal first holds a record
# of a file kept after the commit; prints "killed" when it was, and how long the changes after the commit
# took when it was not.
run_killed_after_commit() {
  python3 - "$1" "$INSTALLER_PREFIX/drive_c/ProgramData/Kestrune Entertainment/Install Journals" \
    "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" <<'EOF'
import glob, os, random, signal, subprocess, sys, time
most, journals, command = float(sys.argv[1]), sys.argv[2], sys.argv[3:]
run = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
began = None
while run.poll() is None and began is None:
    for journal in glob.glob(os.path.join(journals, "*.journal")):
        try:
            with open(journal, "rb") as text:
                if b"begin kept" in text.read():
                    began = time.monotonic()
        except OSError:
            pass
    time.sleep(0.0002)
if began is not None and run.poll() is None and most > 0:
    time.sleep(random.uniform(0, most))
    run.send_signal(signal.SIGKILL)
status = run.wait()
print("killed" if status == -signal.SIGKILL else "ran %.3f %d" % (time.monotonic() - (began or time.monotonic()), status))
EOF
}

random_case() {
  local round said span killed=0 now
  prepare reinstall
  said=$(run_killed_after_commit 0)
  [[ "$said" == "ran "*" 0" ]] || fail "the unkilled reinstall did not end well: $said"
  span=$(awk '{print $2 * 1.5 + 0.01}' <<<"$said")
  for ((round = 1; round <= ROUNDS; ++round)); do
    restore_earlier
    said=$(run_killed_after_commit "$span")
    [ "$said" != killed ] || killed=$((killed + 1))
    run_installer --nondestructive=1
    [ "$STATUS" -eq 0 ] || fail "round $round ($said): the run after the kill ended with $STATUS; $(run_report)"
    now=$(describe_install)
    if [ "$now" != "$old" ] && [ "$now" != "$new" ]; then
      fail "round $round ($said): the prefix is neither the earlier nor the new install; against the earlier one:
$(diff <(echo "$old") <(echo "$now"))"
    fi
    left=$(scratch_names "$INSTALLER_PREFIX")
    [ -z "$left" ] || fail "round $round ($said): scratch objects left behind: $left"
  done
  [ "$killed" -gt 0 ] || fail "no run was killed after the file commit"
  echo "$killed of $ROUNDS reinstalls killed at a random moment after the file commit recovered to the earlier or the new install"
}

for name in "${CASES[@]}"; do
  case $name in
    faults) faults_case ;;
    random) random_case ;;
    *) fail "no such case: $name" ;;
  esac
done
