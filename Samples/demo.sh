#!/usr/bin/env bash
# The main job on the sample data, until the installer exists: the build has packed the demo game's sources
# into "Installer Tome.vda" and signed it with its development keys; the archive tool lists, verifies and
# extracts it, and an update ships as a patch made with the standard bsdiff tool. Takes the build's bin folder.
set -euo pipefail
BIN=${1:?usage: demo.sh BIN_DIR}
BUILD=$(cd "$BIN/.." && pwd)
GAME=$(cd "$(dirname "$0")/Game" && pwd)
ARCHIVE="$BUILD/Samples/Installer Tome.vda"
KEYS=(--weak-key "$BUILD/SigningKeys/weak-public.pem" --strong-key "$BUILD/SigningKeys/strong-public.pem")
[ -e "$BUILD/SigningKeys/weak-private.pem" ] || KEYS=()  # a build given its own keys does not sign here
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
vdatool() { "$BIN/vdatool" "$@"; }

echo "== the demo game's installer data: $ARCHIVE"
vdatool list "$ARCHIVE" --long

echo "== verifying checksums${KEYS:+ and signatures}"
vdatool verify "$ARCHIVE" "${KEYS[@]}"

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
if vdatool verify "$WORK/tampered.vda" "${KEYS[@]}" 2>"$WORK/verify.txt"; then
  echo "tampered archive passed verification" >&2
  exit 1
fi
cat "$WORK/verify.txt"
echo "demo finished"
