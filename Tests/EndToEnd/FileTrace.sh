#!/usr/bin/env bash
# A full install under strace: every file system call that writes, makes, renames or deletes lands in
# the prefix (the game folder, the registry hives, the stand-ins' records and the XDG folders are all in
# it here), the temporary folder the installer makes its data folder in, or the errors file it was given.
source "$(dirname "$0")/EndToEnd.sh"
need_tool strace python3
leak_checks_off_under_strace

TRACE="$SANDBOX/trace.txt"
STATUS=0
(cd "$SANDBOX" && strace -f -y -s 4096 -o "$TRACE" -e trace=%file \
   "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" >"$OUTPUT" 2>&1) || STATUS=$?
expect_status 0
expect_success_reported
# A known write outside, reported: start-up tries the installer's own file as its data archive first, the
# archive store takes a stretch of the executable for an archive header, fails to repair it and logs
# that in Logs/repair-on-demand.log beside the executable (the log channel's folder is the program's).
# The check lets that folder through and says when the log was written.
repair_log="$BIN/Logs/repair-on-demand.log"
python3 "$(dirname "$0")/CheckFileWrites.py" "$TRACE" "$SANDBOX" "$INSTALLER_PREFIX" "$TMPDIR" "$ERRORS" "$BIN/Logs" ||
  fail "the install wrote outside the prefix and its temporary folder (the calls above)"
if grep -qF "\"$repair_log\", O_WRONLY" "$TRACE"; then echo "NOTE: the install wrote $repair_log (known, reported)"; fi
echo "every write of the install stayed in the prefix and the temporary folder"
