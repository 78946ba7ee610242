#!/usr/bin/env bash
# Page drawing on a busy page of the demo's pictures, as ratios and counts (give the build folder):
#   a full draw / a plain fill + blit + present of the same size   (goal: at most 2)
#   a frame tick with nothing changed, in ms, and what it presents  (goals: under 0.05, and 0)
#   heap allocations of a full frame and of an idle tick           (goal: 0)
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data="$build/Samples/InstallerData/InstallCD/ALL"
TMPDIR="$work" INSTALLER_PREFIX="$work/prefix" "$build/bin/BenchPages" "$build/bin/Installer Tome.vda" \
  "$data/PageLocalization.xml" "$data/PageVisuals.xml" "${ROUNDS:-200}"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
