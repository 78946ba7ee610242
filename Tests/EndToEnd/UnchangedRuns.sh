#!/usr/bin/env bash
# Runs that must leave the prefix (the game folder, the registry hives, the stand-ins' records, the
# shortcuts) exactly as they found it, compared file by file, with an earlier version in place and
# without one. The arguments name the cases to run (default: all of them):
#   nondestructive  the run goes through every phase and undoes it, saying so (exit 0)
#   cancel          the run is cancelled half-way through the execute phase (exit 1)
#   damaged-game    the game archive is damaged: 64 bytes of junk in its middle (exit 1)
#   tampered-game   one byte of the game archive's data is changed after signing (exit 1)
#   tampered-weak-off  one byte of a file stored as it is (Data/Keep.ini) is changed, with
#                   --weaksignaturecheck=0: the signature check stays on (exit 1)
#   tampered-stored the same byte changed, with --weaksignaturecheck=1, which lets the failed signature
#                   pass: the file's own checksums still refuse it (exit 1)
#   damaged-data    the installer data archive is damaged (exit 1)
#   cut-game, cut-data  the game or the installer data archive is cut to half its length: the run says
#                   where the archive is cut short (exit 1)
#   unwritable-errors  the errors file cannot be made (its folder is a file): the run is refused before
#                   it touches anything (exit 2)
#   read-only-prefix  the whole prefix is read-only (a read-only mount in a private mount namespace, which
#                   holds for root too), its install lock left by the earlier runs: the run says the
#                   folder of its journal cannot be written (exit 1)
#   read-only-lock-folder  only the folder the runs lock their installs in is read-only, and holds no lock
#                   file yet: the run says that folder cannot be written, never that another installer
#                   installs there (exit 1)
# The archives are copies in a data folder of the test's own, which the installer is pointed at.
source "$(dirname "$0")/EndToEnd.sh"

DATA="$SANDBOX/data"

# A copy of the demo's data in the test's own folder.
copy_data() {
  rm -rf "$DATA"
  mkdir -p "$DATA"
  cp -R "$BIN/Installer Tome.vda" "$BIN/Ashfall Keep.vda" "$BIN/DirectX" "$DATA/"
}

# Spoils the archive of the data copy at its middle (or at the offset given): 64 bytes of junk, or one
# flipped bit.
spoil() {
  local archive="$DATA/$1" how=$2 size offset
  size=$(stat -c %s "$archive")
  offset=${3:-$((size / 2))}
  case "$how" in
    junk) head -c 64 /dev/zero | tr '\0' 'x' | dd of="$archive" bs=1 seek=$offset conv=notrunc status=none ;;
    flip) python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 1]))' "$archive" $offset ;;
  esac
}

