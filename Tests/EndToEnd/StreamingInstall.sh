#!/usr/bin/env bash
# A streaming install of the demo game: the installer data and the game archive are not beside the
# installer, only a manifest that names them on nginx (loopback). The installed tree equals the one an
# ordinary install makes; a second install takes what the first one fetched from disk and downloads
# less; a server that cuts connections mid-body is either outlasted through retries or ends the run with
# one clear error, and nothing it cut short is ever taken for data.
source "$(dirname "$0")/EndToEnd.sh"
need_tool curl bspatch oggdec python3
NGINX=$(command -v nginx || true)
[ -n "$NGINX" ] || { [ -x /usr/sbin/nginx ] && NGINX=/usr/sbin/nginx; }
[ -n "$NGINX" ] || NGINX=nginx need_tool nginx

# --- nginx on loopback ------------------------------------------------------------------------------
# /files/ serves the archives; /cut/ cuts every answer a few KiB into its body (a proxy of a trickling
# copy that gives up waiting); /flaky/ cuts every second answer on a connection (so a client that
# connects again gets one whole answer before the next cut).
SERVER="$SANDBOX/nginx"
mkdir -p "$SERVER/html/files" "$SERVER/html/wrong" "$SERVER/temp"
ln -s files "$SERVER/html/trickle"
ln -s files "$SERVER/html/flaky"
cp "$BIN/Installer Tome.vda" "$SERVER/html/files/InstallerTome.vda"
cp "$BIN/Ashfall Keep.vda" "$SERVER/html/files/AshfallKeep.vda"
# /wrong/ serves the installer data as it is and a game archive with one bit of a file stored as it is
# (Data/Keep.ini) changed: bytes that arrive whole but do not match the archive's checksums.
cp "$BIN/Installer Tome.vda" "$SERVER/html/wrong/InstallerTome.vda"
python3 -c 'import sys
archive = bytearray(open(sys.argv[1], "rb").read()); wanted = open(sys.argv[2], "rb").read()
at = archive.find(wanted)
if at < 0: sys.exit("Keep.ini is not stored as it is")
archive[at + len(wanted) // 2] ^= 1
open(sys.argv[3], "wb").write(archive)' "$BIN/Ashfall Keep.vda" "$SAMPLES/Game/Data/Keep.ini" "$SERVER/html/wrong/AshfallKeep.vda"
ACCESS="$SERVER/access.log"

start_nginx() {
  local attempt
  for attempt in 1 2 3 4 5; do
    PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$SERVER/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $SERVER/nginx.pid;
error_log $SERVER/error.log info;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  log_format main '"\$request" \$status \$body_bytes_sent range="\$http_range" uri=\$uri';
  access_log $ACCESS main;
  client_body_temp_path $SERVER/temp/body;
  proxy_temp_path $SERVER/temp/proxy;
  fastcgi_temp_path $SERVER/temp/fastcgi;
  uwsgi_temp_path $SERVER/temp/uwsgi;
  scgi_temp_path $SERVER/temp/scgi;
  map \$connection_requests \$answer { ~[02468]\$ cut; default whole; }
  server {
    listen 127.0.0.1:$PORT;
    root $SERVER/html;
    location /files/ { }
    location /trickle/ { access_log off; limit_rate_after 4k; limit_rate 1; }
    location /cut/ { proxy_pass http://127.0.0.1:$PORT/trickle/; proxy_buffering off; proxy_read_timeout 300ms; }
    location /flaky/ { if (\$answer = cut) { rewrite ^/flaky/(.*)\$ /cut/\$1 last; } }
  }
}
EOF
    "$NGINX" -p "$SERVER" -c "$SERVER/nginx.conf" >"$SERVER/nginx.out" 2>&1 &
    NGINX_PID=$!
    local until=$((SECONDS + 30))
    while ((SECONDS < until)); do
      curl -sf -o /dev/null "http://127.0.0.1:$PORT/files/InstallerTome.vda" && return 0
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  done
  fail "nginx does not start: $(cat "$SERVER/nginx.out" "$SERVER/error.log" 2>/dev/null)"
}
start_nginx
LIAR_PID=
trap 'kill "$NGINX_PID" $LIAR_PID 2>/dev/null; wait "$NGINX_PID" $LIAR_PID 2>/dev/null; chmod -R u+w "$SANDBOX" 2>/dev/null; rm -rf "$SANDBOX"' EXIT

# Waits, up to 30 s, until nginx has logged every request that ended so far. It writes a request's line
# as the request ends and serves one event at a time, so once the line of a request made now is in the
# log, the lines of the requests that ended before it are too.
MARKS=0
log_caught_up() {
  MARKS=$((MARKS + 1))
  local mark="/files/log-mark-$MARKS" until=$((SECONDS + 30))
  curl -s -o /dev/null "http://127.0.0.1:$PORT$mark" || true
  while ((SECONDS < until)); do
    grep -q "GET $mark " "$ACCESS" && return 0
    sleep 0.05
  done
  fail "nginx did not log the request $mark"
}

# Bytes of archive data nginx sent since the log was last emptied.
served_bytes() {
  log_caught_up
  awk '!/ \/files\/log-mark-/ { total += $5 } END { print total + 0 }' "$ACCESS"
}
forget_served() { : >"$ACCESS"; }

# --- the media folder: the manifest and nothing of the archives -----------------------------------------
# The DirectX folder the file list looks for stays local; it is not what is streamed here.
MEDIA="$SANDBOX/media"
mkdir -p "$MEDIA"
cp -r "$BIN/DirectX" "$MEDIA/"

# write_manifest LOCATION MAXRETRY [PORT] [PIECE]: the archives at http://127.0.0.1:PORT/LOCATION/ (nginx's
# port unless PORT is given); with PIECE, each archive's pieces of PIECE bytes with their MD5s, written as
# docs/Packaging.md writes them.
write_manifest() {
  local location=$1 archive
  {
    printf 'version=2\r\nserver=main\r\n\tlocation=http://127.0.0.1:%s/%s/\r\n\tmaxretry=%s\r\n' "${3:-$PORT}" "$location" "$2"
    for archive in "Installer Tome.vda" "Ashfall Keep.vda"; do
      printf 'file=%s\r\n\tname=%s\r\n\tsize=%s\r\n' "$archive" "${archive// /}" "$(stat -c %s "$BIN/$archive")"
      [ -n "${4:-}" ] || continue
      printf '\tmd5size=%s\r\n' "$4"
      split -b "$4" --filter=md5sum "$BIN/$archive" | sed 's/ .*//; s/^/\tmd5=/; s/$/\r/'
    done
  } >"$MEDIA/Installer.mfil"
}

# A prefix of its own for each install, so each one starts on an empty machine.
use_fresh_prefix() {
  export INSTALLER_PREFIX="$SANDBOX/prefix-$1"
  export HOME="$INSTALLER_PREFIX/home"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_DESKTOP_DIR="$HOME/Desktop"
  export TMPDIR="$SANDBOX/tmp-$1"
  mkdir -p "$INSTALLER_PREFIX/drive_c/Program Files" "$INSTALLER_PREFIX/drive_c/windows/Temp" "$HOME" "$TMPDIR"
  GAME="$INSTALLER_PREFIX/drive_c/Games/Ashfall Keep"
}

# The game folder without its log, whose lines carry the time, and with the maps archive as the list of
# what it holds: its entries lie in the order the install's jobs ended, which differs from run to run
# (expect_install extracts and compares them).
describe_game() {
  describe_tree "$GAME" | grep -v -e " $LogName " -e " Data/Maps.vda " || true
  "$BIN/vdatool" list "$GAME/Data/Maps.vda"
}

# Empties the media folder of what earlier runs fetched.
clear_media() { rm -f "$MEDIA/Installer Tome.vda" "$MEDIA/Ashfall Keep.vda"; }

# The blocks a partial file in the media folder marks present: "none" when it marks none (or the file
# does not exist), else their count; "whole" for a file without block bitmap.
present_blocks() {
  python3 -c 'import os, struct, sys
path = sys.argv[1]
if not os.path.exists(path): sys.exit(print("none"))
data = open(path, "rb").read()
if len(data) < 24 or data[-24:-20] != b"ptv3": sys.exit(print("whole"))
size, block = struct.unpack("<QI", data[-12:])
count = (size + block - 1) // block
bits = data[size:size + (count + 7) // 8]
present = sum(bits[i // 8] >> (i % 8) & 1 for i in range(count))
print(present if present else "none")' "$1"
}

# start_liar WAY [ONLY]: LyingServer.py on a free port (LIAR_PORT), its log in $SANDBOX/liar.log.
start_liar() {
  rm -f "$SANDBOX/liar.port"
  python3 "$(dirname "$0")/LyingServer.py" "$SERVER/html/files" "$1" "$SANDBOX/liar.port" ${2:+"$2"} 2>"$SANDBOX/liar.log" &
  LIAR_PID=$!
  local until=$((SECONDS + 30))
  while [ ! -s "$SANDBOX/liar.port" ]; do
    kill -0 "$LIAR_PID" 2>/dev/null || fail "the lying server does not start: $(cat "$SANDBOX/liar.log")"
    ((SECONDS < until)) || fail "the lying server did not listen within 30 s"
    sleep 0.05
  done
  LIAR_PORT=$(cat "$SANDBOX/liar.port")
}

stop_liar() {
  kill "$LIAR_PID" 2>/dev/null || true
  wait "$LIAR_PID" 2>/dev/null || true
  LIAR_PID=
}

# --- a stop while a server trickles --------------------------------------------------------------------
# A server that sends a byte a second holds no stop up: SIGTERM, sent while the run waits for the
# trickling file (during start-up for the installer data, during the install for the game archive),
# ends the wait within a second (the run lets go of the connection) and the run soon after, with
# nothing installed.
stop_while_trickling() {
  local only pid until started elapsed stopped_at closed_at waited
  for only in InstallerTome AshfallKeep; do
    clear_media
    start_liar trickle "$only"
    write_manifest lie 2 "$LIAR_PORT"
    use_fresh_prefix "trickle-$only"
    rm -f "$ERRORS"
    "$BIN/installer" "--destination=$GameFolder" "--errors=$ERRORS" "--tomes=$MEDIA" >"$OUTPUT" 2>&1 &
    pid=$!
    until=$((SECONDS + 60))
    # The server logs a request as it sends the headers, before the first byte of the body.
    until grep -q "GET /lie/$only" "$SANDBOX/liar.log"; do
      kill -0 "$pid" 2>/dev/null || { wait "$pid" || true; fail "trickle $only: the run ended before it asked for $only; $(cat "$OUTPUT")"; }
      ((SECONDS < until)) || { kill -KILL "$pid"; fail "trickle $only: the run did not ask for $only within 60 s"; }
      sleep 0.05
    done
    started=$(date +%s%N)
    stopped_at=$(date +%s.%N)
    kill -TERM "$pid"
    # A run that has not ended after 60 s is killed, and fails the time below.
    until=$((SECONDS + 60))
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < until)); do sleep 0.01; done
    kill -KILL "$pid" 2>/dev/null || true
    STATUS=0
    wait "$pid" || STATUS=$?
    elapsed=$((($(date +%s%N) - started) / 1000000))
    stop_liar
    closed_at=$(sed -n 's/^closed by the client at //p' "$SANDBOX/liar.log" | tail -1)
    [ -n "$closed_at" ] || fail "trickle $only: the run never let go of the trickling connection; $(run_report)"
    waited=$(python3 -c 'import sys; print(round((float(sys.argv[1]) - float(sys.argv[2])) * 1000))' "$closed_at" "$stopped_at")
    [ "$waited" -lt 1000 ] || fail "trickle $only: the run let go of the connection ${waited} ms after SIGTERM"
    # The run then undoes what it began and cleans up, which takes its own time.
    [ "$elapsed" -lt 10000 ] || fail "trickle $only: the run ended ${elapsed} ms after SIGTERM; $(run_report)"
    expect_status 1
    [ ! -e "$GAME" ] || [ -z "$(find "$GAME" -type f)" ] || fail "trickle $only: the stopped run left game files: $(find "$GAME" -type f)"
    echo "trickle $only: the wait ended ${waited} ms, the run ${elapsed} ms after SIGTERM: $(grep '^installer: ' "$OUTPUT" || true)"
  done
}

# One case alone: stop.
case "${1:-}" in
  "") ;;
  stop) stop_while_trickling; exit 0 ;;
  *) fail "no case named $1" ;;
