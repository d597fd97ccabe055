#!/usr/bin/env python3
"""scripts/check-includes on a small tree of its own: a read of the process environment outside the
files of scripts/environment-readers fails it, one in a listed file, a test, a comment or a string
does not."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts")

# One library of one module, its header and source, and the one file allowed to read the environment.
FILES = {
    "libs/tr-x/layers": "x\nreader\n",
    "libs/tr-x/include/tr_x/x.hpp": "#pragma once\nint x();\n",
    "libs/tr-x/src/x.cpp": '#include "tr_x/x.hpp"\nint x() { return 1; }\n',
    "libs/tr-x/src/reader.cpp": '#include <cstdlib>\nconst char* home() { return std::getenv("HOME"); }\n',
    "scripts/environment-readers": "# the one reader\nlibs/tr-x/src/reader.cpp\n",
}


def write(root, path, text):
    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
    with open(os.path.join(root, path), "w") as f:
        f.write(text)


class EnvironmentReaders(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check_includes_test.")
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(os.path.join(SCRIPTS, "check-includes"), os.path.join(self.root, "scripts", "check-includes"))
        for path, text in FILES.items():
            write(self.root, path, text)

    def check(self):
        return subprocess.run([sys.executable, os.path.join(self.root, "scripts", "check-includes")],
                              capture_output=True, text=True)

    def test_the_tree_as_it_is_passes(self):
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_way_of_reading_outside_the_list_fails_naming_the_line(self):
        for code in ['std::getenv("A")', 'getenv("A")', 'secure_getenv("A")', 'g_getenv("A")', "environ[0]",
                     "__environ[0]"]:
            with self.subTest(code=code):
                write(self.root, "libs/tr-x/src/x.cpp",
                      f'#include "tr_x/x.hpp"\n#include <cstdlib>\nint x() {{\n  return {code} != nullptr;\n}}\n')
                result = self.check()
                self.assertEqual(result.returncode, 1)
                self.assertIn("libs/tr-x/src/x.cpp:4: reads the environment", result.stderr)

    def test_the_host_of_the_desktop_is_checked_too(self):
        write(self.root, "apps/desktop/host/shell/shell.cpp", "extern char** environ;\n")
        result = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("apps/desktop/host/shell/shell.cpp:1: reads the environment (environ)", result.stderr)

    def test_comments_strings_tests_and_listed_files_pass(self):
        write(self.root, "libs/tr-x/src/x.cpp",
              '#include "tr_x/x.hpp"\n// getenv("A") is not read here\n/* nor environ */\n'
              'const char* a = "/proc/1/environ";\nconst char* b = R"sql(getenv(x))sql";\n'
              "char c = 'e';\nint x() { return 1; }\n")
        write(self.root, "libs/tr-x/tests/x_test.cpp", '#include <cstdlib>\nint t() { return !!std::getenv("A"); }\n')
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_listed_file_that_is_gone_fails(self):
        os.remove(os.path.join(self.root, "libs/tr-x/src/reader.cpp"))
        write(self.root, "libs/tr-x/layers", "x\n")
        result = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("scripts/environment-readers:2: libs/tr-x/src/reader.cpp is no file", result.stderr)


if __name__ == "__main__":
    unittest.main()
