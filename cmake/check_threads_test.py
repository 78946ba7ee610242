#!/usr/bin/env python3
"""Tests of check_threads.py: a small tree whose threads all start in the thread module, and a table of
changes each of which the checker must refuse or let pass."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes_test  # noqa: E402
import check_threads  # noqa: E402

THREAD = "Source/System/Thread/"
HOST_THREAD = "Source/Platform/Thread/"
WORK = "Source/System/Work/"
TREE = {
    THREAD + "CMakeLists.txt": ("kestrune_module(Thread SOURCES Thread.cpp PLATFORM KestrunePlatformThread)\n"
                                "kestrune_test(ThreadTest SOURCES ThreadTest.cpp LIBS KestruneThread)\n"),
    THREAD + "Thread.h": "#pragma once\nbool CreateThread(int (*)(void*), void*);\n",
    THREAD + "Thread.cpp": '#include "Source/System/Thread/Thread.h"\n#include <thread>\nstd::thread started;\n',
    HOST_THREAD + "CMakeLists.txt": "kestrune_platform(PlatformThread SOURCES HostThread.cpp DEPS KestruneThread)\n",
    HOST_THREAD + "HostThread.cpp": "#include <pthread.h>\nvoid Start(pthread_t* t) { pthread_create(t, 0, 0, 0); }\n",
    WORK + "CMakeLists.txt": ("kestrune_module(Work SOURCES Work.cpp DEPS KestruneThread)\n"
                              "kestrune_test(WorkTest SOURCES WorkTest.cpp LIBS KestruneWork)\n"),
    WORK + "Work.h": "#pragma once\n",
    WORK + "Work.cpp": ('#include "Source/System/Work/Work.h"\n#include "Source/System/Thread/Thread.h"\n'
                        "int Run(void*) { return 0; }\nbool Start() { return CreateThread(&Run, nullptr); }\n"),
    WORK + "WorkTest.cpp": "#include <thread>\nvoid Race() { std::thread([] {}).join(); }\n",
    "Bench/Work/BenchWork.cpp": "#include <thread>\nstd::vector<std::thread> reference;\n",
}
WORK_CPP = '#include "Source/System/Work/Work.h"\n'

# (what it shows, the files it changes, the problem the checker must report or None)
CASES = [
    ("a started temporary", {WORK + "Work.cpp": WORK_CPP + "void Go() { std::thread([] {}).detach(); }\n"},
     "Work.cpp:2: starts a thread past the thread module (std::thread)"),
    ("a member", {WORK + "Work.h": "#pragma once\nstruct Work {\n  std::jthread worker_;\n};\n"},
     "Work.h:3: starts a thread past the thread module (std::jthread)"),
    ("a container of them, spaced", {WORK + "Work.cpp": WORK_CPP + "std::vector<std :: thread> pool;\n"},
     "Work.cpp:2: starts a thread past the thread module (std::thread)"),
    ("an asynchronous call", {WORK + "Work.cpp": WORK_CPP + "auto f = std::async(std::launch::async, [] {});\n"},
     "Work.cpp:2: starts a thread past the thread module (std::async)"),
    ("a system thread", {WORK + "Work.cpp": WORK_CPP + "void Go(pthread_t* t) { ::pthread_create(t, 0, 0, 0); }\n"},
     "Work.cpp:2: starts a thread past the thread module (pthread_create)"),
    ("a C thread", {WORK + "Work.cpp": WORK_CPP + "void Go(thrd_t* t) { thrd_create(t, 0, 0); }\n"},
     "Work.cpp:2: starts a thread past the thread module (thrd_create)"),
    ("a header only production code includes",
     {WORK + "Pool.h": "#pragma once\nstd::thread pool;\n", WORK + "Work.cpp": WORK_CPP + '#include "Pool.h"\n'},
     "Work/Pool.h:2: starts a thread past the thread module (std::thread)"),
    ("a line after a comment of many lines", {WORK + "Work.cpp": WORK_CPP + "/* one\ntwo */ std::thread t;\n"},
     "Work.cpp:3: starts a thread past the thread module (std::thread)"),
    ("what starts nothing",
     {WORK + "Work.cpp": WORK_CPP + ("std::thread::id owner = std::this_thread::get_id();\n"
                                     "unsigned cores = std::thread::hardware_concurrency();\n"
                                     "void Wait() { std::this_thread::yield(); }\n")}, None),
    ("words in comments and strings",
     {WORK + "Work.cpp": WORK_CPP + ("// not a std::thread\n/* nor std::jthread */\n"
                                     'const char* a = "std::thread(x)";\nconst char* b = R"(std::async)";\n'
                                     "char c = '\"'; // std::thread\n")}, None),
    ("a test", {WORK + "WorkTest.cpp": "std::jthread watcher; auto f = std::async([] {});\n"}, None),
    ("a header only tests include",
     {WORK + "Test/Waiter.h": "#pragma once\nstd::thread waiter;\n",
      WORK + "WorkTest.cpp": '#include "Source/System/Work/Test/Waiter.h"\n'}, None),
]


class CheckThreadsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check_threads_")
        self.addCleanup(shutil.rmtree, self.root)
        check_includes_test.write_tree(self.root, TREE)

    def test_the_tree_passes(self):
        self.assertEqual(check_threads.problems(self.root), [])

    def test_each_change(self):
        for what, files, expected in CASES:
            with self.subTest(what):
                found = check_includes_test.problems_of_change(self.root, files, check_threads.problems)
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])


if __name__ == "__main__":
    unittest.main()
