"""A copy of a small fixture tree in a temporary folder, for the tests of the
repository's checkers."""

import os
import shutil
import tempfile


class FixtureTree:
    """The copy of `fixture`, with `files` (path -> text) written into it;
    a context manager that yields the copy's root and removes it after."""

    def __init__(self, fixture, files=None):
        self.dir = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.dir.name, "tree")
        shutil.copytree(fixture, self.root)
        for path, text in (files or {}).items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)

    def __enter__(self):
        return self.root

    def __exit__(self, *_):
        self.dir.cleanup()
