#!/usr/bin/env bash
# Broken author data, one case a row: the demo's installer data or game archive with one mistake in it,
# and what the unattended run must end with: its exit status and the message, with its place (file and
# line of the file list, the archive and the path looked for, the key of a missing text). Then every
# vdatool command's --help: exit status 0 and every option it takes named.
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
need_tool python3 openssl

KEYS="$BIN/../SigningKeys"
LIST=InstallCD/InstallerFileList/InstallerFileList.xml
LIST_SHOWN='InstallCD\\InstallerFileList\\InstallerFileList.xml'

# Replaces a text in a file of the data copy; the text must be there.
replace() {
  python3 - "$1" "$2" "$3" <<'EOF'
import sys
path, old, new = sys.argv[1:]
text = open(path).read()
if old not in text:
    sys.exit("not in %s: %s" % (path, old))
open(path, "w").write(text.replace(old, new, 1))
EOF
}

# A data folder of the case's own: the installer data as the build staged it (art included) after the
# case's edit, the game archive and the DirectX folder as the build made them.
DATA="$SANDBOX/data"
SOURCE="$SANDBOX/source"
prepare() { copy_demo_data "$DATA" "$SOURCE"; }
pack_installer_data() { pack_demo_data "$DATA" "$SOURCE" "$([ "${1:-sign}" = sign ] && echo signed || echo unsigned)"; }
# The game archive again from its staged contents, unsigned or signed with keys of another maker.
repack_game() {
  rm -f "$DATA/Ashfall Keep.vda"
  "$BIN/vdatool" create "$DATA/Ashfall Keep.vda" "$WORK/Stage" --version 3 --signature-slot >/dev/null
  [ "$1" = foreign ] || return 0
  openssl genrsa -out "$SANDBOX/other-weak.pem" 2048 2>/dev/null
  openssl genrsa -out "$SANDBOX/other-strong.pem" 512 2>/dev/null
  "$BIN/vdatool" sign "$DATA/Ashfall Keep.vda" --weak "$SANDBOX/other-weak.pem" --strong "$SANDBOX/other-strong.pem"
}

# case NAME STATUS PATTERN: runs the installer on the prepared data; the errors file or the output must
# match the extended regular expression.
check_case() {
  local name=$1 expected=$2 pattern=$3
  rm -rf "$GAME"
  run_installer "--tomes=$DATA/"
  [ "$STATUS" -eq "$expected" ] || fail "$name: exit status $STATUS, not $expected; $(run_report)"
  grep -Eq -- "$pattern" "$ERRORS" "$OUTPUT" || fail "$name: no message matching '$pattern'; $(run_report)"
  echo "ok: $name"
}

prepare; replace "$SOURCE/$LIST" '<create_folder path="Saves"/>' '<create_dir path="Saves"/>'; pack_installer_data
check_case "unknown element" 1 "Unrecognized element \"create_dir\"\\. .*\\(line 24 of \"$LIST_SHOWN\", element <create_dir>\\)"

prepare; replace "$SOURCE/$LIST" '<create_folder path="Saves"/>' '<create_folder path="Saves" mode="0700"/>'; pack_installer_data
check_case "unknown attribute" 1 "Unrecognized attribute \"mode\".*\\(line 24 of \"$LIST_SHOWN\", element <create_folder>\\)"

# A symbol that doubles itself forty times: refused once it passes the limit, naming the symbol, the
# line and the element, before it can take the machine's memory.
doubling='<replace symbol="B" with="x"/>'
for _ in $(seq 40); do doubling+='<replace symbol="B" with="{B}{B}"/>'; done
prepare; replace "$SOURCE/$LIST" '<create_folder path="Saves"/>' "$doubling<create_folder path=\"Saves\"/>"
pack_installer_data
check_case "a symbol that doubles itself" 1 \
  "The value of the symbol \"B\" grows past 1048576 bytes\. .*\(line 24 of \"$LIST_SHOWN\", element <replace>\)"

prepare; replace "$SOURCE/$LIST" 'from="Data\Keep.ini" size="128?"' 'from="Data\Keep.ini" size="big"'; pack_installer_data
check_case "size that is not a number" 1 "Size \"big\" is not a number.*\\(line 14 of \"$LIST_SHOWN\", element <repack>\\)"

