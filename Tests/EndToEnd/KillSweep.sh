#!/usr/bin/env bash
# The kill sweep: an install is killed (SIGKILL, injected by strace) at the Nth call of one system call;
# the next run recovers at start-up, and the whole prefix (the game folder, the registry hives, the
# shortcuts and desktop entries, the stand-ins' records, the uninstall data) is then exactly the earlier
# state or exactly the new install, with no scratch object and no folder left that was not there. A last
# full run then installs the new version. The argument names the earlier state:
#   upgrade              an earlier version's install (the default): kill points over the whole run
#   first-install        an empty prefix
#   new-shortcut-folder  an earlier install without its shortcuts, their folders and desktop entries
#   reinstall            a full install of the same version: killed after the file commit only, at every
#                        kind of call the committing thread makes there (a stride over them) and at
#                        every plain rename (the links' and desktop entries' unfinished files to their
#                        names, the records' and hives' new files to theirs)
# First installs and new shortcut folders are killed in the commit (from the claim of the install
# folder, before the journal and its folders are made, to the journal's retirement), at every call that
# touches an object under a temporary name (a placeholder folder or file, a writer's temporary file)
# and at a stride over the others.
#   KILL_SWEEP_POINTS  kill points per system call (default 6), spread by a stride over its calls; every
#                      rename after the file commit of an upgrade is a kill point besides
#   KILL_SWEEP_MARKED  at most this many of the calls that touch temporary names per system call
#                      (default 10; a stride over them when there are more)
#   KILL_SWEEP_LOAD    busy loops kept running through the sweep (default 0), for the orders of events
#                      only a loaded machine brings about
# A second argument "power-cut" makes every kill a power cut: the prefix and the temporary folder live on
# an ext4 image of their own (a loop device, so the sweep needs root), mounted so that nothing is written
# back or committed unasked (commit=600, noauto_da_alloc), and after each kill the file system is shut
# down without flushing its journal, as xfstests' power-failure tests do: whatever the run had not synced
# is gone when it is mounted again, and the next run recovers from what the disk kept.
# strace counts the calls of each system call apart (and those of each thread apart), so every call is a
# kind of its own here: a kill at the 40th rename is no kill at the 40th call of any rename kind, and a
# run dies at the Nth call of whichever thread makes it first.
# The power-cut sweep mounts its disk in a mount namespace of its own: a namespace made elsewhere in the
# meantime (another test's private mounts) would hold a copy of the mount, and a file system mounted
# anywhere is never really unmounted, so it would come back still shut down.
if [ "${2:-}" = power-cut ] && [ -z "${KILL_SWEEP_OWN_MOUNTS:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  KILL_SWEEP_OWN_MOUNTS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/EndToEnd.sh"
need_tool strace
leak_checks_off_under_strace
start_busy_loops "${KILL_SWEEP_LOAD:-0}"

MODE=${1:-upgrade}
POWER_CUT=${2:-}
POINTS=${KILL_SWEEP_POINTS:-6}
MARKED=${KILL_SWEEP_MARKED:-10}
RENAMES=(rename renameat renameat2)
if [ "$MODE" = upgrade ]; then
  OTHERS=(unlink unlinkat rmdir write pwrite64 writev pwritev pwritev2)
else
  OTHERS=(write pwrite64 fsync fdatasync syncfs openat)
fi

# The disk that loses power: the prefix and the temporary folder move onto it.
if [ "$POWER_CUT" = power-cut ]; then
  need_tool mkfs.ext4 losetup mount umount python3
  [ "$(id -u)" = 0 ] || { echo "SKIP: the power cuts need root (a loop device)"; exit $SkipExitStatus; }
  DISK="$SANDBOX/disk"
  mkdir "$DISK"
  truncate -s 512M "$SANDBOX/disk.img"
  mkfs.ext4 -q -F "$SANDBOX/disk.img"
  LOOP=$(losetup -f --show "$SANDBOX/disk.img") || { echo "SKIP: no loop device"; exit $SkipExitStatus; }
  trap 'umount "$DISK" 2>/dev/null; losetup -d "$LOOP"; chmod -R u+w "$SANDBOX" 2>/dev/null; rm -rf "$SANDBOX"' EXIT
  mount_disk() { mount -o commit=600,noauto_da_alloc "$LOOP" "$DISK"; }
  mount_disk || { echo "SKIP: the disk image cannot be mounted here"; exit $SkipExitStatus; }
  cp -a "$INSTALLER_PREFIX" "$DISK/prefix"
  rm -rf "$INSTALLER_PREFIX" "$TMPDIR"
  export INSTALLER_PREFIX="$DISK/prefix" TMPDIR="$DISK/tmp"
  export HOME="$INSTALLER_PREFIX/home" XDG_DATA_HOME="$INSTALLER_PREFIX/home/.local/share"
  export XDG_CONFIG_HOME="$INSTALLER_PREFIX/home/.config" XDG_DESKTOP_DIR="$INSTALLER_PREFIX/home/Desktop"
  GAME="$INSTALLER_PREFIX/drive_c/Games/Ashfall Keep"
  mkdir -p "$TMPDIR"
  sync -f "$DISK"
elif [ -n "$POWER_CUT" ]; then
  fail "no such sweep: $MODE $POWER_CUT"
fi

# The power goes: the file system stops where it is (FS_IOC_SHUTDOWN without a journal flush) and is
# mounted again, replaying only what its journal committed.
cut_power() {
  python3 -c 'import fcntl, os, struct, sys
fcntl.ioctl(os.open(sys.argv[1], os.O_RDONLY), 0x8004587D, struct.pack("I", 2))' "$DISK" ||
    fail "the file system could not be shut down"
  umount "$DISK" || fail "the file system could not be unmounted after the power cut"
  mount_disk || fail "the file system did not mount after the power cut"
  ! findmnt -n -o OPTIONS "$DISK" | grep -qw shutdown || fail "the file system came back still shut down"
}

# The earlier upgrade: what a full install left everywhere in the prefix, each file outside the game
# folder changed as an earlier version would have left it, and the 1.0 game files.
plant_earlier_install() {
  run_installer
  expect_status 0
  plant_earlier_registry_values
  # The earlier install listed another program and game only.
  printf 'C:\\Games\\Old Keep\\Keep.exe\tOld Keep\ton\n' >"$INSTALLER_PREFIX/firewall-applications.txt"
  printf 'earlier game record\n' >"$INSTALLER_PREFIX/game-library.txt"
  while IFS= read -r -d '' file; do printf 'earlier %s\n' "$(basename "$file")" >"$file"; done < <(find "$INSTALLER_PREFIX" \
    \( -name '*.lnk' -o -name '*.desktop' \) -print0)
  sed -i 's|</uninstall>|<uninstall_file path="C:\\Games\\Ashfall Keep\\Old.txt" />\r\n</uninstall>|' \
    "$INSTALLER_PREFIX/drive_c/Program Files/Common Files/Kestrune Entertainment/Ashfall Keep/Uninstall.xml"
  rm -rf "$GAME"
  plant_earlier_version
}

# An earlier install that had no shortcuts: the folders of the links and of the desktop entries are gone
# with them, so the commit makes them anew.
plant_install_without_shortcuts() {
  run_installer
  expect_status 0
  rm -rf "$INSTALLER_PREFIX/drive_c/users" "$INSTALLER_PREFIX/drive_c/ProgramData/Microsoft" "$XDG_DESKTOP_DIR" \
    "$XDG_DATA_HOME/applications"
}

case $MODE in
  upgrade) plant_earlier_install ;;
  first-install) ;;
  new-shortcut-folder) plant_install_without_shortcuts ;;
  reinstall) plant_earlier_version; run_installer; expect_status 0 ;;
  *) fail "no such sweep: $MODE" ;;
