#!/usr/bin/env bash
# The main job on the sample data: what a user sees the project do. Takes the build's bin folder.
set -euo pipefail
BIN=${1:?usage: demo.sh BIN_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

if [ -x "$BIN/vdatool" ]; then
  echo "== compressing the demo game's readme with every codec"
  for type in 0x02 0x10 0x12; do
    "$BIN/vdatool" block compress --type "$type" "$HERE/Game/Readme.txt" "$WORK/readme.$type"
    "$BIN/vdatool" block decompress "$WORK/readme.$type" "$WORK/readme.$type.out" "$(stat -c %s "$HERE/Game/Readme.txt")"
    cmp "$HERE/Game/Readme.txt" "$WORK/readme.$type.out"
    echo "type $type: $(stat -c %s "$HERE/Game/Readme.txt") -> $(stat -c %s "$WORK/readme.$type") bytes, round trip ok"
  done
else
  echo "the archive tool is not built yet"
fi
