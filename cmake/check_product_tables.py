#!/usr/bin/env python3
"""Checks docs/ProductTables.md against the installer's code: every key the code looks up in the
product tables (ProductDefs.xml, ProductData.xml) stands in the document's tables, and every key the
document's tables list is read somewhere in the installer.

    check_product_tables.py REPOSITORY

Exits 1 with one line per difference.
"""
import os
import re
import sys

# A look-up in a product table: through the table's getter or a variable the code binds it to.
TABLE = r"(?:GetInstallerProductData\(\)|GetInstallerProductDefs\(\)|\bproduct|\bproductData|\bdefs)"
LOOKUP = re.compile(TABLE + r'\.(?:Has|Expand)\("\{?([A-Za-z0-9_]+)\}?"')
# The document's sections of those two tables, and the keys of their rows ("| `Key`, `Other` | ...").
SECTIONS = ("## ProductDefs.xml", "## ProductData.xml")
ROW = re.compile(r"^\| (`[A-Za-z0-9_]+`(?:, `[A-Za-z0-9_]+`)*) \|")


def code_files(root):
    for folder, _, files in os.walk(os.path.join(root, "Installer", "Source")):
        for name in files:
            if name.endswith((".cpp", ".h")) and "Test" not in name and "Fuzz" not in name:
                yield os.path.join(folder, name)


def document_keys(path):
    keys = {}
    section = None
    with open(path, encoding="utf-8") as document:
        for number, line in enumerate(document, 1):
            if line.startswith("## "):
                section = line.strip() if line.startswith(SECTIONS) else None
            elif section and (row := ROW.match(line)):
                for key in re.findall(r"`([A-Za-z0-9_]+)`", row.group(1)):
                    keys[key] = number
    return keys


def main():
    root = sys.argv[1]
    document = os.path.join(root, "docs", "ProductTables.md")
    documented = document_keys(document)
    read = {}
    texts = []
    for path in code_files(root):
        with open(path, encoding="utf-8") as source:
            text = source.read()
        texts.append(text)
        for match in LOOKUP.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            read.setdefault(match.group(1), f"{os.path.relpath(path, root)}:{line}")
    problems = [f"{place}: the installer reads the product key {key}, which docs/ProductTables.md does not list"
                for key, place in sorted(read.items()) if key not in documented]
    code = "\n".join(texts)
    problems += [f"docs/ProductTables.md:{line}: the key {key} is read nowhere in the installer"
                 for key, line in sorted(documented.items())
                 if f'"{key}"' not in code and "{" + key + "}" not in code]
    if not documented:
        problems.append("docs/ProductTables.md: no keys found in its product tables")
    for problem in problems:
        print(problem)
    if problems:
        print("docs/Developing.md lists what each check holds")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
