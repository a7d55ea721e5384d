#!/usr/bin/env python3
"""Fails when the floor table of cmake/Floors.cmake and the includes disagree.

The table names each floor's folders, the floors it uses (USES) and the
floors only its tests use (TEST_USES). A file belongs to the floor whose
folders hold it directly; a test file to the floor of the folder its own
mirrors (tests/qarn/socket for qarn/socket).

The rules, each a failure of the check:
- A file includes its own floor and the floors its floor names in USES, and
  no other: a floor reached only through another one must still be named
  when a file includes it directly. A test file may also include the floors
  named in TEST_USES and the test support. A test that includes a test
  helper of another floor also needs what that helper includes of its own
  floor's TEST_USES, which the includer's test program links only when its
  own line names it. Every floor named in USES or TEST_USES is included by
  some file of the floor (a test file for TEST_USES), so the table lists
  exactly the direct uses.
- No file of the library includes a test file.
- Project files are included with quotes: an angle-bracket include of a
  folder of the project (<qarn/...>, <util/...>, <tests/...>) is refused.
- The project's C++ files are .h and .cpp; a file of another C or C++ kind
  (.hpp, .inc, .cc, ...) is refused, and its includes are checked too.
- Every C++ file below a floor's folder or below tests/ belongs to a floor:
  a test file lies in a folder that mirrors one (none directly in tests/).
- The table is in its own order: a floor is declared after every floor it
  uses, so a table edit cannot make a cycle; a cycle is named as such. A
  used floor exists; no floor of the library uses a test-only floor or a
  program's floor.

Usage: check_floors.py <source root>
"""

import re
import sys
from pathlib import Path

CXX_SUFFIXES = {".h", ".cpp"}
# C and C++ kinds the build does not know: CMake compiles only .cpp, and a
# header of another kind would slip past a check that reads only .h.
OTHER_CXX_SUFFIXES = {".c", ".cc", ".cxx", ".c++", ".hpp", ".hh", ".hxx", ".h++", ".inc", ".inl",
                      ".ipp", ".tpp", ".tcc", ".ixx", ".cppm"}
# Folders outside the library: the update client shares nothing with it, and
# the fuzz inputs run over the whole library.
IGNORED_TEST_FOLDERS = ("tests/update-client/", "tests/fuzz/")
# The C host program: written against the library's public C header only,
# built beside the library and no part of it.
C_HOST_FOLDERS = ("tools/host/",)
TEST_SUPPORT_FLOOR = "test_support"
KEYWORDS = {"DIRS": "dirs", "USES": "uses", "TEST_USES": "test_uses", "LIBS": "libs"}
FLAGS = {"TEST_ONLY", "TOOL"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.MULTILINE)


def read_floor_table(text):
    """The floors in declaration order: name -> {dirs, uses, test_uses, libs,
    flags}, and the problems of the table's form."""
    text = re.sub(r"#[^\n]*", "", text)
    floors, problems = {}, []
    for call in re.finditer(r"vantrel_floor\(([^)]*)\)", text):
        words = call.group(1).split()
        name, current = words[0], None
        floor = {key: [] for key in KEYWORDS.values()}
        floor["flags"] = set()
        for word in words[1:]:
            if word in KEYWORDS:
                current = KEYWORDS[word]
            elif word in FLAGS:
                floor["flags"].add(word)
                current = None
            elif current is not None:
                floor[current].append(word)
        if name in floors:
            problems.append(f"floor '{name}' is declared twice")
        floors[name] = floor
    return floors, problems


def find_cycles(floors):
    """Each cycle of USES once, as a list of floor names."""
    cycles, state = [], {}

    def visit(name, path):
        state[name] = "open"
        for used in floors[name]["uses"]:
            if used not in floors:
                continue
            if state.get(used) == "open":
                cycles.append(path[path.index(used):] + [used])
            elif used not in state:
                visit(used, path + [used])
        state[name] = "done"

    for name in floors:
        if name not in state:
            visit(name, [name])
    return cycles


