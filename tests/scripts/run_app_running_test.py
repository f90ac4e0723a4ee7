#!/usr/bin/env python3
"""scripts/run-app and make run while Kavrel runs. A first run starts this build's real stand-in
(serving no models) and the real application under Xvfb, as make run does on a machine without a
display. A second run, and a make run, then start nothing: the application hands over to the
running one, whose window comes to the front, and says so; the first run's stand-in, its port
file and its session stay as they were. Once the first run has ended, nothing runs any more and
--if-running says so by its status.

    run_app_running_test.py <kavrel-client program> <kavrel-devcloud program>"""

import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True  # no byte-code beside the scripts

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(SOURCE, "scripts", "run-app")
CLIENT = DEVCLOUD = None  # set from the command line
ALREADY_RUNNING = "Kavrel is already running: its window was brought to the front."

# The stand-in as the build's: writes down each start (its process id), then is the real one.
DEVCLOUD_WRAPPER = """#!/bin/sh
echo $$ >> "$0.starts"
exec "{real}" "$@"
"""


def wait_for(condition, bound, what):
    """Waits until condition() holds (polling); fails naming `what` when `bound` seconds pass."""
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def lock_held(path):
    """Whether another process holds the lock file at `path`."""
    try:
        with open(path) as f:
            try:
                fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                return True
            fcntl.flock(f, fcntl.LOCK_UN)
            return False
    except FileNotFoundError:
        return False


def answers(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=10) as answer:
            return answer.status == 200
    except OSError:
        return False


class RunAppWhileRunning(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kavrel-run-running-")
        root = self.tmp.name
        # A build folder named as make run's (<BUILD>-app), so that make run BUILD=<root>/b finds it.
        self.build = os.path.join(root, "b-app")
        os.makedirs(os.path.join(self.build, "client"))
        os.makedirs(os.path.join(self.build, "devcloud"))
        os.symlink(CLIENT, os.path.join(self.build, "client", "kavrel-client"))
        self.devcloud = os.path.join(self.build, "devcloud", "kavrel-devcloud")
        with open(self.devcloud, "w") as f:
            f.write(DEVCLOUD_WRAPPER.format(real=DEVCLOUD))
        os.chmod(self.devcloud, 0o755)
        # No translator and no voice: the stand-in starts at once.
        with open(os.path.join(self.build, "stand-in-models.json"), "w") as f:
            json.dump({"translators": [], "voice": ""}, f)
        home = os.path.join(root, "home")
        runtime = os.path.join(root, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.lock = os.path.join(runtime, "kavrel", "instance.lock")
        self.state = os.path.join(home, "state")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("KAVREL_") and k not in ("DISPLAY", "WAYLAND_DISPLAY", "MAKEFLAGS", "MAKELEVEL",
                                                             "MFLAGS")}
        self.env = dict(env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_STATE_HOME=self.state,
                        XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=runtime)
        self.first = None

    def tearDown(self):
        if self.first is not None and self.first.poll() is None:
            self.first.send_signal(signal.SIGTERM)
            try:
                self.first.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.first.pid, signal.SIGKILL)
                self.first.wait()
        if self.first is not None:
            self.first_out.close()
        self.tmp.cleanup()

    def starts(self):
        try:
            with open(self.devcloud + ".starts") as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def port_file(self):
        path = os.path.join(self.build, "devcloud-port")
        with open(path) as f:
            text = f.read()
        st = os.stat(path)
        return text, st.st_ino, st.st_mtime_ns

    def log_text(self):
        folder = os.path.join(self.state, "kavrel", "logs")
        text = ""
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if name.startswith("kavrel.log"):
                with open(os.path.join(folder, name), errors="replace") as f:
                    text += f.read()
        return text

    def first_said(self):
        with open(self.first_out.name, errors="replace") as f:
            return f.read()

    def test_a_second_start_hands_over_to_the_running_one_and_starts_nothing(self):
        # The first run: the stand-in, then the application, which takes the single-instance lock.
        self.first_out = open(os.path.join(self.tmp.name, "first.out"), "w")
        self.first = subprocess.Popen([SCRIPT, self.build], env=self.env, stdout=self.first_out,
                                      stderr=subprocess.STDOUT, start_new_session=True)
        wait_for(lambda: lock_held(self.lock) or self.first.poll() is not None, 120, "the application's lock")
        self.assertIsNone(self.first.poll(), self.first_said())
        self.assertEqual(len(self.starts()), 1, self.first_said())
        stand_in = int(self.starts()[0])
        port_file = self.port_file()
        port = int(port_file[0])
        self.assertTrue(answers(port), self.first_said())

        # A second run and a make run (make -n runs make run's first line, the one that calls
        # make, and only prints the rest: a make run that did not find Kavrel running would print
        # the bootstrap's line here instead of running it).
        build_prefix = self.build[: -len("-app")]
        seconds = [
            ("scripts/run-app", [SCRIPT, self.build], None),
            ("make run", ["make", "-n", "--no-print-directory", "run", f"BUILD={build_prefix}"], SOURCE),
        ]
        for what, command, cwd in seconds:
            with self.subTest(what):
                done = subprocess.run(command, env=self.env, cwd=cwd, capture_output=True, text=True, timeout=120)
                said = done.stdout + done.stderr
                self.assertEqual(done.returncode, 0, said)
                self.assertIn(ALREADY_RUNNING, done.stdout, said)
                self.assertNotIn("scripts/bootstrap", said)
                self.assertNotIn("[run] cloud stand-in on", said)
                # No second stand-in; the first's port file, stand-in and session are as they were.
                self.assertEqual(self.starts(), [str(stand_in)])
                self.assertEqual(self.port_file(), port_file)
                self.assertTrue(answers(port), self.first_said())
                self.assertIsNone(self.first.poll(), self.first_said())
        # The running application heard both hand-overs (and brought its window to the front).
        wait_for(lambda: self.log_text().count("Second instance forwarded 0 arg(s)") >= 2, 60,
                 "the running application's hand-over lines")

        # The first run ends: its stand-in with it. Then nothing runs.
        self.first.send_signal(signal.SIGTERM)
        self.assertEqual(self.first.wait(timeout=60), 0, self.first_said())
        self.assertFalse(os.path.exists(f"/proc/{stand_in}"), self.first_said())
        done = subprocess.run([SCRIPT, "--if-running", self.build], env=self.env, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertEqual(done.stdout + done.stderr, "")
        self.assertEqual(self.starts(), [str(stand_in)])
        self.assertEqual(self.port_file(), port_file)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    DEVCLOUD = os.path.abspath(sys.argv.pop(2))
    CLIENT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
