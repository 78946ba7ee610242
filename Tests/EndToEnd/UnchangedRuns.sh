#!/usr/bin/env bash
# Runs that must leave the prefix (the game folder, the registry hives, the stand-ins' records, the
# shortcuts) exactly as they found it, compared file by file, with an earlier version in place and
# without one. The arguments name the cases to run (default: all of them):
#   nondestructive  the run goes through every phase and undoes it, saying so (exit 0)
#   cancel          the run is cancelled half-way through the execute phase (exit 1)
#   damaged-game    the game archive is damaged: 64 bytes of junk in its middle (exit 1)
#   tampered-game   one byte of the game archive's data is changed after signing (exit 1)
#   damaged-data    the installer data archive is damaged (exit 1)
# The archives are copies in a data folder of the test's own, which the installer is pointed at.
source "$(dirname "$0")/EndToEnd.sh"

DATA="$SANDBOX/data"

# A copy of the demo's data in the test's own folder.
copy_data() {
  rm -rf "$DATA"
  mkdir -p "$DATA"
  cp -R "$BIN/Installer Tome.vda" "$BIN/Ashfall Keep.vda" "$BIN/DirectX" "$DATA/"
}

# Spoils the archive of the data copy at its middle: 64 bytes of junk, or one flipped bit.
spoil() {
  local archive="$DATA/$1" how=$2 size offset
  size=$(stat -c %s "$archive")
  offset=$((size / 2))
  case "$how" in
    junk) head -c 64 /dev/zero | tr '\0' 'x' | dd of="$archive" bs=1 seek=$offset conv=notrunc status=none ;;
    flip) python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 1]))' "$archive" $offset ;;
  esac
}

run_case() {
  local name=$1 expected_status=$2 reported=$3
  shift 3
  local before after
  before=$(describe_prefix)
  run_installer "--tomes=$DATA/" "$@"
  after=$(describe_prefix)
  [ "$STATUS" -eq "$expected_status" ] || fail "$name: exit status $STATUS, not $expected_status; $(run_report)"
  [ "$before" = "$after" ] || fail "$name: the prefix changed: $(diff <(echo "$before") <(echo "$after"))"
  grep -q -- "$reported" "$ERRORS" "$OUTPUT" || fail "$name: '$reported' is not reported; $(run_report)"
  if grep -q "is installed. Climb the tower" "$ERRORS"; then fail "$name: success reported; $(run_report)"; fi
  expect_temporary_folder_clean
}

CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(nondestructive cancel damaged-game tampered-game damaged-data)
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
        run_case "$which (earlier version: $earlier)" 1 "Ashfall Keep.vda is damaged" ;;
      damaged-data)
        spoil "Installer Tome.vda" junk
        run_case "$which (earlier version: $earlier)" 1 "Installer Tome.vda is damaged" ;;
      *) fail "no case named $which" ;;
    esac
  done
done
echo "every run left the prefix as it was"
