#!/usr/bin/env python3
"""Tests of check_getters.py: a small installer with one process-wide getter, a core getter, their listed
callers, and a table of changes each of which the ratchet must refuse or let pass."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_getters  # noqa: E402
import check_includes_test  # noqa: E402

STATE = "Installer/Source/Base/State/"
CORE = "Source/System/Clock/"
TREE = {
    "Installer/Source/CMakeLists.txt": "set(KESTRUNE_INSTALLER_LAYERS Base)\n",
    STATE + "CMakeLists.txt": ("kestrune_module(State SOURCES State.cpp Caller.cpp Member.cpp)\n"
                               "kestrune_test(StateTest SOURCES StateTest.cpp LIBS KestruneState)\n"),
    STATE + "State.h": ("#pragma once\n#include <string>\nclass State {};\nState& GetState();\n"
                        "const std::string& GetFolder();\n"),
    # The definition is no call.
    STATE + "State.cpp": '#include "Installer/Source/Base/State/State.h"\nState& GetState() { static State s; return s; }\n',
    STATE + "Caller.cpp": '#include "Installer/Source/Base/State/State.h"\nvoid Use() { State& s = ::GetState(); }\n',
    # A member of the same name, a mention in a comment and a string getter are no calls.
    STATE + "Member.cpp": ("struct Context { State& GetState(); };\n"
                           "void Use(Context& c, Context* p) { c.GetState(); p->GetState(); }  // not GetState()\n"
                           "void Folder() { GetFolder(); }\n"),
    STATE + "StateTest.cpp": '#include "Installer/Source/Base/State/State.h"\nvoid Reset() { GetState() = State(); }\n',
    # A getter of a core tree counts as the installer's do.
    CORE + "CMakeLists.txt": "kestrune_module(Clock SOURCES Clock.cpp)\n",
    CORE + "Clock.h": "#pragma once\nclass Clock {};\nClock& GetClock();\n",
    CORE + "Clock.cpp": '#include "Source/System/Clock/Clock.h"\nClock& GetClock() { static Clock c; return c; }\n',
    check_getters.CALLERS_LIST: "# heading\n" + STATE + "Caller.cpp\t1\n",
}

# (what it shows, the files it changes, a part of the problem the ratchet must report or None)
CASES = [
    ("a new production caller", {STATE + "Member.cpp": "State* Use() { return &GetState(); }\n"},
     "Member.cpp calls a process-wide getter"),
    ("a caller in a new file", {STATE + "New.cpp": "void Use() { GetState(); }\n"}, "New.cpp calls a process-wide"),
    ("a listed file that no longer calls one", {STATE + "Caller.cpp": "void Use() {}\n"},
     "Caller.cpp calls no process-wide getter any more"),
    ("a test may call one", {STATE + "StateTest.cpp": "void Reset() { GetState(); GetState(); }\n"}, None),
    ("a listed file calls it more", {STATE + "Caller.cpp": "void Use() { GetState(); GetState(); }\n"},
     "Caller.cpp calls process-wide getters 2 times, 1 listed"),
    ("a listed file calls fewer than listed", {check_getters.CALLERS_LIST: "# heading\n" + STATE + "Caller.cpp\t3\n"},
     "fewer than the 3 listed"),
    ("a core getter called in the core", {CORE + "Clock.cpp": "void Tick() { GetClock(); }\n"},
     "Clock.cpp calls a process-wide getter"),
]


class CheckGettersTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check_getters_")
        self.addCleanup(shutil.rmtree, self.root)
        check_includes_test.write_tree(self.root, TREE)

    def test_the_listed_tree_passes(self):
        found, getters, callers = check_getters.problems(self.root)
        self.assertEqual((found, getters, callers), ([], ["GetClock", "GetState"], {STATE + "Caller.cpp": 1}))

    def test_each_change(self):
        for what, files, expected in CASES:
            with self.subTest(what):
                found = check_includes_test.problems_of_change(self.root, files,
                                                               lambda root: check_getters.problems(root)[0])
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(expected in problem for problem in found), (expected, found))

    def test_shrink_lowers_counts_and_raises_none(self):
        check_includes_test.write_tree(self.root, {
            STATE + "Member.cpp": "void Use() { GetState(); GetState(); }\n",
            check_getters.CALLERS_LIST: "# heading\n" + STATE + "Caller.cpp\t4\n" + STATE + "Member.cpp\t1\n"})
        found = check_getters.problems(self.root, shrink=True)[0]
        self.assertEqual(len(found), 1)
        self.assertIn("Member.cpp calls process-wide getters 2 times, 1 listed", found[0])
        with open(os.path.join(self.root, check_getters.CALLERS_LIST), encoding="utf-8") as file:
            self.assertEqual(file.read(), "# heading\n" + STATE + "Caller.cpp\t1\n" + STATE + "Member.cpp\t1\n")

    def test_shrink_drops_files_that_call_none_and_adds_none(self):
        check_includes_test.write_tree(self.root, {STATE + "Caller.cpp": "void Use() {}\n",
                                                   STATE + "New.cpp": "void Use() { GetState(); }\n"})
        found = check_getters.problems(self.root, shrink=True)[0]
        self.assertEqual(len(found), 1)
        self.assertIn("New.cpp calls a process-wide getter", found[0])
        with open(os.path.join(self.root, check_getters.CALLERS_LIST), encoding="utf-8") as file:
            self.assertEqual(file.read(), "# heading\n")


if __name__ == "__main__":
    unittest.main()
