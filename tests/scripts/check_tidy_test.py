#!/usr/bin/env python3
"""scripts/check-tidy with the real clang-tidy on a small git repository: which sources it
checks after which change, that a finding fails it, and when --all moves .ci/tidy-base."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts",
                      "check-tidy")

# git run from a hook or another repository must not reach into that one.
ENV = {name: value for name, value in os.environ.items() if not name.startswith("GIT_")}

# Every source includes common.hpp, through util.hpp or itself; util.hpp includes detail.hpp
# from its own folder; main.cpp includes table.cpp. common.cpp and alone.cpp are compiled in
# unity files, one naming its sources by relative path, the other by absolute path.
FILES = {
    ".clang-tidy": "Checks: '-*,readability-else-after-return'\n",
    ".gitignore": "/build/\n",
    "include/fx/common.hpp": "#pragma once\ninline int common() { return 1; }\n",
    "include/fx/detail.hpp": "#pragma once\ninline int detail() { return 2; }\n",
    "include/fx/util.hpp": '#pragma once\n#include "detail.hpp"\n#include "fx/common.hpp"\nint util();\n',
    "src/util.cpp": "#include <fx/util.hpp>\nint util() { return detail() + common(); }\n",
    "src/table.cpp": '#include "fx/common.hpp"\nstatic int table() { return common(); }\n',
    "src/main.cpp": '#include "fx/util.hpp"\n#include "table.cpp"\nint main() { return util() + table(); }\n',
    "src/common.cpp": '#include "fx/common.hpp"\nint twice() { return 2 * common(); }\n',
    "src/alone.cpp": '#include "fx/common.hpp"\nint alone(int x) { return x + common(); }\n',
}
ALL = {"src/util.cpp", "src/table.cpp", "src/main.cpp", "src/common.cpp", "src/alone.cpp"}
DIRECT = ["src/util.cpp", "src/table.cpp", "src/main.cpp"]
UNITY = "build/CMakeFiles/fx.dir/Unity"
# A finding of readability-else-after-return.
FINDING = "int found(int x) {\n  if (x) {\n    return 1;\n  } else {\n    return 2;\n  }\n}\n"


def git(root, *args):
    return subprocess.run(["git", *args], cwd=root, check=True, capture_output=True, text=True, env=ENV).stdout


def write(root, path, text):
    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
    with open(os.path.join(root, path), "w") as f:
        f.write(text)


def read(root, path):
    with open(os.path.join(root, path)) as f:
        return f.read()


def append(root, path, text="// touched\n"):
    with open(os.path.join(root, path), "a") as f:
        f.write(text)


def write_database(root, direct=DIRECT, flags=""):
    """The build's compile commands for this checkout: plain g++ commands for the direct
    sources and the two unity files."""
    write(root, f"{UNITY}/unity_0_cxx.cxx", '/* generated */\n#include "../../../../src/alone.cpp"\n')
    write(root, f"{UNITY}/unity_1_cxx.cxx", f'/* generated */\n#include "{root}/src/common.cpp"\n')
    files = [os.path.join(root, f) for f in direct] + [os.path.join(root, UNITY, f"unity_{i}_cxx.cxx") for i in (0, 1)]
    entries = [{"directory": os.path.join(root, "build"), "file": f,
                "command": f"g++ -std=c++20 -I{root}/include {flags}-o {os.path.basename(f)}.o -c {f}"}
               for f in files]
    write(root, "build/compile_commands.json", json.dumps(entries, indent=1))


class CheckTidy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.mkdtemp(prefix="check_tidy_test.")
        cls.template = os.path.join(cls.temp, "template")
        for path, text in FILES.items():
            write(cls.template, path, text)
        git(cls.template, "init", "-q", "-b", "main")
        git(cls.template, "config", "user.email", "test@example.com")
        git(cls.template, "config", "user.name", "Test")
        git(cls.template, "config", "commit.gpgsign", "false")
        git(cls.template, "add", "-A")
        git(cls.template, "commit", "-q", "-m", "fixture")
        write_database(cls.template)
        result = cls.run_tidy(cls.template, "--all")
        assert result.returncode == 0, result.stdout + result.stderr
        git(cls.template, "add", ".ci/tidy-base")
        git(cls.template, "commit", "-q", "-m", "base")
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp)

    @staticmethod
    def run_tidy(root, *args):
        return subprocess.run([sys.executable, SCRIPT, "--root", root, "--build", os.path.join(root, "build"),
                               "-j", "4", *args], capture_output=True, text=True, env=ENV)

    def checkout(self):
        """A copy of the fixture at a path of its own, its base written at the template's
        path, with the compile commands of the copy."""
        CheckTidy.count += 1
        root = os.path.join(self.temp, f"case{self.count}")
        shutil.copytree(self.template, root, symlinks=True)
        write_database(root)
        return root

    def listed(self, root, *args):
        result = self.run_tidy(root, "--list", *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return set(result.stdout.split()), result.stderr

    def test_a_change_checks_what_it_touches(self):
        def other_checkout(root):
            clone = os.path.join(self.temp, f"clone{self.count}")
            git(self.temp, "clone", "-q", root, clone)
            write_database(clone)
            append(clone, "src/alone.cpp")
            return clone

        def new_source(root):
            write(root, "src/new.cpp", '#include "fx/common.hpp"\n')
            write_database(root, DIRECT + ["src/new.cpp"])

        def deleted_source(root):
            os.remove(os.path.join(root, "src/util.cpp"))
            write_database(root, [f for f in DIRECT if f != "src/util.cpp"])

        def committed(root):
            append(root, "src/alone.cpp")
            git(root, "commit", "-q", "-am", "alone")

        def unknown_base(root):
            text = read(root, ".ci/tidy-base")
            commit = git(root, "rev-parse", "HEAD~1").strip()
            write(root, ".ci/tidy-base", text.replace(commit, "0123456789abcdef0123456789abcdef01234567"))

        cases = [
            ("nothing changed", lambda root: None, set(), "0 of 5 sources changed"),
            ("one source", lambda root: append(root, "src/alone.cpp"), {"src/alone.cpp"}, "(1 changed, 0 including"),
            ("a source another includes", lambda root: append(root, "src/table.cpp"),
             {"src/table.cpp", "src/main.cpp"}, "(1 changed, 1 including"),
            ("a header included through another", lambda root: append(root, "include/fx/detail.hpp"),
             {"src/util.cpp", "src/main.cpp"}, "2 of 5"),
            ("the header everything includes", lambda root: append(root, "include/fx/common.hpp"), ALL, "5 of 5"),
            ("a committed change", committed, {"src/alone.cpp"}, "1 of 5"),
            ("an untracked new source", new_source, {"src/new.cpp"}, "1 of 6"),
            ("a deleted source", deleted_source, set(), "0 of 4"),
            ("a checkout at another path", other_checkout, {"src/alone.cpp"}, "1 of 5"),
            ("the .clang-tidy", lambda root: append(root, ".clang-tidy", "# more\n"), ALL, "fingerprint changed"),
            ("the compile flags", lambda root: write_database(root, flags="-DX=1 "), ALL, "fingerprint changed"),
            ("no base", lambda root: os.remove(os.path.join(root, ".ci/tidy-base")), ALL, "tidy-base is missing"),
            ("a base of an unknown commit", unknown_base, ALL, "not in this clone"),
        ]
        for name, change, expected, message in cases:
            with self.subTest(name):
                root = self.checkout()
                root = change(root) or root
                files, stderr = self.listed(root)
                self.assertEqual(files, expected)
                self.assertIn(message, stderr)

    def test_a_finding_in_a_changed_file_fails_and_names_it(self):
        root = self.checkout()
        append(root, "src/alone.cpp", FINDING)
        result = self.run_tidy(root)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("src/alone.cpp", result.stdout)
        self.assertIn("readability-else-after-return", result.stdout)

    def test_an_unchanged_file_is_not_checked(self):
        # A finding behind the base, which says the whole tree passed.
        root = self.checkout()
        append(root, "src/common.cpp", FINDING)
        git(root, "commit", "-q", "-am", "finding")
        write(root, ".ci/tidy-base", read(root, ".ci/tidy-base").replace(git(root, "rev-parse", "HEAD~2").strip(),
                                                                git(root, "rev-parse", "HEAD").strip()))
        git(root, "commit", "-q", "-am", "base")
        append(root, "src/alone.cpp")
        result = self.run_tidy(root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("1 of 5 sources changed", result.stderr)
        self.assertEqual(self.run_tidy(root, "--all").returncode, 1)

    def test_all_moves_the_base_on_a_clean_tree_only(self):
        root = self.checkout()
        append(root, "src/alone.cpp")
        git(root, "commit", "-q", "-am", "alone")
        before = read(root, ".ci/tidy-base")

        append(root, "src/util.cpp")
        result = self.run_tidy(root, "--all")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("is not moved: the working tree has uncommitted changes", result.stderr)
        self.assertEqual(read(root, ".ci/tidy-base"), before)

        git(root, "checkout", "src/util.cpp")
        result = self.run_tidy(root, "--all")
        self.assertEqual(result.returncode, 0, result.stderr)
        head = git(root, "rev-parse", "HEAD").strip()
        self.assertIn(f"commit {head}\n", read(root, ".ci/tidy-base"))
        self.assertEqual(self.listed(root)[0], set())
        # The base it wrote and the developer is yet to commit is no uncommitted change.
        result = self.run_tidy(root, "--all")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("not moved", result.stderr)

    def test_all_with_a_finding_does_not_move_the_base(self):
        root = self.checkout()
        append(root, "src/common.cpp", FINDING)
        git(root, "commit", "-q", "-am", "finding")
        before = read(root, ".ci/tidy-base")
        result = self.run_tidy(root, "--all")
        self.assertEqual(result.returncode, 1)
        self.assertIn("src/common.cpp", result.stdout)
        self.assertEqual(read(root, ".ci/tidy-base"), before)

    def test_named_files_are_checked_alone_and_leave_the_base(self):
        root = self.checkout()
        append(root, "include/fx/common.hpp")
        append(root, "src/util.cpp", FINDING)
        before = read(root, ".ci/tidy-base")
        self.assertEqual(self.listed(root, os.path.join(root, "src/alone.cpp"))[0], {"src/alone.cpp"})
        self.assertEqual(self.run_tidy(root, os.path.join(root, "src/alone.cpp")).returncode, 0)
        result = self.run_tidy(root, os.path.join(root, "src/util.cpp"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("src/util.cpp", result.stdout)
        self.assertEqual(read(root, ".ci/tidy-base"), before)


if __name__ == "__main__":
    unittest.main()
