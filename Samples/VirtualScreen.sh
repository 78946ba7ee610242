#!/usr/bin/env bash
# A virtual screen for a real window, sourced by the demo's walk and the person-view tests.
# start_virtual_screen OUT [WxH]: starts Xvfb on a free display number it picks itself (away from the low
# ones other servers on a shared machine take; Xvfb refuses one in use and names its display on the
# descriptor it is given once it takes clients). Sets xvfb_pid and display (":N"); false when no server
# came up. stop_virtual_screen ends it.
start_virtual_screen() {
  local out=$1 size=${2:-1024x768} number=$((100 + $$ % 800)) tries attempt
  mkdir -p "$out"
  rm -f "$out/xvfb-display"
  xvfb_pid=""
  display=""
  for attempt in $(seq 20); do
    number=$((number + 1))
    [ -e "/tmp/.X$number-lock" ] && continue
    Xvfb ":$number" -displayfd 5 -screen 0 "${size}x24" -nolisten tcp -noreset 5>"$out/xvfb-display" 2>/dev/null &
    xvfb_pid=$!
    tries=0
    until grep -q . "$out/xvfb-display" 2>/dev/null || ! kill -0 "$xvfb_pid" 2>/dev/null || [ "$tries" -gt 300 ]; do
      tries=$((tries + 1))
      sleep 0.1
    done
    grep -q . "$out/xvfb-display" 2>/dev/null && break
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  done
  if ! grep -q . "$out/xvfb-display" 2>/dev/null; then
    echo "(Xvfb did not start)" >&2
    return 1
  fi
  display=":$(head -n 1 "$out/xvfb-display")"
  rm -f "$out/xvfb-display"
}

stop_virtual_screen() {
  [ -n "${xvfb_pid:-}" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}

# other_window_steady LIST KNOWN: true once the command LIST (a program's windows, one id a line, oldest
# first) shows as its last window one other than KNOWN (any window when KNOWN is empty) and the same one
# at the last three calls (a window shown and replaced at once is not taken); that window is then in
# steady_window. Set steady_window and steady_looks empty and 0 before the first call.
other_window_steady() {
  local shown
  shown=$("$1" | grep -vx "${2:-none}" | tail -n 1 || true)
  if [ -z "$shown" ] || [ "$shown" != "$steady_window" ]; then
    steady_window=$shown
    steady_looks=0
    return 1
  fi
  steady_looks=$((steady_looks + 1))
  [ "$steady_looks" -ge 2 ]
}
