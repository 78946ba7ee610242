#!/usr/bin/env bash
# Pictures and texts against references, as ratios (give the folder of the built programs):
#   JPEG 800x600 decode / a plain in-process libjpeg decode   (goal: at most 1.2)
#   PNG 800x600 through the picture decoder / pngtopnm         (goal: at most 1.0)
#   a new text run and a cached one, in ms                    (goals: 0.5 and 0.05), with the load
#   heap allocations of one drawn frame once cached           (goal: 0)
set -euo pipefail
bin=${1:-build/bin}
rounds=${ROUNDS:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert-im6.q16 -size 800x600 plasma:fractal -seed 7 -quality 90 -strip "$work/picture.jpg"
convert-im6.q16 -size 800x600 plasma:fractal -seed 7 -alpha set -channel A -evaluate set 80% +channel -strip "$work/picture.png"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
"$bin/BenchPictures" "$work/picture.jpg" "$work/picture.png" "$font" "$rounds" | tee "$work/ours.txt"
start=$(date +%s.%N)
for ((i = 0; i < rounds; i++)); do pngtopnm -alpha "$work/picture.png" >/dev/null; done
end=$(date +%s.%N)
awk -v start="$start" -v end="$end" '$1 == "png_ours_seconds" {
  printf "png_pngtopnm_seconds %.4f\npng_ratio %.3f\n", end - start, $2 / (end - start) }' "$work/ours.txt"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
