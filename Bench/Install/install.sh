#!/usr/bin/env bash
# The installer repacking a generated game (Bench/game_tree.py: thousands of small files, hundreds of
# medium, tens of large; text, binary records, incompressible data) from an archive packed with vdatool
# (zlib; media that is compressed already stored as is, as a product packs it) into plain files through its file list (one `repack` a file into a file target), against
# `tar -xzf` (also followed by `sync`), `pigz -dc | tar -x` and `tar -I zstd -xf` of the same content and `cp -r` of the unpacked
# tree, on the same disk in one run, each on the first 1, 2, 4 and 7 processors (taskset). One table row per
# core count: the installer's time, CPU use ((user + sys) / wall) and peak RSS, then each reference's time
# and the time ratio (ours / reference: below 1 we are faster); the installer makes its files durable, so
# `tar -I zstd -xf && sync` and `cp -r && sync` stand beside the page-cache references. After the table,
# one row per goal on the last core count: the ratio or figure against its goal, and the time from the
# installer's start to its first file of the game (strace, seccomp-filtered) and the cores it keeps busy
# in each tenth of a second (busy_cores.py); the machine's load before and after. MIX picks the game's
# files (Bench/game_tree.py: mixed, small files of 1-8 KiB, one large). The
# installer runs unattended in the bench's own prefix (INSTALLER_PREFIX, HOME, XDG folders and TMPDIR in
# the scratch folder); the figures of the last core count end the output as "row NAME VALUE" lines
# (Bench/Install/report.sh reads them); its installer data (ProductDefs.xml, Localization.xml and the file list in
# "Installer Tome.vda", the game in "Game Data.vda") is generated here (installer_data.sh). Where pigz is
# missing, gzip stands in.
# Usage: Bench/Install/install.sh BIN_FOLDER [SIZE_MB] [WORK_FOLDER]   (RUNS=N: best of N runs, with
# STAT=median their median; SIZE_MB 100, 1024 (the default) and 4096 show how time and memory grow with
# the game; MIX=mixed|small|large; CORES="1 2 4 7" the processor counts, those above the machine's left out;
# PHASES=1: one more install on the last core count, traced by perf (as root), gives its counts of fsync,
# syncfs and rename calls and the time of its commit's flushes and moves; CALLS=1: one more install traced
# by strace -f -c gives its system calls per file)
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
make_installer_data "$work/game" --default-compression zlib --compress ogg=none --compress bik=none --compress wem=none

# --- the references' inputs -----------------------------------------------------------------------------
tar -I "$gzip" -cf "$work/game.tgz" -C "$work/game" .
tar -I zstd -cf "$work/game.tar.zst" -C "$work/game" .

# --- the install and the references on each core count -----------------------------------------------------
fresh_out="rm -rf '$work/out' && mkdir '$work/out'"
# column SECONDS: a reference's time and ours against it, after a measure of the reference.
column() { printf " %7.2f %5.2f |" "$seconds" "$(awk -v a="$installed" -v b="$seconds" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 0.01) }')"; }

printf "| %-6s | %5s | %5s | %7s | %4s | %6s | %-13s | %-13s | %-13s | %-13s | %-13s | %-13s | %-13s |\n" mix MB cores "ours s" \
  cpu "rss MB" "tar -xzf s, x" "tar+sync s, x" "$gzip|tar s, x" "zstd s, x" "zstd+sync s, x" "cp -r s, x" "cp+sync s, x"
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
  measure "$fresh_out" "${pin[@]}" bash -c "tar -xzf '$work/game.tgz' -C '$work/out' && sync"
  column
  # shellcheck disable=SC2034  # read by name in the "row" lines at the end
  tgz_sync_seconds=$seconds
  measure "$fresh_out" "${pin[@]}" bash -c "$gzip -dc '$work/game.tgz' | tar -x -C '$work/out'"
  column
  measure "$fresh_out" "${pin[@]}" tar -I zstd -xf "$work/game.tar.zst" -C "$work/out"
  column
  zstd_seconds=$seconds
  measure "$fresh_out" "${pin[@]}" bash -c "tar -I zstd -xf '$work/game.tar.zst' -C '$work/out' && sync"
  column
  zstd_sync_seconds=$seconds
  measure "rm -rf '$work/out'" "${pin[@]}" cp -r "$work/game" "$work/out"
  column
  cp_seconds=$seconds
  measure "rm -rf '$work/out'" "${pin[@]}" bash -c "cp -r '$work/game' '$work/out' && sync"
  column
  cp_sync_seconds=$seconds
  echo
