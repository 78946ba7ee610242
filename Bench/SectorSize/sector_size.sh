#!/usr/bin/env bash
# The sector size of a game archive: the same generated game (Bench/game_tree.py; MIX as there) packed with
# zlib in 4, 16, 64 and 128 KiB sectors (SECTORS, in bytes), each archive's size, the installer's
# unattended install of it (Bench/Install/installer_data.sh) on the first 1 and 7 processors (CORES,
# taskset) and `vdatool extract --jobs 1` on one processor, all in one run. One row a sector size: the
# archive's size and each time, each with its ratio to the 16 KiB row's (REFERENCE; below 1: smaller or
# faster); then the sector size `vdatool create` gives without --sector-size, and the machine's load
# before and after.
# Usage: Bench/SectorSize/sector_size.sh BIN_FOLDER [SIZE_MB] [WORK_FOLDER]   (RUNS=N: best of N runs, with
# STAT=median their median)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../measure.sh"
bench_start sectorsize "$@"
source "$here/../Install/installer_data.sh"

sectors=${SECTORS:-4096 16384 65536 131072}
reference=${REFERENCE:-16384}
cores=()
for count in ${CORES:-1 7}; do [ "$count" -le "$(nproc)" ] && cores+=("$count"); done
game=$(python3 "$here/../game_tree.py" "$work/game" "$size" 17 "${MIX:-mixed}")
echo "game (${MIX:-mixed}): $game, $(nproc) processors"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
make_installer_data "$work/game" --default-compression zlib --sector-size "$reference"

declare -A measured  # "SECTOR what" -> seconds or bytes
for sector in $sectors; do
  make_game_archive "$work/game" --default-compression zlib --sector-size "$sector"
  measured["$sector size"]=$(stat -c %s "$data/Game Data.vda")
  for count in "${cores[@]}"; do
    measure "$fresh_prefix" taskset -c "0-$((count - 1))" \
      bash -c "$(declare -f install_once); $(declare -p bin work data prefix); install_once"
    measured["$sector install $count"]=$seconds
    diff -r -x "Bench Game Installation Log.html" "$work/game" "$destination" >/dev/null ||
      { echo "install: the files differ from the game" >&2; exit 1; }
    ! grep -q "ERROR" "$work/errors.txt" ||
      { echo "install: it reported errors" >&2; cat "$work/errors.txt" >&2; exit 1; }
    rm -rf "$prefix"
  done
  measure "rm -rf '$work/out'" taskset -c 0 "$bin/vdatool" extract "$data/Game Data.vda" "$work/out" --jobs 1
  measured["$sector extract"]=$seconds
  rm -rf "$work/out"
done

columns=("size" "MB")
for count in "${cores[@]}"; do columns+=("install $count" "install s, $count cores"); done
columns+=("extract" "extract -j1 s")
row() {
  printf "| %-7s |" "$1"
  shift
  for cell in "$@"; do printf " %-22s |" "$cell"; done
  echo
}
header=()
for ((i = 1; i < ${#columns[@]}; i += 2)); do header+=("${columns[i]}, x"); done
row "sector" "${header[@]}"
for sector in $sectors; do
  cells=()
  for ((i = 0; i < ${#columns[@]}; i += 2)); do
    what=${columns[i]}
    value=${measured["$sector $what"]}
    shown=$value
    [ "$what" = size ] && shown=$(awk -v b="$value" 'BEGIN { printf "%.1f", b / 1048576 }')
    cells+=("$(awk -v s="$shown" -v a="$value" -v r="${measured["$reference $what"]}" \
      'BEGIN { printf "%s %6.3f", s, a / (r > 0 ? r : 0.01) }')")
  done
  row "$((sector / 1024)) KiB" "${cells[@]}"
done

# The default: the header's sector size shift (bytes 14-15) of an archive made without --sector-size.
mkdir -p "$work/one" && echo one >"$work/one/one.txt"
"$bin/vdatool" create "$work/one.vda" "$work/one"
shift=$(od -An -tu2 -j14 -N2 "$work/one.vda" | tr -d ' ')
echo "vdatool create's default sector size: $((512 << shift)) bytes"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
