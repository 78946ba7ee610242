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
# A program that loads its bundled library through the library's soname link, as a Linux game does.
LINKED_GAME=${LINKED_GAME:?LINKED_GAME names the built linked game}
cp -P "$LINKED_GAME/LinkedGame" "$WALK/Game/"
mkdir -p "$WALK/Game/lib"
cp -P "$LINKED_GAME"/lib/libLinkedGameLibrary.so* "$WALK/Game/lib/"
[ -L "$WALK/Game/lib/libLinkedGameLibrary.so.1" ] || fail "the built library has no soname link"

# A link that leads out of the game folder, and one to nothing, are refused by their names.
for bad in "outside.so:$BIN/vdatool" "gone.so:nothing.so.7"; do
  ln -s "${bad#*:}" "$WALK/Game/lib/${bad%%:*}"
  if "$BIN/vdatool" create "$SANDBOX/bad.vda" "$WALK/Game" 2>"$SANDBOX/bad.txt"; then
    fail "vdatool create took the link ${bad%%:*}"
  fi
  grep -qF "$WALK/Game/lib/${bad%%:*}" "$SANDBOX/bad.txt" || fail "the refusal does not name the link: $(cat "$SANDBOX/bad.txt")"
  rm "$WALK/Game/lib/${bad%%:*}"
done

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
# The game's files are replaced without a word: a reinstall and an update list no replaced file.
for errors in reinstall update; do
  ! grep -qiE 'WillBeOverwritten|will be replaced' "$WALK/$errors-errors.txt" ||
    fail "the $errors lists replaced files: $(head -n 3 "$WALK/$errors-errors.txt")"
done
# The document's message table holds a few texts: the installer's own words stand in for the rest, and
# the product needs no completion page, so its first install reports nothing but its success.
if tr -d '\r' <"$WALK/install-errors.txt" | grep -Ev '^$|^====  Message Log .*====$|^MESSAGE: My Game is installed\.$|^CLICKED: OK$'; then
  fail "the first install reported more than its success"
fi
for errors in "$WALK"/*-errors.txt; do
  # The check step's errors name the element they refused ("element <repack>"), which is no key.
  if sed 's/element <[a-z_]*>//' "$errors" | grep -E '<[A-Za-z0-9_%.]+>'; then fail "$errors shows message keys"; fi
done
# The archive keeps no mode bits: after the install, the reinstall and the patched update the game's
# script is executable and its data (the patched levels among them) is not.
expect_program_modes "$WALK/prefix/drive_c/Games/My Game" MyGame.sh LinkedGame lib/libLinkedGameLibrary.so.1.0 \
  lib/libLinkedGameLibrary.so.1 lib/libLinkedGameLibrary.so
# The installed program starts and its library is found through the link's name.
answer=$(env -u LD_LIBRARY_PATH "$WALK/prefix/drive_c/Games/My Game/LinkedGame") || fail "the installed program did not start"
[ "$answer" = "the library answered" ] || fail "the installed program said: $answer"
# The streaming manifest gives each archive (smaller than a piece) one digest: the MD5 of the whole file.
for archive in "Installer Tome.vda" "My Game.vda"; do
  digest=$(md5sum <"$WALK/Release/$archive" | cut -c1-32)
  grep -q $'^\tmd5='"$digest"$'\r$' "$WALK/Streamed/Media/Installer.mfil" ||
    fail "the streaming manifest lacks the digest of $archive: $(cat -A "$WALK/Streamed/Media/Installer.mfil")"
done
[ "$(grep -c $'^\tmd5=' "$WALK/Streamed/Media/Installer.mfil")" -eq 2 ] || fail "the streaming manifest has other digests"
echo "the walk-through ran to its end"
