# Sourced by every end-to-end test: the built `installer` installs the demo game from the installer data
# the build placed beside it, in a sandbox of the test's own (the installer prefix, with the home, XDG
# and temporary folders inside it), so tests run in parallel and never touch the real home folder.
#   BIN       the build's bin folder (installer, vdatool, the demo's archives)
#   SAMPLES   the demo's sources (Samples/ of the repository)
#   WORK      the build's Samples folder (the staged game archive contents, the raw patch)
set -euo pipefail
BIN=${BIN:?BIN names the bin folder of the build}
SAMPLES=${SAMPLES:?SAMPLES names the demo sources}
WORK=${WORK:?WORK names the build folder of the demo data}

SkipExitStatus=77
GameFolder='C:\Games\Ashfall Keep'
LogName='Ashfall Keep Installation Log.html'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# copy_demo_data DATA SOURCE: a data folder of the test's own: in SOURCE the demo's installer data as the
# build staged it (art included), for the test to edit; in DATA the game archive and the DirectX folder
# as the build made them.
copy_demo_data() {
  rm -rf "$1" "$2"
  mkdir -p "$1"
  cp -R "$WORK/InstallerData" "$2"
  cp "$BIN/Ashfall Keep.vda" "$1/"
  cp -R "$BIN/DirectX" "$1/"
}
# pack_demo_data DATA SOURCE [unsigned]: SOURCE packed as DATA's "Installer Tome.vda", signed with the
# build's keys unless told otherwise.
pack_demo_data() {
  rm -f "$1/Installer Tome.vda"
  "$BIN/vdatool" create "$1/Installer Tome.vda" "$2" --version 3 --signature-slot >/dev/null
  [ "${3:-signed}" = unsigned ] && return 0
  "$BIN/vdatool" sign "$1/Installer Tome.vda" --weak "$BIN/../SigningKeys/weak-private.pem" \
    --strong "$BIN/../SigningKeys/strong-private.pem"
}

# Ends the test as skipped when a tool is missing, unless CI is set (then a missing tool is a failure).
need_tool() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 && continue
    [ -n "${CI:-}" ] && fail "$tool is missing"
    echo "SKIP: $tool is missing"
    exit $SkipExitStatus
  done
}

# The demo data must be signed for the installer to accept it.
[ -e "$BIN/../SigningKeys/weak-private.pem" ] || {
  echo "SKIP: the build did not sign the demo data (it was given its own keys)"
  exit $SkipExitStatus
}

SANDBOX=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-e2e.XXXXXX")
trap 'chmod -R u+w "$SANDBOX" 2>/dev/null; rm -rf "$SANDBOX"' EXIT
export INSTALLER_PREFIX="$SANDBOX/prefix"
export HOME="$INSTALLER_PREFIX/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DESKTOP_DIR="$HOME/Desktop"
export TMPDIR="$SANDBOX/tmp"
# Every prefix has the folders every system has.
mkdir -p "$INSTALLER_PREFIX/drive_c/Program Files" "$INSTALLER_PREFIX/drive_c/windows/Temp" "$HOME" "$TMPDIR"
GAME="$INSTALLER_PREFIX/drive_c/Games/Ashfall Keep"
ERRORS="$SANDBOX/errors.txt"
OUTPUT="$SANDBOX/output.txt"

# Keeps COUNT busy loops running until the test's shell ends (none for 0): a loaded machine, for the
# sweeps that look for orders of events only load brings about. Each loop ends by itself once the shell
# is gone, however the test ends (the shell is told by its start time, so a process that took its number
# later does not keep the loops).
start_busy_loops() {
  local index
  for ((index = 0; index < $1; ++index)); do
    # shellcheck disable=SC2016
    bash -c 'read -ra was <"/proc/$1/stat"; while read -ra is <"/proc/$1/stat" && [ "${is[21]}" = "${was[21]}" ]; do :; done' \
      busy-loop "$$" </dev/null >/dev/null 2>&1 &
  done
}

# Tests that trace the installer: LeakSanitizer (in sanitizer builds) cannot work under ptrace.
leak_checks_off_under_strace() {
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
}

