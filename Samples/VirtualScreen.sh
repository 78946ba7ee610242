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
