#!/usr/bin/env bash
# The disk fills up after the game's files are committed, while the install writes what follows them (a
# record file of the stand-ins, a registry hive, a shortcut): strace makes every write of that one file
# fail with ENOSPC. The install then ends with exit 1 and names what is missing, the committed game files
# stay, and no file of the prefix is left empty or cut short: each record file holds its old or its new
# contents. The cases (the file whose writes fail, below the prefix, and what the errors file must say):
source "$(dirname "$0")/EndToEnd.sh"
need_tool strace
leak_checks_off_under_strace

while IFS='|' read -r file reported; do
  rm -rf "$INSTALLER_PREFIX" "$TMPDIR"
  mkdir -p "$INSTALLER_PREFIX/drive_c/Program Files" "$INSTALLER_PREFIX/drive_c/windows/Temp" "$HOME" "$TMPDIR"
  rm -f "$ERRORS"
  STATUS=0
  strace -f -o /dev/null -P "$INSTALLER_PREFIX/$file" -e trace=write,writev,pwrite64 -e inject=write,writev,pwrite64:error=ENOSPC \
    "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1 || STATUS=$?
  [ "$STATUS" -eq 1 ] || fail "$file: exit status $STATUS, not 1; $(run_report)"
  grep -q "these changes after them could not be made" "$ERRORS" || fail "$file: no failure after the files reported; $(run_report)"
  grep -qF "$reported" "$ERRORS" || fail "$file: the errors file does not say '$reported'; $(run_report)"
  expect_install "$GAME"
  empty=$(find "$INSTALLER_PREFIX" -type f -empty ! -name '*.lock' -print)
  [ -z "$empty" ] || fail "$file: empty files left: $empty"
  [ ! -e "$INSTALLER_PREFIX/$file" ] || fail "$file: the unfinished file is left"
  expect_no_scratch "$INSTALLER_PREFIX"
  # Every other change was made: the game library misses only when its own file could not be written.
  for record in game-library.txt firewall-applications.txt local-machine.reg; do
    [ "$record.new" = "$file" ] || [ -s "$INSTALLER_PREFIX/$record" ] || fail "$file: $record was not written"
  done
done <<'CASES'
game-library.txt.new|could not be added to the game library
current-user.reg.new|could not be made
drive_c/users/Public/Desktop/Ashfall Keep.lnk.partial|The shortcut C:\users\Public\Desktop\Ashfall Keep.lnk could not be made
CASES
echo "a full disk after the commit fails the install, names what is missing and cuts no file short"
