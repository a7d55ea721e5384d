#!/usr/bin/env python3
"""The lookup check on a tree of its own: each kind of allowed and forbidden
lookup.

Usage: check_lookups_test.py <path of check_lookups.py>
"""

import subprocess
import sys
import tempfile
from pathlib import Path

MODULE = """
ret_t qarn_thing::qarn_init(qarn_application *app)
{
	peers_.timeline = app->find<qarn_timeline_interface>();
	app->post([this, app] { return app->find<qarn_dsp_interface>(); });
	return {};
}

ret_t qarn_thing::qarn_post_init(qarn_application *app)
{
	// app->find<in_a_comment>() and "find<in_a_text>" are no lookups.
	peers_.dsp = app->find<qarn_dsp_interface>();
	return {};
}
"""

CASES = [
    # name, files (path -> text), expected exit status
    ("init hooks only", {"qarn/thing/thing.cpp": MODULE}, 0),
    ("the registry", {"qarn/registry/module_registry.cpp": "void f(qarn_application &a)\n{\n\ta.find<x>();\n}\n",
                      "qarn/app.h": "template <class T> T *find() const { return nullptr; }\n"}, 0),
    ("a lookup in a member function",
     {"qarn/thing/thing.cpp": MODULE + "void qarn_thing::tick()\n{\n\tapp_->find<qarn_dsp_interface>();\n}\n"}, 1),
    ("a lookup in a constructor's initialisers",
     {"qarn/thing/part.cpp": "qarn_part::qarn_part(qarn_application *app)\n\t: dsp_(app->find<qarn_dsp_interface>())\n{\n}\n"}, 1),
    ("a lookup in a header's inline function",
     {"qarn/thing/part.h": "class part {\n\tvoid go()\n\t{\n\t\tapp_->find<x>();\n\t}\n};\n"}, 1),
    ("a lookup of the render host",
     {"tools/render/host.cpp": "void run(qarn_application &app)\n{\n\tapp.find<x>();\n}\n"}, 1),
    ("the render host's start-up",
     {"tools/render/host.cpp": "ret_t host::start_app()\n{\n\tpeers_.zone = app_->find<x>();\n\treturn {};\n}\n"}, 0),
    ("a start_app outside the render host",
     {"qarn/thing/thing.cpp": "ret_t qarn_thing::start_app()\n{\n\tapp_->find<x>();\n\treturn {};\n}\n"}, 1),
]


def run_case(check, files):
    with tempfile.TemporaryDirectory() as directory:
        root = Path(directory)
        for folder in ("qarn", "tools/render"):
            (root / folder).mkdir(parents=True, exist_ok=True)
        for path, text in files.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text)
        return subprocess.run([sys.executable, check, str(root)], capture_output=True, text=True)


def main(argv):
    check = argv[1]
    failed = False
    for name, files, expected in CASES:
        result = run_case(check, files)
        if result.returncode != expected:
            print(f"{name}: exit {result.returncode}, expected {expected}\n{result.stderr}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
