#!/usr/bin/env bash
# The project's two entry points on a fresh Debian 12 machine:
#   ./build.sh demo   builds and runs the main job on the sample data
#   ./build.sh test   checks the sources (includes, links, getter calls, format, static objects), then
#                     builds and runs every test: a normal build, an ASan+UBSan build, the threaded
#                     modules' tests under ThreadSanitizer and short fuzz runs; a Release build is made
#                     as well. The GCC builds treat a warning in the
#                     project's own code as an error
# and for developers:
#   ./build.sh tsan   builds and runs the tests under ThreadSanitizer
#   ./build.sh bench  builds the benchmarks and runs them
# Missing Debian packages are installed first (as root, or through sudo).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc)

PACKAGES=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev llvm-14 binutils python3 git
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libbz2-dev lzma-dev liblzma-dev libexpat1-dev libssl-dev libpcre2-dev
  libpopt-dev libvorbis-dev libogg-dev libtheora-dev ffmpeg pkgconf vorbis-tools sox libxml2-utils
  expat bzip2 xz-utils dynamite openssl bsdiff coreutils util-linux e2fsprogs hostname liblnk-utils desktop-file-utils
  nginx curl ca-certificates libcurl4-openssl-dev
  strace procps
  libsdl2-dev libjpeg-dev libpng-dev libmng-dev libfreetype-dev libfontconfig-dev fonts-dejavu-core fonts-noto-cjk imagemagick xvfb netpbm xdotool openbox
  x11-utils wmctrl libglib2.0-bin dex libx11-dev libxext-dev xclip
  libsystemd-dev dbus-daemon
  liblitehtml-dev fonts-dejavu-extra chromium
)
# The reference tools and libraries the benchmarks compare with, on top of PACKAGES.
BENCH_PACKAGES=(pigz zstd libisal-dev)

# install_packages [extra packages...]: PACKAGES and the extra ones, those missing.
install_packages() {
  local missing=()
  for package in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The checks of the sources themselves, before anything is built: the include and link layering, the
# ratchet on the installer's process-wide getters, the sizes of files and functions, the threads started
# only through the thread module, and the format of every C and C++ file.
check_sources() {
  python3 cmake/check_includes.py
  python3 cmake/check_getters.py
  python3 cmake/check_sizes.py
  python3 cmake/check_threads.py
  bash cmake/check_format.sh
}

# configure DIR [cmake options...]
configure() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

build_and_test() {
  local dir=$1
  shift
  configure "$dir" "$@"
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 1200
}

# The tests of the threaded modules, which CI runs under ThreadSanitizer: the archives' signature checks,
# the job controller and pools, threads and their queues, the commit's crew of movers, the streaming
# layer, its storage and transport, and the web client.
THREADED_TESTS='^(ArchiveChecks|JobControllerTest|JobTest|JobStressTest|ThreadTest|ThreadSafeQueueTest|ThreadPool|Synchronization|StreamingLayerTest|StreamingStorage|TransportTest|TransportServerTest|FileFetcherTest|DownloadURL|DownloadCallbacks|WebClientTest|ConflictCommitTest|CommitSweepTest|RepackJobs|PartialFile|CommChannel|HostSocketPlatformTest|Net(Connect|Listen|WaitSockets|CreateSocket|CloseSocket))'

# Waits for one of run_fuzzers' targets to end and reports it (uses its running and failed).
reap_fuzzer() {
  local pid status=0
  wait -n -p pid || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" -eq 0 ]; then
    echo "fuzz $name: no failure"
  else
    echo "fuzz $name: FAILED"; tail -n 40 "$dir/$name.log"; failed=1
  fi
}

run_fuzzers() {
  local dir=build-fuzz
  CC=clang CXX=clang++ configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_FUZZ=ON -DKESTRUNE_BENCH=OFF
  cmake --build "$dir" -j "$JOBS"
  # A report ends the fuzzer that met it: shown first on planted faults built with the fuzzers' flags.
  ctest --test-dir "$dir" -R '^SanitizerReportFailsRun$' --output-on-failure
  local fuzzers=("$dir"/bin/Fuzz*)
  [ -e "${fuzzers[0]}" ] || return 0
  local failed=0
  local -A running=()  # pid -> target
  # Leaks inside the system's libraries that are not ours to free (each one said why in the file).
  export LSAN_OPTIONS="suppressions=$ROOT/Tests/Sanitizers/LeakSuppressions.txt:print_suppressions=0"
  for fuzzer in "${fuzzers[@]}"; do
    local name corpus seeds
    name=$(basename "$fuzzer")
    corpus="$dir/corpus/$name"
    # Every target starts from the seeds in the repository (real shapes and the inputs of past faults);
    # what the run finds goes to the build's own corpus.
    seeds="$ROOT/Tests/FuzzCorpus/$name"
    [ -d "$seeds" ] || { echo "fuzz $name: no seed corpus in Tests/FuzzCorpus/$name"; failed=1; continue; }
    mkdir -p "$corpus"
    # One target a core, so that no input is slowed past its time limit by the others.
    while [ "${#running[@]}" -ge "$JOBS" ]; do reap_fuzzer; done
    # An input may take a minute: a licence at the edge of its layout budget takes about a second in an
    # optimized build, several in this instrumented one, and a hang still ends the run.
    "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -timeout=60 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/" "$corpus" "$seeds" >"$dir/$name.log" 2>&1 &
    running[$!]=$name
  done
  while [ "${#running[@]}" -gt 0 ]; do reap_fuzzer; done
  return $failed
}

case "${1:-test}" in
  test)
    install_packages
    check_sources
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON
    python3 cmake/check_static_objects.py --jobs "$JOBS" build  # the static objects only decrease
    build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON
    build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=OFF -DKESTRUNE_WERROR=ON
    configure build-release -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_WERROR=ON  # built only: the tests ran above
    cmake --build build-release -j "$JOBS"
    configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_TSAN=ON -DKESTRUNE_BENCH=OFF
    cmake --build build-tsan -j "$JOBS"
    ctest --test-dir build-tsan -j "$JOBS" --output-on-failure --timeout 1200 -R "$THREADED_TESTS"
    run_fuzzers
    ;;
  tsan)
    install_packages
    check_sources
    build_and_test build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_TSAN=ON -DKESTRUNE_BENCH=OFF
    ;;
  demo)
    install_packages
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    # What the demo runs and what the docs tell a studio to run: the installer, the archive tool, the
    # page-set check and the demo's data.
    cmake --build build -j "$JOBS" --target installer vdatool check-pages SampleData
    bash Samples/demo.sh build/bin
    ;;
  bench)
    install_packages "${BENCH_PACKAGES[@]}"
    configure build -DCMAKE_BUILD_TYPE=Release
    cmake --build build -j "$JOBS"
    # Bench/Install/report.sh runs the install, vdatool and streaming benches itself and tables their goals.
    find Bench -name "*.sh" ! -path Bench/Install/install.sh ! -path Bench/VardoPipeline/checks.sh \
      ! -path Bench/Streaming/install.sh -print0 | sort -z | xargs -0 -r -n1 bash -c 'bash "$0" build/bin'
    for bench in build/bin/Bench*; do [ -x "$bench" ] && "$bench"; done
    ;;
  *)
    echo "usage: $0 [test|demo|tsan|bench]" >&2
    exit 2
    ;;
esac
