#!/usr/bin/env bash
# Stopping the installer in its window on a desktop (a virtual screen with openbox), one case per argument:
#   hold-resume   an automatic install of the demo with a large file more, its writes slowed (strace delays
#                 each one): Cancel on the progress page asks whether to stop, and while the question is
#                 open the install holds (its printed progress and the prefix stand still); Resume goes on
#                 where it held, and the game is installed whole
#   stop          the same install, asked by the page's close button: Stop ends the install where it held,
#                 with not one write more, and leaves the prefix as it was; the box that tells so is closed
#                 with OK and the run ends with status 1, the prefix still as it was
#   close-resume  the same install, asked by the window manager's close (the caption's button): the
#                 install holds; Escape (the question closed) resumes it, and the game is installed whole
#   commit-begun  the demo installed automatically, the move of its game folder into place held (strace
#                 delays it): the page's close button then asks nothing; a box says the install can no
#                 longer be stopped, and after its OK the install ends installed, with status 0
#   signal-main-page  SIGTERM to the demo's installer on its main page: the process ends on it,
#                 with status 1, saying it was asked to stop, the prefix as it was and its temporary data
#                 folder removed
#   signal-licence    the same as soon as the licence opens over the main page
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
need_tool strace
leak_checks_off_under_strace

# The demo's product with one large file more, Data\Vault.bin (bytes of its own, stored as they are), in
# $LARGE_DATA: the game archive and the installer data made and signed as the build makes the demo's.
LARGE_MIB=256
LARGE_DATA="$SANDBOX/large-data"
make_large_product() {
  local stage="$SANDBOX/large-stage" source="$SANDBOX/large-source" keys="$BIN/../SigningKeys"
  cp -R "$WORK/Stage" "$stage"
  head -c $((LARGE_MIB << 20)) /dev/urandom >"$stage/Data/Vault.bin"
  mkdir -p "$LARGE_DATA"
  cp -R "$BIN/DirectX" "$LARGE_DATA/"
  "$BIN/vdatool" create "$LARGE_DATA/Ashfall Keep.vda" "$stage" --version 3 --compress txt=zlib --compress map=zlib \
    --compress ini=zlib --signature-slot >/dev/null
  "$BIN/vdatool" sign "$LARGE_DATA/Ashfall Keep.vda" --weak "$keys/weak-private.pem" --strong "$keys/strong-private.pem"
  cp -R "$WORK/InstallerData" "$source"
  local list="$source/InstallCD/InstallerFileList/InstallerFileList.xml"
  sed -i "s|^\\( *\\)<repack from=\"AshfallKeep.png\" size=\"4096?\"/>|&\\n\\1<repack from=\"Data\\\\Vault.bin\" size=\"$((LARGE_MIB << 20))\"/>|" "$list"
  grep -qF 'from="Data\Vault.bin"' "$list" || fail "the large file did not go into the file list"
  "$BIN/vdatool" create "$LARGE_DATA/Installer Tome.vda" "$source" --version 3 --signature-slot >/dev/null
  "$BIN/vdatool" sign "$LARGE_DATA/Installer Tome.vda" --weak "$keys/weak-private.pem" --strong "$keys/strong-private.pem"
  VAULT="$stage/Data/Vault.bin"
}

