#!/usr/bin/env bash
# Sequential writes of one file through the archive store's disk-file layers (unbuffered, then
# unbuffered with verified writes) against dd with oflag=direct on the same disk, reported as throughput
# ratios (layers / dd; 1.00 means as fast as dd). The layers also write through (every write reaches the
# disk before it returns), so dd with oflag=direct,dsync is shown beside them.
# Usage: Bench/VardoIO/verified_write.sh BIN_FOLDER [MEGABYTES] [FOLDER]
# FOLDER (default: a new one under /var/tmp) names the disk to measure; tmpfs would measure memory.
set -euo pipefail
source "$(dirname "$0")/../measure.sh"
bench_start vardo-io "${1-}" "${2:-256}" "${3:-/var/tmp}"
tool="$bin/BenchVardoIOWrite"
file="$work/written.bin"

source "$(dirname "$0")/../timing.sh"
clear_run() { rm -f "$file"; }

dd_direct=$(best_seconds dd if=/dev/zero of="$file" bs=1M count="$size" oflag=direct)
dd_dsync=$(best_seconds dd if=/dev/zero of="$file" bs=1M count="$size" oflag=direct,dsync)
unbuffered=$(best_seconds "$tool" "$file" "$size" --no-verify)
verified=$(best_seconds "$tool" "$file" "$size")
[ "$(stat -c %s "$file")" -eq $((size << 20)) ] || { echo "the written file has the wrong size" >&2; exit 1; }

printf 'disk-file layers, %d MB in 1 MB writes on %s (MB/s)\n' "$size" "$(df -T "$work" | awk 'NR == 2 { print $2 }')"
printf '  dd oflag=direct        %s\n' "$(rate "$dd_direct")"
printf '  dd oflag=direct,dsync  %s\n' "$(rate "$dd_dsync")"
printf '  unbuffered             %s  ratio %s\n' "$(rate "$unbuffered")" "$(ratio "$dd_direct" "$unbuffered")"
printf '  unbuffered + verified  %s  ratio %s\n' "$(rate "$verified")" "$(ratio "$dd_direct" "$verified")"
