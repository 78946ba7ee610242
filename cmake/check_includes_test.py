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

# A tree that keeps every rule: two core modules (File declares Core), a platform module, three package
# folders (the archive store with a module inside it, and a group folder of two modules), an installer in
# two layers (the lower one orders its folders; the upper one has a group folder), a tool, and tests that
# use what tests may use. Test-ness comes from the build: the test targets and the helper libraries only they link.
CORE = ("kestrune_module(Core SOURCES Core.cpp PLATFORM KestruneHost%s)\n"
        "kestrune_test(CoreTest SOURCES CoreTest.cpp LIBS KestruneCore)\n")
HOST = "kestrune_platform(Host SOURCES Host.cpp DEPS KestruneCore%s)\n"
STORE = ("kestrune_module(Store SOURCES Store.cpp Part/Part.cpp DEPS KestruneCore%s)\n"
         "add_library(KestruneStoreTestArchives STATIC Contents.cpp)\n"
         "kestrune_test(StoreTest SOURCES StoreTest.cpp LIBS KestruneStore KestruneStoreTestArchives)\n")
PATCH = ("kestrune_module(Patch SOURCES Patch.cpp DEPS KestruneStore)\n"
         "kestrune_test(PatchTest SOURCES PatchTest.cpp LIBS KestrunePatch)\n")
AUTH = "kestrune_module(Auth SOURCES Auth.cpp%s)\n"
STORAGE = "kestrune_module(Storage SOURCES Storage.cpp)\n"
LAYER = "kestrune_module(Layer SOURCES Layer.cpp DEPS %s)\n"
STATUS = ("kestrune_module(Status SOURCES Status.cpp DEPS KestruneStore%s)\n"
          "add_library(KestruneStatusTestSupport STATIC StatusTestSupport.cpp)\n"
          "kestrune_test(StatusTest SOURCES StatusTest.cpp LIBS KestruneStatus KestruneStatusTestSupport)\n")
TEXT = ("kestrune_module(Text SOURCES Text.cpp TestedText.cpp DEPS KestruneStatus%s)\n"
        "add_library(KestruneTextTestHelpers STATIC Test/Texts.cpp)\n"
        "kestrune_test(TextTest SOURCES TextTest.cpp LIBS KestruneText KestruneTextTestHelpers)\n")
STEPS = ("kestrune_module(Steps SOURCES Steps.cpp DEPS KestruneText%s)\n"
         "kestrune_test(StepsTest SOURCES StepsTest.cpp LIBS KestruneSteps KestruneStatusTestSupport)\n")
TOOL = ("add_library(KestruneToolCommands STATIC Tool.cpp)\n"
        "target_link_libraries(KestruneToolCommands PUBLIC KestruneStore%s)\n"
        "kestrune_executable(tool SOURCES Main.cpp LIBS KestruneToolCommands)\n"
        "kestrune_test(ToolTest SOURCES ToolTest.cpp LIBS KestruneToolCommands)\n")
