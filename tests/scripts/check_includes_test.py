#!/usr/bin/env python3
"""scripts/check-includes on a small tree of two libraries and a desktop host: the order of the
top-level layers file for includes and links, links matching includes, the drawing in
ARCHITECTURE.md, no ../ includes between the host's folders, reads of the process environment
only in the files of scripts/environment-readers and reads of a variable by name only in those of
scripts/environment-entries, and public headers in their library's namespace."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts",
                      "check-includes")

DRAWING = """# Architecture

## Libraries and who may include whom

```
apps/desktop/host   the entry
  ↳ tr-high tr-low
libs/tr-high        the upper library
  ↳ tr-low
libs/tr-low         the lower library
```
"""

# tr-high includes and links tr-low; the host includes and links both, and the shell's header from
# its include root.
FILES = {
    "layers": "libs/tr-low   # beneath\nlibs/tr-high  # above it\napps/desktop/host\n",
    "ARCHITECTURE.md": DRAWING,
    "libs/tr-low/CMakeLists.txt": "tr_library(tr_low\n  SOURCES src/low.cpp\n  PUBLIC_DEPS tr_fmt)\n",
    "libs/tr-low/layers": "low\nreader\n",
    "libs/tr-low/include/tr_low/low.hpp": "#pragma once\nint low();\n",
    "libs/tr-low/src/low.cpp": '#include "tr_low/low.hpp"\nint low() { return 1; }\n',
    "libs/tr-high/CMakeLists.txt": (
        "tr_library(tr_high\n  SOURCES src/high.cpp\n  PRIVATE_DEPS tr_low\n  TESTS tests/t.cpp)\n"
    ),
    "libs/tr-high/layers": "high\n",
    "libs/tr-high/include/tr_high/high.hpp": "#pragma once\nint high();\n",
    "libs/tr-high/src/high.cpp": (
        '#include "tr_high/high.hpp"\n#include "tr_low/low.hpp"\nint high() { return low(); }\n'
    ),
    "apps/desktop/host/CMakeLists.txt": (
        "add_library(tr_desktop_lib STATIC src/main.cpp)\n"
        "# A comment naming tr_other is no link.\n"
        'target_include_directories(tr_desktop_lib PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/shell")\n'
        "target_link_libraries(tr_desktop_lib PRIVATE tr_high $<LINK_ONLY:tr_low> tr_asio)\n"
    ),
    "apps/desktop/host/layers": "main\n",
    "libs/tr-low/src/reader.cpp": '#include <cstdlib>\nconst char* home() { return std::getenv("HOME"); }\n',
    "scripts/environment-readers": "# the one reader\nlibs/tr-low/src/reader.cpp\n",
    "apps/desktop/host/shell/shell.h": "#pragma once\n",
    "apps/desktop/host/src/main.cpp": (
        '#include "shell.h"\n#include "tr_high/high.hpp"\n#include "tr_low/low.hpp"\n'
        "int main() { return high() + low(); }\n"
    ),
}

# Each change to the tree, and a line the script must print for it: the file and the rule.
CASES = [
    (
        "an include that goes up",
        {"libs/tr-low/src/low.cpp": '#include "tr_high/high.hpp"\n' + FILES["libs/tr-low/src/low.cpp"]},
        "libs/tr-low/src/low.cpp: includes tr_high/high.hpp of libs/tr-high, which comes after libs/tr-low in layers "
        "(an include that goes up)",
    ),
    (
        "a link that goes up",
        {"libs/tr-low/CMakeLists.txt": "tr_library(tr_low\n  SOURCES src/low.cpp\n  PRIVATE_DEPS tr_fmt tr_high)\n"},
        "libs/tr-low/CMakeLists.txt:3: libs/tr-low links tr_high, which comes after it in layers (a link that goes up)",
    ),
    (
        "a link without includes",
        {"libs/tr-high/src/high.cpp": '#include "tr_high/high.hpp"\nint high() { return 2; }\n'},
        "libs/tr-high/CMakeLists.txt:3: libs/tr-high links tr_low but includes none of the headers of libs/tr-low",
    ),
    (
        "an include without a link",
        {"libs/tr-high/CMakeLists.txt": "tr_library(tr_high\n  SOURCES src/high.cpp)\n"},
        "libs/tr-high/src/high.cpp: includes tr_low/low.hpp of libs/tr-low, which the CMake target of libs/tr-high "
        "does not link",
    ),
    (
        "a reach-in between the host's folders",
        {"apps/desktop/host/src/main.cpp": FILES["apps/desktop/host/src/main.cpp"].replace('"shell.h"',
                                                                                          '"../shell/shell.h"')},
        "apps/desktop/host/src/main.cpp: includes ../shell/shell.h through ../; the desktop host's folders include "
        "each other from its include roots",
    ),
    (
        "a library folder the layers file does not list",
        {"libs/tr-new/CMakeLists.txt": "tr_library(tr_new SOURCES src/new.cpp)\n",
         "libs/tr-new/src/new.cpp": "int fresh() { return 3; }\n"},
        "layers: does not list the library libs/tr-new",
    ),
    (
        "a listed folder that is no library",
        {"layers": FILES["layers"] + "libs/tr-gone\n"},
        "layers:4: lists libs/tr-gone, which is no library folder",
    ),
    (
        "a drawing without a link edge",
        {"ARCHITECTURE.md": DRAWING.replace("  ↳ tr-high tr-low\n", "  ↳ tr-high\n")},
        "ARCHITECTURE.md: the drawing leaves out apps/desktop/host ↳ libs/tr-low, which "
        "apps/desktop/host/CMakeLists.txt:4 links",
    ),
    (
        "a drawing with an edge no CMake file links",
        {"ARCHITECTURE.md": DRAWING.replace("libs/tr-low         the lower library\n",
                                            "libs/tr-low         the lower library\n  ↳ tr-high\n")},
        "ARCHITECTURE.md:11: the drawing shows libs/tr-low ↳ libs/tr-high, which no CMake file links",
    ),
    (
        "a drawing in another order than the layers file",
        {"layers": "libs/tr-low\napps/desktop/host\nlibs/tr-high\n"},
        "ARCHITECTURE.md:5: the drawing lists apps/desktop/host, libs/tr-high, libs/tr-low from the top, but layers "
        "read from its last line up gives libs/tr-high, apps/desktop/host, libs/tr-low",
    ),
    (
        "a public header in another library's namespace",
        {"libs/tr-low/include/tr_low/low.hpp": "#pragma once\nnamespace tr_high::low {\nint low();\n}\n"},
        "libs/tr-low/include/tr_low/low.hpp:2: declares namespace tr_high::low; a public header of libs/tr-low "
        "declares its names in tr_low",
    ),
    (
        "a public header whose names follow forward declarations in another's namespace",
        {"libs/tr-high/include/tr_high/high.hpp": "#pragma once\nnamespace tr_high {\nclass High;\n}\n"
                                                  "namespace tr_low {\nint high();\n}  // namespace tr_low\n"},
        "libs/tr-high/include/tr_high/high.hpp:5: declares namespace tr_low; a public header of libs/tr-high "
        "declares its names in tr_high",
    ),
]


class CheckIncludes(unittest.TestCase):
    def fresh_tree(self):
        self.root = tempfile.mkdtemp(prefix="check-includes-")
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(SCRIPT, os.path.join(self.root, "scripts", "check-includes"))
        self.write(FILES)

    def write(self, files):
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)

    def run_check(self):
        return subprocess.run([sys.executable, os.path.join(self.root, "scripts", "check-includes")],
                              capture_output=True, text=True)

    def test_the_tree_in_order_passes(self):
        self.fresh_tree()
        done = self.run_check()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")

    def test_each_break_of_the_order_fails_naming_the_file_and_the_rule(self):
        for name, change, line in CASES:
            with self.subTest(name):
                self.fresh_tree()
                self.write(change)
                done = self.run_check()
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(line, done.stderr.splitlines())

    def test_each_way_of_reading_the_environment_outside_the_list_fails_naming_the_line(self):
        for code in ['std::getenv("A")', 'getenv("A")', 'secure_getenv("A")', 'g_getenv("A")', "environ[0]",
                     "__environ[0]"]:
            with self.subTest(code=code):
                self.fresh_tree()
                self.write({"libs/tr-low/src/low.cpp": '#include "tr_low/low.hpp"\n#include <cstdlib>\n'
                                                       f"int low() {{\n  return {code} != nullptr;\n}}\n"})
                done = self.run_check()
                self.assertEqual(done.returncode, 1)
                self.assertIn("libs/tr-low/src/low.cpp:4: reads the environment", done.stderr)

    def test_the_desktop_hosts_reads_of_the_environment_are_checked_too(self):
        self.fresh_tree()
        self.write({"apps/desktop/host/shell/shell.cpp": "extern char** environ;\n"})
        done = self.run_check()
        self.assertEqual(done.returncode, 1)
        self.assertIn("apps/desktop/host/shell/shell.cpp:1: reads the environment (environ)", done.stderr)

    def test_comments_strings_tests_and_listed_files_may_name_the_environment(self):
        self.fresh_tree()
        self.write({
            "libs/tr-low/src/low.cpp": '#include "tr_low/low.hpp"\n// getenv("A") is not read here\n/* nor environ */\n'
                                       'const char* a = "/proc/1/environ";\nconst char* b = R"sql(getenv(x))sql";\n'
                                       "char c = 'e';\nint low() { return 1; }\n",
            "libs/tr-low/tests/low_test.cpp": '#include <cstdlib>\nint t() { return !!std::getenv("A"); }\n',
        })
        done = self.run_check()
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_public_header_may_declare_other_namespaces_classes_ahead_of_its_own(self):
        self.fresh_tree()
        self.write({"libs/tr-high/include/tr_high/high.hpp": (
            "#pragma once\n// namespace tr_low { is a comment\nnamespace tr_low {\nstruct Low;\n// ahead\n"
            "class Reader;\nenum class Kind : int;\n}  // namespace tr_low\nnamespace asio {\nclass io_context;\n}\n"
            'const char* name = "namespace tr_low {";\nnamespace tr_high::detail {\nint high();\n}\n'
        )})
        done = self.run_check()
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_listed_reader_that_is_gone_fails(self):
        self.fresh_tree()
        os.remove(os.path.join(self.root, "libs/tr-low/src/reader.cpp"))
        self.write({"libs/tr-low/layers": "low\n"})
        done = self.run_check()
        self.assertEqual(done.returncode, 1)
        self.assertIn("scripts/environment-readers:2: libs/tr-low/src/reader.cpp is no file", done.stderr)

    def test_a_variable_read_by_name_outside_the_entries_fails_naming_the_line(self):
        for code in ['tr_core::env("A")', 'tr_core::env_verbatim("A")', 'env_verbatim("A")',
                     "tr_core::Environment::from_process()", "UserFolders::from(env_verbatim, {})",
                     "tr_core::Environment::current()->path", "Environment::current ()",
                     "tr_core::Environment::use(tr_core::Environment{})"]:
            with self.subTest(code=code):
                self.fresh_tree()
                self.write({"libs/tr-low/src/low.cpp": '#include "tr_low/low.hpp"\n'
                                                       f"int low() {{\n  auto v = {code};\n  return 1;\n}}\n"})
                done = self.run_check()
                self.assertEqual(done.returncode, 1)
                self.assertIn("libs/tr-low/src/low.cpp:3: reads a variable outside the entries", done.stderr)

    def test_the_listed_entries_and_the_given_environment_pass(self):
        self.fresh_tree()
        self.write({
            "scripts/environment-entries": "# the entry\napps/desktop/host/src/main.cpp\n",
            "apps/desktop/host/src/main.cpp": FILES["apps/desktop/host/src/main.cpp"]
            + "auto e = tr_core::Environment::from_process();\nauto p = tr_core::env(\"PATH\");\n"
            + "auto c = tr_core::Environment::current();\n",
            "libs/tr-low/src/low.cpp": '#include "tr_low/low.hpp"\n// tr_core::env("A") and Environment::current() are not read here\n'
                                       "int low(const tr_core::Environment& env) { return env.path ? 1 : 0; }\n"
                                       "auto block = tr_core::env_block();\n",
        })
        done = self.run_check()
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_listed_entry_that_is_gone_fails(self):
        self.fresh_tree()
        self.write({"scripts/environment-entries": "# gone\napps/desktop/host/src/entry.cpp\n"})
        done = self.run_check()
        self.assertEqual(done.returncode, 1)
        self.assertIn("scripts/environment-entries:2: apps/desktop/host/src/entry.cpp is no file", done.stderr)


if __name__ == "__main__":
    unittest.main()
