#!/usr/bin/env bash
# vdatool's checking paths on a signed game archive (Bench/game_tree.py: every file its own bytes), each
# against pigz on a tar.gz of the same tree, in one run:
# - verify --jobs 7 with both signature keys (every file decoded and checked, and both signatures over the
#   whole archive) against `pigz -t`, both on the same 7 processors (all of them when there are fewer);
# - extract --jobs 1 against `pigz -p 1 -dc | tar -x`, both on one processor.
# The extracted tree is compared with the source tree by python3's hashlib, and verify must accept the
# archive and refuse it once a byte of it is changed. One line per command: our time, the ratio (ours /
# pigz: below 1 we are faster), CPU use and peak RSS, ours and pigz's, each followed by its ratio as a line
# "row verify_ratio X" or "row extract_ratio X" (Bench/Install/report.sh reads them).
# Usage: Bench/VardoPipeline/checks.sh BIN_FOLDER [SIZE_MB] [WORK_FOLDER]   (RUNS=N: N runs, by default 3,
# of which STAT=best or median, the default, is kept)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../measure.sh"
bench_start vdachecks "$@"
tool="$bin/vdatool"
RUNS=${RUNS:-3}
STAT=${STAT:-median}
command -v pigz >/dev/null || { echo "pigz is missing: this bench compares with it" >&2; exit 1; }

processors=$(nproc)
seven="0-$(((processors < 7 ? processors : 7) - 1))"
echo "tree: $(python3 "$here/../game_tree.py" "$work/tree" "$size"), $processors processors, $RUNS runs ($STAT)"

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

measure true taskset -c "$seven" "$tool" verify "$work/game.vda" --jobs 7 "${keys[@]}"
read -r verified verified_cpu verified_rss <<<"$seconds $cpu $rss"
measure true taskset -c "$seven" pigz -t "$work/game.tgz"
report "verify -j7" "$verified" "$verified_cpu" "$verified_rss" "pigz -t, processors $seven"
echo "row verify_ratio $(awk -v a="$verified" -v b="$seconds" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 0.01) }')"

measure "rm -rf '$work/out'" taskset -c 0 "$tool" extract "$work/game.vda" "$work/out" --jobs 1
read -r extracted extracted_cpu extracted_rss <<<"$seconds $cpu $rss"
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
measure "rm -rf '$work/out' && mkdir '$work/out'" \
  taskset -c 0 bash -c "pigz -p 1 -dc '$work/game.tgz' | tar -x -C '$work/out'"
report "extract -j1" "$extracted" "$extracted_cpu" "$extracted_rss" "pigz -p 1 -dc | tar -x, one processor"
echo "row extract_ratio $(awk -v a="$extracted" -v b="$seconds" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 0.01) }')"
