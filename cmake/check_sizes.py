#!/usr/bin/env python3
"""Holds the sizes of the C and C++ sources: no file over MAX_FILE_LINES lines, no function over
MAX_FUNCTION_LINES (from the first line of its declaration to its closing brace).

A file or function that is larger is named in cmake/size_exceptions.txt with its reason, one a line:
    path<TAB>reason                  a file
    path<TAB>function<TAB>reason     a function of the file (its name as the report prints it)
A source over a limit and not listed fails, and so does a listed one that is within it now (drop the line),
so the list only names what is still too large.

Functions are found in the text with comments, strings and preprocessor lines blanked: a brace at the
outermost level of parentheses whose header (the text since the last `;`, `{` or `}`) has a closing
parenthesis and does not open a namespace, class, struct, union, enum, `extern "C"` or an initializer
(`= {`) opens one; braces inside it are its blocks. Lambdas count towards the function around them.

Usage: check_sizes.py [ROOT]   (exit status 1 when a rule is broken; each break is printed)
"""
import os
import re
import subprocess
import sys

MAX_FILE_LINES = 800
MAX_FUNCTION_LINES = 100
EXCEPTIONS_LIST = "cmake/size_exceptions.txt"
SOURCE_PATTERNS = ["*.c", "*.cc", "*.cpp", "*.h", "*.hpp"]
SCOPE_KEYWORD = re.compile(r"\b(?:namespace|class|struct|union|enum)\b")
CALLED_NAME = re.compile(r"([A-Za-z_~][\w:~]*)\s*\(")
ACCESS_LABEL = re.compile(r"\s*\b(?:public|protected|private)\s*:$")
TEST_MACRO = re.compile(r"^\s*(?:TEST|TEST_F|TEST_P|TYPED_TEST)\s*\(\s*(\w+)\s*,\s*(\w+)")


def blank_literals(text):
    """The text with comments, string and character literals and preprocessor lines blanked; every
    line stays where it was."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            match = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            if not match:
                out.append(c)
                i += 1
                continue
            close = text.find(")" + match.group(1) + '"', i)
            end = n if close < 0 else close + len(match.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator, as in 1'000
            out.append(" ")
            i += 1
        elif c in "\"'":
            end = i + 1
            while end < n and text[end] != c and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            out.append(c + " " * (end - i - 1) + c)
            i = end + 1
        else:
            out.append(c)
            i += 1
    lines = "".join(out).split("\n")
    continued = False
    for number, line in enumerate(lines):
        if continued or line.lstrip().startswith("#"):
            continued = line.rstrip().endswith("\\")
            lines[number] = ""
    return "\n".join(lines)


def function_name(header):
    """What a function is called in the report: Suite.Name for a test, else the first name called."""
    test = TEST_MACRO.match(header)
    if test:
        return "%s.%s" % test.groups()
    name = CALLED_NAME.search(header)
    return name.group(1) if name else header.strip().split("\n")[0][:40]


def opens_function(header):
    stripped = header.rstrip()
    if SCOPE_KEYWORD.search(header.split("(")[0]) or re.search(r'\bextern\s+"', header):
        return False
    return ")" in header and not stripped.endswith("=") and not stripped.endswith(",")


def functions(text):
    """(name, first line, last line) of every outermost function body of the source text."""
    code = blank_literals(text)
    found = []
    open_braces = 0  # the braces open inside the function being read, its own one among them
    function = None  # (name, first line) of that function
    header_start = 0
    parentheses = 0
    line = 1
    for at, c in enumerate(code):
        if c == "\n":
            line += 1
        elif c in "([":
            parentheses += 1
        elif c in ")]":
            parentheses -= 1
        elif parentheses > 0 or (function is not None and c not in "{}"):
            continue
        elif c == ";" or (c == ":" and ACCESS_LABEL.search(code, header_start, at + 1)):
            header_start = at + 1
        elif c == "{":
            if function is not None:
                open_braces += 1
                continue
            header = code[header_start:at]
            if opens_function(header):
                first = header_start + len(header) - len(header.lstrip())
                function = (function_name(header.lstrip()), code.count("\n", 0, first) + 1)
                open_braces = 1
            header_start = at + 1
        elif c == "}":
            if function is not None:
                open_braces -= 1
                if open_braces > 0:
                    continue
                found.append((function[0], function[1], line))
                function = None
            header_start = at + 1
    return found


def sources(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "--"] + SOURCE_PATTERNS, capture_output=True,
                            text=True, check=True).stdout.split("\n")
    return sorted(path for path in listed if path and os.path.isfile(os.path.join(root, path)))


def read_exceptions(root):
    """{(path, function or None): reason}, and the lines that are not of either form."""
    exceptions, malformed = {}, []
    path = os.path.join(root, EXCEPTIONS_LIST)
    if not os.path.isfile(path):
        return exceptions, malformed
    with open(path, encoding="utf-8") as file:
        for line in file:
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 2 and fields[1].strip():
                exceptions[(fields[0], None)] = fields[1]
            elif len(fields) == 3 and fields[2].strip():
                exceptions[(fields[0], fields[1])] = fields[2]
            else:
                malformed.append(line.rstrip("\n"))
    return exceptions, malformed


def too_large(root):
    """{(path, function or None): lines} of every file and function over its limit."""
    large = {}
    for path in sources(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as file:
            text = file.read()
        lines = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
        if lines > MAX_FILE_LINES:
            large[(path, None)] = lines
        for name, first, last in functions(text):
            if last - first + 1 > MAX_FUNCTION_LINES:
                large[(path, name)] = max(large.get((path, name), 0), last - first + 1)
    return large


def problems(root):
    large = too_large(root)
    exceptions, malformed = read_exceptions(root)
    found = ["%s: a line of neither form \"path<TAB>reason\" nor \"path<TAB>function<TAB>reason\": %s"
             % (EXCEPTIONS_LIST, line) for line in malformed]
    for (path, function), lines in sorted(large.items(), key=lambda item: (item[0][0], item[0][1] or "")):
        if (path, function) in exceptions:
            continue
        if function is None:
            found.append("%s has %d lines, more than %d: split it along its parts" % (path, lines, MAX_FILE_LINES))
        else:
            found.append("%s: %s has %d lines, more than %d: split it into the steps it takes"
                         % (path, function, lines, MAX_FUNCTION_LINES))
    for (path, function) in sorted(exceptions, key=lambda key: (key[0], key[1] or "")):
        if (path, function) not in large:
            found.append("%s is within its limit now: drop it from %s" % (path + ("" if function is None else ": " + function),
                                                                         EXCEPTIONS_LIST))
    return found, large


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    found, large = problems(root)
    print("sources over %d lines or with a function over %d: %d, listed in %s"
          % (MAX_FILE_LINES, MAX_FUNCTION_LINES, len(large), EXCEPTIONS_LIST))
    for problem in found:
        print(problem)
    if found:
        print("docs/Developing.md, \"Sizes of files and functions\", says how to split a hub and when an exception is listed")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
