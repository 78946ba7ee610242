#!/usr/bin/env python3
"""Tests of check_static_objects.py: clang's count of the static objects of a small module (the ones
NoDestructor holds and the ones of tests not counted), and the baseline's comparison."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes_test  # noqa: E402
import check_static_objects  # noqa: E402

MODULE = "Installer/Source/Base/Names/"
TREE = {
    "Installer/Source/CMakeLists.txt": "set(KESTRUNE_INSTALLER_LAYERS Base)\n",
    MODULE + "CMakeLists.txt": ("kestrune_module(Names SOURCES Names.cpp)\n"
                                "kestrune_test(NamesTest SOURCES NamesTest.cpp LIBS KestruneNames)\n"),
    MODULE + "Names.h": "#pragma once\n#include <string>\ninline std::string& Shared() { static std::string s; return s; }\n",
    MODULE + "Names.cpp": """#include "Installer/Source/Base/Names/Names.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include <map>
using Kestrune::NoDestructor;
std::string global = "made before main";
constexpr int constant = 4;
struct Plain { int value; };
Plain plain{7};
const std::string& Local() { static const std::string local("destroyed at exit"); return local; }
const std::string& Kept() { static const NoDestructor<std::string> kept("never destroyed"); return *kept; }
const std::map<std::string, int>& Table() {
  static const NoDestructor<std::map<std::string, int>> table({{"a", 1}});
  return *table;
}
""",
    MODULE + "NamesTest.cpp": '#include "Installer/Source/Base/Names/Names.h"\nstd::string fixture = "a test\'s";\n',
}


@unittest.skipUnless(shutil.which("clang++"), "clang++ is not installed")
class CountTest(unittest.TestCase):
    def test_clang_counts_what_no_destructor_does_not_hold(self):
        root = tempfile.mkdtemp(prefix="check_static_objects_")
        self.addCleanup(shutil.rmtree, root)
        check_includes_test.write_tree(root, TREE)
        commands = [{"directory": root, "file": os.path.join(root, MODULE + name),
                     "command": "c++ -std=c++20 -I%s -I%s -Werror -o %s.o -c %s" % (
                         root, check_static_objects.ROOT, name, os.path.join(root, MODULE + name))}
                    for name in ("Names.cpp", "NamesTest.cpp")]
        with open(os.path.join(root, "compile_commands.json"), "w", encoding="utf-8") as file:
            json.dump(commands, file)
        counts = check_static_objects.count_static_objects(root, 2, root)
        # global and local in Names.cpp, the inline function's static in Names.h; none of the test.
        self.assertEqual(counts, {MODULE + "Names.cpp": 2, MODULE + "Names.h": 1})


class CompareTest(unittest.TestCase):
    CASES = [
        ("the baseline holds", {"a.cpp": 2}, {"a.cpp": 2}, []),
        ("a new object in a listed file", {"a.cpp": 3}, {"a.cpp": 2}, ["a.cpp: 3 static objects"]),
        ("an object in a new file", {"a.cpp": 2, "b.cpp": 1}, {"a.cpp": 2}, ["b.cpp: 1 static objects"]),
        ("one fewer, so the baseline goes down", {"a.cpp": 1}, {"a.cpp": 2}, ["down from 2"]),
        ("a file without any", {}, {"a.cpp": 2}, ["a.cpp: 0 static objects, down from 2"]),
    ]

    def test_each_case(self):
        for what, counts, baseline, expected in self.CASES:
            with self.subTest(what):
                found = check_static_objects.compare(counts, baseline)
                self.assertEqual(len(found), len(expected), found)
                for text, problem in zip(expected, found):
                    self.assertIn(text, problem)


if __name__ == "__main__":
    unittest.main()
