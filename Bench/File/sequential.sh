#!/usr/bin/env bash
# Sequential write and read of one file through the file-system stack against dd on the same file,
# reported as throughput ratios (stack / dd; 1.00 means as fast as dd).
# Usage: Bench/File/sequential.sh BIN_FOLDER [MEGABYTES] [BLOCK_KB]
set -euo pipefail
bin=${1:?usage: $0 BIN_FOLDER [MEGABYTES] [BLOCK_KB]}
megabytes=${2:-512}
block_kb=${3:-1024}
tool="$bin/BenchFileSequential"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
file="$folder/sequential.bin"

# best_seconds COMMAND...: the fastest of three runs, in seconds.
best_seconds() {
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    local took=$((end - start))
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.4f", ns / 1e9 }'
}

rate() { awk -v mb="$megabytes" -v s="$1" 'BEGIN { printf "%.0f", mb / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

dd_write=$(best_seconds dd if=/dev/zero of="$file" bs="${block_kb}K" count=$((megabytes * 1024 / block_kb)) conv=fsync)
stack_write=$(best_seconds "$tool" write "$file" "$megabytes" "$block_kb")
dd_read=$(best_seconds dd if="$file" of=/dev/null bs="${block_kb}K")
stack_read=$(best_seconds "$tool" read "$file" "$block_kb")

printf 'file stack, %d MB in %d KB blocks (MB/s)\n' "$megabytes" "$block_kb"
printf '  write: dd %s  stack %s  ratio %s\n' "$(rate "$dd_write")" "$(rate "$stack_write")" \
  "$(ratio "$dd_write" "$stack_write")"
printf '  read:  dd %s  stack %s  ratio %s\n' "$(rate "$dd_read")" "$(rate "$stack_read")" \
  "$(ratio "$dd_read" "$stack_read")"
