#!/usr/bin/env python3
"""scripts/run-app: the cloud stand-in keeps its address from one run to the next. Each case runs
the script on a small build folder holding this build's real stand-in program (serving no models)
and, as the application, a small program that writes down the API address it was given and
whether the stand-in answers there. The port of the last run is taken again; when something else
listens on it, or the remembered text is no port, the stand-in listens on a free one, which the
next run takes.

    run_app_test.py <kavrel-devcloud program>"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no byte-code beside the scripts

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(SOURCE, "scripts", "run-app")
DEVCLOUD = None  # set from the command line

# The application: asks the stand-in at its API address and writes down what it saw.
APP = """#!/usr/bin/env python3
import json, os, sys, urllib.request
base = os.environ["KAVREL_API_URL"]
try:
    with urllib.request.urlopen(base + "/api/health", timeout=30) as answer:
        status = answer.status
except Exception as e:
    status = getattr(e, "code", str(e))
with open(sys.argv[0] + ".seen", "a") as out:
    out.write(json.dumps({"api": base, "status": status}) + "\\n")
"""


class RunApp(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kavrel-run-app-")
        root = self.tmp.name
        self.build = os.path.join(root, "build")
        os.makedirs(os.path.join(self.build, "client"))
        os.makedirs(os.path.join(self.build, "devcloud"))
        os.symlink(DEVCLOUD, os.path.join(self.build, "devcloud", "kavrel-devcloud"))
        # No translator and no voice: the stand-in starts at once.
        with open(os.path.join(self.build, "stand-in-models.json"), "w") as f:
            json.dump({"translators": [], "voice": ""}, f)
        self.app = os.path.join(self.build, "client", "kavrel-client")
        with open(self.app, "w") as f:
            f.write(APP)
        os.chmod(self.app, 0o755)
        self.env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "home", "data"),
                        DISPLAY=":kavrel-run-app-test")
        self.env.pop("KAVREL_API_URL", None)

    def tearDown(self):
        self.tmp.cleanup()

    def run_app(self):
        """One run: the API address the application saw, the stand-in's answer there, the
        script's messages."""
        done = subprocess.run([SCRIPT, self.build], env=self.env, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.app + ".seen") as f:
            seen = json.loads(f.read().splitlines()[-1])
        self.assertEqual(seen["status"], 200, done.stderr)
        api = seen["api"]
        self.assertTrue(api.startswith("http://127.0.0.1:"), api)
        return int(api.rsplit(":", 1)[1]), done.stderr

    def remembered(self):
        with open(os.path.join(self.build, "devcloud-port")) as f:
            return f.read().strip()

    def test_the_stand_in_keeps_its_port_across_runs(self):
        first, _ = self.run_app()
        self.assertEqual(self.remembered(), str(first))
        second, _ = self.run_app()
        self.assertEqual(second, first)

    def test_a_taken_port_gives_way_to_a_free_one_which_the_next_run_keeps(self):
        first, _ = self.run_app()
        with socket.socket() as other:
            # (the last run's connections may linger on the port in TIME_WAIT)
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            other.bind(("127.0.0.1", first))
            other.listen()
            second, said = self.run_app()
        self.assertNotEqual(second, first)
        self.assertIn(f"port {first} of the last run is taken", said)
        self.assertEqual(self.remembered(), str(second))
        third, _ = self.run_app()
        self.assertEqual(third, second)

    def test_a_remembered_text_that_is_no_port_is_left_for_a_free_one(self):
        for text in ["", "not a port", "80", "70000", "12 34"]:
            with self.subTest(text=text):
                with open(os.path.join(self.build, "devcloud-port"), "w") as f:
                    f.write(text)
                port, _ = self.run_app()
                self.assertGreaterEqual(port, 1024)
                self.assertEqual(self.remembered(), str(port))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    DEVCLOUD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
