#!/usr/bin/env python3
"""scripts/fetch-models as a user runs it, against a model hub of our own on
127.0.0.1 that answers with a fault. Each case runs a copy of the script beside
a lock of one small file, with a cache of its own (the hub client's tools
folder of the real cache is shared when there is one, so nothing is installed
twice)."""

import hashlib
import http.server
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
SCRIPT = SOURCE / "scripts" / "fetch-models"

REPO, REVISION, NAME = "maker/tiny-model", "0123456789abcdef0123456789abcdef01234567", "config.json"
BODY = json.dumps({"layers": 2, "pad": "x" * 1900}).encode()
PATH = f"/{REPO}/resolve/{REVISION}/{NAME}"


def real_tools():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    root = pathlib.Path(os.environ.get("KAVREL_MODEL_CACHE") or pathlib.Path(base) / "kavrel" / "models")
    return root / "tools"


class Hub:
    """An HTTP server on 127.0.0.1 whose answer to a GET is `answer(handler, range)`; it keeps each
    request's path and Range header, and counts the body bytes it managed to send."""

    def __init__(self, answer):
        hub = self
        self.requests, self.sent = [], 0

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                hub.requests.append((self.path, self.headers.get("Range")))
                try:
                    answer(self, self.headers.get("Range"))
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.close_connection = True

            def send_body(self, data):
                self.wfile.write(data)
                hub.sent += len(data)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.endpoint = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def whole(body=BODY, status=200, declared=True):
    """Answers with `body` (and its length, when `declared`)."""
    def answer(h, _range):
        h.send_response(status)
        if declared:
            h.send_header("Content-Length", str(len(body)))
        h.send_header("Connection", "close")
        h.end_headers()
        h.send_body(body)
    return answer


def endless(h, _range):
    """A body that never ends, of no declared length."""
    h.send_response(200)
    h.send_header("Connection", "close")
    h.end_headers()
    while True:
        h.send_body(b"{" * 65536)


class Checkout:
    """A copy of the script beside a lock naming BODY as REPO's NAME, and a cache of its own."""

    def __init__(self, models=None, converters=None):
        self.dir = tempfile.TemporaryDirectory()
        top = pathlib.Path(self.dir.name)
        scripts = top / "tree" / "scripts"
        (scripts / "model_convert").mkdir(parents=True)
        for name, text in (converters or {}).items():
            (scripts / "model_convert" / f"{name}.py").write_text(text, encoding="utf-8")
        shutil.copy(SCRIPT, scripts / "fetch-models")
        lock = {"repositories": {REPO: {"revision": REVISION, "licence": "mit", "files": {
                    NAME: {"size": len(BODY), "sha256": hashlib.sha256(BODY).hexdigest()}}}},
                "models": models or {"tiny": {"repository": REPO, "about": "a test model"}}}
        (scripts / "models.lock.json").write_text(json.dumps(lock), encoding="utf-8")
        self.script = scripts / "fetch-models"
        self.cache = top / "cache"
        self.cache.mkdir()
        if real_tools().is_dir():
            (self.cache / "tools").symlink_to(real_tools())
        self.folder = self.cache / "hub" / REPO.replace("/", "--") / REVISION

    def run(self, hub, download_timeout="30", model="tiny"):
        env = dict(os.environ, KAVREL_MODEL_CACHE=str(self.cache), HF_ENDPOINT=hub.endpoint,
                   HF_HUB_DOWNLOAD_TIMEOUT=download_timeout)
        env.pop("HF_TOKEN", None)
        done = subprocess.run([sys.executable, str(self.script), "path", model], capture_output=True,
                              text=True, env=env, timeout=600)
        return done.returncode, done.stdout.strip(), done.stderr

    def left(self):
        """The files the runs left in the model's folder."""
        if not self.folder.is_dir():
            return []
        return sorted(p.name for p in self.folder.iterdir())

    def close(self):
        self.dir.cleanup()


