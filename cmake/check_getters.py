#!/usr/bin/env python3
"""Holds the ratchet on the process-wide getters.

A process-wide getter is a function of a production header declared at namespace scope as `T& GetX();`,
no arguments, handing out one object of the process (`GetInstallerState()`, `GetWindowBackend()`...), in
the installer and in the core trees alike. New code is handed its objects instead (through
OperationContext, the work orders, the flow seams and the page host): only the production files listed
in cmake/getter_callers.txt may call getters, each at most as many times as the list says, and the list
only shrinks. A call in a file not on the list fails, so does a file calling more often than listed, and
so does a listed count above the file's calls (lower it: --shrink does that, drops files that call none,
and never adds a file or raises a count).

Usage: check_getters.py [--shrink] [ROOT]   (exit status 1 when a rule is broken; each break is printed)
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

CALLERS_LIST = "cmake/getter_callers.txt"
# `T& GetX();` at the start of a line of a header (namespace scope); strings are values, not objects.
GETTER_DECLARATION = re.compile(r"^(?:const\s+)?(?!std::string\b)[A-Z][\w:]*\s*&\s*(Get[A-Z]\w*)\(\s*\)\s*;", re.M)
LINE_COMMENT = re.compile(r"//.*")


def read_text(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as file:
        return file.read()


def find_getters(root, files):
    """The names of the process-wide getters the production headers declare."""
    return sorted({name for path in files if path.endswith(".h")
                   for name in GETTER_DECLARATION.findall(read_text(root, path))})


def find_callers(root, files, getters):
    """How many getter calls each production file that calls one makes (a declaration or definition of
    a getter, and a member function of the same name, are no call)."""
    if not getters:
        return {}
    names = "|".join(getters)
    call = re.compile(r"(?<![\w.>])(?:[\w:]*::)?(?:%s)\s*\(\s*\)" % names)
    declaration = re.compile(r"\b(?!return\b)[\w:>]+\s*[&*]\s*(?:[\w:]*::)?(?:%s)\s*\(" % names)
    counts = {path: len(call.findall(declaration.sub("", LINE_COMMENT.sub("", read_text(root, path)))))
              for path in files}
    return {path: count for path, count in counts.items() if count > 0}


def read_list(root):
    """The listed files and the calls each may make (`path<TAB>calls`)."""
    path = os.path.join(root, CALLERS_LIST)
    if not os.path.isfile(path):
        return {}
    listed = {}
    with open(path, encoding="utf-8") as file:
        for line in file:
            if line.strip() and not line.startswith("#"):
                name, _, calls = line.strip().partition("\t")
                listed[name] = int(calls) if calls.isdigit() else 0
    return listed


def write_list(root, listed):
    with open(os.path.join(root, CALLERS_LIST), encoding="utf-8") as file:
        heading = [line for line in file if line.startswith("#")]
    with open(os.path.join(root, CALLERS_LIST), "w", encoding="utf-8") as file:
        file.writelines(heading)
        file.writelines("%s\t%d\n" % (path, listed[path]) for path in sorted(listed))


def problems(root, shrink=False):
    checker = check_includes.Checker(root)
    production = sorted(path for path in checker.includes if not checker.is_test_code(path))
    getters = find_getters(root, production)
    callers = find_callers(root, production, getters)
    listed = read_list(root)
    if shrink:
        listed = {path: min(calls, callers[path]) for path, calls in listed.items() if path in callers}
        write_list(root, listed)
    found = ["%s calls a process-wide getter and is not in %s: hand it its objects instead"
             % (path, CALLERS_LIST) for path in sorted(set(callers) - set(listed))]
    found += ["%s calls process-wide getters %d times, %d listed in %s: hand it its objects instead"
              % (path, callers[path], listed[path], CALLERS_LIST)
              for path in sorted(callers) if path in listed and callers[path] > listed[path]]
    found += ["%s calls no process-wide getter any more: drop it from %s (--shrink)" % (path, CALLERS_LIST)
              for path in sorted(listed) if path not in callers]
    found += ["%s calls process-wide getters %d times, fewer than the %d listed: lower its count in %s (--shrink)"
              % (path, callers[path], listed[path], CALLERS_LIST)
              for path in sorted(listed) if path in callers and callers[path] < listed[path]]
    return found, getters, callers


def main():
    arguments = [argument for argument in sys.argv[1:] if argument != "--shrink"]
    root = os.path.abspath(arguments[0] if arguments else os.path.join(os.path.dirname(__file__), ".."))
    found, getters, callers = problems(root, "--shrink" in sys.argv[1:])
    print("process-wide getters: %d, called %d times in %d production files"
          % (len(getters), sum(callers.values()), len(callers)))
    for problem in found:
        print(problem)
    if found:
        print("docs/Developing.md, \"Objects are handed down\", says how a file gets its objects without a getter")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
