#!/usr/bin/env bash
# Every figure of the install's goals in one run, as one table: each row the figure (a time ratio, ours /
# the reference: below 1 we are faster, or a count), its goal and whether it is met. It runs, one after
# the other on the same disk, Bench/Install/install.sh on 7 processors (fewer where the machine has fewer)
# for a 1 GB mixed game (with PHASES=1: its fsync, syncfs and rename counts and its commit's time), a 4 GB
# one, one file of 4,000 MiB, and small-file trees of 10,000 and 100,000 files of 1-8 KiB (the larger one
# with CALLS=1: its system calls per file under strace -f -c); then Bench/VardoPipeline/checks.sh (vdatool
# verify --jobs 7 against `pigz -t`, extract --jobs 1 against `pigz -p 1 -dc | tar -x`) and
# Bench/Streaming/install.sh (a streamed cold install against curl then the local install, nginx on
# loopback). Each bench's output is shown as it runs; its "row NAME VALUE" lines give the table. Below the
# table: the cores busy in each tenth of the 1 GB install, its time to the first file and its flushes.
# The file phase is the span from the first to the last tenth with 2 or more cores busy; "flat in the
# file count" means the 100,000-file install's peak RSS is at most 1.25 times the 10,000-file one's.
# LARGE_ROWS=0 leaves out the 4 GB and 4,000 MiB rows (most of the run's time). SCALE=quick runs the whole
# table on small sizes in a few minutes (64 MB mixed, 128 MB "4 GB", one 256 MB file, 500 and 2,000 small
# files, 64 MB archives for vdatool and the stream), to check the bench itself; its figures are no
# measure of the goals. RUNS and STAT go to the benches (see Bench/measure.sh).
# Usage: Bench/Install/report.sh BIN_FOLDER [WORK_FOLDER]   (LARGE_ROWS=0, SCALE=quick)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../measure.sh"
bench_start report "${1-}" "" "${2-}"

# Sizes in MB; a small tree holds about 227 files a MB (game_tree.py: 440 MB, about 100,000 files).
if [ "${SCALE:-}" = quick ]; then
  mixed_mb=64 mixed_large_mb=128 one_file_mb=256 few_small_mb=2 small_mb=9 vda_mb=64 stream_mb=64
else
  mixed_mb=1024 mixed_large_mb=4096 one_file_mb=4000 few_small_mb=44 small_mb=440 vda_mb=1024 stream_mb=512
fi
cores=$(($(nproc) < 7 ? $(nproc) : 7))

