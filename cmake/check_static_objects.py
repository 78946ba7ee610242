#!/usr/bin/env python3
"""Holds the baseline of the static objects of the production code.

A static object whose destructor runs at exit, or whose constructor runs before main, is counted:
clang's -Wexit-time-destructors and -Wglobal-constructors name each one, in every production source
of the build (its compile commands, with the compile itself left out). Objects that need no teardown
are made NoDestructor (Source/System/NoDestructor), teardown that matters is done where
it is ordered, and the counts in cmake/static_objects.txt only go down: a file over its count fails,
and so does a file under it (lower the count: --shrink does that, and never raises one).

Usage: check_static_objects.py [--shrink] [--jobs N] BUILD_DIR
       (BUILD_DIR is a configured build; exit status 1 when a count is broken)
"""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BASELINE = "cmake/static_objects.txt"
WARNINGS = ["-Wexit-time-destructors", "-Wglobal-constructors"]
# The reading takes the widest vector target the sources name in their functions' target attributes:
# clang sizes an inline-assembly register operand by the translation unit's target, not the function's
# (the MD5 lanes' eight-word vectors), and the target changes no static object.
READ_TARGET = ["-mavx2"]
# "path:line:column: warning: declaration requires an exit-time destructor [-Wexit-time-destructors]"
FINDING = re.compile(r"^(.*?):(\d+):\d+: (?:warning|error): (.*?) \[-W(exit-time-destructors|global-constructors)")


def syntax_check(command):
    """The clang command that only reads one compile command's source for the two warnings."""
    words = shlex.split(command["command"]) if "command" in command else list(command["arguments"])
    kept, skip = [], False
    for word in words[1:]:
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif word not in ("-c", "-MD", "-MMD") and not word.startswith(("-Werror", "-fdiagnostics-color")):
            kept.append(word)
    return ["clang++", "-fsyntax-only", "-Wno-everything"] + WARNINGS + kept + READ_TARGET


def findings(command, root):
    """The static objects one source declares or includes: (path, line) of each."""
    result = subprocess.run(syntax_check(command), cwd=command["directory"], capture_output=True, text=True)
    found = set()
    for line in result.stderr.splitlines():
        match = FINDING.match(line)
        if match:
            path = os.path.relpath(os.path.normpath(os.path.join(command["directory"], match.group(1))), root)
            found.add((path, int(match.group(2))))
    if result.returncode != 0 and not found:
        raise RuntimeError("clang could not read %s:\n%s" % (command["file"], result.stderr[-2000:]))
    return found


def count_static_objects(build, jobs, root=ROOT):
    """Each production file of the tree at `root` mapped to the number of its static objects."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as file:
        commands = json.load(file)
    checker = check_includes.Checker(root)
    production = [command for command in commands
                  if os.path.relpath(command["file"], root) in checker.includes
                  and not checker.is_test_code(os.path.relpath(command["file"], root))]
    objects = set()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for found in pool.map(lambda command: findings(command, root), production):
            objects |= found
    counts = {}
    for path, _ in objects:
        if not path.startswith("..") and not checker.is_test_code(path):
            counts[path] = counts.get(path, 0) + 1
    return counts


def read_baseline():
    baseline = {}
    with open(os.path.join(ROOT, BASELINE), encoding="utf-8") as file:
        for line in file:
            if line.strip() and not line.startswith("#"):
                count, path = line.split()
                baseline[path] = int(count)
    return baseline


def write_baseline(counts):
    with open(os.path.join(ROOT, BASELINE), encoding="utf-8") as file:
        heading = [line for line in file if line.startswith("#")]
    with open(os.path.join(ROOT, BASELINE), "w", encoding="utf-8") as file:
        file.writelines(heading)
        file.writelines("%d %s\n" % (count, path) for path, count in sorted(counts.items()) if count)


def compare(counts, baseline):
    """One text for each file whose count differs from its baseline."""
    found = []
    for path in sorted(set(counts) | set(baseline)):
        now, allowed = counts.get(path, 0), baseline.get(path, 0)
        if now > allowed:
            found.append("%s: %d static objects with a constructor or destructor, %d allowed: make the new ones "
                         "NoDestructor or hand them in" % (path, now, allowed))
        elif now < allowed:
            found.append("%s: %d static objects, down from %d: lower %s (--shrink)" % (path, now, allowed, BASELINE))
    return found


def main():
    arguments = sys.argv[1:]
    shrink = "--shrink" in arguments
    jobs = os.cpu_count() or 1
    if "--jobs" in arguments:
        jobs = int(arguments[arguments.index("--jobs") + 1])
        del arguments[arguments.index("--jobs"):arguments.index("--jobs") + 2]
    build = [argument for argument in arguments if argument != "--shrink"]
    if len(build) != 1 or shutil.which("clang++") is None:
        print(__doc__ if len(build) != 1 else "check_static_objects.py needs clang++")
        return 2
    counts = count_static_objects(build[0], jobs)
    baseline = read_baseline()
    if shrink:
        baseline = {path: min(count, counts.get(path, 0)) for path, count in baseline.items()}
        write_baseline(baseline)
    print("static objects with a constructor or destructor: %d in %d files (baseline %d)"
          % (sum(counts.values()), len(counts), sum(baseline.values())))
    found = compare(counts, baseline)
    for problem in found:
        print(problem)
    if found:
        print("docs/Developing.md, \"Static objects\", says what to make of a new one")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
