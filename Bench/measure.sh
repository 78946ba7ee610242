# Whole-command measurements of the benchmark scripts; source this file (measure needs `work` set).
# bench_start NAME ARGUMENTS...: takes the arguments the benches share, BIN_FOLDER [SIZE_MB] [WORK_FOLDER]:
# `bin` (made absolute), `size` (SIZE_MB, 1024 when not given) and `work`, a new scratch folder
# "bench-NAME-..." under WORK_FOLDER ($TMPDIR or /tmp when not given), removed when the script exits.
# A bench with other defaults or other arguments passes its own, e.g. "${1-}" "${2:-256}" (an empty
# argument counts as not given); without BIN_FOLDER the script stops with its "# Usage:" line.
bench_start() {
  local name=$1 base
  shift
  [ -n "${1-}" ] || { sed -n 's/^# Usage: /usage: /p' "$0" >&2; exit 1; }
  bin=$(cd "$1" && pwd)
  size=${2:-1024}
  base=${3:-${TMPDIR:-/tmp}}
  work=$(mktemp -d "$base/bench-$name-XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# measure CLEAN COMMAND...: runs CLEAN (a shell command removing what the last run wrote), then COMMAND
# under /usr/bin/time, RUNS times (default 1); keeps the fastest run (STAT=median: the median run by wall
# time) with its wall seconds in $seconds, its CPU use ((user + sys) / wall) in $cpu and its peak
# resident memory in MB in $rss. Fails when COMMAND does.
measure() {
  local clean=$1
  shift
  local runs=()
  for _ in $(seq "${RUNS:-1}"); do
    bash -c "$clean"
    sync
    /usr/bin/time -f "%e %U %S %M" -o "$work/measured" "$@" >/dev/null 2>"$work/measured-errors" ||
      { echo "failed: $*" >&2; cat "$work/measured-errors" >&2; exit 1; }
    runs+=("$(cat "$work/measured")")
  done
  local pick=1
  [ "${STAT:-best}" = median ] && pick=$(((${#runs[@]} + 1) / 2))
  read -r wall user sys kilobytes <<<"$(printf '%s\n' "${runs[@]}" | sort -n -k1,1 | sed -n "${pick}p")"
  seconds=$wall
  cpu=$(awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", (u + s) / (w > 0 ? w : 0.01) }')
  rss=$(awk -v k="$kilobytes" 'BEGIN { printf "%.0f", k / 1024 }')
}

# report WHAT OURS_SECONDS OURS_CPU OURS_RSS REFERENCE: one line, ours against the last measure.
report() {
  printf "%-8s %-34s %7.2f s  ratio %5.2f  cpu %5.2f (ref %5.2f)  rss %5d MB (ref %4d MB)\n" "$1" "vs $5" "$2" \
    "$(awk -v a="$2" -v b="$seconds" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 0.01) }')" "$3" "$cpu" "$4" "$rss"
}

# pick_gzip: `pigz` in $gzip, or `gzip` (saying so) where pigz is missing.
pick_gzip() {
  gzip=pigz
  command -v pigz >/dev/null || { gzip=gzip; echo "pigz is missing: gzip stands in for it"; }
}

# installer_first_file TRACE [PATH]: seconds from the installer's execve to its first fallocate (an output
# reserving its size as it opens) in an strace log (strace -f -ttt, with -y when PATH is given: only a
# fallocate of a file whose path holds PATH counts); "-" when the log has neither.
installer_first_file() {
  python3 - "$1" "${2-}" <<'PYTHON'
import re, sys
start = first = None
for line in open(sys.argv[1], errors="replace"):
    found = re.match(r"\d+\s+(\d+\.\d+) (\w+)\((.*)", line)
    if not found: continue
    time, call, arguments = float(found.group(1)), found.group(2), found.group(3)
    if call == "execve" and "/installer\"" in arguments and start is None: start = time
    if call == "fallocate" and start is not None and sys.argv[2] in arguments:
        first = time
        break
print("%.3f" % (first - start) if start is not None and first is not None else "-")
PYTHON
}
