#!/usr/bin/env bash
# Compression throughput against python3's zlib, bz2 and lzma modules on the same data and block sizes,
# as ratios (ours / python3: above 1 is faster), the dispatcher's overhead over direct library calls, and
# the inflaters per core (a zlib stream per sector, libdeflate, ISA-L where installed) on the 4 KiB and
# 64 KiB sectors of a generated mixed game (Bench/game_tree.py, its files one after another).
# Usage: compression.sh BIN_FOLDER
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../measure.sh"
bench_start compression "${1-}"

python3 "$HERE/reference.py" corpus "$work/corpus"
python3 "$HERE/../game_tree.py" "$work/game" 32 17 mixed >/dev/null
find "$work/game" -type f -print0 | sort -z | xargs -0 cat >"$work/sectors"
KESTRUNE_BENCH_CORPUS="$work/corpus" KESTRUNE_BENCH_SECTORS="$work/sectors" "$bin/BenchCompression" \
  --benchmark_filter='BM_(Compress|Decompress|Direct|SectorInflate)' --benchmark_min_time=0.2 \
  --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null
python3 "$HERE/reference.py" compare "$work/corpus" "$work/ours.json"
