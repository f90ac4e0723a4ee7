#!/usr/bin/python3
"""Translation quality and speed of converted T5-family folders on gamer talk.

    taskset -c 0,1 python3 bench/mt/gamer_talk_chrf.py [--threads 2] [--json OUT] NAME=FOLDER[:DIRS] ...

FOLDER is a model folder as scripts/fetch-models converts it (encoder_model.onnx,
decoder_model.onnx, decoder_with_past_model.onnx, spiece.model, config.json); DIRS a
comma-separated list of directions such as "en-de,de-en" (default: every direction
between the languages of gamer_talk.json that has English on one side). Each sentence
of gamer_talk.json is translated greedily with the key/value cache, as the engine's
on-device translator decodes, framed by the prompt "translate {Source} to {Target}: ",
which is the task prefix of T5's own config and the instruction FLAN-T5 was tuned on.

For each model and direction it prints the corpus chrF (sacrebleu, default settings)
against the set's references, the mean and the 90th-percentile time per sentence
(whole milliseconds, the model already loaded, one sentence at a time, `--threads`
intra-op threads: pin the process to that many cores with taskset), and how many
translations hold SentencePiece's unknown token (a letter the vocabulary lacks comes
out as it). With --show every translation is printed beside its reference.

Needs onnxruntime, sentencepiece and sacrebleu: install them into a throwaway virtual
environment (python3 -m venv --system-site-packages /tmp/mt-venv; /tmp/mt-venv/bin/pip
install onnxruntime sentencepiece sacrebleu), and run this script with its python.
"""
import argparse
import json
import pathlib
import statistics
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
NAMES = {"en": "English", "de": "German", "fr": "French", "ro": "Romanian", "es": "Spanish"}
MAX_NEW_TOKENS = 128
UNKNOWN_ID = 2


class Model:
    def __init__(self, folder, threads):
        import onnxruntime as ort
        import sentencepiece as spm

        folder = pathlib.Path(folder)
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL

        def session(name):
            return ort.InferenceSession(str(folder / name), options, providers=["CPUExecutionProvider"])

        self.encoder = session("encoder_model.onnx")
        self.decoder = session("decoder_model.onnx")
        self.decoder_with_past = session("decoder_with_past_model.onnx")
        self.sp = spm.SentencePieceProcessor(model_file=str(folder / "spiece.model"))
        config = json.loads((folder / "config.json").read_text(encoding="utf-8"))
        self.eos = int(config.get("eos_token_id", 1))
        self.start = int(config.get("decoder_start_token_id", 0))
        self.present = [o.name for o in self.decoder.get_outputs()][1:]
        self.present_past = [o.name for o in self.decoder_with_past.get_outputs()][1:]

    def translate(self, text, source, target):
        prompt = f"translate {NAMES[source]} to {NAMES[target]}: {text}"
        ids = np.array([self.sp.encode(prompt) + [self.eos]], dtype=np.int64)
        mask = np.ones_like(ids)
        hidden = self.encoder.run(None, {"input_ids": ids, "attention_mask": mask})[0]
        outputs = self.decoder.run(None, {"input_ids": np.array([[self.start]], dtype=np.int64),
                                          "encoder_hidden_states": hidden, "encoder_attention_mask": mask})
        cache = dict(zip(self.present, outputs[1:]))
        tokens = []
        logits = outputs[0]
        while len(tokens) < MAX_NEW_TOKENS:
            token = int(np.argmax(logits[0, -1]))
            if token == self.eos:
                break
            tokens.append(token)
            feed = {"input_ids": np.array([[token]], dtype=np.int64), "encoder_attention_mask": mask}
            for name, value in cache.items():
                feed[name.replace("present.", "past_key_values.")] = value
            outputs = self.decoder_with_past.run(None, feed)
            logits = outputs[0]
            cache.update(zip(self.present_past, outputs[1:]))
        return self.sp.decode(tokens), UNKNOWN_ID in tokens


def directions_of(spec, languages):
    if spec:
        return [tuple(d.split("-")) for d in spec.split(",")]
    others = [lang for lang in languages if lang != "en"]
    return [("en", lang) for lang in others] + [(lang, "en") for lang in others]


def main(argv):
    import sacrebleu

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("models", nargs="+", help="NAME=FOLDER[:DIRS]")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--show", action="store_true", help="print every translation")
    args = parser.parse_args(argv)

    data = json.loads((HERE / "gamer_talk.json").read_text(encoding="utf-8"))
    sentences = data["sentences"]
    rows = []
    print(f"{'model':16} {'dir':6} {'chrF':>6} {'ms/sent':>8} {'p90 ms':>7} {'unk':>4}")
    for spec in args.models:
        name, _, rest = spec.partition("=")
        folder, _, dirs = rest.partition(":")
        model = Model(folder, args.threads)
        model.translate("Hello.", "en", "de")  # warm-up: the first run plans the graphs
        for source, target in directions_of(dirs, data["languages"]):
            hypotheses, times, unknown = [], [], 0
            for row in sentences:
                began = time.perf_counter()
                text, has_unknown = model.translate(row[source], source, target)
                times.append((time.perf_counter() - began) * 1000.0)
                hypotheses.append(text)
                unknown += has_unknown
                if args.show:
                    print(f"  [{source}-{target}] {text}\n  {'':{len(source) + len(target) + 3}} {row[target]}")
            references = [row[target] for row in sentences]
            chrf = sacrebleu.corpus_chrf(hypotheses, [references]).score
            mean = statistics.fmean(times)
            p90 = statistics.quantiles(times, n=10)[-1]
            rows.append({"model": name, "direction": f"{source}-{target}", "chrf": round(chrf, 1),
                         "ms_per_sentence": round(mean), "p90_ms": round(p90), "with_unknown": unknown,
                         "sentences": len(sentences), "threads": args.threads})
            print(f"{name:16} {source}-{target:3} {chrf:6.1f} {mean:8.0f} {p90:7.0f} {unknown:4}", flush=True)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=1) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
