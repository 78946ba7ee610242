#!/usr/bin/env bash
# vdatool's checking paths on a signed game archive (Bench/game_tree.py: every file its own bytes), each
# against pigz on a tar.gz of the same tree, in one run:
# - verify --jobs 7 with both signature keys (every file decoded and checked, and both signatures over the
#   whole archive) against `pigz -t`, both on the same 7 processors (all of them when there are fewer);
# - extract --jobs 1 against `pigz -p 1 -dc | tar -x`, both on one processor.
# The extracted tree is compared with the source tree by python3's hashlib, and verify must accept the
# archive and refuse it once a byte of it is changed. Each command and its reference run in paired rounds,
# one run of ours and one of pigz right after it, so that both meet the same load on a shared machine; the
# round of the median ratio is kept. One line per command: our time, the ratio (ours / pigz: below 1 we
# are faster), CPU use and peak RSS, ours and pigz's; then every round's ratio and the load around the
# rounds, and the median ratio as a line "row verify_ratio X" or "row extract_ratio X"
# (Bench/Install/report.sh reads them).
# Usage: Bench/VardoPipeline/checks.sh BIN_FOLDER [SIZE_MB] [WORK_FOLDER]   (ROUNDS=N: N paired rounds, by
# default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../measure.sh"
bench_start vdachecks "$@"
tool="$bin/vdatool"
command -v pigz >/dev/null || { echo "pigz is missing: this bench compares with it" >&2; exit 1; }

processors=$(nproc)
seven="0-$(((processors < 7 ? processors : 7) - 1))"
echo "tree: $(python3 "$here/../game_tree.py" "$work/tree" "$size"), $processors processors, ${ROUNDS:-5} paired rounds"

openssl genrsa -out "$work/weak.pem" 2048 2>/dev/null
openssl genrsa -out "$work/strong.pem" 512 2>/dev/null
"$tool" create "$work/game.vda" "$work/tree" --signature-slot
"$tool" sign "$work/game.vda" --weak "$work/weak.pem" --strong "$work/strong.pem"
tar -I pigz -cf "$work/game.tgz" -C "$work/tree" .
keys=(--weak-key "$work/weak.pem" --strong-key "$work/strong.pem")

"$tool" verify "$work/game.vda" "${keys[@]}" >/dev/null || { echo "verify refuses the signed archive" >&2; exit 1; }
cp "$work/game.vda" "$work/changed.vda"
printf 'x' | dd of="$work/changed.vda" bs=1 seek=$(($(stat -c %s "$work/game.vda") / 2)) conv=notrunc 2>/dev/null
if "$tool" verify "$work/changed.vda" "${keys[@]}" >/dev/null 2>&1; then
  echo "verify accepts a changed archive" >&2
  exit 1
fi
rm "$work/changed.vda"

# paired WHAT REFERENCE ROW OURS_CLEAN OURS REFERENCE_CLEAN REFERENCE_COMMAND: ROUNDS paired rounds of our
# command and the reference's (shell command lines, each run after its CLEAN), the report line of the
# round with the median ratio, every round's ratio with the load before and after, and "row ROW MEDIAN".
paired() {
  local what=$1 reference=$2 row=$3 rounds=() load ours median ours_seconds ours_cpu ours_rss
  load=$(cut -d' ' -f1 /proc/loadavg)
  for _ in $(seq "${ROUNDS:-5}"); do
    RUNS=1 measure "$4" bash -c "$5"
    ours="$seconds $cpu $rss"
    RUNS=1 measure "$6" bash -c "$7"
    rounds+=("$(awk -v a="${ours%% *}" -v b="$seconds" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 0.01) }') $ours $seconds $cpu $rss")
  done
  read -r median ours_seconds ours_cpu ours_rss seconds cpu rss <<<"$(printf '%s\n' "${rounds[@]}" | sort -n -k1,1 |
    sed -n "$(((${#rounds[@]} + 1) / 2))p")"
  report "$what" "$ours_seconds" "$ours_cpu" "$ours_rss" "$reference"
  echo "         rounds $(printf '%s\n' "${rounds[@]}" | cut -d' ' -f1 | tr '\n' ' ')(median $median)," \
    "load $load before, $(cut -d' ' -f1 /proc/loadavg) after"
  echo "row $row $median"
}

paired "verify -j7" "pigz -t, processors $seven" verify_ratio \
  true "taskset -c $seven '$tool' verify '$work/game.vda' --jobs 7 ${keys[*]@Q}" \
  true "taskset -c $seven pigz -t '$work/game.tgz'"

# The extracted tree is checked once, ahead of the rounds.
taskset -c 0 "$tool" extract "$work/game.vda" "$work/out" --jobs 1
python3 - "$work/tree" "$work/out" <<'EOF' || exit 1
import hashlib, os, sys

def digests(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return found

if digests(sys.argv[1]) != digests(sys.argv[2]):
    sys.exit("extract: the files differ from the tree")
EOF
paired "extract -j1" "pigz -p 1 -dc | tar -x, one processor" extract_ratio \
  "rm -rf '$work/out'" "taskset -c 0 '$tool' extract '$work/game.vda' '$work/out' --jobs 1" \
  "rm -rf '$work/out' && mkdir '$work/out'" "taskset -c 0 pigz -p 1 -dc '$work/game.tgz' | tar -x -C '$work/out'"
