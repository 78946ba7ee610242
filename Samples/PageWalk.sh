#!/usr/bin/env bash
# A person's walk through the installer's pages, sourced by the demo and by the end-to-end test:
# page_walk BIN PREFIX OUT starts a virtual screen (Xvfb, on a free display number it picks itself), runs
# the installer of BIN in its window there with the prefix PREFIX (home, XDG and temporary folders inside
# it), the sound going to OUT/audio.raw (SDL's disk device: 16-bit stereo at 22050 Hz), and leads it as a
# person would, by its hotkeys and the dialogs' keys: the main page's options, extras and account pages
# (a name and a password typed there), then Install -> the licence (scrolled to its end, agreed) -> the
# folder page -> Folder... -> the folder dialog (C:\Games\Ashfall Keep typed there, OK) -> the folder page
# again -> Install -> the install with its slideshow and its progress on the page -> the complete page ->
# Play now, which starts the installed game and ends the installer.
# A screenshot of each page and dialog it reaches goes to OUT/pages, the installer's output to
# OUT/installer.txt (the game's too, which says it started there). Returns 0 once the walk reached its
# end, the installer ended by itself with status 0 and the game said it started, 2 when a tool it needs
# is missing, 1 otherwise (with the reason on standard error).
source "$(dirname "${BASH_SOURCE[0]}")/VirtualScreen.sh"