# Runs the installer unattended into the game folder (or the --destination among the extra arguments)
# with the extra arguments; its exit status in STATUS, its standard output and error in $OUTPUT. Never
# fails the test by itself.
run_installer() {
  local destination=("--destination=$GameFolder") argument
  for argument in "$@"; do
    [[ "$argument" != --destination=* ]] || destination=()
  done
  rm -f "$ERRORS"
  STATUS=0
  "$BIN/installer" "${destination[@]}" "--errors=$ERRORS" "$@" >"$OUTPUT" 2>&1 || STATUS=$?
}

# Ends the test as skipped where private mount namespaces are not allowed (the small disks below).
need_private_mounts() {
  need_tool unshare
  unshare -rm true 2>/dev/null && return
  echo "SKIP: this system does not allow private mount namespaces"
  exit $SkipExitStatus
}

# Runs the installer with the arguments (and --errors) on a small disk of its own: a tmpfs of the mount
# options OPTIONS on the prefix's drive_c/Games, in a private mount namespace that ends with the run, so
# nothing outside the test sees it. STATUS and $OUTPUT as run_installer; what the run left on the disk is
# listed in $SANDBOX/left-on-disk.txt. CHECK (optional, run in the game folder GAME_ON_DISK below the disk
# after a run that ended with 0) makes STATUS 3 when it fails, its output in $SANDBOX/checked.txt. Skips
# the test when no tmpfs can be mounted.
run_installer_on_small_disk() {
  local options=$1
  shift
  rm -f "$ERRORS"
  STATUS=0
  MOUNT_OPTIONS=$options BIN=$BIN ERRORS=$ERRORS OUTPUT=$OUTPUT SANDBOX=$SANDBOX unshare -rm bash -c '
    set -u
    games="$INSTALLER_PREFIX/drive_c/Games"
    mount -t tmpfs -o "$MOUNT_OPTIONS" tmpfs "$games" || exit 77
    status=0
    "$BIN/installer" "--errors=$ERRORS" "$@" >"$OUTPUT" 2>&1 || status=$?
    find "$games" -mindepth 1 -printf "%P\n" >"$SANDBOX/left-on-disk.txt"
    if [ "$status" -eq 0 ] && [ -n "${CHECK:-}" ]; then
      (cd "$games/$GAME_ON_DISK" && eval "$CHECK") >"$SANDBOX/checked.txt" 2>&1 || status=3
    fi
    exit $status' run-on-small-disk "$@" || STATUS=$?
  [ "$STATUS" -ne $SkipExitStatus ] || { echo "SKIP: no tmpfs could be mounted"; exit $SkipExitStatus; }
}

# What the run said, for a failure message.
run_report() {
  echo "exit status $STATUS"
  echo "--- output"; cat "$OUTPUT" 2>/dev/null || true
  echo "--- errors file"; cat "$ERRORS" 2>/dev/null || true
}

expect_status() {
  [ "$STATUS" -eq "$1" ] || fail "the installer should have ended with $1; $(run_report)"
}

# Every object below a folder, one a line: type, path, size and the MD5 of each file; symbolic links
# with their target. Two descriptions are equal when the trees are equal file by file.
describe_tree() {
  local root=$1
  [ -e "$root" ] || { echo "(missing)"; return; }
  (cd "$root" && find . -mindepth 1 \( -type f -printf '%y %P %s %m ' -exec md5sum {} \; \) -o \
     \( -type l -printf '%y %P -> %l\n' \) -o -printf '%y %P %m\n' | sort)
}

# The prefix as describe_tree shows it, without the empty lock files that cross-process locks (flock)
# leave in place by design: the installer's single-instance lock, the registry's and the records' locks.
# The shell's record of the runtime installer's starts (every install press starts it) is no change the
# game's install made: a record holding only those is left out.
describe_prefix() {
  local notices="$INSTALLER_PREFIX/shell-notices.log" runtimeOnly='^$'
  if [ -f "$notices" ] && ! grep -qv '^shell-open .*vcredist_x86\.exe \[' "$notices"; then
    runtimeOnly=' shell-notices\.log '
  fi
  describe_tree "$INSTALLER_PREFIX" | grep -v -e '\.lock 0 [0-7]* d41d8cd98f00b204e9800998ecf8427e ' -e "$runtimeOnly" || true
}

