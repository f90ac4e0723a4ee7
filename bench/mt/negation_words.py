#!/usr/bin/python3
"""Whether a translator keeps the negation of a callout, and adds none (negation_words.json).

    taskset -c 0,1 python3 bench/mt/negation_words.py [--beam N] [--show] \
        --into NAME=FOLDER [--into ...] --out-of NAME=FOLDER
    taskset -c 0,1 python3 bench/mt/negation_words.py --reference [--beam N] \
        --into NAME=CHECKPOINT --out-of NAME=CHECKPOINT

Each --into model translates German, French and Spanish into English, the --out-of model English
into German and French, and the two together the pairs through English (Spanish into French and
German, German into French, French into German). A FOLDER is a converted model folder (as
gamer_talk_chrf.py reads it, decoded as it decodes: greedily with the key/value cache, or with
--beam N by its beam search); with --reference every CHECKPOINT is the model as its authors' own
library runs it, the hub's checkpoint (a folder or a repository name) in FP32 through transformers
and PyTorch, `generate` with N beams (1: greedy), no sampling, the same prompt "translate {Source}
to {Target}: ".

For each model and direction it prints, of the negated callouts, how many translations keep the
negation and how many lose it, and of the callouts without one how many have one added (see
negation_words.json); --show prints each translation that loses or adds one, --all every
translation; --json OUT writes them all.

Needs onnxruntime and sentencepiece for folders, torch, transformers and sentencepiece for
--reference, in a throwaway virtual environment.
"""
import argparse
import json
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from direction_words import Converted, Reference, common_arguments  # noqa: E402  (the same runs of each model)

INTO_ENGLISH = ["de", "fr", "es"]
OUT_OF_ENGLISH = ["de", "fr"]
THROUGH_ENGLISH = [("es", "fr"), ("es", "de"), ("de", "fr"), ("fr", "de")]


def holds_negation(text, words):
    """Whether `text` holds one of `words` as a whole word, in any case (an apostrophe form also
    before the word it is bound to: "n'a", "don't")."""
    lowered = text.lower().replace("\u2019", "'")
    for word in words:
        if word.endswith("'"):
            if re.search(r"(?<![\w])" + re.escape(word), lowered):
                return True
        elif re.search(r"(?<![\w'])" + re.escape(word) + r"(?![\w'])", lowered):
            return True
    return False


def verdict(text, negated, words):
    """"kept", "lost", "added" or "none" (see negation_words.json's "about")."""
    holds = holds_negation(text, words)
    if negated:
        return "kept" if holds else "lost"
    return "added" if holds else "none"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--into", action="append", default=[], help="NAME=FOLDER of a model into English")
    parser.add_argument("--out-of", help="NAME=FOLDER of the model out of English")
    parser.add_argument("--beam", type=int, default=1, help="beams (1: greedy)")
    common_arguments(parser, "loses or adds a negation")
    args = parser.parse_args(argv)

    data = json.loads((HERE / "negation_words.json").read_text(encoding="utf-8"))
    words = data["negation_words"]
    make = Reference if args.reference else Converted
    rows = []

    def count(label, source, target, translate):
        counts = {"kept": 0, "lost": 0, "added": 0, "none": 0}
        for row in data["sentences"]:
            text = translate(row[source])
            got = verdict(text, row["negated"], words[target])
            counts[got] += 1
            rows.append({"model": label, "direction": f"{source}-{target}", "negated": row["negated"],
                         "input": row[source], "translation": text, "verdict": got})
            if args.all or (args.show and got in ("lost", "added")):
                print(f"  {got:6} [{source}-{target}] {row[source]} -> {text}")
        negated = counts["kept"] + counts["lost"]
        plain = counts["added"] + counts["none"]
        print(f"{label:34} {source}-{target:8} kept {counts['kept']:2} / lost {counts['lost']:2} of {negated}, "
              f"added {counts['added']:2} of {plain}", flush=True)

    print(f"beams: {args.beam}; {'reference (transformers, FP32)' if args.reference else 'converted folders'}")
    out_name, _, out_where = (args.out_of or "").partition("=")
    out_model = make(out_where, args.threads, args.beam) if args.out_of else None
    if out_model:
        for target in OUT_OF_ENGLISH:
            count(out_name, "en", target, lambda text, t=target: out_model.translate(text, "en", t))
    for spec in args.into:
        name, _, where = spec.partition("=")
        model = make(where, args.threads, args.beam)
        for source in INTO_ENGLISH:
            count(name, source, "en", lambda text, s=source: model.translate(text, s, "en"))
        if out_model:
            for source, target in THROUGH_ENGLISH:
                count(f"{name} + {out_name}", source, target,
                      lambda text, s=source, t=target: out_model.translate(model.translate(text, s, "en"), "en", t))
        del model
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
