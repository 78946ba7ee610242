#!/usr/bin/env python3
"""Tests of check_format.sh in small git repositories: every tracked C or C++ file is checked, wherever
its badly formatted line is and whoever changed it; other files and untracked ones are not; a folder
outside git passes."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ENVIRONMENT = dict(os.environ, GIT_AUTHOR_NAME="Check", GIT_AUTHOR_EMAIL="check@localhost",
                   GIT_COMMITTER_NAME="Check", GIT_COMMITTER_EMAIL="check@localhost", GIT_CONFIG_GLOBAL="/dev/null")
FORMATTED = "int kept = 2;\n"


@unittest.skipUnless(shutil.which("git") and shutil.which("clang-format"), "git and clang-format are not installed")
class CheckFormatTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="check_format_")
        self.addCleanup(shutil.rmtree, self.top)
        self.repo = os.path.join(self.top, "repo")
        os.makedirs(os.path.join(self.repo, "cmake"))
        shutil.copy(os.path.join(HERE, "check_format.sh"), os.path.join(self.repo, "cmake"))
        shutil.copy(os.path.join(HERE, "..", ".clang-format"), self.repo)
        self.git(self.repo, "init", "-q", "-b", "main")
        self.write({"a.cpp": FORMATTED, "Source/b.h": "#pragma once\n" + FORMATTED})
        self.git(self.repo, "add", "-A")
        self.git(self.repo, "commit", "-q", "-m", "start")

    def git(self, folder, *arguments):
        subprocess.run(["git", *arguments], cwd=folder, env=ENVIRONMENT, check=True, capture_output=True)

    def write(self, files):
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.repo, path)), exist_ok=True)
            with open(os.path.join(self.repo, path), "w", encoding="utf-8") as file:
                file.write(text)

    def check(self, folder):
        result = subprocess.run(["bash", "cmake/check_format.sh"], cwd=folder, env=ENVIRONMENT,
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr

    def test_every_tracked_file(self):
        # (what it shows, the files written, whether they are committed, the status, a part of the output)
        cases = [
            ("a formatted tree passes", {}, True, 0, "the 2 C and C++ files follow .clang-format"),
            ("a committed bad line fails, naming its file", {"Source/b.h": "#pragma once\nint  kept=2;\n"}, True, 1,
             "1 of 2 files do not follow .clang-format: Source/b.h"),
            ("a bad line not yet committed fails", {"a.cpp": "int  kept=2;\n"}, False, 1, "a.cpp"),
            ("an untracked file is no part of the tree", {"c.cpp": "int  loose=1;\n"}, False, 0, "follow"),
            ("other files are not C++", {"notes.txt": "int  x=1;\n"}, True, 0, "follow"),
        ]
        for what, files, commit, status, expected in cases:
            with self.subTest(what):
                self.git(self.repo, "reset", "-q", "--hard", "main")
                self.git(self.repo, "clean", "-q", "-fdx", "-e", "cmake", "-e", ".clang-format")
                self.write(files)
                if commit:
                    self.git(self.repo, "add", "-A")
                    self.git(self.repo, "commit", "-q", "--allow-empty", "-m", what)
                code, output = self.check(self.repo)
                self.assertEqual(code, status, output)
                self.assertIn(expected, output)
                if commit:
                    self.git(self.repo, "reset", "-q", "--hard", "HEAD^")

    def test_a_folder_outside_git_is_skipped(self):
        loose = os.path.join(self.top, "loose")
        shutil.copytree(self.repo, loose, ignore=shutil.ignore_patterns(".git"))
        code, output = self.check(loose)
        self.assertEqual(code, 0, output)
        self.assertIn("skipped", output)


if __name__ == "__main__":
    unittest.main()
