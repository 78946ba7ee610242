#!/usr/bin/env python3
"""Holds the ratchet on the installer's process-wide getters.

A process-wide getter is a function of Installer/Source declared at namespace scope as `T& GetX();`, no
arguments, handing out one object of the process (`GetInstallerState()`, `GetConflictManager()`...). New
code is handed its objects instead (through OperationContext, the work orders, the flow seams and the
page host): only the production files listed in cmake/getter_callers.txt may call a getter, and the list
only shrinks. A call in a file not on the list fails, and so does a listed file that calls none any more
(drop it from the list: --shrink does that, and never adds a file).

Usage: check_getters.py [--shrink] [ROOT]   (exit status 1 when a rule is broken; each break is printed)
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

INSTALLER_SOURCE = "Installer/Source/"
CALLERS_LIST = "cmake/getter_callers.txt"
# `T& GetX();` at the start of a line of a header (namespace scope); strings are values, not objects.
GETTER_DECLARATION = re.compile(r"^(?:const\s+)?(?!std::string\b)[A-Z][\w:]*\s*&\s*(Get[A-Z]\w*)\(\s*\)\s*;", re.M)
LINE_COMMENT = re.compile(r"//.*")


def read_text(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as file:
        return file.read()


def find_getters(root, files):
    """The names of the process-wide getters the production headers of Installer/Source declare."""
    return sorted({name for path in files if path.startswith(INSTALLER_SOURCE) and path.endswith(".h")
                   for name in GETTER_DECLARATION.findall(read_text(root, path))})


def find_callers(root, files, getters):
    """The production files of Installer/ that call one of the getters (a declaration or definition of
    it, and a member function of the same name, are no call)."""
    if not getters:
        return set()
    names = "|".join(getters)
    call = re.compile(r"(?<![\w.>])(?:[\w:]*::)?(?:%s)\s*\(\s*\)" % names)
    declaration = re.compile(r"\b(?!return\b)[\w:>]+\s*[&*]\s*(?:[\w:]*::)?(?:%s)\s*\(" % names)
    return {path for path in files if path.startswith("Installer/")
            and call.search(declaration.sub("", LINE_COMMENT.sub("", read_text(root, path))))}


def read_list(root):
    path = os.path.join(root, CALLERS_LIST)
    if not os.path.isfile(path):
        return []
    with open(path, encoding="utf-8") as file:
        return [line.strip() for line in file if line.strip() and not line.startswith("#")]


def write_list(root, files):
    with open(os.path.join(root, CALLERS_LIST), encoding="utf-8") as file:
        heading = [line for line in file if line.startswith("#")]
    with open(os.path.join(root, CALLERS_LIST), "w", encoding="utf-8") as file:
        file.writelines(heading)
        file.writelines(path + "\n" for path in sorted(files))


def problems(root, shrink=False):
    checker = check_includes.Checker(root)
    production = sorted(path for path in checker.includes if not checker.is_test_code(path))
    getters = find_getters(root, production)
    callers = find_callers(root, production, getters)
    listed = read_list(root)
    if shrink:
        listed = [path for path in listed if path in callers]
        write_list(root, listed)
    found = ["%s calls a process-wide getter (%s) and is not in %s: hand it its objects instead"
             % (path, " ".join(getters), CALLERS_LIST) for path in sorted(callers - set(listed))]
    found += ["%s calls no process-wide getter any more: drop it from %s (--shrink)" % (path, CALLERS_LIST)
              for path in listed if path not in callers]
    return found, getters, callers


def main():
    arguments = [argument for argument in sys.argv[1:] if argument != "--shrink"]
    root = os.path.abspath(arguments[0] if arguments else os.path.join(os.path.dirname(__file__), ".."))
    found, getters, callers = problems(root, "--shrink" in sys.argv[1:])
    print("process-wide getters: %d, called in %d production files" % (len(getters), len(callers)))
    for problem in found:
        print(problem)
    if found:
        print("docs/Developing.md, \"Objects are handed down\", says how a file gets its objects without a getter")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
