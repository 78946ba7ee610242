#!/usr/bin/env bash
# The main job on the sample data, until the installer exists: the archive tool builds the demo game's
# installer archive, signs it with the build's development keys, verifies, lists and extracts it, and
# ships an update as a patch made with the standard bsdiff tool. Takes the build's bin folder.
set -euo pipefail
BIN=${1:?usage: demo.sh BIN_DIR}
GAME=$(cd "$(dirname "$0")/Game" && pwd)
KEYS=$(cd "$BIN/.." && pwd)/SigningKeys
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
vdatool() { "$BIN/vdatool" "$@"; }
ARCHIVE="$WORK/Installer Tome.vda"

echo "== building \"Installer Tome.vda\" from $GAME"
vdatool create "$ARCHIVE" "$GAME" --version 3 --sector-size 4096 --compress txt=zlib --compress xml=bzip2 \
  --signature-slot
vdatool list "$ARCHIVE" --long

echo "== signing with the development keys and verifying"
vdatool sign "$ARCHIVE" --weak "$KEYS/weak-private.pem" --strong "$KEYS/strong-private.pem"
vdatool verify "$ARCHIVE" --weak-key "$KEYS/weak-public.pem" --strong-key "$KEYS/strong-public.pem"
echo "signatures and checksums hold"

echo "== extracting and comparing with the sources"
vdatool extract "$ARCHIVE" "$WORK/extracted"
diff -r "$GAME" "$WORK/extracted"
echo "extracted files equal the sources"

echo "== an update of Data\\Tower.txt as a patch"
cp "$GAME/Data/Tower.txt" "$WORK/Tower-1.0.txt"
sed 's/dusty but whole/polished and bright/' "$WORK/Tower-1.0.txt" > "$WORK/Tower-1.1.txt"
bsdiff "$WORK/Tower-1.0.txt" "$WORK/Tower-1.1.txt" "$WORK/tower.bsdiff"
vdatool patch wrap --bsdiff "$WORK/tower.bsdiff" "$WORK/Tower-1.0.txt" "$WORK/Tower-1.1.txt" "$WORK/tower.patch"
vdatool cat "$ARCHIVE" 'Data\Tower.txt' > "$WORK/from-archive.txt"
vdatool patch apply "$WORK/tower.patch" "$WORK/from-archive.txt" "$WORK/patched.txt"
cmp "$WORK/patched.txt" "$WORK/Tower-1.1.txt"
grep 'lens room' "$WORK/patched.txt"

echo "== tampering is caught"
cp "$ARCHIVE" "$WORK/tampered.vda"
printf 'X' | dd of="$WORK/tampered.vda" bs=1 seek=300 conv=notrunc status=none
if vdatool verify "$WORK/tampered.vda" --weak-key "$KEYS/weak-public.pem" --strong-key "$KEYS/strong-public.pem"; then
  echo "tampered archive passed verification" >&2
  exit 1
fi
echo "demo finished"