# run NAME COMMAND...: runs a bench with its output shown and kept in $work/NAME.log.
run() {
  local name=$1
  shift
  echo "=== $name: $*"
  "$@" 2>&1 | tee "$work/$name.log"
}
# value NAME ROW: the value of "row ROW" in NAME's output ("-" when it has none).
value() { awk -v row="$2" '$1 == "row" && $2 == row { found = $3 } END { print found == "" ? "-" : found }' "$work/$1.log"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.2f", a / (b > 0 ? b : 0.01) }'; }
# at_most VALUE GOAL: 1 when VALUE (a number) is GOAL or less.
at_most() { awk -v v="$1" -v g="$2" 'BEGIN { print (v != "-" && v <= g) ? 1 : 0 }'; }
at_least() { awk -v v="$1" -v g="$2" 'BEGIN { print (v != "-" && v >= g) ? 1 : 0 }'; }

install_bench() { run "$1" env CORES="$cores" MIX="$2" "${@:4}" bash "$here/install.sh" "$bin" "$3" "$work"; }
install_bench mixed mixed "$mixed_mb" PHASES=1
if [ "${LARGE_ROWS:-1}" != 0 ]; then
  install_bench mixed_large mixed "$mixed_large_mb"
  install_bench one_file large "$one_file_mb"
fi
install_bench few_small small "$few_small_mb"
install_bench small small "$small_mb" CALLS=1
run checks bash "$here/../VardoPipeline/checks.sh" "$bin" "$vda_mb" "$work"
run streaming bash "$here/../Streaming/install.sh" "$bin" "$stream_mb" "$work"

rows=()
# row WORK FIGURE GOAL MET (1 or 0; "-" for a figure without a goal)
row() {
  local met=no
  [ "$4" = 1 ] && met=yes
  [ "$4" = - ] && met=-
  rows+=("$(printf "| %-62s | %12s | %-24s | %-3s |" "$1" "$2" "$3" "$met")")
}
# durable_rows NAME WHAT ZSTD_GOAL CP_GOAL: the install against `tar -I zstd -xf && sync` and `cp -r && sync`.
durable_rows() {
  local zstd cp
  zstd=$(ratio "$(value "$1" installed)" "$(value "$1" zstd_sync_seconds)")
  cp=$(ratio "$(value "$1" installed)" "$(value "$1" cp_sync_seconds)")
  row "$2: install vs tar -I zstd -xf && sync, x" "$zstd" "at most $3" "$(at_most "$zstd" "$3")"
  row "$2: install vs cp -r && sync, x" "$cp" "at most $4" "$(at_most "$cp" "$4")"
}
durable_rows mixed "$mixed_mb MB mixed" 0.9 1.5
if [ "${LARGE_ROWS:-1}" != 0 ]; then
  durable_rows mixed_large "$mixed_large_mb MB mixed" 0.9 1.4
  durable_rows one_file "one file of $one_file_mb MiB" 1.0 1.5
fi
small_files=$(value small files)
figure=$(ratio "$(value small installed)" "$(value small tgz_sync_seconds)")
row "$small_files files of 1-8 KiB: install vs tar -xzf && sync, x" "$figure" "at most 1.5" "$(at_most "$figure" 1.5)"
figure=$(awk -v s="$(value small installed)" -v n="$small_files" 'BEGIN { printf "%.3f", s * 1000 / n }')
row "$small_files files of 1-8 KiB: install, ms a file" "$figure" "-" -
figure=$(value small calls)
row "system calls per small file (strace -f -c, $small_files files)" "$figure" "at most 15" "$(at_most "$figure" 15)"
few_rss=$(value few_small installed_rss)
small_rss=$(value small installed_rss)
row "peak RSS at $(value few_small files) / $small_files small files, MB" "$few_rss / $small_rss" \
  "flat, under 128" "$(awk -v a="$few_rss" -v b="$small_rss" 'BEGIN { print (a < 128 && b < 128 && b <= 1.25 * a) ? 1 : 0 }')"
series=$(value mixed busy_series)
figure=$(python3 -c '
import sys
tenths = [10 if c == "+" else int(c) for c in sys.argv[1] if c.isdigit() or c == "+"]
busy = [i for i, cores in enumerate(tenths) if cores >= 2]
print("%.1f" % (sum(tenths[busy[0]:busy[-1] + 1]) / (busy[-1] + 1 - busy[0])) if busy else "-")' "$series")
row "$mixed_mb MB mixed: cores busy in the file phase (tenths)" "$figure" "6 or more" "$(at_least "$figure" 6)"
figure=$(value mixed installed_cpu)
row "$mixed_mb MB mixed: cores busy over the install (user+sys)/wall" "$figure" "4 or more" "$(at_least "$figure" 4)"
figure=$(value mixed startup)
row "$mixed_mb MB mixed: start to the first file, s" "$figure" "under 0.05" "$(awk -v v="$figure" 'BEGIN { print (v != "-" && v < 0.05) ? 1 : 0 }')"
figure=$(value checks extract_ratio)
row "$vda_mb MB: vdatool extract --jobs 1 vs pigz -p 1 -dc | tar -x, x" "$figure" "at most 0.7" "$(at_most "$figure" 0.7)"
figure=$(value checks verify_ratio)
row "$vda_mb MB: vdatool verify --jobs 7 vs pigz -t, x" "$figure" "at most 0.8" "$(at_most "$figure" 0.8)"
figure=$(value streaming streamed_ratio)
row "$stream_mb MB: streamed cold install vs curl then install, x" "$figure" "at most 0.8" "$(at_most "$figure" 0.8)"

echo
echo "=== every goal on $cores processors${SCALE:+ (SCALE=$SCALE: sizes too small to judge the goals)}," \
  "load now: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "| %-62s | %12s | %-24s | %-3s |\n" work figure goal met
printf '%s\n' "${rows[@]}"
echo "$mixed_mb MB mixed, cores busy each tenth of a second: $series"
grep -h "^phases on" "$work/mixed.log" || true
