"""The product's source files under one top-level folder, as the tree checks
(check-layering, check-records) read them: hidden folders, linked folders and
build folders (those holding a CMakeCache.txt) left out, in sorted order."""

import os


def source_files(root, top, suffixes):
    """Paths relative to `root`, with "/" separators, of the files below
    `root`/`top` whose names end with one of `suffixes`."""
    base = os.path.join(root, top)
    for folder, dirs, files in os.walk(base):
        dirs[:] = sorted(
            d for d in dirs
            if not d.startswith(".")
            and not os.path.islink(os.path.join(folder, d))
            and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))
        )
        for name in sorted(files):
            if name.endswith(suffixes):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
