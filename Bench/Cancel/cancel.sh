#!/usr/bin/env bash
# How quickly a cancel stops an install, and how the progress moves, on the demo game with a 1 GiB of
# generated game files more (demo_variant.sh; MIX=large: four files of 256 MiB, the default; mixed:
# thousands of small files, hundreds of medium and tens of large ones). The installer runs unattended in
# the bench's own prefix; its progress line on standard error is read with the time each change came.
#   cancel latency: SIGINT sent when the bar reaches 10, 40 and 70 % (AT="10 40 70"): the time from the
#     signal to the end of the process (goal under 0.5 s), the bar's percentage at the signal and the
#     highest one shown after it, and the megabytes the process wrote after the signal (/proc/PID/io's
#     wchar, read every 10 ms: the rollback's own writes count too); the run must end with status 1 and leave the prefix as it found it;
#   progress: on a whole install, the longest time the bar (its percentage) stood still (goal under 1 s)
#     and where, the time to the first file written and the distinct item counts shown.
# Usage: Bench/Cancel/cancel.sh BIN_FOLDER [SIZE_MB] [WORK_FOLDER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../measure.sh"
bench_start cancel "$@"
source "$here/demo_variant.sh"

make_demo_variant "$bin" "$size" "$work/data" "$work/scratch" "${MIX:-large}"
echo "demo with $size MB more (${MIX:-large}), $(nproc) processors, load before: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$bin" "$work" "${AT:-10 40 70}" <<'PYTHON'
import os, re, signal, subprocess, sys, threading, time

bin_folder, work, points = sys.argv[1], sys.argv[2], [float(p) for p in sys.argv[3].split()]
prefix = os.path.join(work, "prefix")

def fresh():
    subprocess.run(["rm", "-rf", prefix, work + "/home", work + "/tmp", work + "/errors.txt"], check=True)
    for folder in (prefix + "/drive_c/Program Files", prefix + "/drive_c/windows/Temp", work + "/home", work + "/tmp"):
        os.makedirs(folder)

def start():
    env = dict(os.environ, INSTALLER_PREFIX=prefix, HOME=work + "/home", TMPDIR=work + "/tmp",
               XDG_DATA_HOME=work + "/home/.local/share", XDG_CONFIG_HOME=work + "/home/.config")
    return subprocess.Popen([bin_folder + "/installer", "--tomes=" + work + "/data/", "--destination=C:\\Games\\Ashfall Keep",
                             "--errors=" + work + "/errors.txt"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)

def lines(process):
    """(seconds since the start, percentage or None, items or None, status text) per progress line."""
    began = time.monotonic()
    for line in process.stderr:
        found = re.match(r"\s*(?:(\d+)%)?\s*(?:\[(\d+)/\d+\])?\s*(.*)", line.rstrip("\n"))
        yield (time.monotonic() - began, int(found.group(1)) if found.group(1) else None,
               int(found.group(2)) if found.group(2) else None, found.group(3))

def written_bytes(pid):
    try:
        for line in open("/proc/%d/io" % pid):
            if line.startswith("wchar:"): return int(line.split()[1])
    except OSError:
        pass
    return None

def describe_prefix():
    """Every object of the prefix with its size, but the empty lock files that stay by design."""
    listing = subprocess.run(["find", prefix, "-printf", "%P %s\n"], capture_output=True, text=True).stdout
    return sorted(line for line in listing.splitlines() if not line.endswith(".lock 0"))

# --- cancel latency -----------------------------------------------------------------------------------
print("| cancel at | latency s | % at signal | highest % after | MB written after | status | prefix as before |")
for point in points:
    fresh()
    before = describe_prefix()
    process = start()
    sent = None
    shown_at = shown_after = None
    io = {"last": None, "at": None}
    def watch():
        while process.poll() is None:
            value = written_bytes(process.pid)
            if value is not None: io["last"] = value
            time.sleep(0.01)
    watcher = threading.Thread(target=watch)
    watcher.start()
    for _, percent, _, _ in lines(process):
        if percent is None: continue
        if sent is None and percent >= point:
            io["at"] = written_bytes(process.pid)
            sent = time.monotonic()
            shown_at = percent
            process.send_signal(signal.SIGINT)
        elif sent is not None:
            shown_after = max(shown_after or 0, percent)
    status = process.wait()
    ended = time.monotonic()
    watcher.join()
    if sent is None:
        print("| %3.0f %% | the install ended before the bar got there |" % point)
        continue
    after_mb = (io["last"] - io["at"]) / 1048576.0 if io["last"] is not None and io["at"] is not None else float("nan")
    print("| %6.0f %% | %9.3f | %11d | %15s | %16.1f | %6d | %16s |" %
          (point, ended - sent, shown_at, shown_after if shown_after is not None else "-", after_mb, status,
           "yes" if describe_prefix() == before else "NO"))

# --- progress -----------------------------------------------------------------------------------------
fresh()
process = start()
rows = list(lines(process))
status = process.wait()
percents = [(at, percent) for at, percent, _, _ in rows if percent is not None]
longest, where, since, last = 0.0, None, 0.0, None
for at, percent in percents:
    if percent != last:
        if last is not None and at - since > longest: longest, where = at - since, (last, since)
        since, last = at, percent
first_file = next((at for at, _, _, text in rows if text.startswith("Installing ")), None)
items = sorted({count for _, _, count, _ in rows if count is not None})
print("progress: install %s in %.2f s; the bar stood still at most %.3f s (at %d %%, from %.2f s; goal under 1 s); "
      "first file named after %.2f s; %d distinct item counts shown (first %s, last %s)" %
      ("done" if status == 0 else "FAILED (%d)" % status, rows[-1][0] if rows else 0, longest,
       where[0] if where else -1, where[1] if where else 0, first_file if first_file is not None else -1,
       len(items), items[0] if items else "-", items[-1] if items else "-"))
PYTHON
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
