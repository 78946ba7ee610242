#!/usr/bin/env bash
# What the demo install tells the system, read back with tools of other makers where they exist:
# lnkinfo on every shell link (target and description), desktop-file-validate on every desktop entry,
# the registry values, the Add/Remove Programs entry and the association keys through our registry
# reader (the hives are the prefix's own text files, which wine does not read), the firewall and game
# library records. A second install updates all of it instead of adding to it. With an older
# DirectX on the machine the unattended run answers the DirectX question with its preset and runs the
# setup once.
source "$(dirname "$0")/EndToEnd.sh"
need_tool lnkinfo desktop-file-validate xmllint

Exe='C:\Games\Ashfall Keep\AshfallKeep.exe'
Description='Climb the tower & light the beacon'

run_installer
expect_status 0
expect_success_reported

# --- Shortcuts: a link on the desktop and two in the start menu's program group, each with its entry.
links=$(cd "$INSTALLER_PREFIX/drive_c" && find . -name '*.lnk' | sort)
expected_links="./ProgramData/Microsoft/Windows/Start Menu/Programs/Ashfall Keep/Ashfall Keep.lnk
./ProgramData/Microsoft/Windows/Start Menu/Programs/Ashfall Keep/Read Me.lnk
./users/Public/Desktop/Ashfall Keep.lnk"
[ "$links" = "$expected_links" ] || fail "the shell links are: $links"
while read -r link; do
  info=$(lnkinfo "$INSTALLER_PREFIX/drive_c/$link") || fail "lnkinfo cannot read $link: $info"
  case "$link" in
    *"Read Me.lnk") target='C:\Games\Ashfall Keep\Readme.txt' description='About Ashfall Keep' ;;
    *) target=$Exe description=$Description ;;
  esac
  grep -qxF "	Local path			: $target" <<<"$info" || fail "$link does not start $target: $info"
  grep -qxF "	Description			: $description" <<<"$info" || fail "$link has another description: $info"
done <<<"$links"

expect_valid_desktop_entries 3
grep -qxF "Exec=\"$GAME/AshfallKeep.exe\"" "$XDG_DESKTOP_DIR/Ashfall-Keep.desktop" ||
  fail "the desktop entry does not start the game: $(cat "$XDG_DESKTOP_DIR/Ashfall-Keep.desktop")"

# --- Registry values, the programs list entry and the association, as hive, key, value and data.
expect_value() {
  local hive=$1 key=$2 value=$3 expected=$4 found
  found=$("$BIN/RegistryQuery" "$hive" "$key" "$value" 2>&1) || fail "$hive\\$key: $found"
  [ "$found" = "$expected" ] || fail "$hive\\$key \"$value\" is \"$found\", not \"$expected\""
}
Uninstall='Software\Microsoft\Windows\CurrentVersion\Uninstall\Ashfall Keep'
expect_value HKLM 'Software\Kestrune Entertainment\Ashfall Keep' InstallPath $'REG_SZ\tC:\\Games\\Ashfall Keep\\'
expect_value HKCU 'Software\Kestrune Entertainment\Ashfall Keep' Version $'REG_SZ\t1.1.0.0'
expect_value HKLM 'Software\Kestrune Entertainment\Ashfall Keep' Floors $'REG_DWORD\t0x00000008'
expect_value HKLM 'Software\Kestrune Entertainment\Ashfall Keep' GamePath $'REG_SZ\t'"$Exe"
expect_value HKLM "$Uninstall" DisplayName $'REG_SZ\tAshfall Keep'
expect_value HKLM "$Uninstall" DisplayVersion $'REG_SZ\t1.1.0.0'
expect_value HKLM "$Uninstall" DisplayIcon $'REG_SZ\t'"$Exe"
expect_value HKLM "$Uninstall" InstallLocation $'REG_SZ\tC:\\Games\\Ashfall Keep\\'
expect_value HKLM "$Uninstall" UninstallString \
  $'REG_SZ\t"C:\\Program Files\\Common Files\\Kestrune Entertainment\\Ashfall Keep\\Uninstall.exe"'
expect_value HKLM 'Software\Kestrune Entertainment\Ashfall Keep' UninstallData \
  $'REG_SZ\tC:\\Program Files\\Common Files\\Kestrune Entertainment\\Ashfall Keep\\Uninstall.xml'
expect_value HKCR .keepsave '' $'REG_SZ\tAshfallKeep.SavedGame'
expect_value HKCR 'AshfallKeep.SavedGame\shell\open\command' '' $'REG_SZ\t"'"$Exe"'" "%1"'
expect_value HKCR 'AshfallKeep.SavedGame\DefaultIcon' '' $'REG_SZ\t"'"$Exe"'",0'
expect_value HKCR 'Applications\AshfallKeep.exe\shell\open\command' '' $'REG_SZ\t"'"$Exe"'" "%1"'

# --- The firewall lets the game through; the game library has the game and its two tasks.
expected_firewall="$Exe	Ashfall Keep	enabled"
[ "$(cat "$INSTALLER_PREFIX/firewall-applications.txt")" = "$expected_firewall" ] ||
  fail "the firewall list is: $(cat "$INSTALLER_PREFIX/firewall-applications.txt")"
Game='{6C1E2F0A-8D3B-4E5F-9A7C-2B4D6E8F0A1C}'
expected_library="game	$Game	$Exe	C:\\Games\\Ashfall Keep\\
task	$Game	play	0	all-users	Play Ashfall Keep	$Exe		C:\\Games\\Ashfall Keep\\
task	$Game	support	0	all-users	Ashfall Keep Support	https://www.kestrune.example/ashfall-keep/support		"
[ "$(cat "$INSTALLER_PREFIX/game-library.txt")" = "$expected_library" ] ||
  fail "the game library is: $(cat "$INSTALLER_PREFIX/game-library.txt")"

# --- A second install updates instead of adding: the same registry, the same uninstall data folder
# (found again through the value above) with the same description, read as XML (the update writes the
# attributes of its records apart by one blank where the first install's have two).
UninstallData="$INSTALLER_PREFIX/drive_c/Program Files/Common Files/Kestrune Entertainment"
records() {
  cat "$INSTALLER_PREFIX"/*.reg
  (cd "$UninstallData" && find . | sort)
  xmllint --c14n "$UninstallData/Ashfall Keep/Uninstall.xml"
  cat "$INSTALLER_PREFIX/firewall-applications.txt" "$INSTALLER_PREFIX/game-library.txt"
  describe_tree "$XDG_DESKTOP_DIR"
  describe_tree "$XDG_DATA_HOME/applications"
  (cd "$INSTALLER_PREFIX/drive_c" && find . -name '*.lnk' | sort)
}
first=$(records)
run_installer
expect_status 0
[ "$(records)" = "$first" ] || fail "a second install changed the records: $(diff <(echo "$first") <(records))"

# --- An older DirectX: the preset answer installs it, and the setup runs once.
printf 'directx_version = 40008,0\n' >"$INSTALLER_PREFIX/machine.ini"
run_installer
expect_status 0
setups=$(grep -c '^directx-setup	' "$INSTALLER_PREFIX/system-changes.log" || true)
[ "$setups" -eq 1 ] || fail "the DirectX setup ran $setups times; $(run_report)"
grep -q "DirectX 9.0c is needed by Ashfall Keep" "$ERRORS" || fail "the DirectX question is not logged; $(run_report)"
echo "every system change of the install reads back as expected"
