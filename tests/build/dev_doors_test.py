#!/usr/bin/env python3
"""The development doors (the engine's "dev." operations, acceptance of
test-signed driver packages, the consent override of the cloud-audio route)
are compiled in only when a build asks for them with -DKAVREL_DEV_OPS=ON, and
never in a release build.

The source tree is configured afresh twice, as a user or a distribution would:
with no option at all, and as Release even with the switch asked for. Nothing
is compiled; what decides it is read from the configured tree: no compile
command defines a door's switch and no unit includes the operations' bodies.
The build running this test, when it carries the doors, shows that the same
reading finds them where they are."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE, THIS_BUILD, GENERATOR = sys.argv[1:4]
del sys.argv[1:4]

# The compile definitions that open a door, and the unit holding the
# operations' bodies.
SWITCHES = re.compile(r"-D(KAVREL_DEV_OPS|KAVREL_ACCEPT_TEST_SIGNED)(=\S*)?(\s|$)")
BODIES = "engine/ops/handlers/dev_ops.cpp"


def doors(build):
    """The switches defined by the build's compile commands, and the files
    (compile commands or unity batches) that bring in the operations' bodies."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    switches, bodies = set(), []
    for c in commands:
        line = c.get("command") or " ".join(c.get("arguments", []))
        switches.update(m.group(1) for m in SWITCHES.finditer(line))
        if c["file"].endswith(BODIES):
            bodies.append(c["file"])
    for root, _, files in os.walk(build):
        for name in files:
            if name.startswith("unity_") and name.endswith((".cxx", ".cpp")):
                path = os.path.join(root, name)
                with open(path, errors="replace") as f:
                    if BODIES in f.read():
                        bodies.append(path)
    return switches, bodies


def configure(build, *options):
    done = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", GENERATOR, *options],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]


class DevelopmentDoors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="kavrel-doors-")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_a_build_without_options_has_none(self):
        build = os.path.join(self.dir.name, "default")
        configure(build)
        switches, bodies = doors(build)
        self.assertEqual(switches, set())
        self.assertEqual(bodies, [])

    def test_a_release_build_has_none_even_when_asked(self):
        build = os.path.join(self.dir.name, "release")
        configure(build, "-DCMAKE_BUILD_TYPE=Release", "-DKAVREL_DEV_OPS=ON",
                  "-DKAVREL_BUILD_TESTS=OFF", "-DKAVREL_BUILD_BENCH=OFF")
        switches, bodies = doors(build)
        self.assertEqual(switches, set())
        self.assertEqual(bodies, [])

    def test_a_build_that_asks_has_every_door(self):
        with open(os.path.join(THIS_BUILD, "CMakeCache.txt")) as f:
            cache = f.read()
        asked = re.search(r"^KAVREL_DEV_OPS:BOOL=(ON|TRUE|1)$", cache, re.M | re.I)
        release = re.search(r"^CMAKE_BUILD_TYPE:\w+=(Release|MinSizeRel)$", cache, re.M)
        if not asked or release:
            self.skipTest("this build does not carry the development doors")
        switches, bodies = doors(THIS_BUILD)
        self.assertEqual(switches, {"KAVREL_DEV_OPS", "KAVREL_ACCEPT_TEST_SIGNED"})
        self.assertNotEqual(bodies, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
