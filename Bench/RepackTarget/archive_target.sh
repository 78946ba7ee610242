#!/usr/bin/env bash
# Entries written through the archive repack target, with verified writes (every write read back and
# compared, the default) and without (noverify), against dd writing the same number of bytes to the same
# disk and syncing them, reported as throughput ratios (target / dd; 1.00 means as fast as dd). The
# target flushes the archive at its release, so dd runs with conv=fsync; oflag=direct is shown beside it
# because verified writes also go past the operating system's cache.
# dd copies random bytes from memory, as the target writes bytes that are not zeros: a disk that
# takes a shortcut for zeros would make dd of /dev/zero look faster than any real write.
# The four commands take turns (dd, dd direct, noverify, verified, then again), RUNS rounds (default 5),
# and each reports its median, so that a disk shared with other work weighs on all of them alike.
# Usage: Bench/RepackTarget/archive_target.sh BIN_FOLDER [MEGABYTES] [FOLDER]
# FOLDER (default: a new one under /var/tmp) names the disk to measure; tmpfs would measure memory.
set -euo pipefail
source "$(dirname "$0")/../measure.sh"
bench_start repack-target "${1-}" "${2:-256}" "${3:-/var/tmp}"
tool="$bin/BenchRepackTarget"
memory=/dev/shm
[ -d "$memory" ] && [ -w "$memory" ] || memory=$work
source_bytes=$(mktemp "$memory/repack-target-source.XXXXXX")
trap 'rm -rf "$work" "$source_bytes"' EXIT
file="$work/bench.vda"
head -c $((size << 20)) /dev/urandom >"$source_bytes"

source "$(dirname "$0")/../timing.sh"

# seconds COMMAND...: the wall time of one run, after removing what the last run wrote.
seconds() {
  rm -f "$file" "$file".*
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v ns="$((end - start))" 'BEGIN { printf "%.4f", ns / 1e9 }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

dd_fsync=() dd_direct=() unverified=() verified=()
for _ in $(seq "${RUNS:-5}"); do
  dd_fsync+=("$(seconds dd if="$source_bytes" of="$file" bs=1M count="$size" conv=fsync)")
  dd_direct+=("$(seconds dd if="$source_bytes" of="$file" bs=1M count="$size" oflag=direct conv=fsync)")
  unverified+=("$(seconds "$tool" "$work" "$size" --noverify)")
  verified+=("$(seconds "$tool" "$work" "$size")")
done
[ "$(stat -c %s "$file")" -ge $((size << 20)) ] || { echo "the archive is smaller than its entries" >&2; exit 1; }
dd_fsync=$(median "${dd_fsync[@]}") dd_direct=$(median "${dd_direct[@]}")
unverified=$(median "${unverified[@]}") verified=$(median "${verified[@]}")

printf 'archive target, %d MB in 16 MB entries on %s (MB/s, median of %d, load %s)\n' "$size" \
  "$(df -T "$work" | awk 'NR == 2 { print $2 }')" "${RUNS:-5}" "$(cut -d' ' -f1 /proc/loadavg)"
printf '  dd conv=fsync                %s\n' "$(rate "$dd_fsync")"
printf '  dd oflag=direct conv=fsync   %s\n' "$(rate "$dd_direct")"
printf '  target, noverify             %s  ratio %s (to dd conv=fsync)\n' "$(rate "$unverified")" "$(ratio "$dd_fsync" "$unverified")"
printf '  target, verified             %s  ratio %s (to dd oflag=direct)\n' "$(rate "$verified")" "$(ratio "$dd_direct" "$verified")"
printf '  cost of verification         %s (verified / noverify time)\n' "$(ratio "$verified" "$unverified")"