esac

# --- the ordinary install, for comparison ---------------------------------------------------------------
use_fresh_prefix plain
run_installer
expect_status 0
expect_install "$GAME"
plain_tree=$(describe_game)

# --- a streaming install --------------------------------------------------------------------------------
write_manifest files 2
use_fresh_prefix streamed
forget_served
run_installer "--tomes=$MEDIA"
expect_status 0
expect_success_reported
expect_install "$GAME"
[ "$(describe_game)" = "$plain_tree" ] || fail "the streamed install differs from the ordinary one:
$(diff <(echo "$plain_tree") <(describe_game))"
first_bytes=$(served_bytes)
[ "$first_bytes" -gt 0 ] || fail "the streamed install downloaded nothing: it did not stream"
expect_temporary_folder_clean
echo "streamed install equals the ordinary one ($first_bytes bytes downloaded)"

# --- a second install reuses what the first one fetched ---------------------------------------------------
use_fresh_prefix again
forget_served
run_installer "--tomes=$MEDIA"
expect_status 0
expect_install "$GAME"
second_bytes=$(served_bytes)
[ "$second_bytes" -lt "$first_bytes" ] ||
  fail "the second install downloaded $second_bytes bytes, the first $first_bytes: nothing was reused"
echo "second install downloaded $second_bytes bytes"

