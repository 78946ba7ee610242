#!/usr/bin/env bash
# The install-folder check on a small file system of its own (a tmpfs in a private mount namespace):
# a folder on it is refused for space (code 2) when the install needs more than the file system has
# free, accepted when it needs exactly that, and refused as unwritable (code 7) once the file system is
# read-only, which holds for root too. The free bytes it reports are the file system's own (statvfs).
source "$(dirname "$0")/EndToEnd.sh"
need_tool unshare python3
if ! unshare -rm true 2>/dev/null; then
  echo "SKIP: this system does not allow private mount namespaces"
  exit $SkipExitStatus
fi

export BIN SANDBOX
STATUS=0
unshare -rm bash -c '
  set -eu
  small="$SANDBOX/small"
  mkdir -p "$small"
  mount -t tmpfs -o size=64k tmpfs "$small" || exit 77
  free=$(python3 -c "import os, sys; s = os.statvfs(sys.argv[1]); print(s.f_bavail * s.f_frsize)" "$small")
  check() { "$BIN/InstallPathQuery" "$small/Game" "$1"; }
  while read -r required expected; do
    required=${required//FREE/$free}
    [ "$(check $((required)))" = "$expected $free" ] || { echo "needs $required: $(check $((required))), not $expected $free"; exit 1; }
  done <<CASES
FREE+1 2
FREE 0
1048576 2
CASES
  [ -z "$(ls -A "$small")" ] || { echo "left on the file system: $(ls -A "$small")"; exit 1; }
  mount -o remount,ro "$small"
  [ "$(check 0)" = "7 $free" ] || { echo "read-only: $(check 0), not 7 $free"; exit 1; }
' || STATUS=$?
[ "$STATUS" -ne $SkipExitStatus ] || { echo "SKIP: no tmpfs could be mounted"; exit $SkipExitStatus; }
[ "$STATUS" -eq 0 ] || fail "the install-folder check on a small file system"
echo "the install-folder check measures a small file system and refuses too little room and a read-only one"