done
rm -rf "$work/out"

# Seconds from the installer's start to its first file of the game written: from its execve to the first
# fallocate (an output reserving its size as it opens), in one traced install on the last core count.
first_file_seconds() {
  command -v strace >/dev/null || { echo "-"; return; }
  bash -c "$fresh_prefix"
  sync
  "${pin[@]}" strace -f -qq --seccomp-bpf -ttt -e trace=execve,fallocate -o "$work/startup.trace" \
    bash -c "$(declare -f install_once); $(declare -p bin work data prefix); install_once" >/dev/null 2>&1 ||
    { echo "-"; return; }
  installer_first_file "$work/startup.trace"
  rm -rf "$prefix" "$work/startup.trace"
}
startup=$(first_file_seconds)

# The cores the install keeps busy in each tenth of a second (busy_cores.py), in one more install on the
# last core count: the median and 90th percentile of its tenths, and the tenths one digit each.
busy_tenths() {
  bash -c "$fresh_prefix"
  sync
  python3 "$here/busy_cores.py" "${pin[@]}" bash -c "$(declare -f install_once); $(declare -p bin work data prefix); install_once" ||
    echo "- - - - - -"
  rm -rf "$prefix"
}
read -r _ busy_median _ busy_p90 _ busy_best busy_series <<<"$(busy_tenths | tr '\n' ' ')"

