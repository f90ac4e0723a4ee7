#!/usr/bin/env python3
"""scripts/check-layering on a small fixture tree (tests/fixtures/layering/tree)
whose includes all point down: each case copies it, makes one change, and
checks the exit status and the lines the checker prints."""

import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no cache of the shared helper in the source tree
from fixture_tree import FixtureTree  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
CHECKER = os.path.join(SOURCE, "scripts", "check-layering")
FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "layering", "tree")


def run(root, *extra):
    done = subprocess.run([sys.executable, CHECKER, "--root", root, *extra],
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.splitlines(), done.stderr


class Tree(FixtureTree):
    """A copy of the fixture tree with a few files written and the table
    edited."""

    def __init__(self, files=None, table_lines=(), table_replace=()):
        super().__init__(FIXTURE, files)
        table = os.path.join(self.root, "scripts", "layers.txt")
        for old, new in table_replace:
            with open(table) as f:
                text = f.read()
            assert old in text, old
            with open(table, "w") as f:
                f.write(text.replace(old, new))
        if table_lines:
            with open(table, "a") as f:
                f.write("\n".join(table_lines) + "\n")


# Puts engine/asr/intake, a folder inside engine/asr, on a floor of its own
# below engine/host.
NESTED_ROOM = [("floor runtime: engine/host", "floor intake: engine/asr/intake\nfloor runtime: engine/host")]


class CheckLayering(unittest.TestCase):
    def test_the_fixture_tree_is_clean(self):
        with Tree() as root:
            status, out, err = run(root)
        self.assertEqual((status, out), (0, []), err)

    def test_refused_includes_are_reported_with_file_and_line(self):
        cases = [
            ("a room includes the floor above it",
             {"core/text/upper.h": '#pragma once\n\n#include "core/json/json.h"\n'},
             ["core/text/upper.h:3: includes core/json/json.h "
              "(room core/text may not include room core/json)"]),
            ("an area includes the area above it",
             {"core/json/engine_use.cpp": '#include "engine/host/hooks.h"\n'},
             ["core/json/engine_use.cpp:1: includes engine/host/hooks.h "
              "(room core/json may not include room engine/host)"]),
            ("siblings on a floor without an allowance",
             {"engine/asr/uses_mt.cpp": '#include "engine/mt/mt.h"\n'},
             ["engine/asr/uses_mt.cpp:1: includes engine/mt/mt.h "
              "(room engine/asr may not include room engine/mt)"]),
            ("the application reaches past the one header it may use",
             {"client/binding/inside.cpp": '#include "engine/capi/api.h"\n#include "engine/capi/exports.h"\n'},
             ["client/binding/inside.cpp:2: includes engine/capi/exports.h "
              "(room client/binding may not include room engine/capi)"]),
            ("the header is allowed to one room, not to the whole area",
             {"client/app/direct.cpp": '#include "engine/capi/api.h"\n'},
             ["client/app/direct.cpp:1: includes engine/capi/api.h "
              "(room client/app may not include room engine/capi)"]),
            ("a file pattern room includes a domain's caller",
             {"engine/asr/root_use.cpp": '#include "engine/engine.h"\n'},
             ["engine/asr/root_use.cpp:1: includes engine/engine.h "
              "(room engine/asr may not include room engine/engine.*)"]),
            ("product code includes a test helper",
             {"engine/host/probe.cpp": '#include "tests/support/fake.h"\n'},
             ["engine/host/probe.cpp:1: includes tests/support/fake.h "
              "(room engine/host may not include tests/support/fake.h, which no room holds)"]),
            ("a path of the tree in angle brackets counts, a library header does not",
             {"core/text/angle.h": '#include <string>\n#include <boost/asio.hpp>\n#include <engine/host/hooks.h>\n'},
             ["core/text/angle.h:3: includes engine/host/hooks.h "
              "(room core/text may not include room engine/host)"]),
            ("an include inside a conditional block still counts",
             {"core/text/cond.h": '#if defined(X)\n# include "core/json/json.h"\n#endif\n'},
             ["core/text/cond.h:2: includes core/json/json.h "
              "(room core/text may not include room core/json)"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name), Tree(files) as root:
                status, out, err = run(root)
                self.assertEqual(status, 1, err)
                self.assertEqual(out, expected)

    def test_rooms_the_table_does_not_know_are_errors(self):
        cases = [
            ("a new folder in an area",
             {"engine/newdomain/thing.h": "#pragma once\n", "engine/newdomain/thing.cpp": "\n"}, (),
             ["engine/newdomain/: 2 source file(s) in no room of the table (a new folder? put it on a floor)"]),
            ("a file at the top of an area that no pattern holds",
             {"engine/stray.h": "#pragma once\n"}, (),
             ["engine/: 1 source file(s) in no room of the table (a new folder? put it on a floor)"]),
            ("a folder that a file pattern's name would match",
             {"engine/engine.v2/next.h": "#pragma once\n"}, (),
             ["engine/engine.v2/: 1 source file(s) in no room of the table (a new folder? put it on a floor)"]),
            ("a new top-level folder with sources",
             {"tools/gen.cpp": '#include "engine/asr/asr.h"\n'}, (),
             ["tools/: a top-level folder with sources that the table neither checks (area) nor leaves out (outside)"]),
        ]
        for name, files, table_lines, expected in cases:
            with self.subTest(name), Tree(files, table_lines) as root:
                status, out, err = run(root)
                self.assertEqual((status, out), (1, expected), err)

    def test_what_the_table_allows_passes(self):
        cases = [
            ("an exception with its reason",
             {"core/text/upper.h": '#include "core/json/json.h"\n'},
             ["except core/text/upper.h core/json/json.h  waits for the json split"]),
            ("an allowance for one header of a sibling",
             {"engine/asr/uses_tts.cpp": '#include "engine/tts/tts.h"\n'},
             ["room engine/asr may engine/tts/tts.h"]),
            ("a folder left outside",
             {"tools/gen.cpp": '#include "engine/asr/asr.h"\n'},
             ["outside tools"]),
            ("a build tree inside the checkout",
             {"build/CMakeCache.txt": "", "build/gen/x.cpp": '#include "client/app/app.h"\n',
              "engine/build/CMakeCache.txt": "", "engine/build/y.cpp": '#include "client/app/app.h"\n'},
             []),
        ]
        for name, files, table_lines in cases:
            with self.subTest(name), Tree(files, table_lines) as root:
                status, out, err = run(root)
                self.assertEqual((status, out), (0, []), err)

    def test_a_room_nested_in_another_rooms_folder_has_its_own_floor(self):
        cases = [
            ("the lower room is included from above it",
             {"engine/asr/intake/in.h": '#include "core/text/text.h"\n',
              "engine/host/uses_intake.cpp": '#include "engine/asr/intake/in.h"\n'},
             0, []),
            ("the nested room includes the room around it",
             {"engine/asr/intake/in.h": '#include "engine/asr/asr.h"\n'},
             1, ["engine/asr/intake/in.h:1: includes engine/asr/asr.h "
                 "(room engine/asr/intake may not include room engine/asr)"]),
        ]
        for name, files, status_wanted, expected in cases:
            with self.subTest(name), Tree(files, table_replace=NESTED_ROOM) as root:
                status, out, err = run(root)
                self.assertEqual((status, out), (status_wanted, expected), err)

    def test_an_exception_no_longer_needed_is_noted(self):
        with Tree(table_lines=["except core/json/json.h core/text/text.h  not needed at all"]) as root:
            status, out, err = run(root)
        self.assertEqual((status, out), (0, []))
        self.assertIn("exception core/json/json.h core/text/text.h is no longer needed", err)

    def test_a_wrong_table_stops_the_check(self):
        cases = [
            ("an exception without a reason", ["except core/text/text.h core/json/json.h"],
             "an exception needs a file, the included path and a reason"),
            ("siblings allowed to reach each other", ["room engine/asr may engine/mt"],
             "include each other in a circle: engine/asr -> engine/mt -> engine/asr"),
            ("a sibling's header closes the circle", ["room engine/asr may engine/mt/mt.h"],
             "include each other in a circle: engine/asr -> engine/mt -> engine/asr"),
            ("an allowance up a floor", ["room engine/host may engine/tts/tts.h"],
             "include each other in a circle: engine/host -> engine/tts -> engine/host"),
            ("an area allowed to reach the area above it", ["room core/json may engine/capi/api.h"],
             "include each other in a circle: core/json -> engine/capi -> core/json"),
            ("a room declared twice", ["area again", "floor y: again/y", "floor z: again/y"],
             "room again/y is already declared"),
            ("a room outside its area", ["area more", "floor y: engine/other"],
             "room engine/other is not inside area more"),
            ("an allowance naming nothing", ["room engine/asr may engine/nowhere"],
             "room engine/asr may include engine/nowhere, which is in no room"),
            ("an unknown directive", ["floors core/x"], "unknown directive `floors`"),
        ]
        for name, table_lines, message in cases:
            with self.subTest(name), Tree(table_lines=table_lines) as root:
                status, out, err = run(root)
                self.assertEqual((status, out), (2, []))
                self.assertIn(message, err)

    def test_the_report_groups_by_room(self):
        files = {"core/text/upper.h": '#include "core/json/json.h"\n',
                 "core/text/other.h": '#include "core/json/json.h"\n',
                 "engine/host/up.h": '#include "engine/asr/asr.h"\n'}
        with Tree(files) as root:
            status, out, err = run(root, "--by-room")
        self.assertEqual(status, 1, err)
        self.assertEqual(out, [
            "core/text (2):",
            "  core/text/other.h:1: includes core/json/json.h (room core/text may not include room core/json)",
            "  core/text/upper.h:1: includes core/json/json.h (room core/text may not include room core/json)",
            "engine/host (1):",
            "  engine/host/up.h:1: includes engine/asr/asr.h (room engine/host may not include room engine/asr)",
        ])


if __name__ == "__main__":
    unittest.main()
