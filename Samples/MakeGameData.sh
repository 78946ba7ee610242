#!/usr/bin/env bash
# Builds the demo game's archive from its sources, as a publisher would: the game files of Game/, the
# game's icon (the installer's emblem, drawn by MakeInstallerArt.py) beside its program, the beacon's sound made from a generated tone and encoded as Ogg Vorbis, and the 1.1 update of the tower's
# description as a bsdiff patch wrapped for the installer. Signs the archive when signing keys are given.
#   MakeGameData.sh VDATOOL SAMPLES_DIR WORK_DIR ARCHIVE [WEAK_PRIVATE.pem STRONG_PRIVATE.pem]
# WORK_DIR receives the staged archive contents (Stage/) and the raw patch (Tower.bsdiff), which the
# end-to-end tests use to build the expected install on their own.
set -euo pipefail
VDATOOL=$1
SAMPLES=$2
WORK=$3
ARCHIVE=$4
WEAK_KEY=${5:-}
STRONG_KEY=${6:-}

STAGE="$WORK/Stage"
rm -rf "$STAGE"
mkdir -p "$STAGE/Sounds" "$STAGE/Patches"
cp -R "$SAMPLES/Game/." "$STAGE/"
python3 "$SAMPLES/MakeInstallerArt.py" --game-icon "$STAGE/AshfallKeep.png"

# Half a second of a 440 Hz tone; a fixed stream serial number keeps the file the same from build to build.
sox -q -n -r 22050 -c 1 -b 16 "$WORK/Beacon.wav" synth 0.5 sine 440 vol 0.5
oggenc -Q --serial 1 -o "$STAGE/Sounds/Beacon.ogg" "$WORK/Beacon.wav"

bsdiff "$SAMPLES/Game/Data/Tower.txt" "$SAMPLES/Update/Data/Tower.txt" "$WORK/Tower.bsdiff"
"$VDATOOL" patch wrap --bsdiff "$WORK/Tower.bsdiff" "$SAMPLES/Game/Data/Tower.txt" "$SAMPLES/Update/Data/Tower.txt" \
  "$STAGE/Patches/Tower.patch"

rm -f "$ARCHIVE"
"$VDATOOL" create "$ARCHIVE" "$STAGE" --version 3 --compress txt=zlib --compress map=zlib --compress ini=zlib \
  --signature-slot
if [ -n "$WEAK_KEY" ] && [ -n "$STRONG_KEY" ]; then
  "$VDATOOL" sign "$ARCHIVE" --weak "$WEAK_KEY" --strong "$STRONG_KEY"
fi
