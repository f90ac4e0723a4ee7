#!/usr/bin/env python3
"""The build's check of an update-signing public key: the base64 text of a
minisign public key file is accepted whatever the length of its comment (a
key id that starts with zeros is written shorter), anything else is refused."""

import base64
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv[1]
del sys.argv[1]


def made_key() -> str:
    with tempfile.TemporaryDirectory() as d:
        pub = os.path.join(d, "k.pub")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", os.path.join(d, "k.sec")],
                       check=True, capture_output=True)
        with open(pub) as f:
            return f.read()


def accepted(text: str) -> bool:
    with tempfile.TemporaryDirectory() as d:
        script = os.path.join(d, "check.cmake")
        with open(script, "w") as f:
            f.write(f'include("{SOURCE}/cmake/minisign_key.cmake")\n'
                    'kavrel_is_minisign_pubkey("${KEY}" ok)\nmessage("verdict=${ok}")\n')
        out = subprocess.run(["cmake", f"-DKEY={text}", "-P", script], cwd=d, capture_output=True,
                             text=True, check=True)
        verdict = [l for l in (out.stdout + out.stderr).splitlines() if l.startswith("verdict=")]
        return verdict == ["verdict=ON"]


def b64(text: str) -> str:
    return base64.b64encode(text.encode()).decode()


class MinisignKeyCheck(unittest.TestCase):
    def test_keys(self):
        key = made_key()
        comment, line = key.splitlines()[:2]
        short_id = comment[:-2] + "\n" + line + "\n"  # an id written without its two leading zeros
        cases = [
            ("a key as minisign makes it", b64(key), True),
            ("a key whose id starts with zeros", b64(short_id), True),
            ("the key line cut short", b64(comment + "\n" + line[:-4] + "\n"), False),
            ("no comment line", b64(line + "\n"), False),
            ("not base64", "not a key", False),
            ("base64 of other text", b64("hello\nworld\n"), False),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(accepted(text), want)


if __name__ == "__main__":
    unittest.main()
