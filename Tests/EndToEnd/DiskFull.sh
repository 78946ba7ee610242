#!/usr/bin/env bash
# The game folder on a file system too small for the game (a small tmpfs mounted in a private mount
# namespace, so nothing outside the test sees it): the install stops with a clear error and exit 1,
# leaves nothing on that file system and changes nothing else in the prefix.
source "$(dirname "$0")/EndToEnd.sh"
need_tool unshare
if ! unshare -rm true 2>/dev/null; then
  echo "SKIP: this system does not allow private mount namespaces"
  exit $SkipExitStatus
fi

mkdir -p "$INSTALLER_PREFIX/drive_c/Games"
before=$(describe_prefix)
export BIN ERRORS OUTPUT GameFolder SANDBOX
STATUS=0
unshare -rm bash -c '
  set -u
  games="$INSTALLER_PREFIX/drive_c/Games"
  mount -t tmpfs -o size=32k tmpfs "$games" || exit 77
  status=0
  "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1 || status=$?
  find "$games" -mindepth 1 -printf "%P\n" >"$SANDBOX/left-on-tmpfs.txt"
  exit $status' || STATUS=$?
[ "$STATUS" -ne $SkipExitStatus ] || { echo "SKIP: no tmpfs could be mounted"; exit $SkipExitStatus; }
expect_status 1
grep -q "free but needs" "$ERRORS" || fail "the errors file does not say the disk is too small; $(run_report)"
[ ! -s "$SANDBOX/left-on-tmpfs.txt" ] || fail "left on the full file system: $(cat "$SANDBOX/left-on-tmpfs.txt")"
after=$(describe_prefix)
[ "$before" = "$after" ] || fail "the prefix changed: $(diff <(echo "$before") <(echo "$after"))"
echo "a full disk stops the install cleanly"
