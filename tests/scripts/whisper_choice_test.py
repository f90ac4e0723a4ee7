#!/usr/bin/env python3
"""scripts/whisper-choice in a checkout where only make run ran: it answers from make run's build
(build-app) and from the player's data folder, where the application keeps what it measured, with
no model linked into .deps. The checkout is a small folder holding the script, with this build as
its build-app (its whisper_choice program already built); the data folder is a scratch one. Then a
configure as make run's: that build has the program too, outside what the build makes of itself.

    whisper_choice_test.py <build folder>"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no byte-code beside the scripts

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(SOURCE, "scripts", "whisper-choice")
BUILD = None  # set from the command line


class WhisperChoice(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kavrel-whisper-choice-")
        root = self.tmp.name
        self.checkout = os.path.join(root, "checkout")
        os.makedirs(os.path.join(self.checkout, "scripts"))
        shutil.copy(SCRIPT, os.path.join(self.checkout, "scripts", "whisper-choice"))
        os.symlink(BUILD, os.path.join(self.checkout, "build-app"))
        # The player's data folder, as the application left it (nothing installed).
        self.data = os.path.join(root, "data", "kavrel")
        os.makedirs(self.data)
        # A computer of eight cores and 16 GB, whatever this one is; its figures come from the data folder.
        self.env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
                        KAVREL_TEST_COMPUTER="cores=8 memory_mb=16384")

    def tearDown(self):
        self.tmp.cleanup()

    def choice(self, language):
        done = subprocess.run([os.path.join(self.checkout, "scripts", "whisper-choice"), language],
                              env=self.env, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # Nothing to measure: no model is installed and none linked.
        self.assertNotIn("measuring", done.stderr)
        return done.stdout.splitlines()

    def test_it_answers_from_the_players_data_folder_and_make_runs_build(self):
        lines = self.choice("de")
        processor = lines[0].split(",")[0]
        self.assertTrue(processor.endswith(" x8"), lines)
        row = lambda lines, size: next(l for l in lines if l.split()[:1] == [size])
        self.assertIn("not measured", row(lines, "small"), lines)

        # What the application measured of small on this processor, in the player's data folder.
        with open(os.path.join(self.data, "whisper_pace.json"), "w") as f:
            json.dump({"measured": [{"processor": processor, "model": "small", "decode_s": 0.31}]}, f)
        lines = self.choice("de")
        self.assertIn("fixed decode 0.31 s (measured)", row(lines, "small"), lines)
        self.assertIn("keeps a line's times", row(lines, "small"), lines)
        # The last line names the model German gets, with its final, from the figures above.
        chosen = lines[-1].split()[0]
        self.assertRegex(lines[-1], r"^\S+ \d+\.\d\d s idle, \d+\.\d\d s busy$")
        self.assertIn("fixed decode", row(lines[1:-1], chosen), lines)
        self.assertNotEqual(chosen, "base", lines)

    def test_make_runs_build_has_the_program_outside_what_it_builds(self):
        scratch = os.path.join(self.tmp.name, "build-app")
        configure = ["cmake", "-S", SOURCE, "-B", scratch, "-G", "Ninja", "-DKAVREL_BUILD_TESTS=OFF",
                     "-DKAVREL_BUILD_BENCH=OFF", "-DKAVREL_LOCAL_CLOUD=ON", "-DKAVREL_DEV_OPS=OFF"]
        done = subprocess.run(configure, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        ninja = lambda *args: subprocess.run(["ninja", "-C", scratch, *args], capture_output=True, text=True, timeout=120)
        self.assertEqual(ninja("-t", "query", "whisper_choice").returncode, 0)
        # The program is built when the script asks for it, not with the application.
        everything = ninja("-t", "inputs", "all")
        self.assertEqual(everything.returncode, 0, everything.stderr)
        self.assertIn("kavrel-client.dir", everything.stdout)
        self.assertNotIn("whisper_choice", everything.stdout)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