prepare; replace "$SOURCE/$LIST" 'from="Data\Keep.ini" size="128?"' 'from="Data\Keep.ini" size="5000000000"'
pack_installer_data
check_case "size too large" 1 \
  "The size given for Data\\\\Keep.ini, 5000000000 bytes, is too large: a file of 4 GiB or more cannot be installed.*line 14"

# Where the parser notices a tag left open is the line of the tag that closes its parent: the message
# names the line the open tag stands on too.
prepare; replace "$SOURCE/$LIST" '<create_folder path="Saves"/>' '<create_folder path="Saves">'; pack_installer_data
check_case "a tag left open" 1 \
  "mismatched tag at line 25 of \"$LIST_SHOWN\" \\(the element <create_folder> opened at line 24 is not closed\\)"

prepare; replace "$SOURCE/$LIST" '<repack from="Readme.txt" size="256?"/>' '<repack from="Readme.txt" size="9000000"/>'
pack_installer_data
check_case "size far from the file's" 0 \
  'WARNING: The size given for Readme.txt, 9000000 bytes, is far from the size it installs, about 195 bytes.*\(line 13 of the file list\)'

prepare
replace "$SOURCE/$LIST" '<repack from="Readme.txt" size="256?"/>' \
  '<repack from="Readme.txt" size="256?"/><repack from="AshfallKeep.exe" to="Readme.txt" size="256?"/>'
pack_installer_data
check_case "one destination written twice" 0 \
  'WARNING: The file C:\\Games\\Ashfall Keep\\Readme.txt is written twice in one pass.*\(line 13 of the file list\)'

prepare; replace "$SOURCE/$LIST" 'from="Data\Keep.ini"' 'from="Data\Keep.cfg"'; pack_installer_data
check_case "file not in the archive" 1 \
  "Data\\\\Keep.cfg is not in the archive .*data.Ashfall Keep.vda.*\\(line 14 of the file list\\)"

# A text the product's table lacks is the installer's own, and nothing is said missing.
prepare; replace "$SOURCE/InstallCD/ALL/Localization.xml" 'InstallSuccessful ' 'InstallSucceeded '; pack_installer_data
check_case "message text the table lacks" 0 'MESSAGE: The game is installed\.'
if grep -q "is missing from the message table" "$ERRORS"; then fail "message text the table lacks: said missing; $(run_report)"; fi

# A message text whose %-directives do not fit its message (a %n among them) is never formatted: the
# message shows the installer's own text, and the author is told which text is wrong, not that it is missing.
while IFS='|' read -r status key text edit reported; do
  prepare
  replace "$SOURCE/InstallCD/ALL/Localization.xml" "$key " "$key $text "
  [ -z "$edit" ] || replace "$SOURCE/$LIST" 'from="Data\Keep.ini"' 'from="Data\Keep.cfg"'
  pack_installer_data
  check_case "directives of $key: $text" "$status" "$reported"
  grep -Fq "WARNING: The message text \"$key\" of the message table (Localization.xml) was not used: its %-directives do not fit its message" "$ERRORS" ||
    fail "directives of $key: the text is not named; $(run_report)"
  if grep -q "is missing from the message table" "$ERRORS"; then fail "directives of $key: said missing; $(run_report)"; fi
done <<'CASES'
0|InstallSuccessful|%s%s%n||MESSAGE: The game is installed\.
1|File%sNotInArchive%s|%s %n %d|missing file|ERROR: Data\\Keep\.cfg is not in the archive .*Ashfall Keep\.vda
CASES

prepare; replace "$SOURCE/InstallCD/ALL/ProductDefs.xml" 'ProductCode ASHK' 'ProductCode ASHX'; pack_installer_data
check_case "product folder not named by the ProductCode" 1 \
  'InstallerChecking.xml .*looked for under "InstallCD\\ALL" and "InstallCD\\ASHX"'

# A product-data key misspelt: the installer would read the default ("Installer" in the programs list).
PRODUCT_DATA="$SOURCE/InstallCD/ALL/ProductData.xml"
prepare; replace "$PRODUCT_DATA" 'DisplayProductName Ashfall Keep' 'DisplayProductNmae Ashfall Keep'; pack_installer_data
check_case "a product key misspelt" 0 \
  'WARNING: The key "DisplayProductNmae" on line 7 is not one the installer reads; "DisplayProductName" is\..*ProductData\.xml'

