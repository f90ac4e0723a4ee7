#!/usr/bin/python3
"""Whether a translator into English keeps the direction a callout names (direction_words.json).

    taskset -c 0,1 python3 bench/mt/direction_words.py [--threads 2] [--show] NAME=FOLDER ...
    taskset -c 0,1 python3 bench/mt/direction_words.py --reference NAME=CHECKPOINT ...

FOLDER is a converted model folder (as gamer_talk_chrf.py reads it: FP32 or quantised ONNX graphs,
decoded greedily with the key/value cache as the engine decodes). With --reference every NAME=
CHECKPOINT is the model as its authors' own library runs it: the hub's safetensors checkpoint (a
folder of scripts/fetch-models' cache, or a repository name) in FP32 through transformers and
PyTorch, greedy (num_beams 1, no sampling), the same prompt "translate {Source} to English: ": the
yardstick the converted folders are held to.

For each model and source language it prints how many of the set's translations keep the
direction, turn it into the opposite one and lose it (see direction_words.json); --show prints
each translation that does not keep it, --all every translation; --json OUT writes them all.

Needs onnxruntime and sentencepiece for folders (as gamer_talk_chrf.py), torch, transformers and
sentencepiece for --reference, in a throwaway virtual environment.
"""
import argparse
import json
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
NAMES = {"en": "English", "de": "German", "fr": "French", "ro": "Romanian", "es": "Spanish"}
MAX_NEW_TOKENS = 128


def holds(text, words):
    return any(re.search(r"\b" + re.escape(word) + r"\b", text, re.IGNORECASE) for word in words)


def verdict(text, direction, directions):
    """"kept", "turned" or "lost" (see direction_words.json's "about")."""
    own = directions[direction]
    if holds(text, directions[own["opposite"]]["words"]):
        return "turned"
    return "kept" if holds(text, own["words"]) else "lost"


class Reference:
    """The checkpoint in FP32 through transformers, decoded greedily (or with `beams` beams)."""

    def __init__(self, checkpoint, threads, beams=1):
        import torch
        from transformers import AutoTokenizer, T5ForConditionalGeneration

        torch.set_num_threads(threads)
        self.torch = torch
        self.beams = beams
        self.tokenizer = AutoTokenizer.from_pretrained(checkpoint)
        self.model = T5ForConditionalGeneration.from_pretrained(checkpoint, torch_dtype=torch.float32).eval()

    def translate(self, text, source, target):
        ids = self.tokenizer(f"translate {NAMES[source]} to {NAMES[target]}: {text}", return_tensors="pt").input_ids
        with self.torch.no_grad():
            out = self.model.generate(ids, max_new_tokens=MAX_NEW_TOKENS, do_sample=False, num_beams=self.beams)
        return self.tokenizer.decode(out[0], skip_special_tokens=True)


class Converted:
    """A converted folder through ONNX Runtime, as gamer_talk_chrf.py decodes it."""

    def __init__(self, folder, threads, beams=1):
        sys.path.insert(0, str(HERE))
        from gamer_talk_chrf import Model

        self.model = Model(folder, threads)
        self.beams = beams

    def translate(self, text, source, target):
        return self.model.translate(text, source, target, self.beams)[0]


def common_arguments(parser, shown):
    """The options every callout count takes; `shown` says which translations --show prints."""
    parser.add_argument("--reference", action="store_true", help="run checkpoints through transformers in FP32")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--show", action="store_true", help=f"print each translation that {shown}")
    parser.add_argument("--all", action="store_true", help="print every translation")
    parser.add_argument("--json", help="write every translation and its verdict to this file")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("models", nargs="+", help="NAME=FOLDER (or NAME=CHECKPOINT with --reference)")
    common_arguments(parser, "does not keep its direction")
    args = parser.parse_args(argv)

    data = json.loads((HERE / "direction_words.json").read_text(encoding="utf-8"))
    directions = data["directions"]
    rows = []
    print(f"{'model':22} {'from':4} {'kept':>4} {'turned':>6} {'lost':>4}")
    for spec in args.models:
        name, _, where = spec.partition("=")
        model = Reference(where, args.threads) if args.reference else Converted(where, args.threads)
        for source in data["languages"]:
            counts = {"kept": 0, "turned": 0, "lost": 0}
            for row in data["sentences"]:
                text = model.translate(row[source], source, "en")
                got = verdict(text, row["direction"], directions)
                counts[got] += 1
                rows.append({"model": name, "source": source, "direction": row["direction"], "input": row[source],
                             "translation": text, "verdict": got})
                if args.all or (args.show and got != "kept"):
                    print(f"  {got:6} [{source}] {row[source]} -> {text}")
            print(f"{name:22} {source:4} {counts['kept']:4} {counts['turned']:6} {counts['lost']:4}", flush=True)
        del model
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
