#!/usr/bin/env bash
# A fresh install of the demo game: the game folder holds exactly what the file list describes, the
# errors file reports success, the install log is HTML that xmllint accepts, and nothing of the install's
# scratch objects is left in the prefix or the temporary folder. An install into a host path keeps it in
# its drive form; a destination with a name Windows refuses installs nothing. Every folder the install
# makes, anywhere in the prefix and the home folder, has the umask applied (0755 under 022).
source "$(dirname "$0")/EndToEnd.sh"
need_tool xmllint

# Folders below $1 whose mode is not 0775 less the umask, with their modes.
folders_against_umask() {
  find "$1" -type d ! -perm "$(printf '%o' $((0775 & ~$(umask))))" -printf '%m %p\n'
}

umask 022
run_installer
[ -z "$(folders_against_umask "$INSTALLER_PREFIX")" ] ||
  fail "folders not made with the umask 022 applied: $(folders_against_umask "$INSTALLER_PREFIX")"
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
# A stricter umask is kept as well: no folder the install makes is open to others.
(umask 077 && run_installer && [ "$STATUS" -eq 0 ] && [ -z "$(folders_against_umask "$XDG_DATA_HOME")" ]) ||
  fail "folders not made with the umask 077 applied: $(umask 077 && folders_against_umask "$XDG_DATA_HOME")"
rm -rf "$XDG_DATA_HOME"
run_installer
expect_status 0
expect_install "$GAME"
expect_success_reported
echo "the install into the default prefix as expected"

# A destination given as a host path is kept in its drive form (Z: is the host's root), as Windows
# programs that read the install path expect; one with a name Windows refuses installs nothing.
export INSTALLER_PREFIX="$SANDBOX/host-prefix"
mkdir -p "$INSTALLER_PREFIX/drive_c/Program Files" "$INSTALLER_PREFIX/drive_c/windows/Temp"
HOST_GAME="$SANDBOX/host games/Ashfall Keep"
run_installer "--destination=$HOST_GAME"
expect_status 0
expect_install "$HOST_GAME"
drive_form="Z:${HOST_GAME//\//\\}\\"
found=$("$BIN/RegistryQuery" HKLM 'Software\Kestrune Entertainment\Ashfall Keep' InstallPath 2>&1) || fail "no InstallPath: $found"
[ "$found" = "$(printf 'REG_SZ\t%s' "$drive_form")" ] || fail "InstallPath is \"$found\", not the drive form $drive_form"
# A name of a device fails the install (1); a character the folder dialog refuses, the command line (2).
for refused in 1:"$SANDBOX/CON/Ashfall Keep" 2:"$SANDBOX/what?/Ashfall Keep" 1:"$SANDBOX/nul.txt"; do
  run_installer "--destination=${refused#*:}"
  expect_status "${refused%%:*}"
  [ ! -e "${refused#*:}" ] || fail "the refused destination ${refused#*:} was made"
done
echo "host-path and refused destinations as expected"
