#!/usr/bin/env python3
"""Checks every #include line of the tree against the layers of the code base.

Both forms count: "..." (from the root, or relative to the including file) and <...> (a file of the tree
when one is there, else a system header). A file may include its own tree and the trees its row below
names. Tests (and the fuzzers and test helpers beside them) may also include the shared test helpers in
Tests/Support; production code includes no test code at all. Source/Platform is included only by itself
and by the entry points of executables, which pick the platform, and only Source/Platform calls the
operating system: no production header of the system's own interfaces (<unistd.h>, <sys/...>) is
included anywhere else. In the module trees every folder is a module: a library source there includes
only its own module and the modules its CMakeLists.txt names as dependencies, and those dependencies
form no cycle. The installer and the other packages use the archive store (Source/Packages/vardo) only
through TFile.h and the store's headers it names. In every tree the folders' include graph of
production code has no cycle. The
installer's folders stand in the layers Installer/Source/CMakeLists.txt declares, lowest first; no
folder includes one of a higher layer. A layer may order its folders the same way in its own
CMakeLists.txt (KESTRUNE_<LAYER>_FOLDERS); every file of it is then in one of them, and no folder
includes one after it.

Usage: check_includes.py [ROOT]   (exit status 1 when a line breaks a rule; each such line is printed)
"""
import fnmatch
import os
import posixpath
import re
import sys

