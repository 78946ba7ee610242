#!/usr/bin/env bash
# A streamed cold install against fetching the archives with curl and then installing from the local
# copies, on nginx on loopback, in one run. The game is a generated tree (Bench/game_tree.py: every file its
# own bytes at a real game's mix) packed and signed as Bench/Install packs it; the file list checks the
# game archive's signature, as a product's does. Both runs start on a media folder without the archives:
# the streamed one holds only the manifest that names them on the server, the fetched one is filled by
# one curl process (one connection) before the same install runs on it. ROUNDS pairs (default 3), each a
# streamed install and the fetch-then-install right after it, so a pair's ratio is taken under one load;
# printed: each pair's seconds, the median ratio (streamed / fetched: below 1 the streamed install is
# faster), the machine's load and the processors the run may use (pin it with taskset: nginx and curl
# inherit the set), then the time to the game's first file in one traced run of each. RATE (an nginx
# `limit_rate`, e.g. 100m: bytes a second on each connection) stands for a link slower than the disk;
# none: loopback at full speed. The last line, "row streamed_ratio X", is for Bench/Install/report.sh.
# Usage: Bench/Streaming/install.sh BIN_FOLDER [SIZE_MB] [WORK_FOLDER]   (ROUNDS=N, RATE=BYTES_PER_SECOND)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../measure.sh"
bench_start streaminstall "${1-}" "${2:-512}" "${3-}"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is missing" >&2; exit 1; }

game=$(python3 "$here/../game_tree.py" "$work/game" "$size" 17 mixed)
source "$here/../Install/installer_data.sh"
make_installer_data "$work/game" --default-compression zlib

# --- nginx on loopback, serving the archives under names without spaces ------------------------------------
server="$work/nginx"
mkdir -p "$server/html/files" "$server/temp"
ln -s "$data/Installer Tome.vda" "$server/html/files/InstallerTome.vda"
ln -s "$data/Game Data.vda" "$server/html/files/GameData.vda"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$server/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $server/nginx.pid;
error_log $server/error.log;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  client_body_temp_path $server/temp/body;
  proxy_temp_path $server/temp/proxy;
  fastcgi_temp_path $server/temp/fastcgi;
  uwsgi_temp_path $server/temp/uwsgi;
  scgi_temp_path $server/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $server/html;
    location /files/ { ${RATE:+limit_rate $RATE;} }
  }
}
EOF
"$nginx" -p "$server" -c "$server/nginx.conf" >"$server/nginx.out" 2>&1 &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; rm -rf "$work"' EXIT
until=$((SECONDS + 30))
until curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/files/InstallerTome.vda"; do
  kill -0 "$nginx_pid" 2>/dev/null && ((SECONDS < until)) ||
    { echo "nginx does not start: $(cat "$server"/nginx.out "$server"/error.log)" >&2; exit 1; }
  sleep 0.1
done

# --- the two media folders ------------------------------------------------------------------------------
streamed="$work/streamed"
fetched="$work/fetched"
mkdir -p "$streamed" "$fetched"
{
  printf 'version=2\r\nserver=main\r\n\tlocation=http://127.0.0.1:%s/files/\r\n' "$port"
  for archive in "Installer Tome" "Game Data"; do
    printf 'file=%s.vda\r\n\tname=%s.vda\r\n\tsize=%s\r\n' "$archive" "${archive// /}" "$(stat -c %s "$data/$archive.vda")"
  done
} >"$streamed/Installer.mfil"
fresh_streamed="$fresh_prefix && rm -f '$streamed/Installer Tome.vda' '$streamed/Game Data.vda'"
fresh_fetched="$fresh_prefix && rm -f '$fetched/Installer Tome.vda' '$fetched/Game Data.vda'"
url="http://127.0.0.1:$port/files"
# install_from FOLDER: the bench's install with FOLDER as the installer's media folder.
install_from() { echo "$(declare -f install_once); $(declare -p bin work prefix); data='$1'; install_once"; }
fetch="curl -sf -o '$fetched/Installer Tome.vda' '$url/InstallerTome.vda' -o '$fetched/Game Data.vda' '$url/GameData.vda'"

# check_install WHAT: the installed tree is the game, and nothing was reported.
check_install() {
  diff -r -x "Bench Game Installation Log.html" "$work/game" "$destination" >/dev/null ||
    { echo "$1: the files differ from the game" >&2; exit 1; }
  ! grep -q "ERROR" "$work/errors.txt" || { echo "$1: it reported errors" >&2; cat "$work/errors.txt" >&2; exit 1; }
}

echo "game: $game; $(nproc) processors; rate ${RATE:-unlimited}; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "| %5s | %10s | %5s | %16s | %5s | %6s |\n" round "streamed s" cpu "curl+install s" cpu ratio
ratios=()
for round in $(seq "${ROUNDS:-3}"); do
  measure "$fresh_streamed" bash -c "$(install_from "$streamed")"
  check_install streamed
  read -r streamed_seconds streamed_cpu <<<"$seconds $cpu"
  measure "$fresh_fetched" bash -c "$fetch && $(install_from "$fetched")"
  check_install fetched
  ratio=$(awk -v a="$streamed_seconds" -v b="$seconds" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 0.01) }')
  ratios+=("$ratio")
  printf "| %5s | %10.2f | %5.2f | %16.2f | %5.2f | %6s |\n" "$round" "$streamed_seconds" "$streamed_cpu" "$seconds" "$cpu" "$ratio"
done
# Seconds from the installer's start to its first file of the game (a fallocate in the prefix's drive:
# an output reserving its size as it opens in the install's staging folders), in one traced run of each
# after the rounds: the streamed run's download and signature check against the fetched run's check of
# its copy (its fetch comes before the installer starts).
first_file_seconds() {
  command -v strace >/dev/null || { echo "-"; return; }
  bash -c "$1"
  sync
  strace -f -y -qq --seccomp-bpf -ttt -e trace=execve,fallocate -o "$work/first.trace" bash -c "$2" >/dev/null 2>&1 ||
    { echo "-"; return; }
  installer_first_file "$work/first.trace" "$prefix/drive_c/"
}
echo "first file of the game after the installer's start: streamed $(first_file_seconds "$fresh_streamed" "$(install_from "$streamed")") s," \
  "fetched (the fetch not counted) $(first_file_seconds "$fresh_fetched" "$fetch && $(install_from "$fetched")") s"
median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(((${#ratios[@]} + 1) / 2))p")
echo "streamed cold install vs curl then the local install: median ratio $median (goal: at most 0.8); load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "row streamed_ratio $median"
