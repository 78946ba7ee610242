#!/usr/bin/env bash
# Runs every command block of docs/Packaging.md, in order, on a generated game folder: the game archive,
# the installer data, an install whose every file equals its source (md5sum -c), a reinstall, a
# non-destructive run and a patched update. A command that fails fails the test, so the walk-through
# cannot drift from the tools.
source "$(dirname "$0")/EndToEnd.sh"
need_tool bsdiff md5sum openssl

DOC="$SAMPLES/../docs/Packaging.md"
WALK="$SANDBOX/walk"
mkdir -p "$WALK/Game/Data" "$WALK/Game/Maps/Old Town"

# A small game: text, a binary file of some size, a name with a space, a nested folder.
printf 'My Game\n' >"$WALK/Game/Readme.txt"
printf 'level 1: the gate\nlevel 2: the library\n' >"$WALK/Game/Data/levels.txt"
head -c 300000 /dev/urandom >"$WALK/Game/Data/music.bin"
head -c 5000 /dev/urandom >"$WALK/Game/Maps/Old Town/square.map"
printf '#!/bin/sh\necho play\n' >"$WALK/Game/MyGame.sh"

# The ```sh blocks of the document, one script.
SCRIPT="$SANDBOX/walkthrough.sh"
{
  echo 'set -euxo pipefail'
  awk '/^```sh$/ { inside = 1; next } /^```$/ { inside = 0; next } inside { print }' "$DOC"
} >"$SCRIPT"
grep -q 'installer --tomes' "$SCRIPT" || fail "no command blocks read from $DOC"

status=0
(cd "$WALK" && BUILD="$BIN/.." bash "$SCRIPT") >"$SANDBOX/walkthrough.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 40 "$SANDBOX/walkthrough.log"
  for errors in "$WALK"/*-errors.txt; do [ -e "$errors" ] && { echo "--- $errors"; cat "$errors"; }; done
  fail "the walk-through stopped with exit status $status"
fi

# What the document says each step shows.
grep -q 'the archive is not signed' "$SANDBOX/walkthrough.log" || fail "verify did not say the archive is unsigned"
grep -q 'signatures checked with the keys given' "$SANDBOX/walkthrough.log" || fail "verify did not check signatures"
grep -q 'non-destructive mode' "$WALK/check-errors.txt" || fail "the check run did not say what it did"
# The document's message table holds a few texts: the installer's own words stand in for the rest, and
# the product needs no completion page, so its first install reports nothing but its success.
if tr -d '\r' <"$WALK/install-errors.txt" | grep -Ev '^$|^====  Message Log .*====$|^MESSAGE: My Game is installed\.$|^CLICKED: OK$'; then
  fail "the first install reported more than its success"
fi
for errors in "$WALK"/*-errors.txt; do
  if grep -Eq '<[A-Za-z0-9_%.]+>' "$errors"; then grep -E '<[A-Za-z0-9_%]+>' "$errors"; fail "$errors shows message keys"; fi
done
# The archive keeps no mode bits: after the install, the reinstall and the patched update the game's
# script is executable and its data (the patched levels among them) is not.
expect_program_modes "$WALK/prefix/drive_c/Games/My Game" MyGame.sh
echo "the walk-through ran to its end"
