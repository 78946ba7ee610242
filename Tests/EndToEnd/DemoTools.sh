#!/usr/bin/env bash
# The tools the documents tell a studio to run are the tools `./build.sh demo` builds: every command of
# this project's own that a `sh` block of docs/*.md starts is a target of the demo build, and the build
# made it into BIN.
set -euo pipefail
BIN=${BIN:?BIN names the bin folder of the build}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

# The targets of the demo build: the words after --target on its build line.
read -r -d '' demo_targets <<'AWK' || true
/^  demo\)/ { inside = 1; next }
inside && /^    ;;/ { exit }
inside && /--target/ { for (i = 1; i <= NF; i++) if ($i == "--target") { for (j = i + 1; j <= NF; j++) print $j } }
AWK
targets=$(awk "$demo_targets" "$ROOT/build.sh")
[ -n "$targets" ] || { echo "FAIL: no targets read from the demo build in build.sh"; exit 1; }

# The project's commands: its executables that are not tests, benchmarks or fuzz targets.
commands=$(grep -ho 'kestrune_executable([a-z][a-z-]*' "$ROOT"/Installer/*/CMakeLists.txt "$ROOT"/Tools/*/CMakeLists.txt \
             2>/dev/null | sed 's/kestrune_executable(//' | sort -u)
[ -n "$commands" ] || { echo "FAIL: no executables read from the CMake files"; exit 1; }

used=0
for doc in "$ROOT"/docs/*.md; do
  block=$(awk '$0 == "```sh" { inside = 1; next } /^```/ { inside = 0; next } inside { print }' "$doc")
  for command in $commands; do
    grep -Eq "(^|[^A-Za-z0-9_-])$command( |$)" <<<"$block" || continue
    used=$((used + 1))
    grep -qx "$command" <<<"$targets" || { echo "FAIL: $(basename "$doc") runs $command, which ./build.sh demo does not build"; exit 1; }
    [ -x "$BIN/$command" ] || { echo "FAIL: $command is not in $BIN"; exit 1; }
  done
done
[ "$used" -gt 0 ] || { echo "FAIL: no command of the project found in the documents' sh blocks"; exit 1; }
echo "every documented command is built by the demo build"