CLEAN_TREE = {
    "Source/System/Core/CMakeLists.txt": CORE % "",
    "Source/System/Core/Core.h": "#pragma once\n",
    "Source/System/Core/Core.cpp": ('#include "Source/System/Core/Core.h"\n#include <cstdint>\n#include <immintrin.h>\n'
                                    "#include <zlib.h>\n"),
    "Source/System/Core/CoreTest.cpp": '#include "Tests/Support/Sandbox.h"\n#include <unistd.h>\n',
    "Source/System/File/CMakeLists.txt": "kestrune_module(File SOURCES File.cpp DEPS KestruneCore)\n",
    "Source/System/File/File.h": '#include "Core.h"\n',
    "Source/System/File/Core.h": "#pragma once\n",
    "Source/System/File/File.cpp": '#include <Source/System/Core/Core.h>\n#include "File.h"\n',
    "Source/Platform/Host/CMakeLists.txt": HOST % "",
    "Source/Platform/Host/Host.h": "#pragma once\n",
    "Source/Platform/Host/Host.cpp": ('#include <unistd.h>\n#include <sys/stat.h>\n#include <SDL.h>\n'
                                      '#include "Source/System/Core/Core.h"\n'),
    "Source/Packages/vardo/CMakeLists.txt": STORE % "",
    "Source/Packages/vardo/TFile.h": '// The face; with Disk/DiskFiles.h.\n#pragma once\n#include "Source/System/Core/Core.h"\n'
                                     '// Not Part/Part.h.\n',
    "Source/Packages/vardo/Disk/DiskFiles.h": '#include "Source/Packages/vardo/TFile.h"\n',
    "Source/Packages/vardo/Store.cpp": '#include "Part/Part.h"\n#include <openssl/evp.h>\n',
    "Source/Packages/vardo/Part/Part.h": '#include "../TFile.h"\n',
    "Source/Packages/vardo/Part/Part.cpp": '#include "Part.h"\n',
    # A test helper library whose files say nothing of tests in their names.
    "Source/Packages/vardo/Contents.h": "#include <gtest/gtest.h>\n",
    "Source/Packages/vardo/Contents.cpp": '#include "Source/Packages/vardo/Contents.h"\n#include <fcntl.h>\n',
    "Source/Packages/vardo/StoreTest.cpp": '#include "Source/Packages/vardo/Contents.h"\n#include "internal/Sector.h"\n',
    # A module inside the store's folder, which declares the store.
    "Source/Packages/vardo/Auth/CMakeLists.txt": AUTH % " DEPS KestruneStore",
    "Source/Packages/vardo/Auth/Auth.h": '#include "Source/Packages/vardo/TFile.h"\n',
    "Source/Packages/vardo/Auth/Auth.cpp": '#include "Source/Packages/vardo/Auth/Auth.h"\n#include "../Part/Part.h"\n',
    # Headers of the store's own, which its files and tests include (an internal/ folder is its module's
    # folder, so the two including each other make no folder cycle).
    "Source/Packages/vardo/internal/Tables.h": '#include "Source/Packages/vardo/TFile.h"\n',
    "Source/Packages/vardo/Part/Tables.cpp": '#include "Source/Packages/vardo/internal/Tables.h"\n',
    "Source/Packages/vardo/internal/Sector.h": '#include "Tables.h"\n',
    # A package whose folder groups two modules; the upper one uses the store.
    "Source/Packages/streaming/Storage/CMakeLists.txt": STORAGE,
    "Source/Packages/streaming/Storage/Storage.h": "#pragma once\n",
    "Source/Packages/streaming/Storage/Storage.cpp": '#include "Source/Packages/streaming/Storage/Storage.h"\n',
    "Source/Packages/streaming/Layer/CMakeLists.txt": LAYER % "KestruneStorage KestruneStore",
    "Source/Packages/streaming/Layer/Layer.cpp": ('#include "Source/Packages/streaming/Storage/Storage.h"\n'
                                                  '#include "Source/Packages/vardo/TFile.h"\n'),
    "Source/Packages/patch/CMakeLists.txt": PATCH,
    "Source/Packages/patch/Patch.h": '#include "Source/Packages/vardo/TFile.h"\n#include "Source/Packages/vardo/Disk/DiskFiles.h"\n',
    "Source/Packages/patch/Patch.cpp": '#include "Source/Packages/patch/Patch.h"\n#include <curl/curl.h>\n',
    "Source/Packages/patch/PatchTest.cpp": '#include "Source/Packages/vardo/Part/Part.h"\n',
    "Installer/Source/CMakeLists.txt": "set(KESTRUNE_INSTALLER_LAYERS Base Flow)\n",
    "Installer/Source/Base/CMakeLists.txt": "set(KESTRUNE_BASE_FOLDERS Status Text)\n",
    "Installer/Source/Base/Status/CMakeLists.txt": STATUS % "",
    "Installer/Source/Base/Status/Status.h": '#include "Source/Packages/vardo/TFile.h"\n',
    "Installer/Source/Base/Status/Status.cpp": '#include "Installer/Source/Base/Status/Status.h"\n#include <expat.h>\n',
    "Installer/Source/Base/Status/StatusTestSupport.h": '#include "Installer/Source/Flow/Steps/Steps.h"\n',
    "Installer/Source/Base/Status/StatusTestSupport.cpp": '#include "Installer/Source/Base/Status/StatusTestSupport.h"\n',
    "Installer/Source/Base/Status/StatusTest.cpp": ('#include "Installer/Source/Base/Status/StatusTestSupport.h"\n'
                                                    "#include <gtest/gtest.h>\n#include <X11/Xlib.h>\n"),
    "Installer/Source/Base/Text/CMakeLists.txt": TEXT % "",
    "Installer/Source/Base/Text/Text.h": '#include "Installer/Source/Base/Status/Status.h"\n',
    "Installer/Source/Base/Text/Text.cpp": '#include "Installer/Source/Base/Text/Text.h"\n',
    # A production source whose name says Test.
    "Installer/Source/Base/Text/TestedText.cpp": '#include "Installer/Source/Base/Text/Text.h"\n',
    "Installer/Source/Base/Text/Test/Texts.h": '#include "Installer/Source/Flow/Steps/Steps.h"\n',
    "Installer/Source/Base/Text/Test/Texts.cpp": '#include "Installer/Source/Base/Text/Test/Texts.h"\n',
    "Installer/Source/Base/Text/TextTest.cpp": '#include "Installer/Source/Base/Text/Test/Texts.h"\n',
    "Installer/Source/Flow/Steps/CMakeLists.txt": STEPS % "",
    "Installer/Source/Flow/Steps/Steps.h": '#include "../../Base/Text/Text.h"\n',
    "Installer/Source/Flow/Steps/Steps.cpp": '#include "Installer/Source/Flow/Steps/Steps.h"\n',
    "Installer/Source/Flow/Steps/StepsTest.cpp": '#include "Installer/Source/Base/Status/StatusTestSupport.h"\n',
    # A module of a group folder that is no module itself.
    "Installer/Source/Flow/Group/Unit/CMakeLists.txt": "kestrune_module(GroupUnit SOURCES Unit.cpp DEPS KestruneSteps)\n",
    "Installer/Source/Flow/Group/Unit/Unit.cpp": '#include "Installer/Source/Flow/Steps/Steps.h"\n',
    "Tools/tool/CMakeLists.txt": TOOL % "",
    "Tools/tool/Main.cpp": '#include "Source/Platform/Host/Host.h"\n#include "Tools/tool/Tool.h"\n',
    "Tools/tool/Tool.h": '#include "Source/Packages/vardo/TFile.h"\n',
    "Tools/tool/Tool.cpp": '#include "Tools/tool/Tool.h"\n',
    "Tools/tool/ToolTest.cpp": '#include "Source/Packages/vardo/Part/Part.h"\n',
    "Tools/other/Other.h": '#include "Tools/tool/Tool.h"\n',
    "Tests/Support/CMakeLists.txt": "add_library(KestruneTestSupport STATIC Sandbox.cpp)\n",
    "Tests/Support/Sandbox.h": "#include <signal.h>\n",
    "Tests/Support/Sandbox.cpp": '#include "Tests/Support/Sandbox.h"\n',
    "Bench/Store/BenchStore.cpp": '#include "Tests/Support/Sandbox.h"\n#include "Tools/tool/Tool.h"\n#include <SDL.h>\n',
}