# --- servers that cut connections mid-body ----------------------------------------------------------------
# Every install below starts with nothing fetched.

# A run against a server that cuts answers either installs the right game or fails with one stated
# reason and leaves no game behind; either way what it fetched is sound: a run against the whole server
# on the same media folder then installs the right game.
expect_cut_run_sound() {
  local what=$1
  if [ "$STATUS" -eq 0 ]; then
    expect_install "$GAME"
    echo "$what: survived through retries"
  else
    expect_status 1
    [ "$(grep -c '^installer: ' "$OUTPUT")" -eq 1 ] || fail "$what: no single reason for the failure; $(run_report)"
    [ ! -e "$GAME" ] || [ -z "$(find "$GAME" -type f)" ] || fail "$what: the failed run left game files: $(find "$GAME" -type f)"
    echo "$what: failed with: $(grep '^installer: ' "$OUTPUT")"
  fi
  write_manifest files 2
  use_fresh_prefix "$what-after"
  run_installer "--tomes=$MEDIA"
  expect_status 0
  expect_install "$GAME"
}

clear_media
write_manifest flaky 8
use_fresh_prefix flaky
forget_served
run_installer "--tomes=$MEDIA"
log_caught_up
grep -q 'uri=/cut/' "$ACCESS" || fail "the flaky server cut no answer: the run did not meet a cut"
expect_cut_run_sound flaky