# The prefix without the install log, which is no part of either install, and without the logs of the
# requests made of the system (permission grants, notices to the shell), which tell what was asked, not
# what is. The maps archive is described by what it holds: two installs of the same maps differ in their
# bytes.
describe_install() {
  describe_prefix | grep -v -e " drive_c/Games/Ashfall Keep/$LogName " -e ' drive_c/Games/Ashfall Keep/Data/Maps.vda ' \
    -e ' system-changes.log ' -e ' shell-notices.log ' || true
  if [ -f "$GAME/Data/Maps.vda" ]; then
    rm -rf "$SANDBOX/maps"
    "$BIN/vdatool" extract "$GAME/Data/Maps.vda" "$SANDBOX/maps" >/dev/null || echo "Data/Maps.vda does not extract"
    describe_tree "$SANDBOX/maps" | sed 's|^|Data/Maps.vda: |'
  fi
}

# The errors log for the author, which a refused archive adds to: kept aside in $AUTHOR_LOG and taken out
# of the prefix with the folders it made, so that only what the run did to the game and the system is
# compared.
ErrorsLogFolder="$INSTALLER_PREFIX/drive_c/ProgramData/Kestrune/InstallerErrors"
AUTHOR_LOG="$SANDBOX/author-log.txt"
take_errors_log() {
  rm -f "$AUTHOR_LOG"
  [ -f "$ErrorsLogFolder/InstallerErrors.log" ] || return 0
  mv "$ErrorsLogFolder/InstallerErrors.log" "$AUTHOR_LOG"
  rmdir "$ErrorsLogFolder" "${ErrorsLogFolder%/*}" "${ErrorsLogFolder%/*/*}" 2>/dev/null || true
}

# The names below a folder that only an unfinished install leaves.
scratch_names() {
  find "$1" \( -name '*.temp' -o -name '*.Trash' -o -name '*.journal' -o -name '*.partial' \) -print 2>/dev/null || true
}

expect_no_scratch() {
  local left
  left=$(scratch_names "$1")
  [ -z "$left" ] || fail "scratch objects left behind: $left"
}

# The install the demo's file list describes, built from the sources with tools of other makers: the
# game files as they are (the game's icon as the build drew it), the patched tower text made with bspatch, the sound decoded with oggdec, the
# empty Saves folder. The maps go into the game's own archive, Data/Maps.vda, whose contents
# expect_install compares on their own.
build_expected_install() {
  local expected=$1
  need_tool bspatch oggdec
  mkdir -p "$expected/Data" "$expected/Sounds" "$expected/Saves"
  cp "$SAMPLES/Game/AshfallKeep.exe" "$SAMPLES/Game/Readme.txt" "$expected/"
  cp "$WORK/Stage/AshfallKeep.png" "$expected/"
  cp "$SAMPLES/Game/Data/Keep.ini" "$expected/Data/"
  bspatch "$SAMPLES/Game/Data/Tower.txt" "$expected/Data/Tower.txt" "$WORK/Tower.bsdiff"
  cmp -s "$expected/Data/Tower.txt" "$SAMPLES/Update/Data/Tower.txt" || fail "bspatch does not make the 1.1 text"
  oggdec -Q -o "$expected/Sounds/Beacon.wav" "$WORK/Stage/Sounds/Beacon.ogg"
}

