#!/usr/bin/env python3
"""Tests of check_includes.py: a small tree that keeps every rule, and a table of deliberate violations,
each added to a copy of that tree on its own and each of which the checker must catch."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

# A tree that keeps every rule: two core modules (File declares Core), a platform module, two package
# folders, an installer in two layers, a tool, and tests that use what tests may use.
CLEAN_TREE = {
    "Source/System/Core/CMakeLists.txt": "kestrune_module(Core SOURCES Core.cpp)\n",
    "Source/System/Core/Core.h": "#pragma once\n",
    "Source/System/Core/Core.cpp": '#include "Source/System/Core/Core.h"\n#include <cstdint>\n',
    "Source/System/Core/CoreTest.cpp": '#include "Tests/Support/Sandbox.h"\n#include <unistd.h>\n',
    "Source/System/File/CMakeLists.txt": "kestrune_module(File SOURCES File.cpp DEPS KestruneCore)\n",
    "Source/System/File/File.h": '#include "Core.h"\n',
    "Source/System/File/Core.h": "#pragma once\n",
    "Source/System/File/File.cpp": '#include <Source/System/Core/Core.h>\n#include "File.h"\n',
    "Source/Platform/Host/CMakeLists.txt": "kestrune_platform(Host SOURCES Host.cpp DEPS KestruneCore)\n",
    "Source/Platform/Host/Host.h": "#pragma once\n",
    "Source/Platform/Host/Host.cpp": '#include <unistd.h>\n#include <sys/stat.h>\n#include "Source/System/Core/Core.h"\n',
    "Source/Packages/vardo/CMakeLists.txt": "kestrune_module(Store SOURCES Store.cpp Part/Part.cpp DEPS KestruneCore)\n",
    "Source/Packages/vardo/TFile.h": '// The face; with Disk/DiskFiles.h.\n#pragma once\n#include "Source/System/Core/Core.h"\n'
                                     '// Not Part/Part.h.\n',
    "Source/Packages/vardo/Disk/DiskFiles.h": '#include "Source/Packages/vardo/TFile.h"\n',
    "Source/Packages/vardo/Store.cpp": '#include "Part/Part.h"\n',
    "Source/Packages/vardo/Part/Part.h": '#include "../TFile.h"\n',
    "Source/Packages/patch/Patch.h": '#include "Source/Packages/vardo/TFile.h"\n#include "Source/Packages/vardo/Disk/DiskFiles.h"\n',
    "Source/Packages/patch/PatchTest.cpp": '#include "Source/Packages/vardo/Part/Part.h"\n',
    "Installer/Source/CMakeLists.txt": "set(KESTRUNE_INSTALLER_LAYERS Base Flow)\n",
    "Installer/Source/Base/CMakeLists.txt": "set(KESTRUNE_BASE_FOLDERS Status Text)\n",
    "Installer/Source/Base/Status/Status.h": '#include "Source/Packages/vardo/TFile.h"\n',
    "Installer/Source/Base/Status/StatusTestSupport.h": '#include "Installer/Source/Flow/Steps/Steps.h"\n',
    "Installer/Source/Base/Text/Text.h": '#include "Installer/Source/Base/Status/Status.h"\n',
    "Installer/Source/Base/Text/Test/Texts.h": '#include "Installer/Source/Flow/Steps/Steps.h"\n',
    "Installer/Source/Flow/Steps/Steps.h": '#include "../../Base/Text/Text.h"\n',
    "Installer/Source/Flow/Steps/StepsTest.cpp": '#include "Installer/Source/Base/Status/StatusTestSupport.h"\n',
    "Tools/tool/Main.cpp": '#include "Source/Platform/Host/Host.h"\n#include "Tools/tool/Tool.h"\n',
    "Tools/tool/Tool.h": '#include "Source/Packages/vardo/TFile.h"\n',
    "Tools/tool/ToolTest.cpp": '#include "Source/Packages/vardo/Part/Part.h"\n',
    "Tools/other/Other.h": '#include "Tools/tool/Tool.h"\n',
    "Tests/Support/Sandbox.h": "#include <signal.h>\n",
    "Bench/Store/BenchStore.cpp": '#include "Tests/Support/Sandbox.h"\n#include "Tools/tool/Tool.h"\n',
}

# (what it shows, file, its text, a part of the problem the checker must report)
VIOLATIONS = [
    ("core includes a package", "Source/System/Core/Bad.cpp",
     '#include "Source/Packages/vardo/TFile.h"\n', "System may not include Packages"),
    ("the same in the angle form", "Source/System/Core/Bad.cpp",
     "#include <Source/Packages/vardo/TFile.h>\n", "System may not include Packages"),
    ("the same by a relative path", "Source/System/Core/Bad.cpp",
     '#include "../../Packages/vardo/TFile.h"\n', "System may not include Packages"),
    ("a package includes the installer", "Source/Packages/vardo/Bad.cpp",
     '#include "Installer/Source/Base/Text/Text.h"\n', "Packages may not include Installer"),
    # Part/Part.h is named in the face header too, but below its opening comment.
    ("the installer reaches into the archive store", "Installer/Source/Base/Text/Bad.cpp",
     '#include "Source/Packages/vardo/Part/Part.h"\n', "the archive store is used through"),
    ("another package reaches into the archive store", "Source/Packages/patch/Bad.cpp",
     '#include "Source/Packages/vardo/Part/Part.h"\n', "the archive store is used through"),
    ("a tool reaches into the archive store", "Tools/tool/Bad.cpp",
     '#include "Source/Packages/vardo/Part/Part.h"\n', "the archive store is used through"),
    ("the installer includes a tool", "Installer/Source/Base/Text/Bad.cpp",
     '#include "Tools/tool/Tool.h"\n', "Installer may not include Tools"),
    ("a tool includes the installer", "Tools/tool/Bad.cpp",
     '#include "Installer/Source/Base/Text/Text.h"\n', "Tools may not include Installer"),
    ("a tool includes a shared test helper", "Tools/tool/Bad.cpp",
     '#include "Tests/Support/Sandbox.h"\n', "production code includes no test code"),
    ("production includes a test helper beside a module", "Installer/Source/Base/Text/Bad.cpp",
     '#include "Installer/Source/Base/Status/StatusTestSupport.h"\n', "production code includes no test code"),
    ("production includes a helper of a Test/ folder", "Installer/Source/Base/Status/Bad.cpp",
     '#include "Installer/Source/Base/Text/Test/Texts.h"\n', "production code includes no test code"),
    ("the installer includes the platform", "Installer/Source/Base/Text/Bad.cpp",
     '#include "Source/Platform/Host/Host.h"\n', "Source/Platform is included only"),
    ("a core module includes the platform by a relative path", "Source/System/Core/Bad.cpp",
     '#include "../../Platform/Host/Host.h"\n', "Source/Platform is included only"),
    ("a system header in the installer", "Installer/Source/Base/Text/Bad.cpp",
     "#include <unistd.h>\n", "only Source/Platform calls the operating system"),
    ("a system header in a core module", "Source/System/Core/Bad.cpp",
     "#include <sys/mman.h>\n", "only Source/Platform calls the operating system"),
    ("a system header in a tool", "Tools/tool/Bad.cpp",
     "#include <pthread.h>\n", "only Source/Platform calls the operating system"),
    ("a module includes one it does not declare", "Source/System/Core/Bad.cpp",
     '#include "Source/System/File/File.h"\n', "Source/System/Core does not declare Source/System/File"),
    ("modules that declare each other", "Source/System/Core/CMakeLists.txt",
     "kestrune_module(Core SOURCES Core.cpp DEPS KestruneFile)\n", "module dependency cycle"),
    ("package folders that include each other", "Source/Packages/vardo/Loop.h",
     '#include "Source/Packages/patch/Patch.h"\n', "folder include cycle"),
    ("an installer layer includes the one above it", "Installer/Source/Base/Text/Bad.cpp",
     '#include "Installer/Source/Flow/Steps/Steps.h"\n', "layer Base may not include layer Flow"),
    ("the same by a relative path", "Installer/Source/Base/Text/Bad.cpp",
     '#include "../../Flow/Steps/Steps.h"\n', "layer Base may not include layer Flow"),
    ("an installer folder in no layer", "Installer/Source/Stray/Stray.cpp",
     '#include "Installer/Source/Base/Text/Text.h"\n', "none of the installer's layers"),
    ("folders of one layer that include each other", "Installer/Source/Base/Status/Bad.cpp",
     '#include "Installer/Source/Base/Text/Text.h"\n', "folder include cycle"),
    ("a folder includes one after it in its layer's order", "Installer/Source/Base/Status/Bad.cpp",
     '#include "Installer/Source/Base/Text/Text.h"\n', "in Base, Status may not include Text above it"),
    ("a folder outside its layer's order", "Installer/Source/Base/Stray/Stray.h", "#pragma once\n",
     "is in none of the folders of Base"),
    ("tool folders that include each other", "Tools/tool/Bad.cpp",
     '#include "Tools/other/Other.h"\n', "folder include cycle"),
]


def write_tree(root, files):
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as file:
            file.write(text)


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check_includes_")
        self.addCleanup(shutil.rmtree, self.root)
        write_tree(self.root, CLEAN_TREE)

    def problems(self):
        return check_includes.Checker(self.root).problems()

    def test_the_clean_tree_passes(self):
        self.assertEqual(self.problems(), [])

    def test_every_violation_is_caught(self):
        for what, path, text, expected in VIOLATIONS:
            with self.subTest(what):
                root = os.path.join(self.root, "case")
                shutil.copytree(self.root, root, ignore=shutil.ignore_patterns("case"))
                write_tree(root, {path: text})
                problems = check_includes.Checker(root).problems()
                shutil.rmtree(root)
                self.assertTrue(any(expected in problem for problem in problems), (expected, problems))

    def test_the_layer_order_is_read_from_the_build(self):
        checker = check_includes.Checker(self.root)
        self.assertEqual(checker.layers, ["Base", "Flow"])
        self.assertEqual(checker.folder_orders, {"Base": ["Status", "Text"]})


if __name__ == "__main__":
    unittest.main()
