#!/usr/bin/env python3
"""scripts/check-docs on a small tree: the word budgets of README.md, ARCHITECTURE.md and the library READMEs, the
longest paragraph, and walk stops that must name a file whose line holds the stop's name."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts",
                      "check-docs")

ARCHITECTURE = """# Architecture

1. `libs/tr-low/src/low.cpp:2` `low` answers.
"""

FILES = {
    "README.md": "# Low\n\nA short page.\n",
    "ARCHITECTURE.md": ARCHITECTURE,
    "libs/tr-low/README.md": "# tr-low\n\n- `low`: the answer.\n",
    "libs/tr-low/src/low.cpp": "// The answer.\nint low() { return 1; }\n",
}


def words(n):
    return " ".join(["word"] * n)


def bullets(count, each):
    return "".join(f"- {words(each)}\n" for _ in range(count))


# Each change to the tree, and a line the script must print for it.
CASES = [
    ("a README over its budget", {"README.md": "# Low\n\n" + bullets(20, 130)},
     "README.md: 2622 words, over its budget of 2500"),
    ("a library README over its budget", {"libs/tr-low/README.md": bullets(9, 100)},
     "libs/tr-low/README.md: 909 words, over its budget of 800"),
    ("the desktop host's README over its budget", {"apps/desktop/host/README.md": bullets(9, 100)},
     "apps/desktop/host/README.md: 909 words, over its budget of 800"),
    ("a long paragraph", {"libs/tr-low/README.md": "# tr-low\n\nA\n" + words(210) + "\n"},
     "libs/tr-low/README.md:3: a paragraph of 211 words, over 200"),
    ("a long list item", {"libs/tr-low/README.md": "# tr-low\n\n- short\n- " + words(201) + "\n  more\n"},
     "libs/tr-low/README.md:4: a paragraph of 203 words, over 200"),
    ("a stop whose line moved", {"libs/tr-low/src/low.cpp": "// The answer.\n\nint low() { return 1; }\n"},
     "ARCHITECTURE.md:3: the stop libs/tr-low/src/low.cpp:2 does not hold `low`; it is on line 3"),
    ("a stop whose name is gone", {"libs/tr-low/src/low.cpp": "// The answer.\nint other() { return 1; }\n"},
     "ARCHITECTURE.md:3: the stop libs/tr-low/src/low.cpp:2 does not hold `low`; the file no longer holds it"),
    ("a stop in a file that is gone", {"libs/tr-low/src/low.cpp": None},
     "ARCHITECTURE.md:3: the stop libs/tr-low/src/low.cpp:2 names no file"),
]


class CheckDocs(unittest.TestCase):
    def tree(self, changes):
        root = tempfile.mkdtemp(prefix="check-docs-")
        self.addCleanup(shutil.rmtree, root)
        files = {**FILES, **changes}
        os.makedirs(os.path.join(root, "scripts"))
        shutil.copy(SCRIPT, os.path.join(root, "scripts", "check-docs"))
        for path, text in files.items():
            if text is None:
                continue
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, os.path.join(root, "scripts", "check-docs")], capture_output=True,
                              text=True, timeout=30)

    def test_a_tree_within_its_budgets_and_true_stops_passes(self):
        done = self.tree({})
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_each_fault_is_reported_with_its_file_and_fails(self):
        for name, changes, line in CASES:
            with self.subTest(name):
                done = self.tree(changes)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(line, done.stderr.splitlines())

    def test_fenced_blocks_count_as_words_but_not_as_paragraphs(self):
        block = "# tr-low\n\n```\n" + words(300) + "\n```\n"
        self.assertEqual(self.tree({"libs/tr-low/README.md": block}).returncode, 0)


if __name__ == "__main__":
    unittest.main()
