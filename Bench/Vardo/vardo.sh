#!/usr/bin/env bash
# The archive store's read speed as ratios: sequential extraction of a zlib archive against python3's
# zlib inflating the same stored sectors (and against zlib called directly), and lookups per second
# with ten archives open against ten hash maps searched in the same order (above 1: ours is faster).
# Usage: vardo.sh BIN_FOLDER
set -euo pipefail
source "$(dirname "$0")/../measure.sh"
bench_start vardo "${1-}"

KESTRUNE_BENCH_SECTORS="$work/sectors" "$bin/BenchVardo" --benchmark_min_time=0.3 \
  --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json >/dev/null
python3 - "$work/sectors" "$work/ours.json" <<'PYTHON'
import json, struct, sys, time, zlib

sectors = []
with open(sys.argv[1], "rb") as f:
    blob = f.read()
at = 0
while at < len(blob):
    stored, length = struct.unpack_from("<II", blob, at)
    sectors.append((blob[at + 8:at + 8 + stored], length))
    at += 8 + stored
total = sum(length for _, length in sectors)

def inflate_all():
    for stored, length in sectors:
        out = zlib.decompress(stored[1:]) if len(stored) < length else stored
        assert len(out) == length

best = None
for _ in range(3):
    start = time.perf_counter()
    inflate_all()
    spent = time.perf_counter() - start
    best = spent if best is None else min(best, spent)
python_mbs = total / best / 1e6

ours = {b["name"]: b for b in json.load(open(sys.argv[2]))["benchmarks"]}
extract = ours["BM_ExtractSequential"]["bytes_per_second"] / 1e6
direct = ours["BM_InflateSectorsDirect"]["bytes_per_second"] / 1e6
print(f"extraction  ours {extract:8.1f} MB/s  python3 zlib {python_mbs:8.1f} MB/s  ratio {extract / python_mbs:5.2f}")
print(f"            zlib called directly {direct:8.1f} MB/s  ratio {extract / direct:5.2f}")
maps = ours["BM_LookupTenHashMaps"]["items_per_second"]
for key, what in (("BM_LookupTenArchives/0", "classic"), ("BM_LookupTenArchives/1", "HET    ")):
    rate = ours[key]["items_per_second"]
    print(f"lookups {what} {rate / 1e6:7.2f} M/s  ten hash maps {maps / 1e6:7.2f} M/s  ratio {rate / maps:5.2f}")
PYTHON