# A key given twice is a warning of its own, not a file that could not be read.
prepare; replace "$PRODUCT_DATA" 'ProductName Ashfall Keep' $'ProductName Ashfall Keep\nProductName Other Keep'
pack_installer_data
check_case "a product key given twice" 0 'WARNING: A symbol table contains multiple entries with the key "ProductName"'
! grep -q "Error reading" "$ERRORS" "$OUTPUT" || fail "a product key given twice is headed as a read error; $(run_report)"

# The main page, which the checking page's redirect reaches, with a misspelt element: under a window
# manager the load-failure box comes up over the main window rather than a page short of a button
# (its words and the line are checked by the page tests, headless).
prepare
replace "$SOURCE/InstallCD/ASHK/Global/Unpack/MainPage.xml" '<page_link label="|O|ptions"' '<page_lnk label="|O|ptions"'
pack_installer_data
start_desktop
start_windowed_installer "--tomes=$DATA/"
wait_for_window_count 2
box=$(topmost_of $(installer_windows))
main=$(other_window "$box")
[ "$(transient_owner "$box")" = "$main" ] && xprop -id "$box" WM_NAME | grep -qF '"Ashfall Keep"' ||
  fail "the main page's mistake gave no box over the main window: $(xprop -id "$box" WM_NAME)$(installer_said)"
press_to_close "$box" Return
kill -TERM "$INSTALLER_PID"
wait_for_exit 100
stop_desktop
echo "ok: a mistake of the main page, in the window"

# case NAME HINT: the game archive fails its signature check. The person installing is told, in the
# message table's words, that it is damaged and to download it again, and nothing of signing; the errors
# log tells the author why (the extended regular expression HINT). The archive is named as the folder
# dialog shows a host path: below Z:, with backslashes.
ERRORS_LOG="$INSTALLER_PREFIX/drive_c/ProgramData/Kestrune/InstallerErrors/InstallerErrors.log"
SHOWN_ARCHIVE="Z:${DATA//\//\\}\\Ashfall Keep.vda"
check_signature_case() {
  rm -f "$ERRORS_LOG"
  check_case "$1" 1 \
    "ERROR: The file .*Ashfall Keep\.vda is damaged\. Please download the installer again\..*\\(line 9 of the file list\\)"
  grep -qF "The file $SHOWN_ARCHIVE is damaged." "$ERRORS" ||
    fail "$1: the archive is not named $SHOWN_ARCHIVE; $(run_report)"
  if grep -Eq "vdatool|signed" "$ERRORS" "$OUTPUT"; then fail "$1: the person is told of signing; $(run_report)"; fi
  grep -Eq -- "$2" "$ERRORS_LOG" || fail "$1: the errors log does not say '$2': $(cat "$ERRORS_LOG" 2>&1)"
}

prepare; pack_installer_data; repack_game unsigned
check_signature_case "game archive not signed" \
  "The archive .*Ashfall Keep\.vda is not signed: it must be signed \(vdatool sign\) before it is shipped\."

prepare; pack_installer_data; repack_game foreign
check_signature_case "game archive signed with another key" \
  "Ashfall Keep\.vda is signed with a key this installer does not accept: .*\(vdatool sign\)\."

# The same data inside the prefix's drive C: names the archive below C:, as the folder dialog's tree does.
DATA="$INSTALLER_PREFIX/drive_c/Tomes" SHOWN_ARCHIVE='C:\Tomes\Ashfall Keep.vda'
prepare; pack_installer_data; repack_game unsigned
check_signature_case "game archive not signed, inside the prefix" "The archive .*Ashfall Keep\.vda is not signed"
rm -rf "$DATA"
DATA="$SANDBOX/data" SHOWN_ARCHIVE="Z:${DATA//\//\\}\\Ashfall Keep.vda"

