#!/usr/bin/env bash
# Entries written through the archive repack target, with verified writes (every write read back and
# compared, the default) and without (noverify), against dd writing the same number of bytes to the same
# disk and syncing them, reported as throughput ratios (target / dd; 1.00 means as fast as dd). The
# target flushes the archive at its release, so dd runs with conv=fsync; oflag=direct is shown beside it
# because verified writes also go past the operating system's cache.
# Usage: Bench/RepackTarget/archive_target.sh BIN_FOLDER [MEGABYTES] [FOLDER]
# FOLDER (default: a new one under /var/tmp) names the disk to measure; tmpfs would measure memory.
set -euo pipefail
bin=${1:?usage: $0 BIN_FOLDER [MEGABYTES] [FOLDER]}
megabytes=${2:-256}
tool="$bin/BenchRepackTarget"
folder=$(mktemp -d "${3:-/var/tmp}/repack-target-bench.XXXXXX")
trap 'rm -rf "$folder"' EXIT
file="$folder/bench.vda"

source "$(dirname "$0")/../timing.sh"
clear_run() { rm -f "$file" "$file".*; }

dd_fsync=$(best_seconds dd if=/dev/zero of="$file" bs=1M count="$megabytes" conv=fsync)
dd_direct=$(best_seconds dd if=/dev/zero of="$file" bs=1M count="$megabytes" oflag=direct conv=fsync)
unverified=$(best_seconds "$tool" "$folder" "$megabytes" --noverify)
verified=$(best_seconds "$tool" "$folder" "$megabytes")
[ "$(stat -c %s "$file")" -ge $((megabytes << 20)) ] || { echo "the archive is smaller than its entries" >&2; exit 1; }

printf 'archive target, %d MB in 16 MB entries on %s (MB/s)\n' "$megabytes" "$(df -T "$folder" | awk 'NR == 2 { print $2 }')"
printf '  dd conv=fsync                %s\n' "$(rate "$dd_fsync")"
printf '  dd oflag=direct conv=fsync   %s\n' "$(rate "$dd_direct")"
printf '  target, noverify             %s  ratio %s (to dd conv=fsync)\n' "$(rate "$unverified")" "$(ratio "$dd_fsync" "$unverified")"
printf '  target, verified             %s  ratio %s (to dd oflag=direct)\n' "$(rate "$verified")" "$(ratio "$dd_direct" "$verified")"
printf '  cost of verification         %s (verified / noverify time)\n' "$(ratio "$verified" "$unverified")"
