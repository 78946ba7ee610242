#!/usr/bin/env python3
"""Holds the rule that every thread of the program starts through Thread::CreateThread.

A thread started by the thread module (Source/System/Thread, over its platform in Source/Platform/Thread)
has its record and its thread-local state; one started past it has neither. So outside those two folders
production code names no std::thread or std::jthread object (a variable, a member, a temporary, a
container of them), calls no std::async and no pthread_create or thrd_create. What starts nothing
passes: std::thread::id, std::thread::hardware_concurrency() and std::this_thread. Comments and string
literals are no code. Test code (as cmake/check_includes.py tells it: tests, their helpers, Tests/ and
Bench/) may start threads as it likes.

Usage: check_threads.py [ROOT]   (exit status 1 when a line breaks the rule; each such line is printed)
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

THREAD_MODULE = ("Source/System/Thread/", "Source/Platform/Thread/")
# Each way to start a thread, with the name a problem gives it. A static member of the thread types
# (`std::thread::id`) follows the name with "::" and starts nothing.
THREAD_STARTS = [
    (re.compile(r"\bstd\s*::\s*(j?thread)\b(?!\s*::)"), "std::%s"),
    (re.compile(r"\bstd\s*::\s*(async)\b"), "std::%s"),
    (re.compile(r"(?<![\w.>])(pthread_create|thrd_create)\s*\("), "%s"),
]
# Comments and literals, which name no code: a raw string, a string, a character, a comment.
NOT_CODE = re.compile(r'R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/',
                      re.S)


def code_of(text):
    """The text with its comments and literals blanked, line breaks kept (so line numbers still hold)."""
    return NOT_CODE.sub(lambda match: re.sub(r"[^\n]", " ", match.group(0)), text)


def thread_starts(text):
    """(line number, what) of each thread start in a source text."""
    code = code_of(text)
    found = []
    for pattern, shown in THREAD_STARTS:
        for match in pattern.finditer(code):
            found.append((code.count("\n", 0, match.start()) + 1, shown % match.group(1)))
    return sorted(found)


def problems(root):
    checker = check_includes.Checker(root)
    found = []
    for path in sorted(checker.includes):
        if checker.is_test_code(path) or path.startswith(THREAD_MODULE):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as file:
            text = file.read()
        found += ["%s:%d: starts a thread past the thread module (%s): start it with Thread::CreateThread"
                  % (path, number, what) for number, what in thread_starts(text)]
    return found


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    found = problems(root)
    for problem in found:
        print(problem)
    if found:
        print("thread check: %d problem(s); docs/Developing.md, \"Threads\", says how a thread starts" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
