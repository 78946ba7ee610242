# Timing helpers of the benchmark scripts; source this file.
# best_seconds COMMAND...: the fastest of three runs, in seconds; fails when the command fails. Before
# each run it calls clear_run, which the script defines to remove what the last run wrote.
best_seconds() {
  local best=""
  for _ in 1 2 3; do
    clear_run
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    local took=$((end - start))
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.4f", ns / 1e9 }'
}

# rate SECONDS: megabytes (the `size` bench_start takes) per second.
rate() { awk -v mb="$size" -v s="$1" 'BEGIN { printf "%.0f", mb / s }'; }
# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
