#!/usr/bin/env python3
"""Checks every #include line and every link of the tree against the layers of the code base.

Both include forms count: "..." (from the root, or relative to the including file) and <...> (a file of
the tree when one is there, else a header from outside it); a file is named in quotes or angle brackets,
never through a macro. A file may include its own tree and the trees its row below names, and a library
links only libraries it may include. Test code is what the build says it is: the sources of the test and
fuzz targets and of the libraries and programs only they use, everything under Tests/ and Bench/, the
headers of those sources, and the headers no production file includes. Tests may also include the shared
test helpers in Tests/Support; production code includes and links no test code at all. Source/Platform
is included only by itself and by the entry points of executables, which pick the platform, and only
executables and tests link it. Outside Source/Platform production code includes only the standard
headers, the compiler's and the third-party libraries its tree's row below names: Source/Platform alone
calls the operating system, and SDL2 is used there alone (the window and sound backends), tests
included. In the module trees (Source/System, Source/Platform, Source/Packages and Installer) a module is
a folder whose CMakeLists.txt makes a module library (kestrune_module or kestrune_platform); a file belongs
to the module whose library builds its folder, else to the deepest module folder above it, so a module
may stand inside another (Source/Packages/vardo/Auth in vardo) or in a group folder that is none
(Source/Packages/streaming/Transport, Installer/Source/Engine/FileList/Shortcuts). A library source
includes only its own module and the modules whose libraries its module names among its DEPS (or links),
and those dependencies form no cycle; no library links in a cycle. The package folders of
Source/Packages (vardo, streaming, ...) include one another in no cycle either. A header in an internal/
folder of a module (Source/Packages/vardo/internal/FileLookup.h) is the module's own: no file of
another module or outside the module trees includes it, tests included. The installer and the other packages use the archive store
(Source/Packages/vardo) only through TFile.h and the store's headers it names. In every tree the
folders' include graph of production code has no cycle. The installer's folders stand in the layers
Installer/Source/CMakeLists.txt declares, lowest first; no folder includes or links one of a higher
layer. A layer may order its folders the same way in its own CMakeLists.txt (KESTRUNE_<LAYER>_FOLDERS);
every file of it is then in one of them, and no folder includes or links one after it.

Usage: check_includes.py [ROOT]   (exit status 1 when a line breaks a rule; each such line is printed)
"""
import fnmatch
import os
import posixpath
import re
import sys