esac
cp -a "$INSTALLER_PREFIX" "$SANDBOX/earlier"
old=$(describe_install)

restore_earlier() {
  rm -rf "$INSTALLER_PREFIX" "$TMPDIR"
  cp -a "$SANDBOX/earlier" "$INSTALLER_PREFIX"
  mkdir -p "$TMPDIR"
  [ -z "$POWER_CUT" ] || sync -f "$INSTALLER_PREFIX"
}

# The new version, and the calls of the upgrade.
TRACE="$SANDBOX/trace.txt"
STATUS=0
calls=$(IFS=,; echo "${RENAMES[*]},${OTHERS[*]}")
[ "$MODE" != reinstall ] || calls=all
strace -f -y -o "$TRACE" -e trace="$calls" "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1 ||
  STATUS=$?
expect_status 0
new=$(describe_install)
for part in drive_c/Games current-user.reg local-machine.reg firewall-applications.txt game-library.txt .lnk .desktop Uninstall.xml; do
  [ "$MODE" = reinstall ] && break
  [ "$MODE" = new-shortcut-folder ] && [ "${part#.}" = "$part" ] && continue
  [ "$(grep -F "$part" <<<"$old")" != "$(grep -F "$part" <<<"$new")" ] || fail "the install does not change $part"
done

# The most calls of the system call one thread of the upgrade makes: a run dies at the Nth call of
# whichever thread makes it first.
most_calls() {
  { grep -E "^[0-9]+ +$1\(" "$TRACE" || true; } | awk '{print $1}' | sort | uniq -c | sort -rn | awk 'NR == 1 {print $1}'
}

# The calls of the system call after the file commit in the thread that commits, as their numbers in
# that thread: the commit's last move takes the last ".temp" placeholder to its name, and every rename
# after it replaces a file outside the commit's own moves.
after_file_commit() {
  local call=$1 thread
  thread=$({ grep -E '^[0-9]+ +renameat2\(.*\.temp", ' "$TRACE" || true; } | tail -1 | awk '{print $1}')
  [ -n "$thread" ] || return 0
  { grep -E "^$thread +$call\(" "$TRACE" || true; } | awk -v call="$call" '
    /\.temp", / && call == "renameat2" { last = NR }
    { count = NR }
    END { for (n = last + 1; n <= count; ++n) print n }'
}