page_walk() {
  local bin=$1 prefix=$2 out=$3 tool
  for tool in Xvfb xdotool import compare identify; do
    if ! command -v "$tool" >/dev/null; then
      echo "(no $tool here: the walk through the pages is left out)" >&2
      return 2
    fi
  done
  local pages="$out/pages" installer_pid window="" shots=0 previous="" result=1
  mkdir -p "$pages" "$prefix/drive_c/Program Files" "$prefix/drive_c/windows/Temp" "$prefix/home" "$prefix/tmp"
  local xvfb_pid display
  start_virtual_screen "$out" || return 1
  INSTALLER_PREFIX="$prefix" HOME="$prefix/home" XDG_DATA_HOME="$prefix/home/.local/share" \
    XDG_CONFIG_HOME="$prefix/home/.config" XDG_DESKTOP_DIR="$prefix/home/Desktop" TMPDIR="$prefix/tmp" \
    DISPLAY="$display" SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$out/audio.raw" \
    "$bin/installer" >"$out/installer.txt" 2>&1 &
  installer_pid=$!
  export DISPLAY="$display"

  # The installer's visible windows, one id a line.
  windows() { timeout 10 xdotool search --onlyvisible --pid "$installer_pid" 2>/dev/null || true; }
  # wait_for TENTHS WHY CONDITION...: tries CONDITION every tenth of a second until it holds; false, saying
  # WHY, after TENTHS tries or once the installer has ended without it.
  wait_for() {
    local tries=$1 why=$2 waited=0
    shift 2
    until "$@"; do
      waited=$((waited + 1))
      if [ "$waited" -gt "$tries" ] || ! kill -0 "$installer_pid" 2>/dev/null; then
        echo "($why; see $out/installer.txt)" >&2
        return 1
      fi
      sleep 0.1
    done
  }
  # find_window MAIN: waits (at most twenty seconds) until the installer shows a window other than MAIN
  # that stays for three looks a tenth of a second apart (a window shown and replaced at once is not
  # taken), and makes it the one shot and keyed (the main one itself when MAIN is empty).
  find_window() {
    local steady_window="" steady_looks=0
    wait_for 200 "no new window of the installer came" other_window_steady windows "$1" && window=$steady_window
  }
  # main_window_current: while the installer shows one window only and it is not the main window known,
  # the main window was shown again as a new one: that one is the main window now.
  main_window_current() {
    local shown
    [ "$window" = "$main" ] && [ -n "$main" ] || return 0
    shown=$(windows)
    [ "$(echo "$shown" | grep -c .)" -eq 1 ] && [ "$shown" != "$main" ] || return 0
    main=$shown
    window=$shown
  }
  # changed LOOK [detail]: LOOK has another size than the last shot, or differs from it in more than a
  # fiftieth of its pixels, colours within a tenth taken as the same (another page or dialog: a page's own
  # glides and glows do not count), or for a detail in any pixel; or there is no last shot.
  changed() {
    [ -z "$previous" ] && return 0
    local least=0 fuzz=0 differing
    # Another size is another window (compare tells nothing useful about pictures of two sizes).
    [ "$(identify -format '%wx%h' "$1")" = "$(identify -format '%wx%h' "$previous")" ] || return 0
    if [ "${2:-}" != detail ]; then
      least=$(identify -format '%[fx:w*h/50]' "$1")
      fuzz=10%
    fi
    differing=$(compare -metric AE -fuzz "$fuzz" "$1" "$previous" null: 2>&1 | cut -d' ' -f1)
    [ "${differing%.*}" -gt "$least" ] 2>/dev/null
  }
  new_look() {
    main_window_current
    timeout 10 import -window "$window" "$1" 2>/dev/null && [ "$(identify -format %w "$1")" -ge 200 ] &&
      changed "$1" "${2:-}"
  }
  # shoot NAME [detail]: once the window shows a picture of some size that has changed from the last one
  # (as `changed` tells) and has settled (two looks a fifth of a second apart agree, for at most three
  # seconds), it is saved as NN-NAME.png, the first time. False when none came within twenty seconds.
  shoot() {
    local look="$out/look.png" before="$out/before.png" waited
    wait_for 200 "no new page came for $1: the walk stops here" new_look "$look" "${2:-}" || return 1
    for waited in $(seq 15); do
      cp "$look" "$before"
      sleep 0.2
      timeout 10 import -window "$window" "$look" 2>/dev/null || continue
      [ "$(compare -metric AE "$look" "$before" null: 2>&1)" = "0" ] && break
    done
    # A page seen before is only waited for.
    if compgen -G "$pages/*-$1.png" >/dev/null; then
      previous="$out/seen.png"
      cp "$look" "$previous"
      return 0
    fi
    shots=$((shots + 1))
    previous="$pages/$(printf '%02d' "$shots")-$1.png"
    cp "$look" "$previous"
    echo "$previous"
  }
  # look_settled LOOK BEFORE: a new look a tenth of a second later agrees with BEFORE (else it becomes BEFORE).
  look_settled() {
    sleep 0.1
    timeout 10 import -window "$window" "$1" 2>/dev/null && [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = "0" ] ||
      { cp "$1" "$2" 2>/dev/null; false; }
  }
  # shoot_settled NAME: the first look that two looks a fifth of a second apart agree on (the install's
  # page moves until its end), within a minute, shot as NAME.
  shoot_settled() {
    timeout 10 import -window "$window" "$out/before.png" 2>/dev/null &&
      wait_for 300 "the page did not settle for $1" look_settled "$out/look.png" "$out/before.png" || return 1
    previous=""
    shoot "$1"
  }
  # shoot_changed_in NAME AREA: once the window's part AREA (WxH+X+Y) differs from the last page shot
  # (within twenty seconds), the window is shot as NAME: a page that a dialog changed only there.
  area_changed() {
    timeout 10 import -window "$window" "$out/look.png" 2>/dev/null &&
      [ "$(compare -metric AE "$out/look.png[$1]" "$main_shot[$1]" null: 2>&1 | cut -d' ' -f1)" != "0" ]
  }
  shoot_changed_in() {
    wait_for 200 "the page did not change for $1: the walk stops here" area_changed "$2" || return 1
    previous=""
    shoot_page "$1"
  }
  # The page under a dialog is the one the next page is told from once the dialog is gone.
  shoot_page() { shoot "$@" && main_shot=$previous; }
  window_gone() { ! windows | grep -qx "$1"; }
  # back_to_main: waits (at most twenty seconds) for the dialog to close; the main window is shot next.
  back_to_main() {
    wait_for 200 "the dialog did not close" window_gone "$window" || return 1
    window=$main
    previous=$main_shot
  }
  press() { timeout 10 xdotool key --window "$window" "$@" 2>/dev/null || { echo "(xdotool could not press $*)" >&2; false; }; }
  # The key that closes a dialog goes down in it and is let go of wherever the keyboard is then: a release
  # aimed at a window that is gone is lost, and the key stays down for the next window to read again.
  press_closing() {
    timeout 10 xdotool keydown --window "$window" "$1" 2>/dev/null || { echo "(xdotool could not press $1)" >&2; return 1; }
    timeout 10 xdotool keyup "$1" 2>/dev/null || true
  }
  # Text typed into the focused field of the window.
  type_in() { timeout 30 xdotool type --window "$window" --delay 20 "$1" 2>/dev/null; }
  click_at() { timeout 10 xdotool mousemove --window "$window" "$1" "$2" click 1 2>/dev/null; }
  # A click at a point of the page (window coordinates), then text typed there.
  type_at() { xdotool mousemove --window "$window" "$1" "$2" click 1 type --delay 20 "$3" 2>/dev/null; }
  # watch_install NAME: from the press of Install until the install has written its log (its last step:
  # the game's files are in place long before, a look can stand still while a loaded machine installs) and
  # the window shows a look other than the folder page's that stays from one look to the next (the
  # complete page, at most a minute), every look is kept; no other window of the installer may show
  # meanwhile (the install's progress is on its page). The last look unlike both the folder page and the
  # settled one is the install's page, shot as NAME.
  install_log_written() { [ -n "$(find "$prefix/drive_c" -name 'Ashfall Keep Installation Log.html' -print -quit 2>/dev/null)" ]; }
  watch_install() {
    local looks="$out/install-looks" count=0 look last="" tries=0 settled=""
    rm -rf "$looks"
    mkdir -p "$looks"
    until [ -n "$settled" ]; do
      tries=$((tries + 1))
      if [ "$tries" -gt 600 ] || installer_ended; then
        echo "(the install's page did not give way to another)" >&2
        return 1
      fi
      if [ "$(windows | wc -l)" -gt 1 ]; then
        echo "(another window showed over the install's page)" >&2
        return 1
      fi
      count=$((count + 1))
      look="$looks/$(printf '%04d' "$count").png"
      timeout 10 import -window "$window" "$look" 2>/dev/null || { rm -f "$look"; continue; }
      if [ -n "$last" ] && install_log_written &&
         [ "$(compare -metric AE "$look" "$last" null: 2>&1)" = "0" ] &&
         [ "$(compare -metric AE "$look" "$main_shot" null: 2>&1)" != "0" ]; then
        settled=$look
      fi
      last=$look
    done
    local chosen="" least
    least=$(identify -format '%[fx:w*h/50]' "$settled")
    # unlike LOOK OTHER: the looks differ in more than a fiftieth of their pixels.
    unlike() {
      local differing
      differing=$(compare -metric AE -fuzz 10% "$1" "$2" null: 2>&1 | cut -d' ' -f1)
      [ "${differing%.*}" -gt "$least" ] 2>/dev/null
    }
    for look in "$looks"/*.png; do
      unlike "$look" "$main_shot" && unlike "$look" "$settled" && chosen=$look
    done
    if [ -z "$chosen" ]; then
      echo "(the install was over before its page was seen: no shot of it)"
    else
      shots=$((shots + 1))
      cp "$chosen" "$pages/$(printf '%02d' "$shots")-$1.png"
      echo "$pages/$(printf '%02d' "$shots")-$1.png"
    fi
    rm -rf "$looks"
    previous=""
  }
  installer_ended() { ! kill -0 "$installer_pid" 2>/dev/null; }
  # ended_by_itself: waits (at most thirty seconds) for the installer to end; true when it ended with 0.
  ended_by_itself() {
    local status=0
    wait_for 300 "the installer did not end by itself" installer_ended || return 1
    wait "$installer_pid" || status=$?
    installer_pid=""
    [ "$status" -eq 0 ] || echo "(the installer ended with status $status)" >&2
    [ "$status" -eq 0 ]
  }

  # game_started: the installed game's first words reach the output (within ten seconds).
  game_started() {
    local tries=0
    until grep -q "You stand at the gate of Ashfall Keep" "$out/installer.txt"; do
      tries=$((tries + 1))
      if [ "$tries" -gt 100 ]; then
        echo "(the game did not start; see $out/installer.txt)" >&2
        return 1
      fi
      sleep 0.1
    done
  }

  local main="" main_shot=""
  if find_window ""; then
    main=$window
    # The main page's hotkeys lead to its pages, whose Esc leads back; on the account page a name and
    # a password are typed into its fields. Its Install opens the licence, a window of its own, whose
    # text must be read to its end (End) before Agree takes the focus (Return).
    shoot_page MainPage &&
      press o && shoot_page Options && press Escape && shoot_page MainPage &&
      press e && shoot_page Links && press Escape && shoot_page MainPage &&
      press a && shoot_page Login && type_at 400 211 keeper && type_at 400 275 s3cret && shoot_page LoginTyped detail &&
      press Escape && shoot_page MainPage &&
      press i && find_window "$main" && shoot Licence && press End && press_closing Return && back_to_main &&
      shoot_page InstallerInfo &&
      press f && find_window "$main" && shoot FolderDialog &&
      press --repeat 64 BackSpace && type_in 'C:\Games\Ashfall Keep' && shoot FolderTyped detail &&
      press_closing Return && back_to_main && shoot_changed_in FolderChosen 420x24+126+180 &&
      press i && watch_install Installing &&
      shoot_settled InstallComplete && press p &&
      ended_by_itself && game_started && result=0
  fi
  if [ -n "$installer_pid" ]; then
    kill "$installer_pid" 2>/dev/null || true
    wait "$installer_pid" 2>/dev/null || true
  fi
  stop_virtual_screen
  rm -f "$out/look.png" "$out/before.png" "$out/seen.png"
  return $result
}
