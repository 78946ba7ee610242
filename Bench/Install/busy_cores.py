#!/usr/bin/env python3
"""Runs COMMAND and reports how many cores it kept busy in each tenth of a second: the processor time
(user + system) that the command and every process below it gained in the tenth, over the tenth. Prints
one line "median P50 p90 P90 best BEST" and, on a second line, the tenths themselves, one character
each (0-9 cores, '+' for ten or more), so the phases of the run show as runs of digits. The command's
output goes to /dev/null; the exit status is the command's.

Usage: busy_cores.py COMMAND [ARGUMENTS...]
"""
import os
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")
TENTH = 0.1


def processor_seconds(root):
    """The processor seconds of `root` and its descendants now (the live ones, and what they reaped)."""
    parents, seconds = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, ..., utime (14th field of the line), stime, cutime, cstime.
        parents[int(name)] = int(fields[1])
        seconds[int(name)] = sum(int(value) for value in fields[11:15]) / TICK
    total = 0.0
    for pid, spent in seconds.items():
        ancestor = pid
        while ancestor not in (root, 0, 1) and ancestor in parents:
            ancestor = parents[ancestor]
        if ancestor == root:
            total += spent
    return total


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tenths = []
    last_time, last_seconds = time.monotonic(), 0.0
    while child.poll() is None:
        time.sleep(TENTH)
        now, seconds = time.monotonic(), processor_seconds(child.pid)
        # A descendant that ended between two looks takes its time with it: a tenth never goes below 0.
        tenths.append(max(seconds - last_seconds, 0.0) / (now - last_time))
        last_time, last_seconds = now, max(seconds, last_seconds)
    ordered = sorted(tenths) or [0.0]
    pick = lambda share: ordered[min(len(ordered) - 1, int(share * len(ordered)))]
    print("median %.1f p90 %.1f best %.1f" % (pick(0.5), pick(0.9), ordered[-1]))
    print("".join("+" if cores >= 9.5 else str(int(cores + 0.5)) for cores in tenths))
    sys.exit(child.returncode)


if __name__ == "__main__":
    main()