# One byte of the signed game archive's contents changed.
prepare; pack_installer_data
python3 - "$DATA/Ashfall Keep.vda" <<'EOF'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[len(data) // 3] ^= 0x01
open(path, "wb").write(data)
EOF
check_signature_case "game archive changed after signing" \
  "Ashfall Keep\.vda is damaged: it was changed after it was signed\. Please download the installer again\."

# A damaged archive says what is damaged, and where: a byte of its header, or of the magic that starts
# it (for the game archive, which the file list names: the installer data is looked for under many names).
flip_byte() {
  python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 1]))' "$1" "$2"
}
while IFS='|' read -r archive offset reported; do
  prepare; pack_installer_data
  flip_byte "$DATA/$archive" "$offset"
  check_case "$archive with byte $offset changed" 1 "The archive .*$archive is damaged: $reported\. Please download the installer again"
done <<'CASES'
Ashfall Keep.vda|100|its header at offset 0 fails its checksum
Installer Tome.vda|100|its header at offset 0 fails its checksum
Ashfall Keep.vda|0|no archive header was found in it
CASES

# A damaged sound of the window's data names the sound, not the temporary data folder.
SOUND=InstallCD/ASHK/Global/Unpack/Audio/Hover.ogg
SOUND_SHOWN='InstallCD\\ASHK\\Global\\Unpack\\Audio\\Hover\.ogg'
while IFS='|' read -r damage reason; do
  prepare
  case "$damage" in
    junk) head -c 3000 /dev/zero | tr '\0' 'k' >"$SOURCE/$SOUND" ;;
    cut) truncate -s 100 "$SOURCE/$SOUND" ;;
    header) printf 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' | dd of="$SOURCE/$SOUND" bs=1 seek=40 conv=notrunc status=none ;;
  esac
  pack_installer_data
  check_case "a sound, $damage" 1 "The sound $SOUND_SHOWN cannot be read: its data is damaged \($reason\)\. Please download the installer again"
  if grep -q "could not be made" "$ERRORS" "$OUTPUT"; then fail "a sound, $damage: a folder is blamed; $(run_report)"; fi
done <<'CASES'
junk|ov_open_callbacks=-132
cut|ov_open_callbacks=-13[23]
header|ov_open_callbacks=-13[0-9]
CASES

prepare; pack_installer_data unsigned
check_case "installer data not signed" 1 "The archive .*Installer Tome.vda is not signed"

prepare
check_case "installer data missing" 1 "No installer data could be found"

# vdatool verify says what it knows of the signatures: none, not checked, checked; keys given for an
# unsigned archive are an error.
repack_game unsigned
said=$("$BIN/vdatool" verify "$DATA/Ashfall Keep.vda") || fail "verify of an unsigned archive: exit status $?"
grep -q "files verified; the archive is not signed" <<<"$said" || fail "verify of an unsigned archive said: $said"
if said=$("$BIN/vdatool" verify "$DATA/Ashfall Keep.vda" --weak-key "$KEYS/weak-public.pem" 2>&1); then
  fail "verify with a key of an unsigned archive passed: $said"
fi
grep -q "the archive is not signed" <<<"$said" || fail "verify with a key of an unsigned archive said: $said"
said=$("$BIN/vdatool" verify "$BIN/Ashfall Keep.vda") || fail "verify of the signed archive: exit status $?"
grep -q "the archive is signed, its signatures not checked" <<<"$said" || fail "verify of a signed archive said: $said"
echo "ok: vdatool verify and signatures"

# vdatool COMMAND --help: exit status 0, and every option of the command named.
help_names_options() {
  local command=$1 output option
  shift
  output=$("$BIN/vdatool" $command --help) || fail "vdatool $command --help: exit status $?"
  for option in "$@"; do
    grep -q -- "$option" <<<"$output" || fail "vdatool $command --help does not name $option: $output"
  done
}
help_names_options create --version --sector-size --md5-chunk-size --compress-tables --compress \
  --default-compression --attributes --time-stamps --signature-slot --jobs --memory-limit
help_names_options add --compress --default-compression --attributes --time-stamps --signature-slot --jobs \
  --memory-limit --delta
help_names_options delete NAME
help_names_options list --long
help_names_options cat --below
help_names_options extract --jobs --memory-limit
help_names_options verify --weak-key --strong-key --weak-text --below
help_names_options sign --weak --strong --weak-text
help_names_options block compress decompress --type --level
help_names_options patch apply wrap --bsdiff
echo "every mistake was reported with its place"
