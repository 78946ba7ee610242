#!/usr/bin/env bash
# vdatool create, extract, verify and add on a generated game tree (Bench/game_tree.py: thousands of small files,
# hundreds of medium, tens of large; text, binary records, incompressible data) against `tar -I pigz -c`,
# `pigz -dc | tar -x` (`pigz -p 1` for extract --jobs 1), `cp -r`, md5sum of the tree's files (`xargs -P`,
# as many processes as processors, and one) and python3 checking the same sectors on one processor
# (verify_reference.py), all on the same disk in one run. One line per command and reference:
# our time, the time ratio (ours / reference: below 1 we are faster), CPU use ((user + sys) / wall) and
# peak RSS, ours and the reference's. Where pigz is missing, gzip stands in (and the line says so).
# Usage: Bench/VardoPipeline/pipeline.sh BIN_FOLDER [SIZE_MB] [WORK_FOLDER]   (RUNS=N: best of N runs, with
# STAT=median their median)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../measure.sh"
bench_start vdapipeline "$@"
tool="$bin/vdatool"

pick_gzip
echo "tree: $(python3 "$here/../game_tree.py" "$work/tree" "$size"), $(nproc) processors"

measure "rm -f '$work/game.vda'" "$tool" create "$work/game.vda" "$work/tree"
read -r created created_cpu created_rss <<<"$seconds $cpu $rss"
measure "rm -f '$work/game.tgz'" tar -I "$gzip" -cf "$work/game.tgz" -C "$work/tree" .
read -r packed packed_cpu packed_rss <<<"$seconds $cpu $rss"
report create "$created" "$created_cpu" "$created_rss" "tar -I $gzip -c"

measure "rm -rf '$work/out'" "$tool" extract "$work/game.vda" "$work/out"
read -r extracted extracted_cpu extracted_rss <<<"$seconds $cpu $rss"
diff -r "$work/tree" "$work/out" >/dev/null || { echo "extract: the files differ from the tree" >&2; exit 1; }
measure "rm -rf '$work/out' && mkdir '$work/out'" bash -c "$gzip -dc '$work/game.tgz' | tar -x -C '$work/out'"
report extract "$extracted" "$extracted_cpu" "$extracted_rss" "$gzip -dc | tar -x"
measure "rm -rf '$work/out'" cp -r "$work/tree" "$work/out"
report extract "$extracted" "$extracted_cpu" "$extracted_rss" "cp -r"
# Per core: one job against one decompressing thread, both on one processor.
measure "rm -rf '$work/out'" taskset -c 0 "$tool" extract "$work/game.vda" "$work/out" --jobs 1
read -r extracted extracted_cpu extracted_rss <<<"$seconds $cpu $rss"
one=("$gzip")
[ "$gzip" = pigz ] && one=(pigz -p 1)
measure "rm -rf '$work/out' && mkdir '$work/out'" \
  taskset -c 0 bash -c "${one[*]} -dc '$work/game.tgz' | tar -x -C '$work/out'"
report "extract -j1" "$extracted" "$extracted_cpu" "$extracted_rss" "${one[*]} -dc | tar -x"

# verify: every file of the archive read, decoded and checked (CRC-32 and MD5), against md5sum of the
# tree's files in parallel; --jobs 1 against md5sum in one process.
processes=$(nproc)
for parallel in "$processes" 1; do
  jobs=()
  [ "$parallel" = 1 ] && jobs=(--jobs 1)
  measure true "$tool" verify "$work/game.vda" "${jobs[@]}"
  read -r verified verified_cpu verified_rss <<<"$seconds $cpu $rss"
  measure true bash -c "cd '$work/tree' && find . -type f -print0 | xargs -0 -n 32 -P $parallel md5sum"
  report "verify${jobs[*]:+ -j1}" "$verified" "$verified_cpu" "$verified_rss" "xargs -P $parallel md5sum"
done

# verify per core: --jobs 1 on one processor against python3 on it checking the same sectors as verify does
# (zlib inflating them, CRC-32 and MD5 of each file: verify_reference.py), and inflating them alone.
sector=$((512 << $(od -An -tu2 -j14 -N2 "$work/game.vda" | tr -d ' ')))
measure true taskset -c 0 "$tool" verify "$work/game.vda" --jobs 1
read -r verified verified_cpu verified_rss <<<"$seconds $cpu $rss"
for what in check inflate; do
  read -r seconds _ <<<"$(taskset -c 0 python3 "$here/verify_reference.py" "$work/tree" "$sector" "$what")"
  cpu=1.00 rss=0
  report "verify -j1" "$verified" "$verified_cpu" "$verified_rss" "python3 zlib $what, one processor"
done

# add: the whole tree into an archive that holds one small file.
mkdir -p "$work/seed" && echo seed >"$work/seed/seed.txt"
"$tool" create "$work/seed.vda" "$work/seed"
measure "cp '$work/seed.vda' '$work/added.vda'" "$tool" add "$work/added.vda" "$work/tree"
read -r added added_cpu added_rss <<<"$seconds $cpu $rss"
read -r seconds cpu rss <<<"$packed $packed_cpu $packed_rss"
report add "$added" "$added_cpu" "$added_rss" "tar -I $gzip -c"