clear_media
write_manifest cut 2
use_fresh_prefix cut
run_installer "--tomes=$MEDIA"
[ "$STATUS" -ne 0 ] || fail "an install from a server that cuts every answer succeeded; $(run_report)"
expect_cut_run_sound cut

# --- a server that sends wrong bytes once ----------------------------------------------------------------
# The run against it fails; what it fetched is not kept as data, so a run against the right server on
# the same media folder fetches the bad range again and installs the right game.
clear_media
write_manifest wrong 2
use_fresh_prefix wrong
run_installer "--tomes=$MEDIA"
[ "$STATUS" -ne 0 ] || fail "an install of bytes that do not match their checksums succeeded; $(run_report)"
[ ! -e "$GAME" ] || [ -z "$(find "$GAME" -type f)" ] || fail "the failed run left game files: $(find "$GAME" -type f)"
echo "wrong bytes: failed with: $(grep '^installer: ' "$OUTPUT" || true)"
write_manifest files 2
use_fresh_prefix wrong-after
run_installer "--tomes=$MEDIA"
expect_status 0
expect_install "$GAME"

# --- servers that lie about the bytes of a range -------------------------------------------------------
# A server of our own (LyingServer.py) answers every range in one wrong way. The run against it fails with
# the reason that way gives; no byte it sent is kept as data in the media folder; and a run against nginx
# serving the right files on the same media folder fetches them again and installs the right game.

