#!/usr/bin/env bash
# Compression throughput against python3's zlib, bz2 and lzma modules on the same data and block sizes,
# as ratios (ours / python3: above 1 is faster), and the dispatcher's overhead over direct library calls.
# Usage: compression.sh BIN_FOLDER
set -euo pipefail
BIN=${1:?usage: compression.sh BIN_FOLDER}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

python3 "$HERE/reference.py" corpus "$WORK/corpus"
KESTRUNE_BENCH_CORPUS="$WORK/corpus" "$BIN/BenchCompression" \
  --benchmark_filter='BM_(Compress|Decompress|Direct)' --benchmark_min_time=0.2 \
  --benchmark_format=json --benchmark_out="$WORK/ours.json" --benchmark_out_format=json >/dev/null
python3 "$HERE/reference.py" compare "$WORK/corpus" "$WORK/ours.json"
