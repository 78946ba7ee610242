#!/usr/bin/env bash
# A fresh install of the demo game: the game folder holds exactly what the file list describes, the
# errors file reports success, the install log is HTML that xmllint accepts, and nothing of the install's
# scratch objects is left in the prefix or the temporary folder.
source "$(dirname "$0")/EndToEnd.sh"
need_tool xmllint

run_installer
expect_status 0
expect_install "$GAME"
expect_success_reported
[ -f "$GAME/$LogName" ] || fail "the install log is missing"
lint=$(xmllint --html --noout "$GAME/$LogName" 2>&1) || fail "the install log is no HTML: $lint"
[ -z "$lint" ] || fail "xmllint finds fault with the install log: $lint"
expect_no_scratch "$INSTALLER_PREFIX"
expect_temporary_folder_clean
echo "fresh install as expected"

# Without INSTALLER_PREFIX the prefix is the one below XDG_DATA_HOME.
export XDG_DATA_HOME="$SANDBOX/data-home"
unset INSTALLER_PREFIX
GAME="$XDG_DATA_HOME/kestrune-installer/drive_c/Games/Ashfall Keep"
run_installer
expect_status 0
expect_install "$GAME"
expect_success_reported
echo "the install into the default prefix as expected"