# One row per goal of the install's throughput, on the last core count, with the time ratios of this run.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 0.01) }'; }
# goal WHAT VALUE GOAL_TEXT MET (1 or 0)
goal() { printf "| %-52s | %8s | %-14s | %-4s |\n" "$1" "$2" "$3" "$([ "$4" = 1 ] && echo yes || echo no)"; }
met() { awk -v v="$1" -v g="$2" -v o="$3" 'BEGIN { print ((o == "<=" && v <= g) || (o == ">=" && v >= g) || (o == "<" && v < g)) ? 1 : 0 }'; }
echo
echo "goals on $pinned cores, $size MB $mix (load now: $(cut -d' ' -f1-3 /proc/loadavg)):"
printf "| %-52s | %8s | %-14s | %-4s |\n" goal value "goal" met
value=$(ratio "$installed" "$zstd_sync_seconds")
goal "install vs tar -I zstd -xf && sync (both durable), x" "$value" "at most 0.8" "$(met "$value" 0.8 "<=")"
value=$(ratio "$installed" "$cp_sync_seconds")
goal "install vs cp -r && sync (both durable), x" "$value" "at most 1.2" "$(met "$value" 1.2 "<=")"
value=$(ratio "$installed" "$zstd_seconds")
goal "install vs tar -I zstd -xf (page cache only), x" "$value" "at most 1.0" "$(met "$value" 1.0 "<=")"
value=$(ratio "$installed" "$cp_seconds")
goal "install vs cp -r (page cache only), x" "$value" "at most 2.0" "$(met "$value" 2.0 "<=")"
goal "CPU busy, (user + sys) / wall, cores" "$installed_cpu" "6.0 or more" "$(met "$installed_cpu" 6.0 ">=")"
goal "cores busy a tenth of a second, 90th percentile" "$busy_p90" "6.0 or more" "$(met "${busy_p90/-/0}" 6.0 ">=")"
goal "peak RSS, MB" "$installed_rss" "under 288" "$(met "$installed_rss" 288 "<")"
goal "start-up to the first file written, s" "$startup" "under 0.05" "$([ "$startup" = - ] && echo 0 || met "$startup" 0.05 "<")"
# The commit is the densest run of renameat2 calls (its moves) together with the flushes (fsync and syncfs
# calls, each from its entry to its return) that touch it or come less than 0.5 s before or after it; the
# counts are those of the whole install (the kernel's trace points cost next to nothing, unlike a tracer
# that stops the process at each call).
phases() {
  command -v perf >/dev/null || { echo "phases: perf is missing"; return; }
  bash -c "$fresh_prefix"
  sync
  local events=() call
  for call in fsync syncfs renameat2; do events+=(-e "syscalls:sys_enter_$call" -e "syscalls:sys_exit_$call"); done
  "${pin[@]}" perf record -q -o "$work/perf.data" "${events[@]}" -- \
    bash -c "$(declare -f install_once); $(declare -p bin work data prefix); install_once" >/dev/null 2>&1 ||
    { echo "phases: the traced install failed (perf needs root for the trace points)"; return; }
  perf script -i "$work/perf.data" -F tid,time,event 2>/dev/null | python3 -c '
import re, sys
calls = {"fsync": 0, "syncfs": 0, "renameat2": 0}
entered, flushes, renames = {}, [], []
for line in sys.stdin:
    found = re.match(r"\s*(\d+)\s+(\d+\.\d+):\s+syscalls:sys_(enter|exit)_(\w+)", line)
    if not found or found.group(4) not in calls: continue
    tid, time, edge, call = found.group(1), float(found.group(2)), found.group(3), found.group(4)
    if call == "renameat2":
        if edge == "enter": renames.append(time)
    elif edge == "enter": entered[tid] = time
    elif tid in entered: flushes.append((entered.pop(tid), time))
    if edge == "enter": calls[call] += 1
runs = []
for time in sorted(renames):
    if runs and time - runs[-1][-1] <= 0.1: runs[-1].append(time)
    else: runs.append([time])
moves = max(runs, key=len) if runs else [0.0]
start, end = moves[0], moves[-1]
for begin, finish in sorted(flushes, key=lambda flush: -flush[1]):
    if begin < start and finish > start - 0.5: start = begin
for begin, finish in sorted(flushes):
    if finish > end and begin < end + 0.5: end = finish
print("phases on %s cores: %d fsyncs, %d syncfs, %d renames; the commit (flushes and moves) %.2f s, its moves %.2f s" %
      (sys.argv[1], calls["fsync"], calls["syncfs"], calls["renameat2"], end - start, moves[-1] - moves[0]))' "$pinned"
  rm -rf "$prefix" "$work/perf.data"
}
[ "${PHASES:-0}" = 1 ] && phases
# System calls per file of the game: every call of one install traced by strace -f -c (its summary's
# total), over the number of files.
calls_per_file() {
  command -v strace >/dev/null || { echo "-"; return; }
  bash -c "$fresh_prefix"
  sync
  "${pin[@]}" strace -f -c -o "$work/calls.txt" \
    bash -c "$(declare -f install_once); $(declare -p bin work data prefix); install_once" >/dev/null 2>&1 ||
    { echo "-"; return; }
  awk -v files="$(find "$work/game" -type f | wc -l)" '$NF == "total" { printf "%.1f", $4 / files }' "$work/calls.txt"
  rm -rf "$prefix" "$work/calls.txt"
}
calls=-
[ "${CALLS:-0}" = 1 ] && calls=$(calls_per_file) && echo "system calls per file (strace -f -c over one install): $calls"
echo "cores busy each tenth of a second (median $busy_median, best $busy_best): $busy_series"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# The figures of the last core count, one "row NAME VALUE" a line, for Bench/Install/report.sh.
for name in installed installed_cpu installed_rss zstd_sync_seconds cp_sync_seconds tgz_sync_seconds startup \
  busy_p90 calls busy_series; do
  echo "row $name ${!name:--}"
done
echo "row files $(find "$work/game" -type f | wc -l)"
