#!/usr/bin/env bash
# The commit of a fresh install of FILES files (100 a folder) against mv moving the same files from a
# staging tree into place (one mv per folder, so both do one rename a file), as a ratio (commit / mv;
# 1.00 means as fast as mv), and what the durability costs: the flushes of the new files (timed on their
# own before a commit) and the journal (a commit without one). The best of three runs each.
# Usage: Bench/Commit/commit.sh BIN_FOLDER [FILES] [WORK_FOLDER]
set -euo pipefail
source "$(dirname "$0")/../measure.sh"
bench_start commit "${1-}" "${2:-10000}" "${@:3}"
files=$size
tool="$bin/BenchCommit"

# best OUTPUT_KEY COMMAND...: the smallest value printed for the key over three runs, each in a fresh folder.
best() {
  local key=$1
  shift
  local result=""
  for _ in 1 2 3; do
    rm -rf "$work/run" && mkdir "$work/run"
    sync
    local value
    value=$("$@" | awk -v key="$key" '$1 == key { print $2 }')
    if [ -z "$result" ] || awk -v a="$value" -v b="$result" 'BEGIN { exit !(a < b) }'; then result=$value; fi
  done
  echo "$result"
}

mv_seconds() {
  local result=""
  for _ in 1 2 3; do
    rm -rf "$work/run" && mkdir "$work/run"
    "$tool" stage "$work/run" "$files"
    sync
    local start end
    start=$(date +%s%N)
    for dir in "$work/run/stage"/Dir*; do
      mkdir -p "$work/run/Game/$(basename "$dir")"
      mv -t "$work/run/Game/$(basename "$dir")" -- "$dir"/*
    done
    end=$(date +%s%N)
    local took
    took=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.4f", ns / 1e9 }')
    if [ -z "$result" ] || awk -v a="$took" -v b="$result" 'BEGIN { exit !(a < b) }'; then result=$took; fi
  done
  echo "$result"
}

full=$(best commit "$tool" commit "$work/run" "$files" journal)
unjournaled=$(best commit "$tool" commit "$work/run" "$files" nojournal)
flush=$(best flush "$tool" commit "$work/run" "$files" journal preflush)
after_flush=$(best commit "$tool" commit "$work/run" "$files" journal preflush)
reference=$(mv_seconds)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'commit of %d new files (seconds, best of 3)\n' "$files"
printf '  commit (flushes + journal): %s   mv: %s   ratio %s\n' "$full" "$reference" "$(ratio "$full" "$reference")"
printf '  commit without journal:     %s   journal costs %s\n' "$unjournaled" \
  "$(awk -v a="$full" -v b="$unjournaled" 'BEGIN { printf "%.4f", a - b }')"
printf '  flushing the new files:     %s   commit of flushed files %s (ratio to mv %s)\n' "$flush" "$after_flush" \
  "$(ratio "$after_flush" "$reference")"
