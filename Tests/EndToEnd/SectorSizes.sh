#!/usr/bin/env bash
# The demo game's archive made again with the sector size vdatool gave before (16 KiB), with today's
# default and with 512-byte sectors (its files then span many sectors) installs as the demo's own does;
# the default archive's header says 64 KiB.
source "$(dirname "$0")/EndToEnd.sh"
need_tool bspatch oggdec

keys="$BIN/../SigningKeys"
for sectors in 16384 default 512; do
  data="$SANDBOX/data-$sectors"
  mkdir -p "$data"
  cp "$BIN/Installer Tome.vda" "$data/"
  cp -R "$BIN/DirectX" "$data/"
  size=()
  [ "$sectors" = default ] || size=(--sector-size "$sectors")
  # As Samples/MakeGameData.sh makes it, from the same staged contents.
  "$BIN/vdatool" create "$data/Ashfall Keep.vda" "$WORK/Stage" --version 3 --compress txt=zlib --compress map=zlib \
    --compress ini=zlib --signature-slot "${size[@]}" >/dev/null
  "$BIN/vdatool" sign "$data/Ashfall Keep.vda" --weak "$keys/weak-private.pem" --strong "$keys/strong-private.pem"
  shift=$(od -An -tu2 -j14 -N2 "$data/Ashfall Keep.vda" | tr -d ' ')
  made=$((512 << (shift & 31)))
  expected=$sectors
  [ "$sectors" = default ] && expected=65536
  [ "$made" -eq "$expected" ] || fail "$sectors: the archive has $made-byte sectors, not $expected"
  # Each install into a prefix of its own, as a first install.
  export INSTALLER_PREFIX="$SANDBOX/prefix-$sectors"
  mkdir -p "$INSTALLER_PREFIX/drive_c/Program Files" "$INSTALLER_PREFIX/drive_c/windows/Temp"
  GAME="$INSTALLER_PREFIX/drive_c/Games/Ashfall Keep"
  run_installer "--tomes=$data/"
  expect_status 0
  expect_install "$GAME"
  expect_success_reported
  echo "ok: the game archive with $sectors sectors ($made bytes) installs"
done