# Tree of a path: the first row whose prefix it starts with.
TREES = [
    ("System", ["Source/System/"]),
    ("Platform", ["Source/Platform/"]),
    ("Packages", ["Source/Packages/"]),
    ("Installer", ["Installer/"]),
    ("Tools", ["Tools/"]),
    ("Top", ["Tests/", "Bench/", "Samples/"]),
]
# What each tree may include besides itself.
MAY_INCLUDE = {
    "System": [],
    "Platform": ["System"],
    "Packages": ["System"],
    "Installer": ["System", "Packages"],
    "Tools": ["System", "Packages"],
    "Top": ["System", "Packages", "Installer", "Tools"],
}
# Folders that hold only test code: the shared helpers and end-to-end scripts, and the benchmarks.
TEST_TREES = ("Tests/", "Bench/")
# Executables' entry points: they choose the platform, so they may include it.
ENTRY_POINTS = ["Tools/*/Main.cpp"]
# Test stand-ins for the platform: the fault layer simulates a power cut on the host's own paths.
PLATFORM_TEST_LAYERS = ["Tests/Support/FaultFileLayer.cpp"]
# Trees whose folders are modules that must declare the modules they include.
MODULE_TREES = ["Source/System/", "Source/Platform/", "Source/Packages/", "Installer/"]
# The tree whose top folders are packages, whose includes form no cycle among them.
PACKAGES = "Source/Packages/"
# The folder of a module's own headers, which only the module includes.
INTERNAL = "internal"
# Shared test helpers, open to every test.
TEST_SUPPORT = "Tests/Support/"
# The headers from outside the tree that production code of each tree may include besides the standard
# and the compiler's ones. Source/Platform, the stand-in for the operating system, may include any.
THIRD_PARTY_HEADERS = {
    "System": ["zlib.h", "bzlib.h", "libdeflate.h", "lzma/*", "png.h"],
    "Packages": ["zlib.h", "bzlib.h", "curl/*", "openssl/*"],
    "Installer": ["expat.h", "pcre2.h", "popt.h", "ft2build.h", "freetype/*", "fontconfig/*", "jpeglib.h",
                  "libmng.h", "litehtml.h", "gumbo.h", "ogg/*", "vorbis/*", "theora/*"],
    "Tools": [],
    "Top": [],
}
# The C++ standard library's headers, and the C library's that carry no operating-system interface.
STANDARD_HEADERS = set("""
    algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
    condition_variable coroutine deque exception execution expected filesystem format forward_list
    fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator latch limits
    list locale map memory memory_resource mutex new numbers numeric optional ostream queue random ranges
    ratio regex scoped_allocator semaphore set shared_mutex source_location span sstream stack stdexcept
    stop_token streambuf string string_view syncstream system_error thread tuple type_traits typeindex
    typeinfo unordered_map unordered_set utility valarray variant vector version
    cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg cstddef
    cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype
    assert.h ctype.h errno.h float.h inttypes.h limits.h math.h stdarg.h stddef.h stdint.h stdio.h
    stdlib.h string.h wchar.h
""".split())
# The compiler's own headers (instruction-set intrinsics and CPU identification).
COMPILER_HEADER = re.compile(r"^(\w*intrin\.h|cpuid\.h|arm_neon\.h)$")
# SDL2, which the platform's window and sound backends wrap. The benchmarks may measure against it.
SDL_HEADER = re.compile(r"^(SDL2/|SDL\.h$|SDL_\w+\.h$)")
SDL_USERS = ["Source/Platform/", "Bench/"]
# The archive store, which the installer, the other packages and the tools use only through its public
# face: its face header and the store's headers that header's opening comment names.
ARCHIVE_STORE = "Source/Packages/vardo/"
ARCHIVE_FACE = ARCHIVE_STORE + "TFile.h"
FACE_USERS = ["Installer", "Packages", "Tools"]
HEADER_NAME = re.compile(r"[\w/]+\.h\b")
# The installer's layers are the folders this file declares, lowest first.
INSTALLER_SOURCE = "Installer/Source/"
LAYER_DECLARATION = re.compile(r"\bset\(\s*KESTRUNE_INSTALLER_LAYERS\s+([^)]*)\)")
# A layer may order its folders the same way, lowest first, in its own CMakeLists.txt
# (set(KESTRUNE_ENGINE_FOLDERS ...) in Installer/Source/Engine).
FOLDER_DECLARATION = r"\bset\(\s*KESTRUNE_%s_FOLDERS\s+([^)]*)\)"

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
HEADER_SUFFIXES = (".h", ".hpp", ".inc")
# An include directive, after any comments that open its line; the rest names the file.
DIRECTIVE = re.compile(r"^\s*(?:/\*.*?\*/\s*)*#\s*(?:include|include_next|import)\b\s*(.*)")
NAMED_FILE = re.compile(r'^(["<])([^">]+)[">]')
# The build's targets: module and platform libraries, tests, fuzzers, executables, plain libraries.
TARGET_CALL = re.compile(r"\b(kestrune_module|kestrune_platform|kestrune_test|kestrune_fuzzer|kestrune_executable|"
                         r"kestrune_test_program|add_library|add_executable|target_link_libraries)\(\s*([\w-]+)(.*?)\)",
                         re.S)