class FetchModels(unittest.TestCase):
    def setUp(self):
        self.checkout = Checkout()
        self.addCleanup(self.checkout.close)

    def hub(self, answer):
        hub = Hub(answer)
        self.addCleanup(hub.close)
        return hub

    def test_a_good_file_is_kept_and_a_second_run_asks_nothing(self):
        hub = self.hub(whole())
        status, out, err = self.checkout.run(hub)
        self.assertEqual(status, 0, err)
        self.assertEqual(pathlib.Path(out), self.checkout.folder)
        self.assertEqual((self.checkout.folder / NAME).read_bytes(), BODY)
        self.assertEqual(self.checkout.left(), [NAME])
        self.assertEqual(self.checkout.run(hub)[0], 0)
        self.assertEqual(hub.requests, [(PATH, None)])

    def test_a_conversion_takes_the_locks_options_and_each_set_of_options_is_kept_apart(self):
        # Writes what it was given: the layers of the fetched config and the options.
        converter = (
            "import json, pathlib\n"
            "def convert(source, target, **options):\n"
            "    layers = json.loads((pathlib.Path(source) / 'config.json').read_text())['layers']\n"
            "    (pathlib.Path(target) / 'made.json').write_text(json.dumps([layers, options]))\n")
        checkout = Checkout(models={
            "tiny": {"repository": REPO, "convert": "made", "about": "no options"},
            "tiny-wide": {"repository": REPO, "convert": "made", "convert_options": {"width": 3}, "about": "width 3"},
        }, converters={"made": converter})
        self.addCleanup(checkout.close)
        hub = self.hub(whole())
        made = {}
        for model in ("tiny", "tiny-wide"):
            status, out, err = checkout.run(hub, model=model)
            self.assertEqual(status, 0, err)
            made[model] = pathlib.Path(out)
            record = json.loads((made[model] / "conversion.json").read_text())
            self.assertEqual(record["digest"], made[model].name)
        self.assertEqual(json.loads((made["tiny"] / "made.json").read_text()), [2, {}])
        self.assertEqual(json.loads((made["tiny-wide"] / "made.json").read_text()), [2, {"width": 3}])
        self.assertNotEqual(made["tiny"].name, made["tiny-wide"].name)
        self.assertEqual(json.loads((made["tiny-wide"] / "conversion.json").read_text())["convert_options"],
                         {"width": 3})
        # The file was fetched once for both, and a second run finds the conversion ready.
        self.assertEqual(hub.requests, [(PATH, None)])
        self.assertEqual(checkout.run(hub, model="tiny-wide")[1], str(made["tiny-wide"]))

    def test_a_conversion_stopped_by_a_signal_leaves_no_unfinished_folder(self):
        # Writes part of its output, says so, then takes far longer than the test waits.
        converter = (
            "import os, pathlib, time\n"
            "def convert(source, target, **options):\n"
            "    (pathlib.Path(target) / 'half.bin').write_bytes(b'x' * 4096)\n"
            "    pathlib.Path(os.environ['KAVREL_TEST_CONVERTING']).write_text('yes')\n"
            "    time.sleep(600)\n")
        for stop in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=stop.name):
                checkout = Checkout(models={"tiny": {"repository": REPO, "convert": "slow", "about": "slow"}},
                                    converters={"slow": converter})
                self.addCleanup(checkout.close)
                hub = self.hub(whole())
                mark = checkout.cache / "converting"
                env = dict(os.environ, KAVREL_MODEL_CACHE=str(checkout.cache), HF_ENDPOINT=hub.endpoint,
                           KAVREL_TEST_CONVERTING=str(mark))
                env.pop("HF_TOKEN", None)
                run = subprocess.Popen([sys.executable, str(checkout.script), "path", "tiny"], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(lambda r=run: r.poll() is None and r.kill())
                for _ in range(6000):
                    if mark.exists() or run.poll() is not None:
                        break
                    time.sleep(0.05)
                self.assertTrue(mark.exists(), run.stderr.read() if run.poll() is not None else "no conversion")
                converted = checkout.cache / "converted" / "tiny"
                self.assertEqual(len(list(converted.iterdir())), 1, "the unfinished folder is there meanwhile")
                run.send_signal(stop)
                self.assertNotEqual(run.wait(timeout=120), 0)
                run.stdout.close()
                run.stderr.close()
                self.assertEqual(list(converted.iterdir()), [])

    def test_a_body_that_is_not_the_locked_file_is_refused_and_nothing_is_kept(self):
        cases = [
            ("endless body of no declared length", endless, "more than the"),
            ("declared longer than the lock", whole(BODY + b" " * 10), "more than the"),
            ("longer than the lock, undeclared", whole(BODY + b" " * 10, declared=False), "more than the"),
            ("same size, other bytes", whole(BODY[:-1] + b"!"), "SHA-256"),
        ]
        for name, answer, says in cases:
            with self.subTest(name):
                checkout = Checkout()
                self.addCleanup(checkout.close)
                hub = self.hub(answer)
                status, _, err = checkout.run(hub)
                self.assertEqual(status, 1, err)
                self.assertIn("is not the file the lock names", err)
                self.assertIn(says, err)
                self.assertEqual(checkout.left(), [], err)
                self.assertLess(hub.sent, 64 << 20, "the body is cut, not read to its end")

    def test_a_hub_that_refuses_the_name_says_so(self):
        for status in (401, 403, 404):
            with self.subTest(status):
                checkout = Checkout()
                self.addCleanup(checkout.close)
                code, _, err = checkout.run(self.hub(whole(b"refused", status=status)))
                self.assertEqual(code, 1, err)
                self.assertIn(f"the model hub refuses {REPO} ({NAME} at {REVISION}): HTTP {status}", err)
                self.assertIn("is not served here", err)
                self.assertNotIn("connection", err.lower())
                self.assertEqual(checkout.left(), [])

    def test_a_stalled_or_trickling_transfer_ends_with_a_message(self):
        stop = threading.Event()
        self.addCleanup(stop.set)

        def stalls(h, _range):  # the headers, then nothing
            h.send_response(200)
            h.send_header("Content-Length", str(len(BODY)))
            h.end_headers()
            h.wfile.flush()
            stop.wait(60)

        def trickles(h, _range):  # a byte every tenth of a second
            h.send_response(200)
            h.send_header("Content-Length", str(len(BODY)))
            h.end_headers()
            for byte in BODY:
                if stop.wait(0.1):
                    return
                h.send_body(bytes([byte]))
                h.wfile.flush()

        for name, answer, says in [
            ("stall", stalls, "the hub sent nothing for 2 s"),
            ("trickle", trickles, "less than 1024 a second"),
        ]:
            with self.subTest(name):
                checkout = Checkout()
                self.addCleanup(checkout.close)
                status, _, err = checkout.run(self.hub(answer), download_timeout="2")
                self.assertEqual(status, 1, err)
                self.assertIn(says, err)
                self.assertIn("run the same command again", err)

    def test_a_cut_transfer_is_resumed_and_one_the_hub_cannot_resume_starts_over(self):
        half = len(BODY) // 2

        def cut(h, _range):  # declares the whole file, sends half of it and closes
            h.send_response(200)
            h.send_header("Content-Length", str(len(BODY)))
            h.end_headers()
            h.send_body(BODY[:half])

        status, _, err = self.checkout.run(self.hub(cut))
        self.assertEqual(status, 1, err)
        self.assertIn(f"ended the file after {half} of its {len(BODY)} bytes", err)
        self.assertEqual(self.checkout.left(), [NAME + ".part"], "the part fetched so far is kept")

        def resumes(h, asked):
            start = int(asked.removeprefix("bytes=").removesuffix("-"))
            h.send_response(206)
            h.send_header("Content-Range", f"bytes {start}-{len(BODY) - 1}/{len(BODY)}")
            h.send_header("Content-Length", str(len(BODY) - start))
            h.end_headers()
            h.send_body(BODY[start:])

        def refuses_ranges(h, asked):
            if asked:
                h.send_response(416)
                h.send_header("Content-Length", "0")
                h.end_headers()
            else:
                whole()(h, asked)

        for name, answer, asked in [
            ("the hub resumes", resumes, [(PATH, f"bytes={half}-")]),
            ("the hub cannot resume", refuses_ranges, [(PATH, f"bytes={half}-"), (PATH, None)]),
        ]:
            with self.subTest(name):
                checkout = Checkout()
                self.addCleanup(checkout.close)
                checkout.folder.mkdir(parents=True)
                (checkout.folder / (NAME + ".part")).write_bytes(BODY[:half])
                hub = self.hub(answer)
                status, _, err = checkout.run(hub)
                self.assertEqual(status, 0, err)
                self.assertEqual((checkout.folder / NAME).read_bytes(), BODY)
                self.assertEqual(checkout.left(), [NAME])
                self.assertEqual(hub.requests, asked)


if __name__ == "__main__":
    unittest.main()