# (what it shows, file, its text, a part of the problem the checker must report)
VIOLATIONS = [
    # Trees that include one above or beside them.
    ("core includes a package", "Source/System/Core/Bad.cpp",
     '#include "Source/Packages/vardo/TFile.h"\n', "System may not include Packages"),
    ("the same in the angle form", "Source/System/Core/Bad.cpp",
     "#include <Source/Packages/vardo/TFile.h>\n", "System may not include Packages"),
    ("the same by a relative path", "Source/System/Core/Bad.cpp",
     '#include "../../Packages/vardo/TFile.h"\n', "System may not include Packages"),
    ("a package includes the installer", "Source/Packages/vardo/Bad.cpp",
     '#include "Installer/Source/Base/Text/Text.h"\n', "Packages may not include Installer"),
    ("the installer includes a tool", "Installer/Source/Base/Text/Bad.cpp",
     '#include "Tools/tool/Tool.h"\n', "Installer may not include Tools"),
    ("a tool includes the installer", "Tools/tool/Bad.cpp",
     '#include "Installer/Source/Base/Text/Text.h"\n', "Tools may not include Installer"),
    # The archive store's face.
    # Part/Part.h is named in the face header too, but below its opening comment.
    ("the installer reaches into the archive store", "Installer/Source/Base/Text/Bad.cpp",
     '#include "Source/Packages/vardo/Part/Part.h"\n', "the archive store is used through"),
    ("another package reaches into the archive store", "Source/Packages/patch/Bad.cpp",
     '#include "Source/Packages/vardo/Part/Part.h"\n', "the archive store is used through"),
    ("a tool reaches into the archive store", "Tools/tool/Bad.cpp",
     '#include "Source/Packages/vardo/Part/Part.h"\n', "the archive store is used through"),
    # Test code, as the build declares it.
    ("a tool includes a shared test helper", "Tools/tool/Bad.cpp",
     '#include "Tests/Support/Sandbox.h"\n', "production code includes no test code"),
    ("production includes a test helper beside a module", "Installer/Source/Base/Text/Bad.cpp",
     '#include "Installer/Source/Base/Status/StatusTestSupport.h"\n', "production code includes no test code"),
    ("production includes a helper of a Test/ folder", "Installer/Source/Base/Status/Bad.cpp",
     '#include "Installer/Source/Base/Text/Test/Texts.h"\n', "production code includes no test code"),
    ("production includes a test library's header that says nothing of tests", "Source/Packages/vardo/Store.cpp",
     '#include "Source/Packages/vardo/Contents.h"\n', "production code includes no test code"),
    ("a production source named like a test goes up a layer", "Installer/Source/Base/Text/TestedText.cpp",
     '#include "Installer/Source/Flow/Steps/Steps.h"\n', "layer Base may not include layer Flow"),
    # The platform.
    ("the installer includes the platform", "Installer/Source/Base/Text/Bad.cpp",
     '#include "Source/Platform/Host/Host.h"\n', "Source/Platform is included only"),
    ("a core module includes the platform by a relative path", "Source/System/Core/Bad.cpp",
     '#include "../../Platform/Host/Host.h"\n', "Source/Platform is included only"),
    # Headers from outside the tree: the standard ones, the compiler's and the tree's own libraries only.
    ("a system header in the installer", "Installer/Source/Base/Text/Bad.cpp",
     "#include <unistd.h>\n", "only Source/Platform calls the operating system"),
    ("a system header in a core module", "Source/System/Core/Bad.cpp",
     "#include <sys/mman.h>\n", "only Source/Platform calls the operating system"),
    ("a system header in a tool", "Tools/tool/Bad.cpp",
     "#include <pthread.h>\n", "only Source/Platform calls the operating system"),
    ("a C library header with the system's extensions", "Installer/Source/Base/Text/Bad.cpp",
     "#include <execinfo.h>\n", "only Source/Platform calls the operating system"),
    ("the dynamic linker's header in a tool", "Tools/tool/Bad.cpp",
     "#include <link.h>\n", "only Source/Platform calls the operating system"),
    ("X11 in the installer", "Installer/Source/Base/Text/Bad.cpp",
     "#include <X11/Xlib.h>\n", "only Source/Platform calls the operating system"),
    ("a system header in quotes", "Installer/Source/Base/Text/Bad.cpp",
     '#include "unistd.h"\n', "only Source/Platform calls the operating system"),
    ("a package's library in a core module", "Source/System/Core/Bad.cpp",
     "#include <curl/curl.h>\n", "<curl/curl.h> is neither a standard header nor one of the libraries System uses"),
    ("a package's library in the installer", "Installer/Source/Base/Text/Bad.cpp",
     "#include <openssl/evp.h>\n", "<openssl/evp.h> is neither a standard header nor one of the libraries"),
    ("SDL2 in the installer", "Installer/Source/Base/Text/Bad.cpp",
     "#include <SDL.h>\n", "SDL2 is used only in Source/Platform"),
    ("SDL2 in a core module by its folder", "Source/System/Core/Bad.cpp",
     "#include <SDL2/SDL_video.h>\n", "SDL2 is used only in Source/Platform"),
    ("SDL2 in a test outside the platform", "Installer/Source/Flow/Steps/StepsTest.cpp",
     "#include <SDL_events.h>\n", "SDL2 is used only in Source/Platform"),
    # How an include is written.
    ("an include through a macro", "Installer/Source/Base/Text/Bad.cpp",
     "#define SYSTEM_HEADER <unistd.h>\n#include SYSTEM_HEADER\n", "not through a macro"),
    ("an include after a comment", "Installer/Source/Base/Text/Bad.cpp",
     "/* the clock */ #include <unistd.h>\n", "only Source/Platform calls the operating system"),
    ("an include continued on the next line", "Installer/Source/Base/Text/Bad.cpp",
     "#include \\\n  <unistd.h>\n", "only Source/Platform calls the operating system"),
    ("an include_next", "Installer/Source/Base/Text/Bad.cpp",
     "#include_next <unistd.h>\n", "only Source/Platform calls the operating system"),
    ("an import", "Installer/Source/Base/Text/Bad.cpp",
     "#import <unistd.h>\n", "only Source/Platform calls the operating system"),
    # Modules, their declarations and cycles.
    ("a module includes one it does not declare", "Source/System/Core/Bad.cpp",
     '#include "Source/System/File/File.h"\n', "Source/System/Core does not declare Source/System/File"),
    ("modules that declare each other", "Source/System/Core/CMakeLists.txt",
     CORE % " DEPS KestruneFile", "module dependency cycle"),
    ("a package module includes one it does not declare", "Source/Packages/patch/Bad.cpp",
     '#include "Source/Packages/streaming/Storage/Storage.h"\n',
     "Source/Packages/patch does not declare Source/Packages/streaming/Storage"),
    ("modules of one group folder that do not declare each other", "Source/Packages/streaming/Layer/CMakeLists.txt",
     LAYER % "KestruneStore", "Source/Packages/streaming/Layer does not declare Source/Packages/streaming/Storage"),
    ("a module inside another includes it undeclared", "Source/Packages/vardo/Auth/CMakeLists.txt", AUTH % "",
     "Source/Packages/vardo/Auth does not declare Source/Packages/vardo among"),
    ("a module includes one inside it undeclared", "Source/Packages/vardo/Bad.cpp",
     '#include "Source/Packages/vardo/Auth/Auth.h"\n', "Source/Packages/vardo does not declare Source/Packages/vardo/Auth"),
    ("a folder a module builds includes what the module does not declare", "Source/Packages/vardo/Part/Part.cpp",
     '#include "Part.h"\n#include "Source/Packages/streaming/Storage/Storage.h"\n',
     "Source/Packages/vardo does not declare Source/Packages/streaming/Storage"),
    ("an installer module includes one it does not declare", "Installer/Source/Flow/Steps/Bad.cpp",
     '#include "Installer/Source/Base/Status/Status.h"\n',
     "Installer/Source/Flow/Steps does not declare Installer/Source/Base/Status"),
    ("a module of an installer group folder includes one it does not declare", "Installer/Source/Flow/Group/Unit/Bad.cpp",
     '#include "Installer/Source/Base/Text/Text.h"\n',
     "Installer/Source/Flow/Group/Unit does not declare Installer/Source/Base/Text"),
    ("package modules that declare each other", "Source/Packages/vardo/CMakeLists.txt", STORE % " KestruneAuth",
     "module dependency cycle"),
    # No two folders include each other, yet the packages do: streaming's Layer uses the store, which uses
    # streaming's Storage.
    ("packages whose modules include each other", "Source/Packages/vardo/Store.cpp",
     '#include "Part/Part.h"\n#include "Source/Packages/streaming/Storage/Storage.h"\n', "package include cycle"),
    # A module's internal/ headers.
    ("another module includes a module's internal header", "Source/Packages/patch/Bad.cpp",
     '#include "Source/Packages/vardo/internal/Tables.h"\n', "vardo/internal/Tables.h is internal to Source/Packages/vardo"),
    ("a module inside another includes its internal header", "Source/Packages/vardo/Auth/Bad.cpp",
     '#include "../internal/Tables.h"\n', "is internal to Source/Packages/vardo"),
    ("a test of another module includes a module's internal header", "Source/Packages/patch/PatchTest.cpp",
     '#include "Source/Packages/vardo/internal/Sector.h"\n', "is internal to Source/Packages/vardo"),
    ("a tool includes a module's internal header", "Tools/tool/Bad.cpp",
     '#include "Source/Packages/vardo/internal/Sector.h"\n', "is internal to Source/Packages/vardo"),
    ("package folders that include each other", "Source/Packages/vardo/Store.cpp",
     '#include "Part/Part.h"\n#include "Source/Packages/patch/Patch.h"\n', "folder include cycle"),
    ("tool folders that include each other", "Tools/tool/Bad.cpp",
     '#include "Tools/other/Other.h"\n', "folder include cycle"),
    # The installer's layers and a layer's folder order.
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
    # Links, held to the same order as includes.
    ("a core module links a package", "Source/System/Core/CMakeLists.txt",
     CORE % " DEPS KestruneStore", "KestruneCore links KestruneStore: System may not include Packages"),
    ("a core module links the platform", "Source/System/Core/CMakeLists.txt",
     CORE % " DEPS KestruneHost", "KestruneCore links KestruneHost: Source/Platform is included only"),
    ("the platform links a package", "Source/Platform/Host/CMakeLists.txt",
     HOST % " KestruneStore", "KestruneHost links KestruneStore: Platform may not include Packages"),
    ("a package links the installer", "Source/Packages/vardo/CMakeLists.txt",
     STORE % " KestruneText", "KestruneStore links KestruneText: Packages may not include Installer"),
    ("the same through target_link_libraries", "Source/Packages/patch/CMakeLists.txt",
     PATCH + "target_link_libraries(KestrunePatch PUBLIC KestruneSteps)\n",
     "KestrunePatch links KestruneSteps: Packages may not include Installer"),
    ("a tool library links the installer", "Tools/tool/CMakeLists.txt",
     TOOL % " KestruneText", "KestruneToolCommands links KestruneText: Tools may not include Installer"),
    ("the installer links a tool library", "Installer/Source/Flow/Steps/CMakeLists.txt",
     STEPS % " KestruneToolCommands", "KestruneSteps links KestruneToolCommands: Installer may not include Tools"),
    ("an installer layer links the one above it", "Installer/Source/Base/Text/CMakeLists.txt",
     TEXT % " KestruneSteps", "KestruneText links KestruneSteps: layer Base may not include layer Flow"),
    ("a folder links one after it in its layer's order", "Installer/Source/Base/Status/CMakeLists.txt",
     STATUS % " KestruneText", "KestruneStatus links KestruneText: in Base, Status may not include Text"),
    ("production links the shared test helpers", "Installer/Source/Flow/Steps/CMakeLists.txt",
     STEPS % " KestruneTestSupport", "KestruneSteps links KestruneTestSupport: production code includes no test"),
    # A helper library production links is production, so the helper's own upward include shows.
    ("production links a test helper beside it", "Installer/Source/Flow/Steps/CMakeLists.txt",
     STEPS % " KestruneStatusTestSupport", "StatusTestSupport.h:1: #include \"Installer/Source/Flow/Steps/Steps.h\": "
     "layer Base may not include layer Flow"),
    ("libraries that link each other", "Installer/Source/Flow/Steps/CMakeLists.txt",
     STEPS % " KestruneStepsMore" + "kestrune_module(StepsMore SOURCES Steps.cpp DEPS KestruneSteps)\n",
     "library link cycle"),
]
def write_tree(root, files):
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as file:
            file.write(text)


def problems_of_change(root, files, problems):
    """What problems(tree) finds in a copy of the tree at `root` with `files` written into it."""
    copy = os.path.join(root, "case")
    shutil.copytree(root, copy, ignore=shutil.ignore_patterns("case"))
    try:
        write_tree(copy, files)
        return problems(copy)
    finally:
        shutil.rmtree(copy)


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
                problems = problems_of_change(self.root, {path: text},
                                              lambda root: check_includes.Checker(root).problems())
                self.assertTrue(any(expected in problem for problem in problems), (expected, problems))

    def test_the_layer_order_is_read_from_the_build(self):
        checker = check_includes.Checker(self.root)
        self.assertEqual(checker.layers, ["Base", "Flow"])
        self.assertEqual(checker.folder_orders, {"Base": ["Status", "Text"]})


if __name__ == "__main__":
    unittest.main()
