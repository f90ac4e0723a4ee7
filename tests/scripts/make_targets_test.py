#!/usr/bin/env python3
"""The Makefile's builds as make configures them (make -n, in a scratch build folder): make run's,
the application a player runs, has no development doors, said outright so that a build folder
configured with them before loses them, and whatever CMAKE_ARGS asks; make test's has them."""

import os
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def configure_line(target, build, cmake_args=None):
    """The options of the cmake configure call that `make -n target` prints for `build`."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    command = ["make", "-n", target, f"BUILD={build}"]
    if cmake_args is not None:
        command.append(f"CMAKE_ARGS={cmake_args}")
    # make -n still runs the lines that call make itself (and with them make run's signing key,
    # made in the scratch folder), and prints every other one.
    done = subprocess.run(command, cwd=SOURCE, env=env, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{done.stdout}\n{done.stderr}")
    for line in done.stdout.splitlines():
        words = shlex.split(line)
        if words[:3] == ["cmake", "-S", "."] and "-B" in words:
            yield words[words.index("-B") + 1], words


def option(words, name):
    """The value the last -D<name>= of a configure call gives, or None."""
    values = [w.split("=", 1)[1] for w in words if w.startswith(f"-D{name}=")]
    return values[-1] if values else None


class MakeTargets(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="make-targets-")
        self.build = os.path.join(self.scratch.name, "b")

    def tearDown(self):
        self.scratch.cleanup()

    def configured(self, target, folder, cmake_args=None):
        calls = [words for where, words in configure_line(target, self.build, cmake_args) if where == folder]
        self.assertEqual(len(calls), 1, f"make {target} configures {folder} once")
        return calls[0]

    def test_make_runs_application_has_no_development_doors(self):
        cases = [
            ("as make run is typed", None),
            ("asked for the doors in CMAKE_ARGS", "-DKAVREL_DEV_OPS=ON"),
        ]
        for what, cmake_args in cases:
            with self.subTest(what):
                words = self.configured("run", self.build + "-app", cmake_args)
                self.assertEqual(option(words, "KAVREL_DEV_OPS"), "OFF", words)
                # The rest of what makes it make run's: a build for the local stand-in, without tests.
                self.assertEqual(option(words, "KAVREL_LOCAL_CLOUD"), "ON", words)
                self.assertEqual(option(words, "KAVREL_BUILD_TESTS"), "OFF", words)
                self.assertTrue(option(words, "KAVREL_RESOURCE_SIGNING_KEY"), words)

    def test_make_tests_build_has_them(self):
        words = self.configured("test", self.build)
        self.assertEqual(option(words, "KAVREL_DEV_OPS"), "ON", words)


if __name__ == "__main__":
    unittest.main()