# The game folder holds exactly the demo install (besides its log): diff -r against the expected tree,
# and the maps archive extracted by the archive tool against the map sources.
expect_install() {
  local game=$1 expected="$SANDBOX/expected" maps="$SANDBOX/maps"
  rm -rf "$expected" "$maps"
  build_expected_install "$expected"
  diff -r -x "$LogName" -x Maps.vda "$expected" "$game" || fail "the installed tree differs from the expected one"
  [ -f "$game/Data/Maps.vda" ] || fail "the maps archive is missing"
  "$BIN/vdatool" extract "$game/Data/Maps.vda" "$maps" >/dev/null || fail "the maps archive does not extract"
  diff -r "$SAMPLES/Game/Maps" "$maps/Maps" || fail "the maps archive holds other maps"
  [ "$(ls -A "$maps")" = "Maps" ] || fail "the maps archive holds more than the maps: $(ls -A "$maps")"
  expect_program_modes "$game" AshfallKeep.exe
  expect_program_modes "$maps"
}

# The archive keeps no mode bits: below FOLDER the files named PROGRAM... (names below the folder) have
# mode 0755 less the umask, so the desktop can start them, and every other file 0644 less the umask.
expect_program_modes() {
  local folder=$1 mask program data wrong
  shift
  mask=$(umask)
  program=$(printf '%o' $((0755 & ~mask)))
  data=$(printf '%o' $((0644 & ~mask)))
  wrong=$(cd "$folder" && find . -type f -printf '%m %P\n' | while read -r mode name; do
    expected=$data
    for executable in "$@"; do [ "$name" != "$executable" ] || expected=$program; done
    [ "$mode" = "$expected" ] || echo "$name has mode $mode, not $expected"
  done)
  [ -z "$wrong" ] || fail "with umask $mask, in $folder: $wrong"
}

# An earlier version of the game in the game folder: the 1.0 files (the tower text unpatched, an older
# read-me and settings) and what the player made since (a saved game and notes of their own). The
# program is not executable and the read-me is, as an installer that kept no modes could leave them.
plant_earlier_version() {
  mkdir -p "$GAME/Data" "$GAME/Saves"
  cp "$SAMPLES/Game/AshfallKeep.exe" "$GAME/"
  chmod a-x "$GAME/AshfallKeep.exe"
  printf 'Ashfall Keep 1.0 - read me.\n' >"$GAME/Readme.txt"
  chmod a+x "$GAME/Readme.txt"
  printf '[video]\nwidth=320\nheight=240\n' >"$GAME/Data/Keep.ini"
  cp "$SAMPLES/Game/Data/Tower.txt" "$GAME/Data/Tower.txt"
  printf 'floor 3, the library\n' >"$GAME/Saves/slot1.keepsave"
  printf 'my notes\n' >"$GAME/Notes.txt"
}

# The registry values an earlier version left in the full install's hives: an older version number and
# floor count, which a run of this version writes anew.
plant_earlier_registry_values() {
  sed -i -e 's/"1\.1\.0\.0"/"1.0.0.0"/' -e 's/dword:00000008/dword:00000005/' "$INSTALLER_PREFIX/current-user.reg" \
    "$INSTALLER_PREFIX/local-machine.reg"
}

# The desktop entries the install wrote (on the desktop and in the applications menu) into ENTRIES, one a
# line; there must be COUNT of them, and desktop-file-validate must accept each without a word.
expect_valid_desktop_entries() {
  local entry problems
  ENTRIES=$(find "$XDG_DESKTOP_DIR" "$XDG_DATA_HOME/applications" -name '*.desktop' | sort)
  [ "$(grep -c . <<<"$ENTRIES")" -eq "$1" ] || fail "the desktop entries are: $ENTRIES"
  while read -r entry; do
    problems=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate rejects $entry: $problems"
    [ -z "$problems" ] || fail "desktop-file-validate finds fault with $entry: $problems"
  done <<<"$ENTRIES"
}

# The run removed its temporary data folder: no file is left in the temporary folder.
expect_temporary_folder_clean() {
  local left
  left=$(find "$TMPDIR" -mindepth 1 ! -type d)
  [ -z "$left" ] || fail "left in the temporary folder: $left"
}

# The errors file of a run that installed the game.
expect_success_reported() {
  grep -q "is installed. Climb the tower" "$ERRORS" || fail "the errors file does not report success; $(run_report)"
  if grep -qi "failed\|error" "$ERRORS"; then fail "the errors file reports a problem; $(run_report)"; fi
}
