#!/usr/bin/env bash
# Applying one patch to a large file: vdatool's patch apply (a wrapped BSD0 patch, with its source and
# result MD5 checks) against bspatch on the same pair, reported as ratios of time and of peak memory
# (vdatool / bspatch; below 1.00 means faster or smaller). The pair is generated in a temporary folder
# under /tmp; bsdiff needs about 17 times the file size in memory and a few minutes to make the patch.
# Usage: Bench/Patch/apply.sh BIN_FOLDER [MEGABYTES]
set -euo pipefail
bin=${1:?usage: $0 BIN_FOLDER [MEGABYTES]}
megabytes=${2:-100}
tool="$bin/vdatool"
folder=$(mktemp -d /tmp/patch-bench.XXXXXX)
trap 'rm -rf "$folder"' EXIT

# The pair: random bytes, then the target with runs inserted and deleted and bytes changed here and there.
python3 - "$folder" "$megabytes" <<'PYTHON'
import random, sys
folder, size = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(2125)
old = rng.randbytes(size)
new, at = bytearray(), 0
while at < size:
    keep = rng.randrange(1 << 16, 1 << 20)
    new += old[at:at + keep]
    at += keep
    if rng.random() < 0.5:
        new += rng.randbytes(rng.randrange(1, 1 << 12))  # inserted run
    else:
        at += rng.randrange(1, 1 << 12)  # deleted run
for i in range(0, len(new), 9973):
    new[i] ^= 0x21
open(f"{folder}/old", "wb").write(old)
open(f"{folder}/new", "wb").write(new)
PYTHON

bsdiff "$folder/old" "$folder/new" "$folder/bsdiff.patch"
"$tool" patch wrap --bsdiff "$folder/bsdiff.patch" "$folder/old" "$folder/new" "$folder/wrapped.patch"

# measure NAME COMMAND...: the fastest of three runs and the largest peak resident size, as
# "seconds kilobytes"; fails when the command fails.
measure() {
  python3 - "$@" <<'PYTHON'
import os, subprocess, sys, time
best, peak = None, 0
for _ in range(3):
    start = time.perf_counter()
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    took = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{sys.argv[1]} failed")
    best = took if best is None else min(best, took)
    peak = max(peak, usage.ru_maxrss)
print(f"{best:.4f} {peak}")
PYTHON
}

read -r bspatch_seconds bspatch_kb < <(measure bspatch "$folder/old" "$folder/bspatch.out" "$folder/bsdiff.patch")
read -r tool_seconds tool_kb < <(measure "$tool" patch apply "$folder/wrapped.patch" "$folder/old" "$folder/vdatool.out")
cmp -s "$folder/bspatch.out" "$folder/new" || { echo "bspatch result differs from the target" >&2; exit 1; }
cmp -s "$folder/vdatool.out" "$folder/new" || { echo "vdatool result differs from the target" >&2; exit 1; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'patch apply, %d MB pair (bsdiff patch %d KB, wrapped %d KB)\n' "$megabytes" \
  $(($(stat -c %s "$folder/bsdiff.patch") / 1024)) $(($(stat -c %s "$folder/wrapped.patch") / 1024))
printf '  time:        bspatch %ss  vdatool %ss  ratio %s\n' "$bspatch_seconds" "$tool_seconds" \
  "$(ratio "$tool_seconds" "$bspatch_seconds")"
printf '  peak memory: bspatch %d MB  vdatool %d MB  ratio %s\n' $((bspatch_kb / 1024)) $((tool_kb / 1024)) \
  "$(ratio "$tool_kb" "$bspatch_kb")"
