#!/usr/bin/env bash
# The installer repacking a generated game (Bench/game_tree.py: thousands of small files, hundreds of
# medium, tens of large; text, binary records, incompressible data) from an archive packed with vdatool
# (zlib) into plain files through its file list (one `repack` a file into a file target), against
# `tar -xzf`, `pigz -dc | tar -x` and `tar -I zstd -xf` of the same content and `cp -r` of the unpacked
# tree, on the same disk in one run, each on the first 1, 2, 4 and 7 processors (taskset). One table row per
# core count: the installer's time, CPU use ((user + sys) / wall) and peak RSS, then each reference's time
# and the time ratio (ours / reference: below 1 we are faster); the machine's load before and after. MIX
# picks the game's files (Bench/game_tree.py: mixed, small in one flat folder, large). The installer runs
# unattended in the bench's own prefix (INSTALLER_PREFIX, HOME, XDG folders and TMPDIR in the scratch
# folder); its installer data (ProductDefs.xml, Localization.xml and the file list in "Installer
# Tome.vda", the game in "Game Data.vda") is generated here (installer_data.sh). Where pigz is missing,
# gzip stands in.
# Usage: Bench/Install/install.sh BIN_FOLDER [SIZE_MB] [WORK_FOLDER]   (RUNS=N: best of N runs, with
# STAT=median their median; SIZE_MB 100, 1024 (the default) and 4096 show how time and memory grow with
# the game; MIX=mixed|small|large; CORES="1 2 4 7" the processor counts, those above the machine's left out;
# PHASES=1: one more install on the last core count, traced by perf (as root), gives the time of its flush
# of the new files and of its commit's moves)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../measure.sh"
bench_start install "$@"

pick_gzip
mix=${MIX:-mixed}
game=$(python3 "$here/../game_tree.py" "$work/game" "$size" 17 "$mix")
echo "game ($mix): $game, $(nproc) processors"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- the installer data ---------------------------------------------------------------------------------
source "$here/installer_data.sh"
make_installer_data "$work/game" --default-compression zlib

# --- the references' inputs -----------------------------------------------------------------------------
tar -I "$gzip" -cf "$work/game.tgz" -C "$work/game" .
tar -I zstd -cf "$work/game.tar.zst" -C "$work/game" .

# --- the install and the references on each core count -----------------------------------------------------
fresh_out="rm -rf '$work/out' && mkdir '$work/out'"
# column SECONDS: a reference's time and ours against it, after a measure of the reference.
column() { printf " %7.2f %5.2f |" "$seconds" "$(awk -v a="$installed" -v b="$seconds" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 0.01) }')"; }

printf "| %-6s | %5s | %5s | %7s | %4s | %6s | %-13s | %-13s | %-13s | %-13s |\n" mix MB cores "ours s" cpu "rss MB" \
  "tar -xzf s, x" "$gzip|tar s, x" "zstd s, x" "cp -r s, x"
for cores in ${CORES:-1 2 4 7}; do
  [ "$cores" -le "$(nproc)" ] || continue
  pin=(taskset -c "0-$((cores - 1))")
  pinned=$cores
  measure "$fresh_prefix" "${pin[@]}" bash -c "$(declare -f install_once); $(declare -p bin work data prefix); install_once"
  read -r installed installed_cpu installed_rss <<<"$seconds $cpu $rss"
  diff -r -x "Bench Game Installation Log.html" "$work/game" "$destination" >/dev/null ||
    { echo "install: the files differ from the game" >&2; exit 1; }
  ! grep -q "ERROR" "$work/errors.txt" || { echo "install: it reported errors" >&2; cat "$work/errors.txt" >&2; exit 1; }
  rm -rf "$prefix"  # the references write their own copy: the disk holds one at a time
  printf "| %-6s | %5s | %5s | %7.2f | %4.2f | %6d |" "$mix" "$size" "$cores" "$installed" "$installed_cpu" "$installed_rss"
  measure "$fresh_out" "${pin[@]}" tar -xzf "$work/game.tgz" -C "$work/out"
  column
  measure "$fresh_out" "${pin[@]}" bash -c "$gzip -dc '$work/game.tgz' | tar -x -C '$work/out'"
  column
  measure "$fresh_out" "${pin[@]}" tar -I zstd -xf "$work/game.tar.zst" -C "$work/out"
  column
  measure "rm -rf '$work/out'" "${pin[@]}" cp -r "$work/game" "$work/out"
  column
  echo
done
# The flush is the densest run of fsync calls, the moves that of renameat2 calls (the kernel's trace points
# cost next to nothing, unlike a tracer that stops the process at each call).
phases() {
  command -v perf >/dev/null || { echo "phases: perf is missing"; return; }
  bash -c "$fresh_prefix"
  sync
  "${pin[@]}" perf record -q -o "$work/perf.data" -e syscalls:sys_enter_fsync -e syscalls:sys_enter_renameat2 -- \
    bash -c "$(declare -f install_once); $(declare -p bin work data prefix); install_once" >/dev/null 2>&1 ||
    { echo "phases: the traced install failed (perf needs root for the trace points)"; return; }
  perf script -i "$work/perf.data" -F time,event 2>/dev/null | python3 -c '
import re, sys
calls = {"fsync": [], "renameat2": []}
for line in sys.stdin:
    found = re.match(r"\s*(\d+\.\d+):\s+syscalls:sys_enter_(\w+)", line)
    if found and found.group(2) in calls: calls[found.group(2)].append(float(found.group(1)))
def densest(times):
    runs = []
    for time in sorted(times):
        if runs and time - runs[-1][-1] <= 0.1: runs[-1].append(time)
        else: runs.append([time])
    return max(runs, key=len) if runs else [0.0]
flush, moves = densest(calls["fsync"]), densest(calls["renameat2"])
print("phases on %s cores: flush %d fsyncs in %.2f s, moves %d renames in %.2f s" %
      (sys.argv[1], len(flush), flush[-1] - flush[0], len(moves), moves[-1] - moves[0]))' "$pinned"
  rm -rf "$prefix" "$work/perf.data"
}
[ "${PHASES:-0}" = 1 ] && phases
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
