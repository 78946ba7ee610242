#!/usr/bin/env bash
# Ogg Vorbis to WAV: the installer's converter against oggdec on the same files (sox tones encoded by
# oggenc: mono 22050 Hz, stereo 44100 Hz and 48000 Hz), in MB/s of PCM written and as a ratio
# (converter / oggdec; above 1.00 the converter is faster). The best of three runs of ROUNDS each.
# Usage: Bench/OggConverter/ogg_to_wav.sh BIN_FOLDER [SECONDS_OF_SOUND] [ROUNDS]
set -euo pipefail
source "$(dirname "$0")/../measure.sh"
bench_start ogg "${1-}" "${2:-60}"
length=$size
rounds=${3:-5}
tool="$bin/BenchOggToWav"

best_of_three() {  # prints the smallest of three timings of "$@" (seconds)
  local result=""
  for _ in 1 2 3; do
    local took
    took=$("$@")
    if [ -z "$result" ] || awk -v a="$took" -v b="$result" 'BEGIN { exit !(a < b) }'; then result=$took; fi
  done
  echo "$result"
}

ours() { "$tool" "$1" "$work/ours.wav" "$rounds" | awk '$1 == "seconds" { print $2 }'; }

reference() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$rounds"); do oggdec -Q -o "$work/reference.wav" "$1"; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f", ns / 1e9 }'
}

printf 'Ogg Vorbis to WAV, %s s of sound, %s rounds (MB/s of PCM, best of 3)\n' "$length" "$rounds"
for format in "22050 1" "44100 2" "48000 2"; do
  set -- $format
  name="$work/tone-$1-$2"
  pitches="sine 440"; [ "$2" = 2 ] && pitches="sine 440 sine 660"
  sox -n -r "$1" -c "$2" -b 16 "$name.wav" synth "$length" $pitches vol 0.7
  oggenc -Q -o "$name.ogg" "$name.wav"
  pcm=$("$tool" "$name.ogg" "$work/ours.wav" 1 | awk '$1 == "pcm_bytes" { print $2 }')
  cmp -s <(tail -c +45 "$work/ours.wav") <(oggdec -Q -R -o - "$name.ogg") || { echo "PCM differs from oggdec's"; exit 1; }
  ours_seconds=$(best_of_three ours "$name.ogg")
  reference_seconds=$(best_of_three reference "$name.ogg")
  awk -v pcm="$pcm" -v rounds="$rounds" -v a="$ours_seconds" -v b="$reference_seconds" -v rate="$1" -v ch="$2" 'BEGIN {
    mb = pcm * rounds / 1e6
    printf "  %5d Hz %d ch: converter %7.1f MB/s   oggdec %7.1f MB/s   ratio %.2f\n", rate, ch, mb / a, mb / b, b / a
  }'
done
