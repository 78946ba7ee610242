#!/usr/bin/env bash
# Theora decode and colour conversion per frame against ffmpeg on one thread decoding the same file to
# B, G, R, A (give the folder of the built programs):
#   a 640x480 movie of 20 s at 25 frames per second / ffmpeg -threads 1   (goal: at most 2.0)
set -euo pipefail
bin=${1:-build/bin}
rounds=${ROUNDS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=s=640x480:r=25:d=20 -c:v libtheora -q:v 7 -pix_fmt yuv420p \
  -flags +bitexact -fflags +bitexact "$work/movie.ogv"
"$bin/BenchMovies" "$work/movie.ogv" "$rounds" | tee "$work/ours.txt"
frames=$(awk '$1 == "movie_frames" { print $2 }' "$work/ours.txt")
start=$(date +%s.%N)
for ((i = 0; i < rounds; i++)); do
  ffmpeg -nostdin -loglevel error -threads 1 -i "$work/movie.ogv" -fps_mode passthrough -f rawvideo -pix_fmt bgra -y /dev/null
done
end=$(date +%s.%N)
awk -v start="$start" -v end="$end" -v frames="$frames" '$1 == "movie_ours_seconds" {
  printf "movie_ffmpeg_seconds %.4f\nmovie_ffmpeg_ms_per_frame %.4f\nmovie_ratio %.3f\n", end - start,
    (end - start) * 1000 / frames, $2 / (end - start) }' "$work/ours.txt"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
