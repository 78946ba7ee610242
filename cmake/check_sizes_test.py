#!/usr/bin/env python3
"""Tests of check_sizes.py: the functions it finds in sources of every shape that could mislead it, and
a small repository whose changes the check must refuse or let pass."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_sizes  # noqa: E402


def body(lines):
    return "".join("  step%d();\n" % n for n in range(lines))


# (what it shows, the source, the functions it holds as (name, first line, last line))
SHAPES = [
    ("a function", "int Add(int a, int b) {\n  return a + b;\n}\n", [("Add", 1, 3)]),
    ("its header on two lines", "bool Long(int a,\n          int b) {\n  return a < b;\n}\n", [("Long", 1, 4)]),
    ("namespaces, classes and their inline members",
     "namespace a {\nclass K {\n public:\n  int Get() const {\n    return 1;\n  }\n};\n}  // namespace a\n",
     [("Get", 4, 6)]),
    ("a table is no function", "const int table[] = {\n  1,\n  2,\n};\nstruct P { int x; } p{1};\n", []),
    ("a lambda and blocks count towards their function",
     "void Run() {\n  auto f = [] {\n    return 1;\n  };\n  if (f()) {\n  }\n}\n", [("Run", 1, 7)]),
    ("braces in strings, characters, comments and raw strings",
     'void Text() {\n  const char* a = "}";\n  char b = \'}\';\n  // }\n  /* } */\n  auto c = R"x(})x";\n}\n',
     [("Text", 1, 7)]),
    ("preprocessor lines are no header", "#if defined(X)\n#define Y(a) a\n#endif\nnamespace n {\nint F() {\n  return 0;\n}\n}\n",
     [("F", 5, 7)]),
    ("a constructor's braced initializers",
     "Thing::Thing() : a_{1}, b_(2) {\n  Start();\n}\n", [("Thing::Thing", 1, 1), ("b_", 1, 3)]),
    ("a test is named by its suite and case", "TEST_F(SuiteTest, DoesIt) {\n  Check();\n}\n",
     [("SuiteTest.DoesIt", 1, 3)]),
    ("extern C is a scope", 'extern "C" {\nint G() {\n  return 2;\n}\n}\n', [("G", 2, 4)]),
    ("digit separators", "int Big() {\n  return 1'000'000;\n}\n", [("Big", 1, 3)]),
]

LIMIT = check_sizes.MAX_FUNCTION_LINES
TREE = {
    "Source/Small.cpp": "void Small() {\n%s}\n" % body(3),
    "Source/Long.cpp": "void Long() {\n%s}\n" % body(LIMIT),
    check_sizes.EXCEPTIONS_LIST: "# heading\nSource/Long.cpp\tLong\ta table of cases\n",
}

# (what it shows, the files it changes, a part of the problem the check must report or None)
CASES = [
    ("a new long function", {"Source/Small.cpp": "void Small() {\n%s}\n" % body(LIMIT)},
     "Source/Small.cpp: Small has %d lines, more than %d" % (LIMIT + 2, LIMIT)),
    ("a long file", {"Source/Big.h": "int x;\n" * (check_sizes.MAX_FILE_LINES + 1)},
     "Source/Big.h has %d lines, more than %d" % (check_sizes.MAX_FILE_LINES + 1, check_sizes.MAX_FILE_LINES)),
    ("a listed function within its limit", {"Source/Long.cpp": "void Long() {\n%s}\n" % body(3)},
     "Source/Long.cpp: Long is within its limit now"),
    ("a listed function renamed", {"Source/Long.cpp": "void Longer() {\n%s}\n" % body(LIMIT)},
     "Source/Long.cpp: Longer has"),
    ("an exception without a reason", {check_sizes.EXCEPTIONS_LIST: "Source/Long.cpp\tLong\t\n"}, "a line of neither form"),
    ("a function at its limit", {"Source/Small.cpp": "void Small() {\n%s}\n" % body(LIMIT - 2)}, None),
]


def write_tree(root, files):
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as file:
            file.write(text)
    subprocess.run(["git", "-C", root, "add", "-A"], check=True)


class CheckSizesTest(unittest.TestCase):
    def test_the_functions_of_every_shape(self):
        for what, source, expected in SHAPES:
            with self.subTest(what):
                self.assertEqual(check_sizes.functions(source), expected)

    def test_each_change(self):
        for what, files, expected in CASES:
            with self.subTest(what):
                root = tempfile.mkdtemp(prefix="check_sizes_")
                self.addCleanup(shutil.rmtree, root)
                subprocess.run(["git", "init", "-q", root], check=True)
                write_tree(root, TREE)
                self.assertEqual(check_sizes.problems(root)[0], [])
                write_tree(root, files)
                found = check_sizes.problems(root)[0]
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(expected in problem for problem in found), found)


if __name__ == "__main__":
    unittest.main()
