#!/usr/bin/env bash
# The signature checks of a file list that names several signed archives: the demo's file list with two
# more archives before the game's (copies of the game archive, each its own `archive` element asking
# for its signature). The checks run side by side, ahead of the files. The arguments name the cases
# (default: both):
#   several            every archive is whole: the game installs (exit 0), and the progress names the
#                      check of each archive as a step of its own ("Checking the signature of ...")
#   tampered-among-several  one byte of the second archive is changed after signing: the run fails as
#                      a single changed archive fails (exit 1, "<archive> is damaged", the errors log
#                      says it was changed after it was signed) and leaves the prefix as it found it
source "$(dirname "$0")/EndToEnd.sh"
need_tool python3

DATA="$SANDBOX/data"
SOURCE="$SANDBOX/source"
LIST=InstallCD/InstallerFileList/InstallerFileList.xml
Extras=("Extra One.vda" "Extra Two.vda")

# A prefix of the case's own, as EndToEnd.sh makes it, and the demo's data with the extra archives
# beside the game's and named by the file list before it.
prepare() {
  rm -rf "$INSTALLER_PREFIX"
  mkdir -p "$INSTALLER_PREFIX/drive_c/Program Files" "$INSTALLER_PREFIX/drive_c/windows/Temp" "$HOME" "$TMPDIR"
  copy_demo_data "$DATA" "$SOURCE"
  local extra elements=""
  for extra in "${Extras[@]}"; do
    cp "$DATA/Ashfall Keep.vda" "$DATA/$extra"
    elements+="  <archive origin=\"installer\" path=\"$extra\" signature=\"\"/>\n"
  done
  python3 - "$SOURCE/$LIST" "$elements" <<'EOF'
import sys
path, elements = sys.argv[1], sys.argv[2].replace("\\n", "\n")
text = open(path).read()
anchor = '  <archive origin="installer" path="Ashfall Keep.vda" signature="">'
if anchor not in text:
    sys.exit("the demo's file list opens its archive otherwise")
open(path, "w").write(text.replace(anchor, elements + anchor, 1))
EOF
  pack_demo_data "$DATA" "$SOURCE"
}

several() {
  prepare
  run_installer "--tomes=$DATA/"
  expect_status 0
  local archive
  for archive in "${Extras[@]}" "Ashfall Keep.vda"; do
    grep -q "Checking the signature of $archive\.\.\." "$OUTPUT" ||
      fail "several: the check of $archive is not shown as a step of the progress; $(run_report)"
  done
  expect_install "$GAME"
  expect_success_reported
  echo "ok: several"
}

tampered_among_several() {
  prepare
  # One flipped bit in the middle of the second archive, after it was signed.
  python3 -c 'import os, sys
path = sys.argv[1]; offset = os.path.getsize(path) // 2
with open(path, "r+b") as f:
    f.seek(offset); b = f.read(1); f.seek(offset); f.write(bytes([b[0] ^ 1]))' "$DATA/Extra Two.vda"
  local before after
  before=$(describe_prefix)
  run_installer "--tomes=$DATA/"
  take_errors_log
  after=$(describe_prefix)
  expect_status 1
  [ "$before" = "$after" ] ||
    fail "tampered-among-several: the prefix changed: $(diff <(echo "$before") <(echo "$after"))"
  [ ! -e "$GAME" ] || fail "tampered-among-several: the game folder was left: $(ls -R "$GAME")"
  grep -q "Extra Two.vda is damaged" "$ERRORS" ||
    fail "tampered-among-several: the changed archive is not reported; $(run_report)"
  ! grep -q -e "Extra One.vda is damaged" -e "Ashfall Keep.vda is damaged" "$ERRORS" ||
    fail "tampered-among-several: a whole archive is reported damaged; $(run_report)"
  grep -q "Extra Two.vda.*changed after it was signed" "$AUTHOR_LOG" 2>/dev/null ||
    fail "tampered-among-several: the errors log does not say why: $(cat "$AUTHOR_LOG" 2>&1)"
  if grep -q "is installed. Climb the tower" "$ERRORS"; then fail "tampered-among-several: success reported"; fi
  expect_temporary_folder_clean
  echo "ok: tampered-among-several"
}

CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(several tampered-among-several)
for which in "${CASES[@]}"; do
  case "$which" in
    several) several ;;
    tampered-among-several) tampered_among_several ;;
    *) fail "no case $which" ;;
  esac
done
