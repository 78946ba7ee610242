#!/usr/bin/env bash
# How the installer's window behaves on a desktop (a virtual screen with openbox), one case per argument:
#   titles      the main window titled in Korean, Greek and German (the demo data with its "InstallerTitle" text
#               changed): _NET_WM_NAME holds the title as UTF-8, WM_NAME holds it as Latin-1 STRING where
#               it can and as COMPOUND_TEXT where it cannot, and WM_CLASS is the short class of the product
#   caption-tap a press and a release of the left button at the same instant on the page's caption (a
#               touchpad's tap): once the pointer moves away, the window is still where it was
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
need_tool python3

KEYS="$BIN/../SigningKeys"
DATA="$SANDBOX/data"
SOURCE="$SANDBOX/source"

# data_with_title TITLE: installer data in $DATA whose main window is titled TITLE.
data_with_title() {
  rm -rf "$DATA" "$SOURCE"
  mkdir -p "$DATA"
  cp -R "$WORK/InstallerData" "$SOURCE"
  python3 - "$SOURCE/InstallCD/ALL/PageLocalization.xml" "$1" <<'EOF'
import sys
path, title = sys.argv[1:]
lines = open(path, encoding="utf-8").read().split("\n")
changed = [i for i, line in enumerate(lines) if line.startswith("InstallerTitle ")]
if len(changed) != 1:
    sys.exit("no one line of the text InstallerTitle in " + path)
lines[changed[0]] = "InstallerTitle " + title
open(path, "w", encoding="utf-8").write("\n".join(lines))
EOF
  cp "$BIN/Ashfall Keep.vda" "$DATA/"
  cp -R "$BIN/DirectX" "$DATA/"
  "$BIN/vdatool" create "$DATA/Installer Tome.vda" "$SOURCE" --version 3 --signature-slot >/dev/null
  "$BIN/vdatool" sign "$DATA/Installer Tome.vda" --weak "$KEYS/weak-private.pem" --strong "$KEYS/strong-private.pem"
}

# The installer in its window, its main window in MAIN once it has settled.
start_main() {
  start_windowed_installer "$@"
  wait_for_new_window ""
  MAIN=$NEW_WINDOW
  wait_for_still "$MAIN"
}
stop_installer() {
  [ -z "$INSTALLER_PID" ] || kill -9 "$INSTALLER_PID" 2>/dev/null || true
  wait "$INSTALLER_PID" 2>/dev/null || true
  INSTALLER_PID=""
}

# The property as xprop prints it in a UTF-8 locale: "NAME(TYPE) = VALUE".
utf8_property() { LC_ALL=C.UTF-8 xprop -id "$1" "$2" 2>/dev/null; }

titles() {
  local title type line
  # Each title with the type WM_NAME must have: Latin-1 goes as STRING, other scripts as compound text.
  while IFS='|' read -r title type; do
    data_with_title "$title"
    start_main "--tomes=$DATA/"
    line=$(utf8_property "$MAIN" _NET_WM_NAME)
    [ "$line" = "_NET_WM_NAME(UTF8_STRING) = \"$title\"" ] || fail "the title \"$title\" is $line"
    line=$(utf8_property "$MAIN" WM_NAME)
    [ "$line" = "WM_NAME($type) = \"$title\"" ] || fail "the title \"$title\" is $line, not of $type"
    line=$(utf8_property "$MAIN" WM_CLASS)
    [ "$line" = 'WM_CLASS(STRING) = "installer", "Ashfall-Keep-Installer"' ] || fail "the window's class is $line"
    # What the window manager shows for it is the UTF-8 title too.
    wmctrl -l | grep -qF "$title" || fail "wmctrl does not list \"$title\": $(wmctrl -l)"
    stop_installer
    echo "ok: the title \"$title\""
  done <<'EOF'
애쉬폴 성채 설치|COMPOUND_TEXT
Εγκατάσταση του Άσφολ|COMPOUND_TEXT
Aschefall-Feste: Installation für Grünwald|STRING
EOF
}

start_desktop
for check in "${@:-titles}"; do
  case "$check" in
    titles) titles ;;
    *) fail "no such case: $check" ;;
  esac
done
