#!/usr/bin/env bash
# Sequential write and read of one file through the file-system stack against dd on the same file,
# reported as throughput ratios (stack / dd; 1.00 means as fast as dd).
# Usage: Bench/File/sequential.sh BIN_FOLDER [MEGABYTES] [BLOCK_KB]
set -euo pipefail
source "$(dirname "$0")/../measure.sh"
bench_start sequential "${1-}" "${2:-512}"
block_kb=${3:-1024}
tool="$bin/BenchFileSequential"
file="$work/sequential.bin"

source "$(dirname "$0")/../timing.sh"
# The read runs read what the write runs left.
clear_run() { :; }

dd_write=$(best_seconds dd if=/dev/zero of="$file" bs="${block_kb}K" count=$((size * 1024 / block_kb)) conv=fsync)
stack_write=$(best_seconds "$tool" write "$file" "$size" "$block_kb")
dd_read=$(best_seconds dd if="$file" of=/dev/null bs="${block_kb}K")
stack_read=$(best_seconds "$tool" read "$file" "$block_kb")

printf 'file stack, %d MB in %d KB blocks (MB/s)\n' "$size" "$block_kb"
printf '  write: dd %s  stack %s  ratio %s\n' "$(rate "$dd_write")" "$(rate "$stack_write")" \
  "$(ratio "$dd_write" "$stack_write")"
printf '  read:  dd %s  stack %s  ratio %s\n' "$(rate "$dd_read")" "$(rate "$stack_read")" \
  "$(ratio "$dd_read" "$stack_read")"