# Where the bytes of a demo file stored as it is lie in an archive of the data copy.
stored_offset() {
  python3 -c 'import sys
archive = open(sys.argv[1], "rb").read(); wanted = open(sys.argv[2], "rb").read()
at = archive.find(wanted)
sys.exit("not stored as it is") if at < 0 else print(at + len(wanted) // 2)' "$DATA/$1" "$SAMPLES/Game/$2"
}

# Runs the installer as run_installer does, with the folder $READ_ONLY mounted read-only for it alone.
run_installer_read_only() {
  rm -f "$ERRORS"
  STATUS=0
  READ_ONLY=$READ_ONLY unshare -rm bash -c 'mount --bind "$READ_ONLY" "$READ_ONLY" &&
    mount -o remount,bind,ro "$READ_ONLY" && exec "$@"' read-only \
    "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" "$@" >"$OUTPUT" 2>&1 || STATUS=$?
}

run_case() {
  local name=$1 expected_status=$2 reported=$3
  shift 3
  local before after
  before=$(describe_prefix)
  if [ -n "${READ_ONLY:-}" ]; then run_installer_read_only "--tomes=$DATA/" "$@"; else run_installer "--tomes=$DATA/" "$@"; fi
  take_errors_log
  after=$(describe_prefix)
  [ "$STATUS" -eq "$expected_status" ] || fail "$name: exit status $STATUS, not $expected_status; $(run_report)"
  [ "$before" = "$after" ] || fail "$name: the prefix changed: $(diff <(echo "$before") <(echo "$after"))"
  grep -q -- "$reported" "$ERRORS" "$OUTPUT" || fail "$name: '$reported' is not reported; $(run_report)"
  if grep -q "is installed. Climb the tower" "$ERRORS"; then fail "$name: success reported; $(run_report)"; fi
  expect_temporary_folder_clean
}

# The read-only cases need a private mount namespace.
can_mount_read_only() {
  unshare -rm true 2>/dev/null && return 0
  [ -z "${CI:-}" ] || fail "this system does not allow private mount namespaces"
  echo "skipped: $1 (this system does not allow private mount namespaces)"
  return 1
}

CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(nondestructive cancel damaged-game tampered-game tampered-weak-off tampered-stored damaged-data
                                 cut-game cut-data unwritable-errors read-only-prefix read-only-lock-folder)
for earlier in no yes; do
  [ "$earlier" = yes ] && plant_earlier_version
  for which in "${CASES[@]}"; do
    copy_data
    case "$which" in
      nondestructive) run_case "$which (earlier version: $earlier)" 0 "non-destructive mode" --nondestructive=1 ;;
      cancel) run_case "$which (earlier version: $earlier)" 1 "The install was stopped" --cancelAt=50 ;;
      damaged-game)
        spoil "Ashfall Keep.vda" junk
        run_case "$which (earlier version: $earlier)" 1 "Ashfall Keep.vda" ;;
      tampered-game)
        spoil "Ashfall Keep.vda" flip
        run_case "$which (earlier version: $earlier)" 1 "Ashfall Keep.vda is damaged"
        grep -q "Ashfall Keep.vda.*changed after it was signed" "$AUTHOR_LOG" 2>/dev/null ||
          fail "$which: the errors log does not say why the archive was refused: $(cat "$AUTHOR_LOG" 2>&1)" ;;
      tampered-weak-off)
        spoil "Ashfall Keep.vda" flip "$(stored_offset "Ashfall Keep.vda" Data/Keep.ini)"
        run_case "$which (earlier version: $earlier)" 1 "Ashfall Keep.vda is damaged" --weaksignaturecheck=0 ;;
      tampered-stored)
        spoil "Ashfall Keep.vda" flip "$(stored_offset "Ashfall Keep.vda" Data/Keep.ini)"
        run_case "$which (earlier version: $earlier)" 1 "Error 104 reading Data.Keep.ini" --weaksignaturecheck=1 ;;
      damaged-data)
        spoil "Installer Tome.vda" junk
        run_case "$which (earlier version: $earlier)" 1 "Installer Tome.vda is damaged" ;;
      cut-game | cut-data)
        archive="Ashfall Keep.vda"
        [ "$which" = cut-game ] || archive="Installer Tome.vda"
        size=$(stat -c %s "$DATA/$archive")
        truncate -s $((size / 2)) "$DATA/$archive"
        run_case "$which (earlier version: $earlier)" 1 \
          "$archive is damaged: it is cut short at offset $((size / 2)), before the end of its archive at offset [0-9]*\. Please download"
        ;;
      unwritable-errors)
        ERRORS="$OUTPUT.folder/errors.txt"
        touch "$OUTPUT.folder"
        run_case "$which (earlier version: $earlier)" 2 "cannot be written"
        ERRORS="$SANDBOX/errors.txt" ;;
      read-only-prefix | read-only-lock-folder)
        can_mount_read_only "$which" || continue
        READ_ONLY=$INSTALLER_PREFIX
        if [ "$which" = read-only-lock-folder ]; then
          READ_ONLY="$INSTALLER_PREFIX/drive_c/windows/Temp"
          rm -f "$READ_ONLY"/Commit-*.lock
        fi
        run_case "$which (earlier version: $earlier)" 1 'The folder C:\\.* cannot be written, so the installer cannot begin its install into C:\\Games\\Ashfall Keep\\\. Make the folder writable'
        READ_ONLY= ;;
      *) fail "no case named $which" ;;
    esac
  done
done
echo "every run left the prefix as it was"
