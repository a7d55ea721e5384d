#!/usr/bin/env python3
"""The floor check (tools/check_floors.py) run on small trees of its own: a
tree that keeps to its table passes, and each kind of forbidden include, file
and table edit fails with its own message."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "tools" / "check_floors.py"

TABLE = """\
# The test tree's floors.
vantrel_floor(base  DIRS base)
vantrel_floor(mid   DIRS mid
                    USES base)
vantrel_floor(side  DIRS side
                    USES base)
vantrel_floor(top   DIRS top
                    USES base mid
                    TEST_USES side)
vantrel_floor(test_support DIRS tests/support
                    USES base
                    TEST_ONLY)
"""

FILES = {
    "base/a.h": "#pragma once\n",
    "mid/b.h": '#pragma once\n#include "base/a.h"\n',
    "side/d.h": '#pragma once\n#include "base/a.h"\n',
    "top/c.h": '#pragma once\n#include "mid/b.h"\n',
    "top/c.cpp": '#include "top/c.h"\n#include "base/a.h"\n#include <vector>\n',
    "tests/support/helper.h": '#pragma once\n#include "base/a.h"\n',
    "tests/top/c_test.cpp": '#include "top/c.h"\n#include "side/d.h"\n#include "tests/support/helper.h"\n'
                            '#include <gtest/gtest.h>\n',
    "tests/mid/b_test.cpp": '#include "mid/b.h"\n',
}


def include(name, bracket='"'):
    close = ">" if bracket == "<" else '"'
    return f"#include {bracket}{name}{close}\n"


# Each case: a name, the files it adds to or replaces in the tree (a table
# edit is the file cmake/Floors.cmake), and a text the check's report holds.
CASES = [
    ("a project header in angle brackets", {"top/e.cpp": include("mid/b.h", "<")}, "include it with quotes"),
    ("a test header in angle brackets", {"tests/top/e_test.cpp": include("tests/support/helper.h", "<")},
     "include it with quotes"),
    ("a .hpp header", {"mid/e.hpp": "#pragma once\n"}, "mid/e.hpp: a C++ file of the project is a .h or a .cpp"),
    ("an include in a .hpp header", {"mid/e.hpp": include("top/c.h")},
     "mid/e.hpp:1: includes \"top/c.h\" of floor 'top', which floor 'mid' does not name in USES"),
    ("an .inc file", {"base/tables.inc": include("mid/b.h")}, "base/tables.inc: a C++ file"),
    ("an include in an .inc file", {"base/tables.inc": include("mid/b.h")},
     "of floor 'mid', which floor 'base' does not name in USES"),
    ("a .cc source", {"top/e.cc": ""}, "top/e.cc: a C++ file of the project is a .h or a .cpp"),
    ("a test directly in tests/", {"tests/stray_test.cpp": include("top/c.h")},
     "tests/stray_test.cpp: below tests/, a test lies in a folder that mirrors its floor's"),
    ("a test in a folder that mirrors no floor", {"tests/other/x_test.cpp": ""}, "tests/other/x_test.cpp: below tests/"),
    ("a source folder of no floor", {"top/inner/x.h": ""}, "top/inner/x.h: its folder belongs to no floor"),
    ("a floor above", {"base/e.h": include("mid/b.h")}, "which floor 'base' does not name in USES"),
    ("a floor reached only through another",
     {"cmake/Floors.cmake": TABLE.replace("USES base mid", "USES mid")},
     "top/c.cpp:2: includes \"base/a.h\" of floor 'base', which floor 'top' does not name in USES"),
    ("a test-only floor in the library", {"top/e.cpp": include("side/d.h")},
     "of floor 'side', which floor 'top' does not name in USES"),
    ("a floor no test may use", {"tests/mid/e_test.cpp": include("top/c.h")},
     "of floor 'top', which floor 'mid' does not name in USES or TEST_USES"),
    ("a test file in the library", {"top/e.cpp": include("tests/support/helper.h")},
     "of floor 'test_support', which floor 'top' does not name in USES"),
    ("another floor's test file in the library", {"tests/mid/fixture.h": "", "top/e.cpp": include("tests/mid/fixture.h")},
     "a test file, which the library may not include"),
    ("a use no file makes", {"cmake/Floors.cmake": TABLE.replace("(side  DIRS side\n                    USES base)",
                                                                   "(side  DIRS side\n                    USES base mid)"),
                             "side/d.h": include("base/a.h")},
     "floor 'side' names 'mid' in USES, but none of its files includes it"),
    ("a use only the tests make", {"top/c.cpp": include("top/c.h"), "tests/top/e_test.cpp": include("base/a.h")},
     "floor 'top' names 'base' in USES, but only its tests include it: name it in TEST_USES"),
    ("a test use no test makes", {"tests/top/c_test.cpp": include("top/c.h")},
     "floor 'top' names 'side' in TEST_USES, but none of its tests includes it"),
    ("a test-only floor another floor's test helper brings",
     {"cmake/Floors.cmake": TABLE.replace("(mid   DIRS mid\n                    USES base)",
                                          "(mid   DIRS mid\n                    USES base\n                    TEST_USES side)")
      .replace("USES base mid\n                    TEST_USES side", "USES base mid"),
      "tests/mid/helper.h": include("side/d.h"),
      "tests/mid/b_test.cpp": include("mid/b.h") + include("tests/mid/helper.h"),
      "tests/top/c_test.cpp": include("top/c.h") + include("tests/mid/helper.h")},
     "tests/top/c_test.cpp:2: includes \"tests/mid/helper.h\", which includes \"side/d.h\" of floor 'side', "
     "which the test program of floor 'top' does not link: name it in TEST_USES"),
    ("a test use that is a use", {"cmake/Floors.cmake": TABLE.replace("TEST_USES side", "TEST_USES side mid")},
     "floor 'top' names 'mid' in TEST_USES, which it uses anyway"),
    ("a cycle", {"cmake/Floors.cmake": TABLE.replace("vantrel_floor(base  DIRS base)",
                                                     "vantrel_floor(base  DIRS base USES mid)")},
     "the floors use each other in a cycle: base -> mid -> base"),
    ("a floor declared before one it uses",
     {"cmake/Floors.cmake": TABLE.replace("vantrel_floor(side  DIRS side\n                    USES base)\n", "")
      .replace("USES base mid\n                    TEST_USES side", "USES base mid side")
      + "vantrel_floor(side DIRS side USES base)\n",
      "top/e.cpp": include("side/d.h")},
     "floor 'top' uses 'side', which is declared after it"),
    ("an unknown floor", {"cmake/Floors.cmake": TABLE.replace("USES base mid", "USES base mid bottom")},
     "floor 'top' uses 'bottom', which is no floor"),
    ("the library using a test-only floor",
     {"cmake/Floors.cmake": TABLE.replace("vantrel_floor(test_support DIRS tests/support\n                    USES base\n"
                                          "                    TEST_ONLY)\n", "")
      .replace("vantrel_floor(top", "vantrel_floor(test_support DIRS tests/support USES base TEST_ONLY)\n"
                                    "vantrel_floor(top")
      .replace("USES base mid", "USES base mid test_support"),
      "top/e.cpp": include("tests/support/helper.h")},
     "floor 'top' of the library uses 'test_support', which is no part of it"),
    ("a floor declared twice", {"cmake/Floors.cmake": TABLE + "vantrel_floor(mid DIRS mid USES base)\n"},
     "floor 'mid' is declared twice"),
]


class CheckFloors(unittest.TestCase):
    def run_check(self, changes):
        with tempfile.TemporaryDirectory() as temp:
            root = Path(temp)
            for rel, text in {"cmake/Floors.cmake": TABLE, **FILES, **changes}.items():
                (root / rel).parent.mkdir(parents=True, exist_ok=True)
                (root / rel).write_text(text)
            done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True,
                                  timeout=60)
            return done.returncode, done.stdout + done.stderr

    def test_a_tree_that_keeps_to_its_table_passes(self):
        code, report = self.run_check({})
        self.assertEqual(code, 0, report)
        self.assertIn("agree (5 floors)", report)

    def test_each_forbidden_include_file_and_table_edit_fails(self):
        for name, changes, expected in CASES:
            with self.subTest(name):
                code, report = self.run_check(changes)
                self.assertEqual(code, 1, report)
                self.assertIn(expected, report)


if __name__ == "__main__":
    unittest.main()