def closure(floors, names):
    """The floors named and every floor they use, and so on."""
    seen, todo = set(), list(names)
    while todo:
        name = todo.pop()
        if name in floors and name not in seen:
            seen.add(name)
            todo.extend(floors[name]["uses"])
    return seen


def table_problems(floors):
    problems, declared = [], set()
    for name, floor in floors.items():
        for used in floor["uses"] + floor["test_uses"]:
            if used not in floors:
                problems.append(f"floor '{name}' uses '{used}', which is no floor")
        for used in floor["uses"]:
            if used in floors and used not in declared:
                problems.append(f"floor '{name}' uses '{used}', which is declared after it")
            if used in floors and floors[used]["flags"] and not floor["flags"]:
                problems.append(f"floor '{name}' of the library uses '{used}', which is no part of it")
        for used in floor["test_uses"]:
            if used == name or used in floor["uses"]:
                problems.append(f"floor '{name}' names '{used}' in TEST_USES, which it uses anyway")
        declared.add(name)
    for cycle in find_cycles(floors):
        problems.append("the floors use each other in a cycle: " + " -> ".join(cycle))
    dirs = {}
    for name, floor in floors.items():
        for d in floor["dirs"]:
            if d in dirs:
                problems.append(f"folder {d} belongs to floors '{dirs[d]}' and '{name}'")
            dirs[d] = name
    return problems


class Tree:
    def __init__(self, root):
        self.root = root
        self.floors, self.problems = read_floor_table((root / "cmake" / "Floors.cmake").read_text())
        self.problems += table_problems(self.floors)
        self.floor_of_dir = {d: name for name, f in self.floors.items() for d in f["dirs"]}
        self.project_folders = {p.name for p in root.iterdir()
                                if p.is_dir() and not p.name.startswith((".", "build"))}

    def place(self, rel):
        """(floor, is_test) of a file path relative to the root: is_test for a
        file of the folder that mirrors its floor's below tests/ (the test
        support's own files are the sources of a floor); floor None when none."""
        folder = Path(rel).parent.as_posix()
        if folder in self.floor_of_dir:
            return self.floor_of_dir[folder], False
        if folder.startswith("tests/"):
            return self.floor_of_dir.get(folder[len("tests/"):]), True
        return None, folder == "tests"

    def target_of_include(self, includer, name):
        """(path, floor, is_test) of an included file, found beside the
        includer, below the root or below tests/; for a file that does not
        exist (generated code), no path and the floor of its folder. Floor
        None for anything else."""
        for base in (includer.parent, self.root, self.root / "tests"):
            candidate = (base / name).resolve()
            if candidate.is_file() and self.root in candidate.parents:
                return (candidate,) + self.place(candidate.relative_to(self.root).as_posix())
        folder = Path(name).parent
        while folder.as_posix() not in ("", "."):
            if folder.as_posix() in self.floor_of_dir:
                return None, self.floor_of_dir[folder.as_posix()], False
            folder = folder.parent
        return None, None, False

    def helper_includes(self, helper, helper_floor, seen):
        """What a test helper (a test file of another floor) brings into the
        test that includes it: the floors it includes that its own floor's
        tests alone use, since the includer's test program links that floor
        but none of its test-only uses; and so on through the helpers it
        includes. Yields (included name, floor, is_test)."""
        if helper in seen:
            return
        seen.add(helper)
        for _, bracket, name in includes(helper):
            if bracket != '"':
                continue
            path, floor, is_test = self.target_of_include(helper, name)
            if floor in self.floors[helper_floor]["test_uses"]:
                yield name, floor, is_test
            if path is not None and is_test and floor is not None:
                yield from self.helper_includes(path, floor, seen)

    def test_links(self, name):
        """The floors that the test program of a floor links."""
        spec = self.floors[name]
        return closure(self.floors, [name] + spec["test_uses"] + [TEST_SUPPORT_FLOOR])

    def files(self):
        tops = {d.split("/")[0] for d in self.floor_of_dir} | {"tests"}
        for top in sorted(tops):
            for path in sorted((self.root / top).rglob("*")):
                rel = path.relative_to(self.root).as_posix()
                kind = path.suffix.lower()
                if path.is_file() and kind in CXX_SUFFIXES | OTHER_CXX_SUFFIXES \
                        and not rel.startswith(IGNORED_TEST_FOLDERS + C_HOST_FOLDERS):
                    yield path, rel


