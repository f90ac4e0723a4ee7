#!/usr/bin/env python3
"""scripts/catalogue-table: the README's table of the make-run catalogue, written from
scripts/make-catalogue with the options the Makefile's run target gives it. Each case runs it on a
small tree of a README with the table's markers and a copy of this checkout's Makefile; one builds
the tests' catalogue and holds its resources to make-catalogue's plan; the last runs the check on
this checkout."""

import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no byte-code beside the scripts

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(SOURCE, "scripts", "catalogue-table")
MAKE_CATALOGUE = os.path.join(SOURCE, "scripts", "make-catalogue")
BEGIN = "<!-- catalogue: written by scripts/catalogue-table from scripts/make-catalogue as make run calls it -->"
END = "<!-- end of catalogue -->"
README = f"# A tree\n\nBefore the table.\n\n{BEGIN}\n{END}\n\nAfter the table.\n"
STALE = "the table of the catalogue is not what scripts/make-catalogue builds for make run: run scripts/catalogue-table"


def run(root, *args):
    done = subprocess.run([sys.executable, SCRIPT, "--root", root, *args], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout


def read(root, name):
    with open(os.path.join(root, name), encoding="utf-8") as f:
        return f.read()


def write(root, name, text):
    with open(os.path.join(root, name), "w", encoding="utf-8") as f:
        f.write(text)


def table_rows(readme):
    """The table's rows: resource id -> the row's cells."""
    rows = {}
    for line in readme[readme.index(BEGIN):readme.index(END)].splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if line.startswith("| ") and len(cells) == 4 and cells[1].startswith("`"):
            rows[cells[1].strip("`")] = cells
    return rows


class Tree:
    """A temporary tree holding README (the text given) and this checkout's Makefile, with
    `makefile` (old text -> new text) applied to it."""

    def __init__(self, readme=README, makefile=()):
        self.dir = tempfile.TemporaryDirectory()
        text = read(SOURCE, "Makefile")
        for old, new in makefile:
            assert old in text, old
            text = text.replace(old, new)
        write(self.dir.name, "Makefile", text)
        write(self.dir.name, "README.md", readme)

    def __enter__(self):
        return self.dir.name

    def __exit__(self, *_):
        self.dir.cleanup()


class CatalogueTable(unittest.TestCase):
    def test_the_table_is_written_between_its_markers_from_the_run_targets_options(self):
        with Tree() as root:
            self.assertEqual(run(root, "--check")[0], 1)
            self.assertEqual(run(root)[0], 0)
            self.assertEqual(run(root, "--check"), (0, ""))
            readme = read(root, "README.md")
            self.assertTrue(readme.startswith("# A tree\n\nBefore the table.\n\n" + BEGIN + "\n"))
            self.assertTrue(readme.endswith(END + "\n\nAfter the table.\n"))
            prose = " ".join(readme.split())  # the sentences are wrapped as the README's prose is
            self.assertIn("`make run` builds it with `scripts/make-catalogue --recognizers tiny,base,small "
                          "--afforded-recognizers large-v3-turbo --into-english flan-t5-base-en,flan-t5-large-en "
                          "--stand-in-into-english flan-t5-large-en --upgrader`: 11 resources.", prose)
            rows = table_rows(readme)
            self.assertEqual(len(rows), 11)
            self.assertEqual(rows["asr/whisper-small"][3], "not in it")
            # The large recognizer is listed with the computer it is built for, whatever this one is.
            self.assertEqual(rows["asr/whisper-large-v3-turbo"][3], "not in it")
            self.assertIn("It holds Whisper large-v3-turbo only where the computer that builds it gives the build 8 "
                          "cores or more and has 15 GB of memory or more", prose)
            self.assertEqual(rows["asr/whisper-tiny"][3], "the same")
            self.assertIn("`flan-t5-base-en`", rows["mt/t5-into-english"][2])
            self.assertIn("`flan-t5-small-en`", rows["mt/t5-into-english"][3])
            self.assertIn("`flan-t5-large-en`", rows["mt/t5-into-english-large"][2])
            self.assertEqual(rows["mt/t5-into-english-large"][3], "not in it")
            # Large is the recommended download into English (its road stays under 1.5 s); base is not.
            self.assertIn("(FLAN-T5 large): the better translation, recommended;", rows["mt/t5-into-english-large"][0])
            self.assertIn("(FLAN-T5 base): lighter and faster;", rows["mt/t5-into-english"][0])
            self.assertIn("**development stand-in**", rows["segmenters/sat-3l-sm"][2])
            self.assertIn("The catalogue marks Voice activity detection as needed", prose)
            self.assertIn("no model of the Zipformer, Fast Conformer, Paraformer, SenseVoice, Qwen3-ASR, MADLAD-400 "
                          "and CosyVoice2 families", prose)

    def test_the_check_fails_when_the_readme_or_the_run_target_changes(self):
        with Tree() as root:
            self.assertEqual(run(root)[0], 0)
            written = read(root, "README.md")
        edited = written.replace("| Sentence segmentation |", "| Sentence splitting |")
        cases = [
            ("a row edited by hand", edited, (), ["-| Sentence splitting |", "+| Sentence segmentation |"]),
            ("a row removed", written.replace(next(l for l in written.splitlines() if "`asr/whisper-base`" in l) + "\n", ""),
             (), ["+| Speech recognition, every language (Whisper base) |"]),
            ("the run target serves Whisper tiny alone", written,
             [("--recognizers tiny,base,small", "--recognizers tiny")],
             ["-| Speech recognition, every language (Whisper small) |", "+`make run` builds it with "
              "`scripts/make-catalogue --recognizers tiny --afforded-recognizers large-v3-turbo"]),
            ("the Makefile's translators into English change", written,
             [("INTO_ENGLISH ?= flan-t5-base-en,", "INTO_ENGLISH ?= flan-t5-small-en,")],
             ["+| Translation into English on this computer (FLAN-T5 small): lighter and faster; about 0.2 GB of "
              "memory, 0.04 s a sentence | `mt/t5-into-english` | the real `flan-t5-small-en` of "
              "[Real models](#real-models) (google/flan-t5-small) | the same |"]),
        ]
        for name, readme, makefile, lines in cases:
            with self.subTest(name), Tree(readme, makefile) as root:
                status, out = run(root, "--check")
                self.assertEqual(status, 1, out)
                self.assertEqual(out.splitlines()[0], "README.md: " + STALE)
                for line in lines:
                    self.assertTrue(any(p.startswith(line) for p in out.splitlines()), f"{line!r} not in\n{out}")
                self.assertEqual(read(root, "README.md"), readme)

    def test_what_the_table_cannot_be_written_from_is_said(self):
        cases = [
            ("no markers", "# A tree\n", (),
             f"README.md: no table of the catalogue between its markers ({BEGIN} ... {END})"),
            ("the run target builds no catalogue", README,
             [("\tscripts/make-catalogue --recognizers", "\t: scripts/make-catalog --recognizers")],
             "Makefile: the run target calls scripts/make-catalogue 0 times; the table needs one call"),
            ("an option make-catalogue does not take", README,
             [("--recognizers tiny,base,small", "--recognizers tiny,huge")],
             "Makefile: the run target gives scripts/make-catalogue options it does not take: "
             "--recognizers tiny,huge --afforded-recognizers large-v3-turbo --into-english "
             "flan-t5-base-en,flan-t5-large-en --stand-in-into-english flan-t5-large-en --upgrader"),
            ("an afforded recognizer the family table does not name", README,
             [("--afforded-recognizers large-v3-turbo", "--afforded-recognizers base")],
             "Makefile: the run target gives scripts/make-catalogue options it does not take: "
             "--recognizers tiny,base,small --afforded-recognizers base --into-english "
             "flan-t5-base-en,flan-t5-large-en --stand-in-into-english flan-t5-large-en --upgrader"),
            ("two translators into English for one download", README,
             [("INTO_ENGLISH ?= flan-t5-base-en,", "INTO_ENGLISH ?= flan-t5-base-en,flan-t5-small-en,")],
             "Makefile: the run target gives scripts/make-catalogue options it does not take: "
             "--recognizers tiny,base,small --afforded-recognizers large-v3-turbo --into-english "
             "flan-t5-base-en,flan-t5-small-en,flan-t5-large-en "
             "--stand-in-into-english flan-t5-large-en --upgrader"),
            ("a translator into English the catalogue cannot serve", README,
             [("INTO_ENGLISH ?= flan-t5-base-en,", "INTO_ENGLISH ?= t5-small,")],
             "Makefile: the run target gives scripts/make-catalogue options it does not take: "
             "--recognizers tiny,base,small --afforded-recognizers large-v3-turbo --into-english "
             "t5-small,flan-t5-large-en "
             "--stand-in-into-english flan-t5-large-en --upgrader"),
            ("a variable the Makefile does not set", README,
             [("--into-english $(INTO_ENGLISH)", "--into-english $(TRANSLATOR)")],
             "Makefile: the run target gives scripts/make-catalogue $(TRANSLATOR), which names no variable of the "
             "Makefile"),
        ]
        for name, readme, makefile, line in cases:
            with self.subTest(name), Tree(readme, makefile) as root:
                for args in [(), ("--check",)]:
                    self.assertEqual(run(root, *args), (1, line + "\n"))
                self.assertEqual(read(root, "README.md"), readme)

    def test_the_plan_the_table_is_written_from_is_what_make_catalogue_builds(self):
        loader = importlib.machinery.SourceFileLoader("make_catalogue", MAKE_CATALOGUE)
        module = importlib.util.module_from_spec(importlib.util.spec_from_loader("make_catalogue", loader))
        loader.exec_module(module)
        with tempfile.TemporaryDirectory() as build:
            done = subprocess.run([MAKE_CATALOGUE, build], capture_output=True, text=True, timeout=600)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(build, "catalogue", "catalogue.json"), encoding="utf-8") as f:
                built = json.load(f)["resources"]
            with open(os.path.join(build, "stand-in-models.json"), encoding="utf-8") as f:
                stand_in = json.load(f)
        planned = module.plan()
        self.assertEqual([(e["id"], e["display_name"], e["description"], e["required"]) for e in built],
                         [(r.id, r.display_name, r.description, r.required) for r in planned])
        # The real models the plan names are the ones the catalogue was made with.
        made_with = {os.path.basename(os.path.dirname(path)) for path in [*stand_in["translators"], stand_in["voice"]]}
        named = {name for r in planned for name in r.real_models()}
        self.assertLessEqual(made_with, named)

    def test_this_checkouts_readme_describes_the_catalogue_make_run_serves(self):
        done = subprocess.run([sys.executable, SCRIPT, "--check"], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
