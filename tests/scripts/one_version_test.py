#!/usr/bin/env python3
"""The version of project() in CMakeLists.txt is the one the program shows, and no product file
spells it by hand: `tr --version` prints it, and no quoted text or comment of the libraries, the
desktop host or the page names it (they take it from the generated tr_core/version.hpp).

    one_version_test.py <version of project()> <tr executable>"""
import os
import pathlib
import re
import subprocess
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
VERSION, TR = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

# The product's own code, its tests left out.
PRODUCT = ["libs/*/src", "libs/*/include", "apps/desktop/host/src", "apps/desktop/host/shell", "apps/desktop/ui/src",
           "tools"]
SUFFIXES = {".cpp", ".hpp", ".h", ".in", ".ts", ".tsx", ".mjs", ".json", ".html"}


def product_files():
    for pattern in PRODUCT:
        for top in sorted(ROOT.glob(pattern)):
            for f in sorted(top.rglob("*")):
                if f.is_file() and f.suffix in SUFFIXES and ".test." not in f.name and "node_modules" not in f.parts:
                    yield f
    yield ROOT / "apps/desktop/ui/package.json"


class OneVersion(unittest.TestCase):
    def test_tr_version_prints_the_version_of_the_project(self):
        done = subprocess.run([TR, "--version"], capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (0, f"tr {VERSION}\n"), done.stderr)

    def test_no_product_file_spells_the_version_by_hand(self):
        spelled = re.compile(r"(?<![\w.])" + re.escape(VERSION) + r"(?![\w.])")
        found = []
        for f in product_files():
            for number, line in enumerate(f.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                if spelled.search(line):
                    found.append(f"{f.relative_to(ROOT)}:{number}: {line.strip()}")
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
