#!/usr/bin/env bash
# Applying one patch to a large file: vdatool's patch apply (a wrapped BSD0 patch, with its source and
# result MD5 checks) against bspatch on the same pair, reported as ratios of time and of peak memory
# (vdatool / bspatch; below 1.00 means faster or smaller). The pair is generated in a temporary folder
# under $TMPDIR (or /tmp); bsdiff needs about 17 times the file size in memory and a few minutes to make
# the patch.
# Usage: Bench/Patch/apply.sh BIN_FOLDER [MEGABYTES]
set -euo pipefail
source "$(dirname "$0")/../measure.sh"
bench_start patch "${1-}" "${2:-100}"
tool="$bin/vdatool"

# The pair: random bytes, then the target with runs inserted and deleted and bytes changed here and there.
python3 - "$work" "$size" <<'PYTHON'
import random, sys
work, size = sys.argv[1], int(sys.argv[2]) << 20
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
open(f"{work}/old", "wb").write(old)
open(f"{work}/new", "wb").write(new)
PYTHON

bsdiff "$work/old" "$work/new" "$work/bsdiff.patch"
"$tool" patch wrap --bsdiff "$work/bsdiff.patch" "$work/old" "$work/new" "$work/wrapped.patch"

# best_and_peak COMMAND...: the fastest of three runs and the largest peak resident size, as
# "seconds kilobytes"; fails when the command fails.
best_and_peak() {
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

read -r bspatch_seconds bspatch_kb < <(best_and_peak bspatch "$work/old" "$work/bspatch.out" "$work/bsdiff.patch")
read -r tool_seconds tool_kb < <(best_and_peak "$tool" patch apply "$work/wrapped.patch" "$work/old" "$work/vdatool.out")
cmp -s "$work/bspatch.out" "$work/new" || { echo "bspatch result differs from the target" >&2; exit 1; }
cmp -s "$work/vdatool.out" "$work/new" || { echo "vdatool result differs from the target" >&2; exit 1; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'patch apply, %d MB pair (bsdiff patch %d KB, wrapped %d KB)\n' "$size" \
  $(($(stat -c %s "$work/bsdiff.patch") / 1024)) $(($(stat -c %s "$work/wrapped.patch") / 1024))
printf '  time:        bspatch %ss  vdatool %ss  ratio %s\n' "$bspatch_seconds" "$tool_seconds" \
  "$(ratio "$tool_seconds" "$bspatch_seconds")"
printf '  peak memory: bspatch %d MB  vdatool %d MB  ratio %s\n' $((bspatch_kb / 1024)) $((tool_kb / 1024)) \
  "$(ratio "$tool_kb" "$bspatch_kb")"