output() { cat "$WINDOWED_OUTPUT"; }
close_by_window_manager() { wmctrl -i -c "$MAIN" 2>/dev/null || true; }
another_window_shown() { [ -n "$(other_window "$MAIN")" ]; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Every object of the prefix with its size and the time it was last written (a write anywhere shows),
# without the empty lock files cross-process locks leave by design.
prefix_state() {
  find "$INSTALLER_PREFIX" -mindepth 1 -printf '%y %P %s %T@\n' | grep -v '\.lock 0 ' | sort
}
# The same without the times: what a stopped install must have left as it found it (the shell's record
# of the runtime installer's start, which every install press makes, is told apart by describe_prefix).
prefix_objects() {
  find "$INSTALLER_PREFIX" -mindepth 1 -printf '%y %P %s\n' | grep -v -e '\.lock 0$' -e '^f shell-notices\.log ' | sort
}

# How long strace holds each positioned write (microseconds): the large file takes a while, so a person
# has time to ask for a stop in the middle of it.
WRITE_DELAY=60000

# The large product installed automatically into the game folder in the window, its writes slowed; once
# it writes the large file, the question is asked with a click at X Y (window coordinates), or by the
# window manager's close when the one argument is "close"; its window is in QUESTION.
start_and_ask() {
  start_traced_installer --seccomp-bpf -e trace=pwrite64 -e "inject=pwrite64:delay_enter=$WRITE_DELAY" -- \
    "--tomes=$LARGE_DATA/" "--destination=$GameFolder"
  wait_for_new_window ""
  MAIN=$NEW_WINDOW
  wait_until 600 "the install did not reach the large file; $(output)" grep -qF 'Installing Vault.bin' "$WINDOWED_OUTPUT"
  if [ "$1" = close ]; then
    until_dialog "$MAIN" "the window manager's close asked nothing during the install" close_by_window_manager
  else
    until_dialog "$MAIN" "the click at $1,$2 asked nothing during the install" click_in "$MAIN" "$1" "$2"
  fi
  QUESTION=$DIALOG
  [ ! -e "$GAME/AshfallKeep.exe" ] || fail "the install finished before the question was open"
}

# The progress page's Cancel; the page's close button (window coordinates).
CANCEL_BUTTON="660 525"
PAGE_CLOSE="772 22"
# The question's Stop (its first button) and Resume (its second), at the same place of the box at any
# size: 293 and 227 of its 329 dialog units across, 146 of its 160 down.
click_answer() {
  local size across=$2
  read -r -a size <<<"$(window_size "$1")"
  click_in "$1" $((size[0] * across / 329)) $((size[1] * 146 / 160))
}

# What shows that the install moves: its printed progress and the prefix.
install_state() { printf '%s\n' "$(wc -c <"$WINDOWED_OUTPUT")"; prefix_state; }
# True when the install shows the same state twice, half a second apart.
install_settled() {
  install_state >"$DESKTOP/state-a.txt"
  sleep 0.5
  install_state >"$DESKTOP/state-b.txt"
  cmp -s "$DESKTOP/state-a.txt" "$DESKTOP/state-b.txt"
}

# The install stands in the middle of the large file, its files not yet in place.
expect_held_in_the_middle() {
  [ ! -e "$GAME" ] || fail "the install put its files in place under the question; $(output)"
  grep -qF 'Vault.bin.temp' "$DESKTOP/state-b.txt" || fail "the install did not stand in the middle of the large file; $(output)"
}

# hold_resume ASK ANSWER: the question asked (see start_and_ask), the install held while it is open,
# answered by ANSWER (a click on Resume, or Escape), and the install resumed to its end.
hold_resume() {
  start_and_ask $1
  # A write under way when the question opened ends; after it nothing moves while the question is open.
  wait_until 100 "the install went on behind the question; $(output)" install_settled
  cp "$DESKTOP/state-b.txt" "$DESKTOP/held.txt"
  expect_held_in_the_middle
  local look
  for look in 1 2 3 4; do
    sleep 0.5
    install_state >"$DESKTOP/now.txt"
    diff "$DESKTOP/held.txt" "$DESKTOP/now.txt" >"$DESKTOP/moved.txt" ||
      fail "the install moved while the question was open: $(cat "$DESKTOP/moved.txt")"
  done
  if [ "$2" = Escape ]; then press_to_close "$QUESTION" Escape; else click_answer "$QUESTION" 227; fi
  wait_for_window_gone "$QUESTION"
  # Resumed where it held: the install goes on to the end, and the automatic install then closes.
  wait_for_exit 1200
  [ "$STATUS" -eq 0 ] || fail "the resumed install ended with $STATUS, not 0; $(output)"
  cmp "$VAULT" "$GAME/Data/Vault.bin" || fail "the large file was not installed whole"
  mv "$GAME/Data/Vault.bin" "$SANDBOX/installed-vault.bin"
  expect_install "$GAME"
  expect_no_scratch "$INSTALLER_PREFIX"
  echo "ok: the install held while the question was open, and Resume installed the game"
}

stop() {
  local before before_objects
  before=$(describe_prefix)
  before_objects=$(prefix_objects)
  start_and_ask $PAGE_CLOSE
  wait_until 100 "the install went on behind the question; $(output)" install_settled
  expect_held_in_the_middle
  # Every write the install made up to its hold, as the trace tells them: strace logs each one as it
  # begins, and the held install has none under way.
  local held_writes tries=0
  held_writes=$(grep -c 'pwrite64(' "$DESKTOP/trace.txt")
  click_answer "$QUESTION" 293
  stopped_as_it_was() { [ "$(prefix_objects)" = "$before_objects" ]; }
  # The install ends and undoes what it made, with no other answer or click: how soon it is done depends
  # on the machine, and the bound is only there to end a test whose stop was lost.
  until stopped_as_it_was; do
    tries=$((tries + 1))
    [ "$tries" -le 600 ] ||
      fail "a minute after Stop the prefix was not as it was: $(diff <(echo "$before_objects") <(prefix_objects) | head -n 20)"
    sleep 0.1
  done
  expect_stopped_automatic_install "$MAIN" "$before" "the stopped install"
  # Stopped where it held: from the click to its end the install wrote nothing more of the large file (or
  # of any other), so it went no further before it undid what it made.
  local writes
  writes=$(grep -c 'pwrite64(' "$DESKTOP/trace.txt")
  [ "$writes" -eq "$held_writes" ] ||
    fail "the install wrote on after Stop: $((writes - held_writes)) writes more than at the hold; $(output)"
  echo "ok: Stop ended the install where it held, with nothing written after it and the prefix as it was"
}

# How long strace holds the commit's move of the game's folders into place (microseconds).
COMMIT_DELAY=8000000

commit_begun() {
  need_tool strace
  start_traced_installer -P "$INSTALLER_PREFIX/drive_c/Games.temp" -e trace=renameat2 \
    -e "inject=renameat2:delay_enter=$COMMIT_DELAY" -- "--destination=$GameFolder"
  wait_for_new_window ""
  MAIN=$NEW_WINDOW
  wait_until 600 "the commit did not begin; $(output)" grep -q 'renameat2(' "$DESKTOP/trace.txt"
  until_dialog "$MAIN" "the close button told nothing during the commit" click_in "$MAIN" $PAGE_CLOSE
  local box=$DIALOG
  # One button, OK where the question's Stop stands: where its Resume would stand, no ink at all.
  shoot_window "$box" "$DESKTOP/box.png" || fail "no picture of the box"
  local size
  read -r -a size <<<"$(window_size "$box")"
  button_area() { echo "$((size[0] * 57 / 329))x$((size[1] * 14 / 160))+$((size[0] * $1 / 329))+$((size[1] * 139 / 160))"; }
  [ "$(dark_pixels "$DESKTOP/box.png" "$(button_area 265)")" -gt 0 ] || fail "the box has no OK button"
  [ "$(dark_pixels "$DESKTOP/box.png" "$(button_area 199)")" -eq 0 ] ||
    fail "the box offers a second answer: the stop question was asked during the commit"
  press_to_close "$box" Return
  wait_for_exit 600
  [ "$STATUS" -eq 0 ] || fail "the install that could no longer be stopped ended with $STATUS; $(output)"
  expect_install "$GAME"
  echo "ok: once the commit had begun, the close button told that the install can no longer be stopped"
}

# signal_ends_run WHERE: SIGTERM to the installer on the main page (WHERE main-page), or with the licence
# open over it (licence); the process must end on the signal and leave nothing behind.
signal_ends_run() {
  local before sent gone
  before=$(describe_prefix)
  start_windowed_installer
  wait_for_new_window ""
  MAIN=$NEW_WINDOW
  wait_for_still "$MAIN"
  # As soon as the licence shows: the unpack it starts may still be writing into the temporary data
  # folder, which must go whole all the same.
  [ "$1" != licence ] || press_until 200 i "$MAIN" another_window_shown
  sent=$(now_ms)
  kill -TERM "$INSTALLER_PID"
  # The bound only ends a run that let the signal go unheeded: how soon a loaded machine gets there is
  # not what this checks.
  wait_until 200 "$1: the installer still ran after SIGTERM$(installer_said)" installer_ended
  gone=$(($(now_ms) - sent))
  wait_for_exit 10
  [ "$STATUS" -eq 1 ] || fail "$1: SIGTERM ended the run with $STATUS, not 1$(installer_said)"
  grep -qF "installer: the installer was asked to stop" "$WINDOWED_OUTPUT" || fail "$1: the stop is not told$(installer_said)"
  diff <(echo "$before") <(describe_prefix) || fail "$1: the prefix changed"
  expect_temporary_folder_clean
  echo "ok: SIGTERM ($1) ended the run in $gone ms"
}

start_desktop
for case in "$@"; do
  case $case in
    commit-begun) commit_begun ;;
    signal-main-page) signal_ends_run main-page ;;
    signal-licence) signal_ends_run licence ;;
    hold-resume) make_large_product; hold_resume "$CANCEL_BUTTON" click ;;
    close-resume) make_large_product; hold_resume close Escape ;;
    stop) make_large_product; stop ;;
    *) fail "no such case: $case" ;;
  esac
done
