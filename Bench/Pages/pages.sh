#!/usr/bin/env bash
# Page drawing on a busy page of the demo's pictures, as ratios and counts (give the build folder):
#   a full draw / a plain fill + blit + present of the same size   (goal: at most 2)
#   a frame tick with nothing changed, in ms, and what it presents  (goals: under 0.05, and 0)
#   heap allocations of a full frame and of an idle tick           (goal: 0)
#   the same page with the slideshow and a 320x240 caption movie: a tick showing the movie's next
#   frame / the plain present loop                                 (goal: at most 2)
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data="$build/Samples/InstallerData/InstallCD/ALL"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=s=320x240:r=25:d=30 -c:v libtheora -q:v 7 -pix_fmt yuv420p \
  -flags +bitexact -fflags +bitexact "$work/caption.ogv"
TMPDIR="$work" INSTALLER_PREFIX="$work/prefix" "$build/bin/BenchPages" "$build/bin/Installer Tome.vda" \
  "$data/PageLocalization.xml" "$data/PageVisuals.xml" "${ROUNDS:-200}" "$work/caption.ogv"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