MODULE_COMMANDS = {"kestrune_module", "kestrune_platform"}
LIBRARY_COMMANDS = MODULE_COMMANDS | {"add_library"}
# Tests, fuzzers and the programs tests run as children.
TEST_COMMANDS = {"kestrune_test", "kestrune_fuzzer", "kestrune_test_program"}
KEYWORDS = {"SOURCES", "DEPS", "LIBS", "PLATFORM", "PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "OBJECT", "SHARED"}
LINK_SECTIONS = {"DEPS", "LIBS", "PUBLIC", "PRIVATE", "INTERFACE"}
WRAPPED_LINK = re.compile(r"^\$<[A-Z_]+:(.*)>$")


def tree_of(path):
    for name, prefixes in TREES:
        if any(path.startswith(prefix) for prefix in prefixes):
            return name
    return None


def in_module_tree(path):
    return any(path.startswith(tree) for tree in MODULE_TREES)


def read_cmake(root, folder):
    path = os.path.join(root, folder, "CMakeLists.txt")
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8") as file:
        return re.sub(r"#.*", "", file.read())


class Target:
    """One target of the build: its command, folder, sources and the targets it links."""

    def __init__(self, command, name, folder):
        self.command, self.name, self.folder = command, name, folder
        self.sources, self.links = [], set()
        self.test = command in TEST_COMMANDS or folder.startswith(TEST_TREES)

    def cmake_path(self):
        return self.folder + "/CMakeLists.txt"


def source_path(folder, word):
    """The tree path of a source word of a CMakeLists.txt, or None for a generated or variable one."""
    word = word.replace("${CMAKE_CURRENT_SOURCE_DIR}/", "")
    if word.startswith("${PROJECT_SOURCE_DIR}/"):
        return word[len("${PROJECT_SOURCE_DIR}/"):]
    return None if "$" in word else posixpath.normpath(posixpath.join(folder, word))


def read_targets(root):
    """Every target the CMakeLists.txt files of the tree declare, by name, test-ness marked."""
    targets, links = {}, []
    for folder, _, files in walk_tree(root):
        if "CMakeLists.txt" not in files:
            continue
        folder = os.path.relpath(folder, root).replace(os.sep, "/")
        for command, name, arguments in TARGET_CALL.findall(read_cmake(root, folder)):
            if command == "target_link_libraries":
                links.append((name, arguments.split()))
                continue
            target = Target(command, "Kestrune" + name if command in MODULE_COMMANDS else name, folder)
            section = None
            for word in arguments.split():
                if word in KEYWORDS:
                    section = word
                elif section in LINK_SECTIONS:
                    target.links.add(WRAPPED_LINK.sub(r"\1", word))
                elif section != "PLATFORM" and word.endswith(SOURCE_SUFFIXES) and source_path(folder, word):
                    target.sources.append(source_path(folder, word))
            targets[target.name] = target
    for name, words in links:
        if name in targets:
            targets[name].links.update(WRAPPED_LINK.sub(r"\1", word) for word in words)
    for target in targets.values():
        target.links = {name for name in target.links if name in targets} - {target.name}
    mark_test_helpers(targets)
    return targets


def mark_test_helpers(targets):
    """Marks the plain libraries only test code links as test code (a module library is production, and
    executables link the platform's libraries without naming them)."""
    linkers = {}
    for target in targets.values():
        for name in target.links:
            linkers.setdefault(name, set()).add(target.name)
    changed = True
    while changed:
        changed = False
        for target in targets.values():
            users = linkers.get(target.name)
            if (not target.test and target.command == "add_library" and users
                    and all(targets[user].test for user in users)):
                target.test = changed = True


def read_module_folders(targets):
    """The module folders of the module trees: those whose CMakeLists.txt makes a module library."""
    return {target.folder for target in targets.values()
            if target.command in MODULE_COMMANDS and in_module_tree(target.cmake_path())}


def read_modules(targets, module_folders):
    """Each module folder mapped to the module folders its libraries depend on."""
    names = {}
    for target in targets.values():
        if target.command in LIBRARY_COMMANDS and target.folder in module_folders:
            names.setdefault(target.folder, set()).add(target.name)
    owner = {name: folder for folder, libraries in names.items() for name in libraries}
    return {folder: {owner[use] for name in libraries for use in targets[name].links if use in owner} - {folder}
            for folder, libraries in names.items()}


def read_library_folders(targets):
    """Folders whose sources a library of a folder above them builds, mapped to that folder."""
    owners = {}
    for target in targets.values():
        if target.command in MODULE_COMMANDS:
            for source in target.sources:
                if posixpath.dirname(source) != target.folder:
                    owners[posixpath.dirname(source)] = target.folder
    return owners


def read_installer_layers(root):
    """The installer's layer folders, lowest first (empty when none are declared)."""
    text = read_cmake(root, INSTALLER_SOURCE.rstrip("/")) or ""
    match = LAYER_DECLARATION.search(text)
    return match.group(1).split() if match else []


def read_folder_orders(root, layers):
    """Each layer that orders its folders, mapped to its folders, lowest first."""
    orders = {}
    for layer in layers:
        text = read_cmake(root, INSTALLER_SOURCE + layer) or ""
        match = re.search(FOLDER_DECLARATION % layer.upper(), text)
        if match:
            orders[layer] = match.group(1).split()
    return orders


def read_archive_face(root):
    """The archive store's public headers: the face header and the store's headers it names."""
    path = os.path.join(root, ARCHIVE_FACE)
    if not os.path.isfile(path):
        return set()
    with open(path, encoding="utf-8") as file:
        opening = file.read().split("#pragma once")[0]  # the comment that says what the face is
    named = {ARCHIVE_STORE + name for name in HEADER_NAME.findall(opening)}
    return {ARCHIVE_FACE} | {name for name in named if os.path.isfile(os.path.join(root, name))}


def find_cycle(graph):
    """One cycle of the graph as a list of nodes, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for next_node in sorted(graph.get(node, ())):
            if state.get(next_node) == "open":
                return path[path.index(next_node):] + [next_node]
            if next_node not in state:
                cycle = visit(next_node, path + [next_node])
                if cycle:
                    return cycle
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node, [node])
            if cycle:
                return cycle
    return None


def resolve(root, path, form, name):
    """The tree path an include line names, or None for a header from outside the tree."""
    candidates = [name] if form == "<" else [posixpath.join(posixpath.dirname(path), name), name]
    for candidate in candidates:
        candidate = posixpath.normpath(candidate)
        if not candidate.startswith("../") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def logical_lines(text):
    """(number, line) of each line of a source, a line continued with a backslash joined to the next."""
    pending, start = "", None
    for number, line in enumerate(text.split("\n"), 1):
        if start is None:
            start = number
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        yield start, pending + line
        pending, start = "", None


def layer_of(path, layers):
    """The index of the installer layer of a path, None outside Installer/Source, -1 in no layer."""
    if not path.startswith(INSTALLER_SOURCE):
        return None
    top = path[len(INSTALLER_SOURCE):].split("/")[0]
    return layers.index(top) if top in layers else -1


def layer_folder_of(path):
    """The folder of a path in its installer layer ("FileList" of Installer/Source/Engine/FileList/x.h)."""
    parts = path[len(INSTALLER_SOURCE):].split("/")
    return parts[1] if len(parts) > 2 else None


class Checker:
    def __init__(self, root):
        self.root = root
        self.targets = read_targets(root)
        self.module_folders = read_module_folders(self.targets)
        self.modules = read_modules(self.targets, self.module_folders)
        self.layers = read_installer_layers(root)
        self.folder_orders = read_folder_orders(root, self.layers)
        self.archive_face = read_archive_face(root)
        self.library_folders = read_library_folders(self.targets)
        self.includes = self.read_includes()
        self.test_files = self.find_test_files()
        self.folder_graph = {}

    def read_includes(self):
        """Each source file's include directives: (line number, text, form, name, tree path or None)."""
        includes = {}
        for path in source_files(self.root):
            with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as file:
                text = file.read()
            found = includes[path] = []
            for number, line in logical_lines(text):
                directive = DIRECTIVE.match(line)
                if directive:
                    named = NAMED_FILE.match(directive.group(1))
                    form, name = named.groups() if named else (None, directive.group(1).strip())
                    target = resolve(self.root, path, form, name) if named else None
                    found.append((number, line.strip(), form, name, target))
        return includes

    def find_test_files(self):
        """The files that are test code: what only test targets build, the test trees, the headers of
        test sources, and the headers no production file includes."""
        production = {}
        for target in self.targets.values():
            for source in target.sources:
                production[source] = production.get(source, False) or not target.test

        def declared(path):  # True for test code, False for production, None when its includers decide
            if path.startswith(TEST_TREES):
                return True
            stem = posixpath.splitext(path)[0]
            for source in [path] + [stem + suffix for suffix in (".cpp", ".cc", ".c")]:
                if source in production:
                    return not production[source]
            return None if path.endswith(HEADER_SUFFIXES) else False

        kinds = {path: declared(path) for path in self.includes}
        reached = [path for path, test in kinds.items() if test is False]
        while reached:
            for *_, target in self.includes[reached.pop()]:
                if target in kinds and kinds[target] is None:
                    kinds[target] = False
                    reached.append(target)
        return {path for path, test in kinds.items() if test is not False}

    def is_test_code(self, path):
        return path in self.test_files

    def library_folder(self, folder):
        """The folder whose library builds the sources of `folder`."""
        while folder in self.library_folders and self.library_folders[folder] != folder:
            folder = self.library_folders[folder]
        return folder

    def module_of(self, path):
        """The module of a path in a module tree: the module whose library builds its folder, else the
        deepest module folder above it (Source/Packages/vardo/Auth inside Source/Packages/vardo); None
        outside every module."""
        if not in_module_tree(path):
            return None
        folder = self.library_folder(outside_internal(posixpath.dirname(path)))
        while folder and folder not in self.module_folders:
            folder = posixpath.dirname(folder)
        return folder or None

    def broken_header_rule(self, path, name):
        """Why including `name`, a header from outside the tree, from `path` breaks a rule, or None."""
        tree = tree_of(path)
        if SDL_HEADER.search(name):
            if any(path.startswith(user) for user in SDL_USERS):
                return None
            return "SDL2 is used only in Source/Platform (<%s>)" % name
        if tree in (None, "Platform") or self.is_test_code(path):
            return None
        if name in STANDARD_HEADERS or COMPILER_HEADER.search(name):
            return None
        if any(fnmatch.fnmatch(name, pattern) for pattern in THIRD_PARTY_HEADERS.get(tree, ())):
            return None
        return ("only Source/Platform calls the operating system (<%s> is neither a standard header nor one "
                "of the libraries %s uses)" % (name, tree))

    def broken_layer_rule(self, path, target):
        source_layer, target_layer = layer_of(path, self.layers), layer_of(target, self.layers)
        if not self.layers or source_layer is None:
            return None
        if source_layer < 0:
            return "%s is in none of the installer's layers (%s)" % (path, " ".join(self.layers))
        if target_layer is not None and target_layer > source_layer:
            return "layer %s may not include layer %s above it" % (self.layers[source_layer],
                                                                   self.layers[target_layer])
        return self.broken_folder_order(path, target) if target_layer == source_layer else None

    def broken_folder_order(self, path, target):
        layer = self.layers[layer_of(path, self.layers)]
        order = self.folder_orders.get(layer)
        source, target = layer_folder_of(path), layer_folder_of(target)
        if not order or source not in order or target not in order:
            return None  # a folder outside the order is reported once for each of its files
        if order.index(target) > order.index(source):
            return "in %s, %s may not include %s above it" % (layer, source, target)
        return None

    def broken_folder_declaration(self, path):
        """Why a file of a layer that orders its folders stands outside them, or None."""
        layer = layer_of(path, self.layers)
        order = self.folder_orders.get(self.layers[layer]) if layer is not None and layer >= 0 else None
        folder = layer_folder_of(path)
        if order and folder is not None and folder not in order:
            return "%s is in none of the folders of %s (%s)" % (path, self.layers[layer], " ".join(order))
        return None

    def broken_tree_rule(self, path, target, test, target_test, platform_users):
        """The rules an include and a link share, for `path` (a test when `test`) using `target`."""
        source_tree, target_tree = tree_of(path), tree_of(target)
        if source_tree is None or target_tree is None:
            return None
        if target_test and not test:
            return "production code includes no test code"
        if target_tree == "Platform":
            if source_tree != "Platform" and not platform_users:
                return "Source/Platform is included only by the platform itself and by executables' entry points"
            return None
        if target.startswith(TEST_SUPPORT) and test:
            return None
        if target_tree != source_tree and target_tree not in MAY_INCLUDE[source_tree]:
            return "%s may not include %s (the tree above it or beside it)" % (source_tree, target_tree)
        return None if test else self.broken_layer_rule(path, target)

    def broken_rule(self, path, target):
        """Why including the tree file `target` from `path` breaks a rule, or None."""
        test = self.is_test_code(path)
        allowed = ENTRY_POINTS + PLATFORM_TEST_LAYERS
        rule = self.broken_tree_rule(path, target, test, self.is_test_code(target),
                                     any(fnmatch.fnmatch(path, pattern) for pattern in allowed))
        if rule or test or tree_of(path) is None or tree_of(target) in (None, "Platform"):
            return rule
        if (target.startswith(ARCHIVE_STORE) and not path.startswith(ARCHIVE_STORE) and tree_of(path) in FACE_USERS
                and target not in self.archive_face):
            return "the archive store is used through %s and the headers it names" % ARCHIVE_FACE
        source_module, target_module = self.module_of(path), self.module_of(target)
        if source_module and target_module and source_module != target_module:
            if target_module not in self.modules.get(source_module, ()):
                return "%s does not declare %s among its DEPS" % (source_module, target_module)
        return None

    def broken_link_rule(self, target, library):
        """Why the target's link of `library` breaks a rule, or None: a library links what it may include."""
        executable = target.command not in LIBRARY_COMMANDS
        platform_test_layer = any(fnmatch.fnmatch(source, pattern)
                                  for source in target.sources for pattern in PLATFORM_TEST_LAYERS)
        return self.broken_tree_rule(target.cmake_path(), library.cmake_path(), target.test, library.test,
                                     executable or platform_test_layer)

    def broken_internal_rule(self, path, target):
        """Why including `target`, a header of a module's internal/ folder, from `path` breaks a rule, or None."""
        if INTERNAL not in posixpath.dirname(target).split("/"):
            return None
        module = self.module_of(target)
        if module is None or self.module_of(path) == module:
            return None
        return "%s is internal to %s" % (target, module)

    def check_include(self, path, form, name, target):
        if form is None:
            return "an include names its file in quotes or angle brackets, not through a macro (%s)" % name
        if target is None:
            return self.broken_header_rule(path, name)
        internal = self.broken_internal_rule(path, target)
        if internal:
            return internal
        source_folder = self.library_folder(outside_internal(posixpath.dirname(path)))
        target_folder = self.library_folder(outside_internal(posixpath.dirname(target)))
        if not self.is_test_code(path) and source_folder != target_folder:
            self.folder_graph.setdefault(source_folder, set()).add(target_folder)
        return self.broken_rule(path, target)

    def problems(self):
        """Every broken rule, one text each."""
        found = []
        cycle = find_cycle(self.modules)
        if cycle:
            found.append("module dependency cycle: " + " -> ".join(cycle))
        cycle = find_cycle({name: target.links for name, target in self.targets.items()})
        if cycle:
            found.append("library link cycle: " + " -> ".join(cycle))
        for name in sorted(self.targets):
            target = self.targets[name]
            for library in sorted(target.links):
                rule = self.broken_link_rule(target, self.targets[library])
                if rule:
                    found.append("%s: %s links %s: %s" % (target.cmake_path(), name, library, rule))
        for path, includes in self.includes.items():
            rule = self.broken_folder_declaration(path)
            if rule:
                found.append(rule)
            for number, line, form, name, target in includes:
                rule = self.check_include(path, form, name, target)
                if rule:
                    found.append("%s:%d: %s: %s" % (path, number, line, rule))
        cycle = find_cycle(self.folder_graph)
        if cycle:
            found.append("folder include cycle: " + " -> ".join(cycle))
        cycle = find_cycle(package_graph(self.folder_graph))
        if cycle:
            found.append("package include cycle: " + " -> ".join(cycle))
        return found


def outside_internal(folder):
    """The folder an internal/ folder stands in (itself for any other folder): its headers are that
    folder's own."""
    parts = folder.split("/")
    return "/".join(parts[:parts.index(INTERNAL)]) if INTERNAL in parts else folder


def package_of(folder):
    """The package folder of a folder of Source/Packages ("Source/Packages/streaming"), else None."""
    if not folder.startswith(PACKAGES):
        return None
    return PACKAGES + folder[len(PACKAGES):].split("/")[0]


def package_graph(folder_graph):
    """The folders' include graph seen from the packages: which package includes which other."""
    graph = {}
    for folder, uses in folder_graph.items():
        package = package_of(folder)
        for use in uses:
            if package and package_of(use) not in (None, package):
                graph.setdefault(package, set()).add(package_of(use))
    return graph


def walk_tree(root):
    """os.walk over the trees' top folders, in a stable order."""
    for top in sorted({prefix.split("/")[0] for _, prefixes in TREES for prefix in prefixes}):
        for folder, subfolders, files in os.walk(os.path.join(root, top)):
            subfolders.sort()
            yield folder, subfolders, sorted(files)


def source_files(root):
    for folder, _, files in walk_tree(root):
        for name in files:
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    checker = Checker(root)
    if checker.layers:
        print("installer layers, lowest first: " + " < ".join(checker.layers))
    for layer, order in checker.folder_orders.items():
        print("%s folders, lowest first: %s" % (layer, " < ".join(order)))
    problems = checker.problems()
    for problem in problems:
        print(problem)
    if problems:
        print("include check: %d problem(s); docs/Developing.md, \"Layers and includes\", says how to mend them"
              % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