# way | the files it answers wrongly (all when empty) | what the run's one reason must say (an extended
# regular expression)
while IFS='|' read -r way only reason; do
  clear_media
  start_liar "$way" "$only"
  write_manifest lie 2 "$LIAR_PORT"
  use_fresh_prefix "lie-$way$only"
  run_installer "--tomes=$MEDIA"
  stop_liar
  grep -q "/lie/[^ ]*${only}" "$SANDBOX/liar.log" || fail "$way: the lying server was not asked for ${only:-anything}"
  expect_status 1
  [ "$(grep -c '^installer: ' "$OUTPUT")" -eq 1 ] || fail "$way: no single reason for the failure; $(run_report)"
  grep -Eq "^installer: .*$reason" "$OUTPUT" || fail "$way: the reason does not say /$reason/; $(run_report)"
  for archive in "Installer Tome.vda" "Ashfall Keep.vda"; do
    case "${archive// /}" in *"$only"*) ;; *) continue ;; esac
    kept=$(present_blocks "$MEDIA/$archive")
    [ "$kept" = none ] || fail "$way: the media folder keeps $kept blocks of $archive that the server sent wrongly"
  done
  echo "$way: failed with: $(grep '^installer: ' "$OUTPUT")"
  write_manifest files 2
  use_fresh_prefix "lie-$way$only-after"
  forget_served
  run_installer "--tomes=$MEDIA"
  expect_status 0
  expect_install "$GAME"
  [ "$(served_bytes)" -gt 0 ] || fail "$way: the run after the lying server downloaded nothing"
done <<'EOF'
shift||downloaded: the bytes http://[^ ]*/InstallerTome\.vda sent for .*Installer Tome\.vda hold no archive
truncate||downloaded: http://[^ ]*/InstallerTome\.vda broke off its answer for bytes [0-9]+-[0-9]+ after
length||downloaded: http://[^ ]*/InstallerTome\.vda answered bytes [0-9]+-[0-9]+ with [0-9]+ of their [0-9]+ bytes
status||downloaded: http://[^ ]*/InstallerTome\.vda answered status 500 for bytes
loop||downloaded: http://[^ ]*/InstallerTome\.vda redirected the request for bytes [0-9]+-[0-9]+ more than 5 times
long||downloaded: http://[^ ]*/InstallerTome\.vda sent more than the [0-9]+ bytes [0-9]+-[0-9]+ it was asked for
shift|AshfallKeep|failed: the bytes http://[^ ]*/AshfallKeep\.vda sent for .*Ashfall Keep\.vda hold no archive
status|AshfallKeep|failed: http://[^ ]*/AshfallKeep\.vda answered status 500 for bytes
flip|AshfallKeep|Ashfall Keep\.vda is damaged\. Please download the installer again\. Downloading it failed: the bytes http://[^ ]*/AshfallKeep\.vda sent for .*Ashfall Keep\.vda fail the archive's signature check
flip|InstallerTome|changed after it was signed\. .*failed: the bytes http://[^ ]*/InstallerTome\.vda sent for .*Installer Tome\.vda fail the archive's signature check
EOF