# Tree of a path: the first row whose prefix it starts with.
TREES = [
    ("System", ["Include/", "Source/System/"]),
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
# Executables' entry points: they choose the platform, so they may include it.
ENTRY_POINTS = ["Tools/*/Main.cpp"]
# Test stand-ins for the platform: the fault layer simulates a power cut on the host's own paths.
PLATFORM_TEST_LAYERS = ["Tests/Support/FaultFileLayer.cpp"]
# Trees whose folders are modules that must declare the modules they include.
MODULE_TREES = ["Source/System/", "Source/Platform/"]
# Folders outside those trees that belong to a module: the allocator adapter is part of Memory.
MODULE_FOLDERS = {"Include/Kestrune/Sys/": "Source/System/Memory"}
# Shared test helpers, open to every test.
TEST_SUPPORT = "Tests/Support/"
# The operating system's own interfaces, which only Source/Platform calls.
OPERATING_SYSTEM_HEADER = re.compile(
    r"^(unistd|fcntl|pthread|dirent|dlfcn|poll|termios|pwd|grp|spawn|sched|semaphore|signal|netdb|"
    r"syslog|utime|windows|winsock2|ws2tcpip)\.h$|^(sys|netinet|arpa|linux|asm)/")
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
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')
LIBRARY_CALL = re.compile(r"\b(kestrune_module|kestrune_platform)\(\s*(\w+)(.*?)\)", re.S)
LINK_CALL = re.compile(r"\btarget_link_libraries\(\s*(Kestrune\w+)(.*?)\)", re.S)
KEYWORDS = {"SOURCES", "DEPS", "PLATFORM", "PUBLIC", "PRIVATE", "INTERFACE"}


def tree_of(path):
    for name, prefixes in TREES:
        if any(path.startswith(prefix) for prefix in prefixes):
            return name
    return None


def is_test_code(path):
    name = os.path.basename(path)
    return "Test" in name or name.startswith("Fuzz") or "/Test/" in path or path.startswith(("Tests/", "Bench/"))


def module_of(path):
    """The module folder of a path in a module tree ("Source/System/File"), else None."""
    for folder, module in MODULE_FOLDERS.items():
        if path.startswith(folder):
            return module
    for tree in MODULE_TREES:
        if path.startswith(tree):
            parts = path[len(tree):].split("/")
            return tree + parts[0] if len(parts) > 1 else None
    return None


def read_cmake(root, folder):
    path = os.path.join(root, folder, "CMakeLists.txt")
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8") as file:
        return re.sub(r"#.*", "", file.read())


def read_modules(root):
    """Each module folder's libraries and the Kestrune libraries they depend on."""
    libraries, dependencies = {}, {}
    for tree in MODULE_TREES:
        if not os.path.isdir(os.path.join(root, tree)):
            continue
        for entry in sorted(os.listdir(os.path.join(root, tree))):
            folder = tree + entry
            text = read_cmake(root, folder)
            if text is None:
                continue
            names, uses = set(), set()
            for _, name, arguments in LIBRARY_CALL.findall(text):
                names.add("Kestrune" + name)
                section = None
                for word in arguments.split():
                    if word in KEYWORDS:
                        section = word
                    elif section == "DEPS" and word.startswith("Kestrune"):
                        uses.add(word)
            for name, arguments in LINK_CALL.findall(text):
                if name in names:
                    uses.update(word for word in arguments.split() if word.startswith("Kestrune"))
            libraries[folder] = names
            dependencies[folder] = uses - names
    owner = {library: folder for folder, names in libraries.items() for library in names}
    return {folder: {owner[use] for use in uses if use in owner} for folder, uses in dependencies.items()}


def read_library_folders(root):
    """Folders whose sources a library of a folder above them builds, mapped to that folder."""
    owners = {}
    for folder, _, files in walk_tree(root):
        if "CMakeLists.txt" not in files:
            continue
        folder = os.path.relpath(folder, root).replace(os.sep, "/")
        for _, _, arguments in LIBRARY_CALL.findall(read_cmake(root, folder)):
            for word in arguments.split():
                if "/" in word and word.endswith(SOURCE_SUFFIXES) and "$" not in word:
                    owners[posixpath.normpath(posixpath.join(folder, posixpath.dirname(word)))] = folder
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
        self.modules = read_modules(root)
        self.layers = read_installer_layers(root)
        self.folder_orders = read_folder_orders(root, self.layers)
        self.archive_face = read_archive_face(root)
        self.library_folders = read_library_folders(root)
        self.folder_graph = {}

    def library_folder(self, folder):
        """The folder whose library builds the sources of `folder`."""
        while folder in self.library_folders and self.library_folders[folder] != folder:
            folder = self.library_folders[folder]
        return folder

    def broken_system_rule(self, path, name):
        if OPERATING_SYSTEM_HEADER.search(name) and tree_of(path) != "Platform" and not is_test_code(path):
            return "only Source/Platform calls the operating system (<%s>)" % name
        return None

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

    def broken_rule(self, path, target):
        """Why including the tree file `target` from `path` breaks a rule, or None."""
        source_tree, target_tree = tree_of(path), tree_of(target)
        if source_tree is None or target_tree is None:
            return None
        test = is_test_code(path)
        if is_test_code(target) and not test:
            return "production code includes no test code"
        if target_tree == "Platform":
            allowed = ENTRY_POINTS + PLATFORM_TEST_LAYERS
            if source_tree != "Platform" and not any(fnmatch.fnmatch(path, p) for p in allowed):
                return "Source/Platform is included only by the platform itself and by executables' entry points"
            return None
        if target.startswith(TEST_SUPPORT) and test:
            return None
        if target_tree != source_tree and target_tree not in MAY_INCLUDE[source_tree]:
            return "%s may not include %s (the tree above it or beside it)" % (source_tree, target_tree)
        if test:
            return None
        if (target.startswith(ARCHIVE_STORE) and not path.startswith(ARCHIVE_STORE) and source_tree in FACE_USERS
                and target not in self.archive_face):
            return "the archive store is used through %s and the headers it names" % ARCHIVE_FACE
        source_module, target_module = module_of(path), module_of(target)
        if source_module and target_module and source_module != target_module:
            if target_module not in self.modules.get(source_module, ()):
                return "%s does not declare %s among its DEPS" % (source_module, target_module)
        return self.broken_layer_rule(path, target)

    def broken_folder_declaration(self, path):
        """Why a file of a layer that orders its folders stands outside them, or None."""
        layer = layer_of(path, self.layers)
        order = self.folder_orders.get(self.layers[layer]) if layer is not None and layer >= 0 else None
        folder = layer_folder_of(path)
        if order and folder is not None and folder not in order:
            return "%s is in none of the folders of %s (%s)" % (path, self.layers[layer], " ".join(order))
        return None

    def check_line(self, path, line):
        match = INCLUDE_LINE.match(line)
        if not match:
            return None
        form, name = match.groups()
        target = resolve(self.root, path, form, name)
        if target is None:
            return self.broken_system_rule(path, name) if form == "<" else None
        source_folder = self.library_folder(posixpath.dirname(path))
        target_folder = self.library_folder(posixpath.dirname(target))
        if not is_test_code(path) and source_folder != target_folder:
            self.folder_graph.setdefault(source_folder, set()).add(target_folder)
        return self.broken_rule(path, target)

    def problems(self):
        """Every broken rule, one text each."""
        found = []
        cycle = find_cycle(self.modules)
        if cycle:
            found.append("module dependency cycle: " + " -> ".join(cycle))
        for path in source_files(self.root):
            rule = self.broken_folder_declaration(path)
            if rule:
                found.append(rule)
            with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as file:
                for number, line in enumerate(file, 1):
                    rule = self.check_line(path, line)
                    if rule:
                        found.append("%s:%d: %s: %s" % (path, number, line.strip(), rule))
        cycle = find_cycle(self.folder_graph)
        if cycle:
            found.append("folder include cycle: " + " -> ".join(cycle))
        return found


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
        print("include check: %d problem(s)" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
