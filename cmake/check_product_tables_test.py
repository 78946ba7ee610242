#!/usr/bin/env python3
"""Shows that check_product_tables.py catches what it should: a product key the code reads that the
document lacks, and a key the document lists that the code never reads; and passes a tree that agrees."""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_product_tables.py")
DOCUMENT = """# The product tables

## ProductDefs.xml

| key | what it does | missing |
|---|---|---|
| `ProductCode` | names the product's folder | |

## ProductData.xml and ProductVariant.xml

| key | what it does | missing |
|---|---|---|
{rows}
## Localization.xml

| `NotAProductKey` | a row of another table | |
"""
CODE = """void Read() {
  if (GetInstallerProductDefs().Has("ProductCode")) {}
  const InstallerProductData& product = GetInstallerProductData();
  product.Expand("{LogFileName}");
  if (product.Has("ProgressBarInMainWindow")) {}
}
"""


def run(rows):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        os.makedirs(os.path.join(root, "Installer", "Source", "Flow"))
        with open(os.path.join(root, "docs", "ProductTables.md"), "w") as document:
            document.write(DOCUMENT.format(rows=rows))
        with open(os.path.join(root, "Installer", "Source", "Flow", "Reader.cpp"), "w") as code:
            code.write(CODE)
        result = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return result.returncode, result.stdout


CASES = [
    ("agrees", "| `LogFileName`, `ProgressBarInMainWindow` | ... | |\n", 0, []),
    ("a key read but not listed", "| `LogFileName` | ... | |\n", 1,
     ["Reader.cpp:5: the installer reads the product key ProgressBarInMainWindow"]),
    ("a key listed but never read", "| `LogFileName`, `ProgressBarInMainWindow` | ... | |\n| `Unread` | ... | |\n", 1,
     ["ProductTables.md:14: the key Unread is read nowhere"]),
]


def main():
    failures = 0
    for name, rows, status, says in CASES:
        code, output = run(rows)
        if code != status or any(text not in output for text in says) or (not says and output):
            print(f"{name}: exit {code}, said:\n{output}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
