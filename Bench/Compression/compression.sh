#!/usr/bin/env bash
# Compression throughput against python3's zlib, bz2 and lzma modules on the same data and block sizes,
# as ratios (ours / python3: above 1 is faster), the dispatcher's overhead over direct library calls, and
# the inflaters per core (a zlib stream per sector, libdeflate, ISA-L where installed) on the 4 KiB and
# 64 KiB sectors of a generated mixed game (Bench/game_tree.py, its files one after another).
# Usage: compression.sh BIN_FOLDER
set -euo pipefail
BIN=${1:?usage: compression.sh BIN_FOLDER}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

python3 "$HERE/reference.py" corpus "$WORK/corpus"
python3 "$HERE/../game_tree.py" "$WORK/game" 32 17 mixed >/dev/null
find "$WORK/game" -type f -print0 | sort -z | xargs -0 cat >"$WORK/sectors"
KESTRUNE_BENCH_CORPUS="$WORK/corpus" KESTRUNE_BENCH_SECTORS="$WORK/sectors" "$BIN/BenchCompression" \
  --benchmark_filter='BM_(Compress|Decompress|Direct|SectorInflate)' --benchmark_min_time=0.2 \
  --benchmark_format=json --benchmark_out="$WORK/ours.json" --benchmark_out_format=json >/dev/null
python3 "$HERE/reference.py" compare "$WORK/corpus" "$WORK/ours.json"