def includes(path):
    """(line, bracket, name) of each include of a file."""
    text = path.read_text(errors="replace")
    for match in INCLUDE.finditer(text):
        yield text.count("\n", 0, match.start()) + 1, match.group(1), match.group(2).strip()


def check(root):
    """Every problem found, one line each."""
    tree = Tree(root)
    problems = [f"cmake/Floors.cmake: {p}" for p in tree.problems]
    used, test_used = {name: set() for name in tree.floors}, {name: set() for name in tree.floors}
    for path, rel in tree.files():
        if path.suffix.lower() in OTHER_CXX_SUFFIXES:
            problems.append(f"{rel}: a C++ file of the project is a .h or a .cpp")
        floor, is_test = tree.place(rel)
        if floor is None:
            if is_test:
                problems.append(f"{rel}: below tests/, a test lies in a folder that mirrors its floor's")
            else:
                problems.append(f"{rel}: its folder belongs to no floor of cmake/Floors.cmake")
            continue
        spec = tree.floors[floor]
        allowed = {floor} | set(spec["uses"])
        if is_test:
            allowed |= set(spec["test_uses"]) | {TEST_SUPPORT_FLOOR}
        for line, bracket, name in includes(path):
            where = f"{rel}:{line}: includes {bracket}{name}{'>' if bracket == '<' else bracket}"
            if bracket == "<":
                if name.split("/")[0] in tree.project_folders:
                    problems.append(f"{where}, a file of the project: include it with quotes")
                continue
            target_path, target, target_is_test = tree.target_of_include(path, name)
            reached = [(None, target, target_is_test)]
            if is_test and target_is_test and target != floor:
                reached += tree.helper_includes(target_path, target, set())
            for via, target, target_is_test in reached:
                shown = where if via is None else f'{where}, which includes "{via}"'
                if target is None or target == floor and (is_test or not target_is_test):
                    continue
                if via is not None:
                    if target in spec["test_uses"]:
                        test_used[floor].add(target)
                    elif target not in tree.test_links(floor):
                        problems.append(f"{shown} of floor '{target}', which the test program of floor "
                                        f"'{floor}' does not link: name it in TEST_USES")
                elif target_is_test and not is_test:
                    problems.append(f"{shown}, a test file, which the library may not include")
                elif target not in allowed:
                    listed = "USES or TEST_USES" if is_test else "USES"
                    problems.append(f"{shown} of floor '{target}', which floor '{floor}' does not name in {listed}")
                elif target in spec["uses"] and not is_test:
                    used[floor].add(target)
                elif target in spec["uses"] or target in spec["test_uses"]:
                    test_used[floor].add(target)
    for name, spec in tree.floors.items():
        for target in spec["uses"]:
            if target in tree.floors and target not in used[name] and target not in test_used[name]:
                problems.append(f"cmake/Floors.cmake: floor '{name}' names '{target}' in USES, "
                                f"but none of its files includes it")
            elif target in test_used[name] and target not in used[name]:
                problems.append(f"cmake/Floors.cmake: floor '{name}' names '{target}' in USES, "
                                f"but only its tests include it: name it in TEST_USES")
        for target in spec["test_uses"]:
            if target in tree.floors and target not in test_used[name]:
                problems.append(f"cmake/Floors.cmake: floor '{name}' names '{target}' in TEST_USES, "
                                f"but none of its tests includes it")
    return problems, len(tree.floors)


def main(argv):
    root = Path(argv[1] if len(argv) > 1 else ".").resolve()
    problems, count = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) with the floors of cmake/Floors.cmake")
        return 1
    print(f"floors: the table of cmake/Floors.cmake and every include agree ({count} floors)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
