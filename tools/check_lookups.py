#!/usr/bin/env python3
"""Fails when a module lookup (find<T>()) runs outside start-up.

Domain objects get their peers once, from the module that makes them, in a
small struct filled in its qarn_init or qarn_post_init; a lookup anywhere
else hides a dependency and repeats the search at run time. A lookup may
stand in the body of an init hook (qarn_init, qarn_post_init), of the
application's own start-up (new_application, init_modules), of a host's
start-up (the render host's start_app, which makes and starts its
application) or in the registry (qarn/app.h, which defines find, and
qarn/registry/). A lookup inside a lambda counts for the function the lambda
is written in.

Usage: check_lookups.py <source root>
"""

import re
import sys
from pathlib import Path

SOURCE_FOLDERS = ("qarn", "tools/render")
SUFFIXES = {".h", ".cpp"}
REGISTRY = ("qarn/app.h", "qarn/registry/")
INIT_HOOKS = {"qarn_init", "qarn_post_init", "new_application", "init_modules"}
# A host's own start-up, in its folder only.
HOST_START_UP = {"tools/render/": {"start_app"}}
LOOKUP = re.compile(r"\bfind<")
FUNCTION_NAME = re.compile(r"(~?\w+)\s*\([^()]*(?:\([^()]*\)[^()]*)*\)\s*(?:const\s*)?(?:noexcept\s*)?"
                           r"(?:override\s*)?(?:final\s*)?(?:->[^{]*)?(?::[^{]*)?$")
INITIALISERS = re.compile(r"^(?:[\w:<>~]+\s+)*[\w:~]+\s*\(.*\)\s*:\s*\w")
DECLARATOR = re.compile(r"(~?\w+)\s*\(")
CONTROL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype"}


def strip_code(text):
    """The text with comments, strings and character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def enclosing_functions(code):
    """Yields (line, names of the functions around it) for each lookup."""
    stack = []  # one entry per open brace: the function name it opens, or None
    prefix_start = 0
    line = 1
    for i, c in enumerate(code):
        if c == "\n":
            line += 1
        elif c == "{":
            prefix = " ".join(code[prefix_start:i].split())
            match = FUNCTION_NAME.search(prefix)
            name = match.group(1) if match and match.group(1) not in CONTROL else None
            stack.append(name)
            prefix_start = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            prefix_start = i + 1
        elif c == ";":
            prefix_start = i + 1
        elif c == "f" and LOOKUP.match(code, i) and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
            names = [name for name in stack if name]
            # A constructor's member initialisers come before its brace.
            prefix = " ".join(code[prefix_start:i].split())
            if INITIALISERS.search(prefix):
                names.append(DECLARATOR.search(prefix).group(1))
            yield line, names


def lookups_outside_start_up(root):
    """path:function of each lookup outside an init hook and the registry, once each."""
    found = {}
    for folder in SOURCE_FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES:
                continue
            rel = path.relative_to(root).as_posix()
            if rel.startswith(REGISTRY):
                continue
            hooks = INIT_HOOKS.union(*(own for prefix, own in HOST_START_UP.items() if rel.startswith(prefix)))
            code = strip_code(path.read_text(errors="replace"))
            for line, names in enclosing_functions(code):
                if hooks.intersection(names):
                    continue
                where = f"{rel}:{names[-1] if names else '<file scope>'}"
                found.setdefault(where, line)
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = lookups_outside_start_up(Path(argv[1]))
    for where, line in sorted(found.items()):
        path, function = where.split(":", 1)
        print(f"{path}:{line}: find<> in {function}: take the peer in the module's init hook and hand it over",
              file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
