#!/usr/bin/env python3
"""scripts/model-families on a small fixture tree (tests/fixtures/model_families/tree: a table of
two families, the header, the page's module and the README table written from it, and the
functions it names, a damage check among them): each case copies it, writes a few files, and
checks the exit status and the lines the checker prints; the last case runs it on this checkout."""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no cache of the shared helper in the source tree
from fixture_tree import FixtureTree  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(SOURCE, "scripts", "model-families")
FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "model_families", "tree")
TABLE = "engine/models/model_families.json"
PAGE_MODULE = "ui/assets/core/model_families.js"


def run(root, *args):
    done = subprocess.run([sys.executable, SCRIPT, "--root", root, *args], capture_output=True, text=True,
                          timeout=120)
    return done.returncode, done.stdout.splitlines(), done.stderr


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


def second(path, line, what):
    return f"{path}:{line}: a second list of {what}: read {TABLE}"


class ModelFamilies(unittest.TestCase):
    def assert_findings(self, cases):
        """Each case (name, files, the lines the checker prints) on a copy of the fixture with its files."""
        for name, files, want in cases:
            with self.subTest(name), FixtureTree(FIXTURE, files) as root:
                status, out, err = run(root, "--check")
                self.assertEqual((status, out), (1 if want else 0, want), err)

    def test_the_fixture_tree_is_clean(self):
        with FixtureTree(FIXTURE) as root:
            self.assertEqual(run(root, "--check")[:2], (0, []))

    def test_second_lists_are_found_in_code_and_not_in_comments(self):
        cases = [
            ("C++ array of a family's files", {"engine/x.cpp": 'const char* f[] = {"encoder.onnx", "decoder.onnx"};\n'},
             [second("engine/x.cpp", 1, "the Whisper family's files (encoder.onnx, decoder.onnx)")]),
            ("Python list of all of a family's languages, on its second line",
             {"scripts/x.py": '# the languages\nLANGS = ["fr", "en", "de"]\n'},
             [second("scripts/x.py", 2, "the Whisper family's languages (3 codes)")]),
            ("JavaScript list in single quotes, in a nested group",
             {"ui/x.js": "const t = { a: ['encoder_model.onnx', 'decoder_model.onnx'] };\n"},
             [second("ui/x.js", 1, "the T5 family's files (encoder_model.onnx, decoder_model.onnx)")]),
            ("a list in a comment", {"engine/x.h": '// {"encoder.onnx", "decoder.onnx"}\n/* {"en", "de", "fr"} */\n'}, []),
            ("a list that holds another name too",
             {"engine/x.cpp": 'const char* f[] = {"encoder.onnx", "decoder.onnx", "README"};\n'}, []),
            ("two of a small family's three languages", {"engine/x.cpp": 'const char* l[] = {"en", "de"};\n'}, []),
            ("one file", {"engine/x.cpp": 'const char* f[] = {"encoder.onnx"};\n'}, []),
        ]
        self.assert_findings(cases)

    def test_the_page_names_no_family_beside_languages_of_its_own(self):
        module = f"read {PAGE_MODULE}"
        cases = [
            ("a family's id beside a list of language codes", {"ui/x.js": "const whisper = ['en', 'de'];\n"},
             [f"ui/x.js:1: a second list of languages beside the Whisper family (en, de): {module}"]),
            ("a map keyed by a family's name, the list starting on its key's line",
             {"ui/x.js": "const HEARD = {\n  Whisper: [\n    'de', 'fr'],\n};\n"},
             [f"ui/x.js:2: a second list of languages beside the Whisper family (de, fr): {module}"]),
            ("a text that names a family and two languages",
             {"ui/x.js": "const note = `Whisper hears\nEnglish and French.`;\n"},
             [f"ui/x.js:1: a text that names the Whisper family and the languages English, French: "
              f"build it from {PAGE_MODULE}"]),
            ("a locale text that names a family and two languages",
             {"ui/assets/locales/en/x.json": '{\n  "note": "T5 translates English into German."\n}\n'},
             [f"ui/assets/locales/en/x.json:2: a text that names the T5 family and the languages English, German: "
              f"build it from {PAGE_MODULE}"]),
            ("codes without a family", {"ui/x.js": "const heard = ['en', 'de'];\n"}, []),
            ("a family with one language", {"ui/x.js": "const note = 'Whisper hears English.';\n"}, []),
            ("a family's list in a comment", {"ui/x.js": "// whisper: ['en', 'de'], Whisper hears English and German\n"}, []),
            ("a family beside a list outside the page", {"engine/x.cpp": 'const char* whisper[] = {"en", "de"};\n'}, []),
        ]
        self.assert_findings(cases)

    @unittest.skipUnless(shutil.which("node"), "node is not installed")
    def test_the_page_module_holds_what_the_table_holds(self):
        # A note with the quotes and the backslash a string of the module must escape.
        note = "the pairs of its config.json"
        with FixtureTree(FIXTURE) as root:
            table = read(root, TABLE).replace(json.dumps(note), json.dumps("it's \"T5\" \\ small"))
            with open(os.path.join(root, TABLE), "w", encoding="utf-8") as f:
                f.write(table)
            self.assertEqual(run(root)[0], 0)
            script = "import(process.argv[1]).then((m) => console.log(JSON.stringify(m)))"
            done = subprocess.run(["node", "-e", script, os.path.join(root, PAGE_MODULE)], capture_output=True,
                                  text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(json.loads(done.stdout), {
                "MODEL_FAMILIES": [
                    {"id": "whisper", "name": "Whisper", "task": "recognition", "languages": ["en", "de", "fr"],
                     "languagesNote": ""},
                    {"id": "t5", "name": "T5", "task": "translation", "languages": [],
                     "languagesNote": "it's \"T5\" \\ small"},
                ],
                "LANGUAGE_MODELS": [],
                "WHISPER_SIZES": ["tiny"],
                "WHISPER_MEMORY_MB": {},
                "WHISPER_SECOND_LANE_MB": {},
            })

    def test_a_table_changed_without_writing_is_reported_and_written_by_the_script(self):
        with FixtureTree(FIXTURE) as root:
            table = read(root, TABLE).replace('"languages": ["en", "de", "fr"]', '"languages": ["en", "de"]')
            with open(os.path.join(root, TABLE), "w", encoding="utf-8") as f:
                f.write(table)
            status, out, _ = run(root, "--check")
            self.assertEqual(status, 1)
            self.assertEqual(out, [f"{path}: not what {TABLE} gives: run scripts/model-families"
                                   for path in ("engine/models/model_families.h", PAGE_MODULE, "README.md")])
            self.assertEqual(run(root)[0], 0)
            self.assertIn('"en", "de",\n};', read(root, "engine/models/model_families.h"))
            self.assertIn("languages: Object.freeze(['en', 'de']),", read(root, PAGE_MODULE))
            self.assertIn("| English, German |", read(root, "README.md"))
            self.assertTrue(read(root, "README.md").endswith("The end.\n"))
            self.assertEqual(run(root, "--check")[:2], (0, []))

    def test_a_loader_check_or_damage_check_that_names_no_function_is_reported(self):
        cases = [
            ("a check", "check_t5", "validate_t5", "t5: mt::check_t5"),
            ("a damage check", "whisper_damaged", "whisper_broken", "whisper: asr::whisper_damaged"),
        ]
        for name, defined, renamed, reported in cases:
            with self.subTest(name), FixtureTree(FIXTURE) as root:
                source = read(root, "engine/asr/whisper.cpp").replace(defined, renamed)
                with open(os.path.join(root, "engine/asr/whisper.cpp"), "w", encoding="utf-8") as f:
                    f.write(source)
                status, out, _ = run(root, "--check")
                self.assertEqual((status, out), (1, [f"{TABLE}: {reported} is no function of the engine"]))

    def test_a_row_without_its_damage_checks_is_refused(self):
        with FixtureTree(FIXTURE) as root:
            table = read(root, TABLE).replace(',\n      "damage_checks": []', "")
            with open(os.path.join(root, TABLE), "w", encoding="utf-8") as f:
                f.write(table)
            status, out, err = run(root, "--check")
            self.assertEqual((status, out), (1, []))
            self.assertIn("t5: give damage_checks", err)

    def test_the_whisper_rows_models_and_defaults_are_written_and_checked(self):
        tiny = '"size_mb": 150, "about": "the smallest",\n         "confidence_threshold": 0.2}'
        base = ('{"name": "base", "resource": "asr/whisper-base", "entry_id": "whisper_base", "display": "Whisper Base", '
                '"folders": ["whisper-base", "other-whisper-base"], "size_mb": 290, "about": "larger", ')
        afforded = '{{"model": "base", "except": [{}], "cores": {}, "memory_mb": 12288}}'
        # (name, the tiny model's fields after its size and about, the base model's own fields or None,
        #  default_model and what follows it, what the header holds or the refusal's words)
        cases = [
            ("a map of languages with every other language's model", '"confidence_threshold": 0.35',
             '"window": {"floor": 1000, "tail": 50, "step": 100}, "confidence_threshold": 0.2, "resident_mb": 412',
             '{"en": "base", "*": "tiny"}',
             ['{"whisper-tiny", "other-whisper-tiny"}, 150, {}, 0.35F, 0, 4},',
              '{"whisper-base", "other-whisper-base"}, 290, {1000, 50, 100}, 0.2F, 412, 4},',
              'kDefaultWhisperSize = "tiny";', '{"en", "base"},',
              "'asr/whisper-base': 412,",
              "| base (larger) | English | 290 MB | 412 MB | the utterance and 0.5 s, in steps of 1 s, at least 10 s | 0.2 |",
              '| tiny (the smallest) | every other language and "Auto" | 150 MB | not measured yet | the whole 30 s | 0.35 |']),
            ("one model for every language, the whole window said", '"window": "whole", "confidence_threshold": 0',
             None, '"tiny"', ['150, {}, 0.0F, 0, 4},', 'std::array<WhisperDefault, 0> kWhisperDefaults']),
            ("a map without a \"*\" entry", '"confidence_threshold": 0.2', None, '{"en": "tiny"}',
             'default_model is a model\'s name or an object from language to model with a "*" entry'),
            ("a default that is no model", '"confidence_threshold": 0.2', None, '{"*": "huge"}',
             "'huge' is none of the models"),
            ("a default for a language Whisper does not hear", '"confidence_threshold": 0.2', None,
             '{"xx": "tiny", "*": "tiny"}', "'xx' is none of Whisper's own codes"),
            ("a window without its step", '"window": {"floor": 1000, "tail": 50}, "confidence_threshold": 0.2', None,
             '"tiny"', 'tiny: window is "whole" or an object of floor, tail and step'),
            ("a window longer than the whole", '"window": {"floor": 3001, "tail": 0, "step": 100}, '
             '"confidence_threshold": 0.2', None, '"tiny"', "tiny: window needs 0 < floor <= 3000"),
            ("a larger model where the computer affords it", '"confidence_threshold": 0.2',
             '"confidence_threshold": 0.3', '"tiny", "afforded_defaults": [' + afforded.format('"en"', 4) + ']',
             ['{"base", family_rows::kWhisperAfforded0Except, 4, 12288},',
              'inline constexpr std::array<std::string_view, 1> kWhisperAfforded0Except{\n    "en",\n};',
              '| base (larger) | every language but English, and "Auto", where the engine may run on 4 cores or more, '
              'the computer has 12 GB of memory or more and its processor decodes it within a line\'s times | 290 MB |',
              '| tiny (the smallest) | English everywhere, every language and "Auto" elsewhere | 150 MB |']),
            ("an afforded model that is no model", '"confidence_threshold": 0.2', None,
             '"tiny", "afforded_defaults": [' + afforded.format('"en"', 4).replace('"base"', '"huge"') + ']',
             "afforded_defaults: 'huge' is none of the models"),
            ("an afforded model kept from a language Whisper does not hear", '"confidence_threshold": 0.2',
             '"confidence_threshold": 0.3', '"tiny", "afforded_defaults": [' + afforded.format('"xx"', 4) + ']',
             "afforded_defaults: base: except is a list of Whisper's own codes"),
            ("an afforded model on no cores", '"confidence_threshold": 0.2', '"confidence_threshold": 0.3',
             '"tiny", "afforded_defaults": [' + afforded.format('"en"', 0) + ']',
             "afforded_defaults: base: cores is a whole number above 0"),
            ("a model that decodes on more threads", '"confidence_threshold": 0.2, "threads": 8', None, '"tiny"',
             ['150, {}, 0.2F, 0, 8},']),
            ("a model foretold by another's fixed decode", '"confidence_threshold": 0.2, '
             '"paced_from": {"model": "base", "times": 1.5}', '"confidence_threshold": 0.3', '"tiny"',
             ['150, {}, 0.2F, 0, 4, "base", 1.5F},', '290, {}, 0.3F, 0, 4},']),
            ("a model foretold by one no smaller", '"confidence_threshold": 0.2', '"confidence_threshold": 0.3, '
             '"paced_from": {"model": "tiny", "times": 1.5}', '"tiny"', "base: paced_from names a smaller model"),
            ("fewer threads than every model's", '"confidence_threshold": 0.2, "threads": 2', None, '"tiny"',
             "tiny: threads is a whole number of at least 4"),
            ("no threshold", '"resident_mb": 100', None, '"tiny"', "tiny: give confidence_threshold"),
            ("a threshold above one", '"confidence_threshold": 2', None, '"tiny"', "tiny: give confidence_threshold"),
            ("a memory of nothing", '"confidence_threshold": 0.2, "resident_mb": 0', None, '"tiny"',
             "tiny: resident_mb is a whole number of MB above 0"),
            ("a second lane without the first", '"confidence_threshold": 0.2, "second_lane_mb": 50', None, '"tiny"',
             "tiny: second_lane_mb is a whole number of MB, given with resident_mb"),
        ]
        for name, tiny_fields, base_fields, default, want in cases:
            with self.subTest(name), FixtureTree(FIXTURE) as root:
                models = '"size_mb": 150, "about": "the smallest", ' + tiny_fields + "}"
                if base_fields:
                    models += ",\n        " + base + base_fields + "}"
                table = read(root, TABLE).replace(tiny, models).replace('"default_model": "tiny"',
                                                                        '"default_model": ' + default)
                self.assertNotEqual(table, read(root, TABLE))
                with open(os.path.join(root, TABLE), "w", encoding="utf-8") as f:
                    f.write(table)
                status, out, err = run(root)
                if isinstance(want, str):
                    self.assertEqual((status, out), (1, []))
                    self.assertIn(want, err)
                    continue
                self.assertEqual(status, 0, err)
                written = "".join(read(root, path) for path in ("engine/models/model_families.h", PAGE_MODULE, "README.md"))
                for text in want:
                    self.assertIn(text, written)

    def test_this_checkout_declares_each_family_once(self):
        status, out, err = run(SOURCE, "--check")
        self.assertEqual((status, out), (0, []), err)


if __name__ == "__main__":
    unittest.main()