# The calls of the system call in the commit, from the claim of the install folder (the conflict check
# and the journal's creation come after it) to the journal's retirement, as their numbers in their
# threads, each with "marked" when it touches an object under a temporary name.
in_commit() {
  awk -v call="$1" '
    /^[0-9]+ +openat\(.*Commit-[0-9a-f]+\.lock".*O_CREAT/ { inside = 1 }
    $2 ~ "^" call "\\(" {
      number = ++count[$1]
      if (inside) print number, ($0 ~ /\.temp[\/>"]|\.partial[>"]/ ? "marked" : "plain")
    }
    /^[0-9]+ +unlink\(.*Commit-[0-9a-f]+\.journal"/ { inside = 0 }' "$TRACE"
}

# Every call of the committing thread after the file commit up to the journal's retirement, as "call
# number" (its number among that thread's calls of its kind), calls that touch no file left out. A call
# cut short by another thread's line is counted where it begins.
late_calls() {
  local thread
  thread=$({ grep -E '^[0-9]+ +renameat2\(.*\.temp", ' "$TRACE" || true; } | tail -1 | awk '{print $1}')
  [ -n "$thread" ] || return 0
  awk -v thread="$thread" '
    $1 != thread || $2 ~ /^<\.\.\./ { next }
    { call = substr($2, 1, index($2, "(") - 1); number = ++count[call] }
    /unlink\(.*Commit-[0-9a-f]+\.journal"/ { done = 1 }
    done { next }
    /renameat2\(.*\.temp", / { late = 0; next }
    call !~ /^(futex|mmap|munmap|mprotect|madvise|brk|rt_sig.*|gettid|getpid|clock_.*|sched_.*|exit.*)$/ {
      line[++late] = call " " number
    }
    END { for (n = 1; n <= late; ++n) print line[n] }' "$TRACE"
}

# Every Nth line of the input, N chosen so that about $1 are left.
spread() {
  awk -v most="$1" '{ line[NR] = $0 } END { stride = int((NR + most - 1) / most); for (n = 1; n <= NR; n += stride) print line[n] }'
}

# Kill points of the system call: a stride over its calls, and every rename after the file commit (an
# upgrade); a stride over its calls in the commit and the calls that touch temporary names (the others).
kill_points() {
  local call=$1 total stride point
  if [ "$MODE" != upgrade ]; then
    { in_commit "$call" | awk '{print $1}' | sort -n -u | spread "$POINTS"
      in_commit "$call" | awk '$2 == "marked" {print $1}' | sort -n -u | spread "$MARKED"; } | sort -n -u
    return
  fi
  total=$(most_calls "$call")
  [ -n "$total" ] || return 0
  stride=$(( (total + POINTS - 1) / POINTS ))
  {
    for ((point = 1; point <= total; point += stride)); do echo "$point"; done
    case " ${RENAMES[*]} " in *" $call "*) after_file_commit "$call" ;; esac
  } | sort -n -u
}

# Every kill point, as "call number".
all_kill_points() {
  local call point
  if [ "$MODE" = reinstall ]; then
    { late_calls | spread $((POINTS * 8)); late_calls | grep -E '^rename '; } | sort -u
    return
  fi
  for call in "${RENAMES[@]}" "${OTHERS[@]}"; do
    for point in $(kill_points "$call"); do echo "$call $point"; done
  done
}

killed=0
late=0
while read -r -u 3 call point; do
  restore_earlier
  STATUS=0
  strace -f -o /dev/null -e inject="$call":signal=SIGKILL:when=$point \
    "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1 || STATUS=$?
  [ -z "$POWER_CUT" ] || cut_power
  if [ "$STATUS" -eq 137 ]; then
    killed=$((killed + 1))
    if [ "$MODE" = reinstall ] || after_file_commit "$call" | grep -qx "$point"; then late=$((late + 1)); fi
  fi
  # The next run recovers at start-up; a non-destructive run then changes nothing more.
  run_installer --nondestructive=1
  [ "$STATUS" -eq 0 ] || fail "$call $point: the run after the kill ended with $STATUS; $(run_report)"
  now=$(describe_install)
  if [ "$now" != "$old" ] && [ "$now" != "$new" ]; then
    fail "$call $point: the prefix is neither the earlier nor the new install; against the earlier one:
$(diff <(echo "$old") <(echo "$now"))
against the new one:
$(diff <(echo "$new") <(echo "$now"))"
  fi
  left=$(scratch_names "$INSTALLER_PREFIX")
  [ -z "$left" ] || fail "$call $point: scratch objects left behind: $left"
done 3< <(all_kill_points)
[ "$killed" -gt 0 ] || fail "no run was killed"
case $MODE in upgrade | reinstall) [ "$late" -gt 0 ] || fail "no run was killed after the file commit" ;; esac

restore_earlier
run_installer
expect_status 0
[ "$(describe_install)" = "$new" ] || fail "the last full run did not install the new version"
echo "$killed killed runs${POWER_CUT:+ with the power cut} ($late after the file commit) recovered to the earlier or the new install, with nothing left behind"
