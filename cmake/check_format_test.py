#!/usr/bin/env python3
"""Tests of check_format.sh in small git repositories: a change's badly formatted line fails while
untouched ones pass, the main branch has no change to check unless a base is named, and clones without
the base pass."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ENVIRONMENT = dict(os.environ, GIT_AUTHOR_NAME="Check", GIT_AUTHOR_EMAIL="check@localhost",
                   GIT_COMMITTER_NAME="Check", GIT_COMMITTER_EMAIL="check@localhost", GIT_CONFIG_GLOBAL="/dev/null")
# Untouched code that the format would change: never reported.
UNTOUCHED = "int   untouched  =  1;\n"


@unittest.skipUnless(shutil.which("git") and shutil.which("clang-format") and shutil.which("git-clang-format"),
                     "git and clang-format are not installed")
class CheckFormatTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="check_format_")
        self.addCleanup(shutil.rmtree, self.top)
        self.repo = os.path.join(self.top, "repo")
        os.makedirs(os.path.join(self.repo, "cmake"))
        shutil.copy(os.path.join(HERE, "check_format.sh"), os.path.join(self.repo, "cmake"))
        shutil.copy(os.path.join(HERE, "..", ".clang-format"), self.repo)
        self.git(self.repo, "init", "-q", "-b", "main")
        self.commit(self.repo, UNTOUCHED + "int kept = 2;\n")
        self.git(self.repo, "checkout", "-q", "-b", "work")

    def git(self, folder, *arguments):
        subprocess.run(["git", *arguments], cwd=folder, env=ENVIRONMENT, check=True, capture_output=True)

    def commit(self, folder, text):
        with open(os.path.join(folder, "a.cpp"), "w", encoding="utf-8") as file:
            file.write(text)
        self.git(folder, "add", "-A")
        self.git(folder, "commit", "-q", "-m", "change")

    def check(self, folder):
        result = subprocess.run(["bash", "cmake/check_format.sh"], cwd=folder, env=ENVIRONMENT,
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr

    def test_changed_lines_against_the_merge_base(self):
        cases = [
            ("a badly formatted changed line fails", UNTOUCHED + "int kept = 2;\nint  added=3;\n", 1, "int added = 3;"),
            ("a well formatted change passes", UNTOUCHED + "int kept = 2;\nint added = 3;\n", 0, "follow .clang-format"),
            ("uncommitted changes count", None, 1, "int two = 2;"),
        ]
        for what, text, status, expected in cases:
            with self.subTest(what):
                if text is None:
                    with open(os.path.join(self.repo, "a.cpp"), "a", encoding="utf-8") as file:
                        file.write("int  two=2;\n")
                else:
                    self.commit(self.repo, text)
                code, output = self.check(self.repo)
                self.assertEqual(code, status, output)
                self.assertIn(expected, output)
                self.assertNotIn("int untouched = 1;", output)

    def test_the_main_branch_has_no_change_unless_a_base_is_named(self):
        self.git(self.repo, "checkout", "-q", "main")
        self.commit(self.repo, UNTOUCHED + "int  kept=2;\n")
        self.assertEqual(self.check(self.repo)[0], 0)
        result = subprocess.run(["bash", "cmake/check_format.sh"], cwd=self.repo, capture_output=True, text=True,
                                env=dict(ENVIRONMENT, FORMAT_BASE="HEAD^"))
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("int kept = 2;", result.stdout)

    def test_clones_without_the_base_pass(self):
        self.commit(self.repo, UNTOUCHED + "int  added=3;\n")
        shallow = os.path.join(self.top, "shallow")
        self.git(self.top, "clone", "-q", "--depth", "1", "--branch", "work", "file://" + self.repo, shallow)
        code, output = self.check(shallow)
        self.assertEqual(code, 0, output)
        self.assertIn("skipped", output)
        full = os.path.join(self.top, "full")
        self.git(self.top, "clone", "-q", "--branch", "work", self.repo, full)
        code, output = self.check(full)
        self.assertEqual(code, 1, output)
        self.assertIn("int added = 3;", output)


if __name__ == "__main__":
    unittest.main()
