#!/usr/bin/env python3
"""Fails when a file includes a file of a floor that its own floor may not use.

The floors come from cmake/Floors.cmake, the one table of them: each names its
folders and the floors it uses. A file belongs to the floor whose folders hold
it directly; a test file to the floor of the folder its own mirrors
(tests/qarn/socket for qarn/socket). A file may include its own floor, the
floors it uses and theirs; a test file also the test support and what that
uses. Every source file below a floor's folder or below tests/ must belong to
a floor, so a new folder cannot slip past the table.

Usage: check_floors.py <source root>
"""

import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".h", ".cpp"}
# Folders outside the library: the update client shares nothing with it, and
# the fuzz inputs run over the whole library.
IGNORED_TEST_FOLDERS = ("tests/update-client", "tests/fuzz")
TEST_SUPPORT_FLOOR = "test_support"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_floor_table(root):
    text = (root / "cmake" / "Floors.cmake").read_text()
    text = re.sub(r"#[^\n]*", "", text)
    floors = {}
    for call in re.finditer(r"vantrel_floor\(([^)]*)\)", text):
        words = call.group(1).split()
        name, current = words[0], None
        floor = {"dirs": [], "uses": []}
        for word in words[1:]:
            if word in ("DIRS", "USES", "LIBS"):
                current = word.lower()
            elif word in ("TEST_ONLY", "TOOL"):
                current = None
            elif current in floor:
                floor[current].append(word)
        floors[name] = floor
    return floors


def closure(floors, name):
    seen, todo = set(), [name]
    while todo:
        floor = todo.pop()
        if floor not in seen:
            seen.add(floor)
            todo.extend(floors[floor]["uses"])
    return seen


class Table:
    def __init__(self, root):
        self.root = root
        self.floors = read_floor_table(root)
        self.floor_of_dir = {d: name for name, f in self.floors.items() for d in f["dirs"]}

    def place(self, rel):
        """(floor, is_test) of a file path relative to the root; floor None when none."""
        folder = str(Path(rel).parent)
        if folder in self.floor_of_dir:
            return self.floor_of_dir[folder], folder.startswith("tests/")
        if folder.startswith("tests/"):
            return self.floor_of_dir.get(folder[len("tests/"):]), True
        return None, False

    def floor_of_include(self, includer, name):
        """The floor of an included file, found beside the includer, below the
        root or below tests/; for a file that does not exist (generated code),
        the floor of its folder. None for anything else."""
        for base in (includer.parent, self.root, self.root / "tests"):
            candidate = (base / name).resolve()
            if candidate.is_file() and self.root in candidate.parents:
                return self.place(candidate.relative_to(self.root))[0]
        folder = str(Path(name).parent)
        while folder not in ("", "."):
            if folder in self.floor_of_dir:
                return self.floor_of_dir[folder]
            folder = str(Path(folder).parent)
        return None

    def allowed(self, floor, is_test):
        allowed = closure(self.floors, floor)
        if is_test and TEST_SUPPORT_FLOOR in self.floors:
            allowed |= closure(self.floors, TEST_SUPPORT_FLOOR)
        return allowed


def files_to_check(table):
    roots = {d.split("/")[0] for d in table.floor_of_dir} | {"tests"}
    for top in sorted(roots):
        for path in sorted((table.root / top).rglob("*")):
            rel = str(path.relative_to(table.root))
            if path.suffix in SOURCE_SUFFIXES and not rel.startswith(IGNORED_TEST_FOLDERS):
                yield path, rel


def main(argv):
    root = Path(argv[1] if len(argv) > 1 else ".").resolve()
    table = Table(root)
    problems = []
    for path, rel in files_to_check(table):
        floor, is_test = table.place(rel)
        if floor is None:
            if path.parent != root / "tests":
                problems.append(f"{rel}: its folder belongs to no floor of cmake/Floors.cmake")
            continue
        allowed = table.allowed(floor, is_test)
        for match in INCLUDE.finditer(path.read_text(errors="replace")):
            target = table.floor_of_include(path, match.group(1))
            if target is not None and target not in allowed:
                line = path.read_text(errors="replace").count("\n", 0, match.start()) + 1
                problems.append(
                    f"{rel}:{line}: includes \"{match.group(1)}\" of floor '{target}', "
                    f"which floor '{floor}' may not use")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the floors of cmake/Floors.cmake")
        return 1
    print(f"floors: every include keeps to cmake/Floors.cmake ({len(table.floors)} floors)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
