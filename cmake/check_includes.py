#!/usr/bin/env python3
"""Checks every #include "..." line of the tree against the layers of the code base.

A file may include its own layer and the layers its row below names. Tests (and the fuzzers and test
helpers beside them) may also include the shared test helpers in Tests/Support. Source/Platform is
included only by itself and by the entry points of executables, which pick the platform. In the module
trees every folder is a module: a library source there includes only its own module and the modules its
CMakeLists.txt names as dependencies, and those dependencies form no cycle.

Usage: check_includes.py [ROOT]   (exit status 1 when a line breaks a rule; each such line is printed)
"""
import fnmatch
import os
import re
import sys

# Layer of a path: the first row whose prefix it starts with.
LAYERS = [
    ("System", ["Include/", "Source/System/"]),
    ("Platform", ["Source/Platform/"]),
    ("Packages", ["Source/Packages/"]),
    ("Installer", ["Installer/"]),
    ("Top", ["Tools/", "Tests/", "Bench/", "Samples/"]),
]
# What each layer may include besides itself.
MAY_INCLUDE = {
    "System": [],
    "Platform": ["System"],
    "Packages": ["System"],
    "Installer": ["System", "Packages"],
    "Top": ["System", "Packages", "Installer"],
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

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
LIBRARY_CALL = re.compile(r"\b(kestrune_module|kestrune_platform)\(\s*(\w+)(.*?)\)", re.S)
LINK_CALL = re.compile(r"\btarget_link_libraries\(\s*(Kestrune\w+)(.*?)\)", re.S)
KEYWORDS = {"SOURCES", "DEPS", "PLATFORM", "PUBLIC", "PRIVATE", "INTERFACE"}


def layer_of(path):
    for name, prefixes in LAYERS:
        if any(path.startswith(prefix) for prefix in prefixes):
            return name
    return None


def is_test_code(path):
    name = os.path.basename(path)
    return "Test" in name or name.startswith("Fuzz") or path.startswith("Tests/")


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


def read_modules(root):
    """Each module folder's libraries and the Kestrune libraries they depend on."""
    libraries, dependencies = {}, {}
    for tree in MODULE_TREES:
        for entry in sorted(os.listdir(os.path.join(root, tree))):
            folder = tree + entry
            cmake = os.path.join(root, folder, "CMakeLists.txt")
            if not os.path.isfile(cmake):
                continue
            with open(cmake, encoding="utf-8") as file:
                text = re.sub(r"#.*", "", file.read())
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


def find_cycle(graph):
    """One dependency cycle of the module graph as a list of folders, or None."""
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


def broken_rule(path, target, modules):
    """Why including `target` from `path` breaks a rule, or None."""
    source_layer, target_layer = layer_of(path), layer_of(target)
    if source_layer is None or target_layer is None:
        return None
    test = is_test_code(path)
    if target_layer == "Platform":
        allowed = ENTRY_POINTS + PLATFORM_TEST_LAYERS
        if source_layer != "Platform" and not any(fnmatch.fnmatch(path, p) for p in allowed):
            return "Source/Platform is included only by the platform itself and by executables' entry points"
        return None
    if target.startswith(TEST_SUPPORT) and test:
        return None
    if target_layer != source_layer and target_layer not in MAY_INCLUDE[source_layer]:
        return "%s may not include %s (the layer above it or beside it)" % (source_layer, target_layer)
    source_module, target_module = module_of(path), module_of(target)
    if source_module and target_module and source_module != target_module and not test:
        if target_module not in modules.get(source_module, ()):
            return "%s does not declare %s among its DEPS" % (source_module, target_module)
    return None


def source_files(root):
    tops = sorted({prefix.split("/")[0] for _, prefixes in LAYERS for prefix in prefixes})
    for top in tops:
        for folder, subfolders, files in os.walk(os.path.join(root, top)):
            subfolders.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    modules = read_modules(root)
    failures = 0
    cycle = find_cycle(modules)
    if cycle:
        print("module dependency cycle: " + " -> ".join(cycle))
        failures += 1
    for path in source_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as file:
            for number, line in enumerate(file, 1):
                match = INCLUDE_LINE.match(line)
                rule = match and broken_rule(path, match.group(1), modules)
                if rule:
                    print("%s:%d: %s: %s" % (path, number, line.strip(), rule))
                    failures += 1
    if failures:
        print("include check: %d problem(s)" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
