#!/usr/bin/env python3
"""scripts/check-records on a small fixture tree (tests/fixtures/records/tree)
with one events table and records that differ: each case copies it, writes a
few files, and checks the exit status and the lines the checker prints; the
last case runs it on this checkout."""

import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no cache of the shared helper in the source tree
from fixture_tree import FixtureTree  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
CHECKER = os.path.join(SOURCE, "scripts", "check-records")
FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "records", "tree")

VOLUME_AGAIN = """#pragma once
namespace fixture::engine_side {
struct Volume;  // a forward declaration is no record
struct Volume {
  float level = 1.0F;
  bool muted{false};
};
}
"""


def run(root):
    done = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout.splitlines(), done.stderr


def tree(files=None):
    return FixtureTree(FIXTURE, files)


class CheckRecords(unittest.TestCase):
    def test_the_fixture_tree_is_clean(self):
        with tree() as root:
            status, out, err = run(root)
        self.assertEqual((status, out), (0, []), err)

    def test_findings_are_reported_with_file_and_line(self):
        cases = [
            # a record declared in both deliverables, reported where it stands first
            ("the same record in another namespace", {"engine/host/volume.h": VOLUME_AGAIN},
             ["client/app/state.h:9: struct Volume (level, muted) is declared again at "
              "engine/host/volume.h:4: declare it once in core/contract/"]),
            ("the fields in another order, methods beside them, nested in a class",
             {"engine/host/mixer.h": "#pragma once\nclass Mixer {\n public:\n  struct Volume {\n"
                                     "    bool muted = false;\n    float level = 1.0F;\n"
                                     "    int flipped() const { return ~static_cast<int>(muted); }\n  };\n};\n"},
             ["client/app/state.h:9: struct Volume (level, muted) is declared again at "
              "engine/host/mixer.h:4: declare it once in core/contract/"]),
            ("a class holding only data counts as a record",
             {"engine/host/progress.cpp": "namespace {\nclass Progress {\n public:\n"
                                          "  std::uint64_t done = 0, total = 0;\n};\n}\n"},
             ["client/app/state.h:15: struct Progress (done, total) is declared again at "
              "engine/host/progress.cpp:2: declare it once in core/contract/"]),
            # an event's name spelled out
            ("an emitter in the engine", {"engine/host/emit.cpp": 'void f(E& e) {\n  e.emit("session-started");\n}\n'},
             ['engine/host/emit.cpp:2: the event "session-started" is spelled out; '
              'use events::kSessionStarted from core/contract/events.h']),
            ("a name with an area, in a raw string of the platform",
             {"platform/shell/listen.cpp": 'auto k = R"(resource:error)";\n'},
             ['platform/shell/listen.cpp:1: the event "resource:error" is spelled out; '
              'use events::kResourceError from core/contract/events.h']),
            ("a listener of the network part, after a character and a number with separators",
             {"network/on.h": "char q = '\"';\nint big = 1'000;\nconst char* e = u8\"session-started\";\n"},
             ['network/on.h:3: the event "session-started" is spelled out; '
              'use events::kSessionStarted from core/contract/events.h']),
            # a notice's payload spelled out instead of built
            ("a notice written by hand in the engine and a record field of one in the application",
             {"engine/host/notice.cpp": 'json v = {{"id", "x"},\n          {"notificationType", "info"}};\n',
              "client/app/notice.cpp": 'auto f = field("dismissAfterMs", &T::after);\n'},
             ['client/app/notice.cpp:1: a "system-notification" payload is spelled out ("dismissAfterMs"); '
              'build it with system_notice::payload from core/contract/system_notice.h',
              'engine/host/notice.cpp:2: a "system-notification" payload is spelled out ("notificationType"); '
              'build it with system_notice::payload from core/contract/system_notice.h']),
        ]
        for name, files, expected in cases:
            with self.subTest(name), tree(files) as root:
                status, out, err = run(root)
                self.assertEqual((status, out), (1, expected), err)

    def test_what_is_neither_a_duplicate_record_nor_a_spelled_event_passes(self):
        cases = [
            ("the same name with other fields (client Progress, engine Progress)", {}),
            ("a class with behaviour beside the same fields",
             {"engine/host/volume.h": "class Volume {\n public:\n  void set(float l) { level = l; }\n"
                                      "  float level = 1.0F;\n  bool muted = false;\n};\n"}),
            ("a resource holder, whatever its fields",
             {"engine/host/volume.h": "struct Volume {\n  float level;\n  bool muted;\n  ~Volume();\n};\n"}),
            ("a template of records", {"engine/host/volume.h": "template <class T>\nstruct Volume {\n"
                                                                "  T level;\n  bool muted;\n};\n"}),
            ("both copies inside one deliverable",
             {"client/app/other.h": "struct Volume {\n  float level;\n  bool muted;\n};\n"}),
            ("a record only in a comment or a text",
             {"engine/host/volume.h": '// struct Volume { float level; bool muted; };\n'
                                      'const char* k = "struct Volume { float level; bool muted; };";\n'}),
            ("the name in comments", {"client/app/c.cpp": '// emits "session-started"\n/* "resource:error" */\n'}),
            ("a longer text that holds the name", {"client/app/c.cpp": 'auto t = "session-started now";\n'}),
            ("a name the table keeps in a comment only", {"client/app/c.cpp": 'auto t = "retired-event";\n'}),
            ("a folder the rule does not cover", {"tests/app/t.cpp": 'auto t = "session-started";\n'}),
            ("the notice builder itself",
             {"core/contract/system_notice.cpp": 'v["notificationType"] = "info";\nv["autoDismiss"] = true;\n'}),
            ("a notice key in a comment or inside a longer text",
             {"engine/host/n.cpp": '// sets "autoDismiss"\nauto t = "the page reads notificationType";\n'}),
        ]
        for name, files in cases:
            with self.subTest(name), tree(files) as root:
                status, out, err = run(root)
                self.assertEqual((status, out), (0, []), err)

    def test_a_tree_without_an_events_table_stops_the_check(self):
        with tree() as root:
            os.remove(os.path.join(root, "core", "contract", "events.h"))
            status, out, err = run(root)
        self.assertEqual((status, out), (2, []))
        self.assertIn("core/contract/events.h", err)

    def test_this_checkout_is_clean(self):
        status, out, err = run(SOURCE)
        self.assertEqual((status, out), (0, []), err)

if __name__ == "__main__":
    unittest.main()