# --- a server that answers with another signed archive of the same name and size ----------------------
# The substitute is the game archive made again with one byte of the game's icon changed and signed with
# the same keys: whole, validly signed, of the same size. The icon does not compress, so the archive stores
# it as it is; the archive's own tables (the files' digests among them) are compressed, so a change may
# move the size by a byte: the byte changed is the first of a few tries that keeps the size.
SUBSTITUTE="$SERVER/html/subst"
mkdir -p "$SUBSTITUTE"
cp "$BIN/Installer Tome.vda" "$SUBSTITUTE/InstallerTome.vda"
for try in $(seq 1 64); do
  rm -rf "$SANDBOX/substitute" "$SUBSTITUTE/AshfallKeep.vda"
  cp -R "$WORK/Stage/." "$SANDBOX/substitute/"
  python3 -c 'import sys; p, at = sys.argv[1], int(sys.argv[2]); b = bytearray(open(p, "rb").read()); b[len(b) // 2 + at] ^= 0x5A; open(p, "wb").write(b)' \
    "$SANDBOX/substitute/AshfallKeep.png" "$try"
  "$BIN/vdatool" create "$SUBSTITUTE/AshfallKeep.vda" "$SANDBOX/substitute" --version 3 --compress txt=zlib \
    --compress map=zlib --compress ini=zlib --signature-slot >/dev/null
  "$BIN/vdatool" sign "$SUBSTITUTE/AshfallKeep.vda" --weak "$BIN/../SigningKeys/weak-private.pem" \
    --strong "$BIN/../SigningKeys/strong-private.pem" >/dev/null
  [ "$(stat -c %s "$SUBSTITUTE/AshfallKeep.vda")" != "$(stat -c %s "$BIN/Ashfall Keep.vda")" ] || break
done
[ "$(stat -c %s "$SUBSTITUTE/AshfallKeep.vda")" = "$(stat -c %s "$BIN/Ashfall Keep.vda")" ] ||
  fail "no substitute archive of the right one's size came of 64 tries"
! cmp -s "$SUBSTITUTE/AshfallKeep.vda" "$BIN/Ashfall Keep.vda" || fail "the substitute archive is the right one"
right_icon=$(md5sum <"$WORK/Stage/AshfallKeep.png")

clear_media
write_manifest subst 2
use_fresh_prefix substitute-unchecked
run_installer "--tomes=$MEDIA"
expect_status 0
[ "$(md5sum <"$GAME/AshfallKeep.png")" != "$right_icon" ] ||
  fail "without digests the substitute did not reach the game: it is no substitute"

clear_media
write_manifest subst 2 "$PORT" 1048576
use_fresh_prefix substitute
run_installer "--tomes=$MEDIA"
expect_status 1
[ "$(grep -c '^installer: ' "$OUTPUT")" -eq 1 ] || fail "substitute: no single reason for the failure; $(run_report)"
grep -Eq "^installer: .*the bytes http://[^ ]*/subst/AshfallKeep\.vda sent for bytes [0-9]+-[0-9]+ do not match the manifest's digest" "$OUTPUT" ||
  fail "substitute: the reason does not name the digest; $(run_report)"
[ ! -e "$GAME" ] || [ -z "$(find "$GAME" -type f)" ] || fail "substitute: the failed run left game files: $(find "$GAME" -type f)"
echo "substitute: failed with: $(grep '^installer: ' "$OUTPUT")"
write_manifest files 2 "$PORT" 1048576
use_fresh_prefix substitute-after
run_installer "--tomes=$MEDIA"
expect_status 0
expect_install "$GAME"
echo "substitute: refused, and the right game installed after it"

# --- a manifest that cannot be used stops the start-up with its reason ---------------------------------
printf 'version=2\r\nserver=main\r\n\tlocation=ftp://127.0.0.1/files/\r\nfile=Installer Tome.vda\r\n\tname=InstallerTome.vda\r\n\tsize=10\r\n' \
  >"$MEDIA/Installer.mfil"
use_fresh_prefix unusable
run_installer "--tomes=$MEDIA"
expect_status 1
grep -q '^installer: Unable to initialize streaming' "$OUTPUT" || fail "an unusable manifest does not stop the start-up; $(run_report)"
echo "streaming install as expected"
