#!/usr/bin/python3
"""Translation quality, speed and memory of converted T5-family folders on gamer talk.

    taskset -c 0,1 python3 bench/mt/gamer_talk_chrf.py [--threads 2] [--beam N] [--json OUT]
        [--form FORM] NAME=FOLDER[:DIRS] ...
    taskset -c 0,1 python3 bench/mt/gamer_talk_chrf.py --pivot INTO=FOLDER --from-english FOLDER
        [--pairs es-de,...]

FOLDER is a model folder as scripts/fetch-models converts it: encoder_model.onnx,
decoder_model.onnx and decoder_with_past_model.onnx (FP32), or the same names ending in
"_quantized.onnx" (a quantised folder holds only those), beside spiece.model and config.json.
DIRS is a comma-separated list of directions such as "en-de,de-en" (default: every direction
between the languages of gamer_talk.json that has English on one side). Each sentence of
gamer_talk.json is framed by the prompt "translate {Source} to {Target}: ", the task prefix of
T5's own config and the instruction FLAN-T5 was tuned on, and decoded with the key/value cache:
greedily, as the engine's on-device translator decodes, or with --beam N by a beam search of N
beams (length penalty 1; a yardstick of what beam search would add, the engine has none).

For each model and direction it prints the corpus chrF (sacrebleu, default settings: chrF2)
against the set's references, the median and the 95th-percentile time per sentence (whole
milliseconds, the model already loaded, one sentence at a time, `--threads` intra-op threads: pin
the process to that many cores with taskset; intra-op spinning off, as the engine's sessions
run; --no-prepacking keeps the weights as stored instead of ONNX Runtime's packed copies), how many translations hold SentencePiece's unknown
token (a letter the vocabulary lacks comes out as it), and the memory the model added: the
process's peak resident size (VmHWM) minus its resident size before the model was loaded
("MB"; loading holds more than running), and its resident size after the direction minus the
same ("MB now"). The peak is the process's, so only the first model of a run is measured alone:
give one model per run when the memory matters (the later ones print the peak in brackets).

With --pivot every pair X-Y of --pairs (default: each pair of two languages other than English
where the into-English folder serves X and the --from-english folder serves Y) is translated
X to English by the first folder and English to Y by the second, and scored against the set's
Y references; the time is the two halves' together. With --show every translation is printed
beside its reference.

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
GRAPHS = ("encoder_model", "decoder_model", "decoder_with_past_model")


def resident_kb(field):
    """A field of /proc/self/status in kB (VmRSS: now, VmHWM: the peak so far)."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"/proc/self/status has no {field}")


def log_softmax(logits):
    shifted = logits - logits.max(-1, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(-1, keepdims=True))


class Model:
    def __init__(self, folder, threads, prepacking=True):
        import onnxruntime as ort
        import sentencepiece as spm

        folder = pathlib.Path(folder)
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        options.add_session_config_entry("session.intra_op.allow_spinning", "0")  # as the engine's sessions
        if not prepacking:
            options.add_session_config_entry("session.disable_prepacking", "1")
        suffix = "" if (folder / "encoder_model.onnx").is_file() else "_quantized"
        self.form = "fp32" if not suffix else "quantised"

        def session(name):
            return ort.InferenceSession(str(folder / f"{name}{suffix}.onnx"), options,
                                        providers=["CPUExecutionProvider"])

        self.encoder, self.decoder, self.decoder_with_past = (session(name) for name in GRAPHS)
        self.sp = spm.SentencePieceProcessor(model_file=str(folder / "spiece.model"))
        config = json.loads((folder / "config.json").read_text(encoding="utf-8"))
        self.eos = int(config.get("eos_token_id", 1))
        self.start = int(config.get("decoder_start_token_id", 0))
        self.directions = {key[len("translation_"):].replace("_to_", "-")
                           for key in config.get("task_specific_params", {}) if key.startswith("translation_")}
        self.present = [o.name for o in self.decoder.get_outputs()][1:]
        self.present_past = [o.name for o in self.decoder_with_past.get_outputs()][1:]

    def encode(self, text, source, target):
        prompt = f"translate {NAMES[source]} to {NAMES[target]}: {text}"
        ids = np.array([self.sp.encode(prompt) + [self.eos]], dtype=np.int64)
        mask = np.ones_like(ids)
        hidden = self.encoder.run(None, {"input_ids": ids, "attention_mask": mask})[0]
        return hidden, mask

    def first_step(self, hidden, mask, batch):
        outputs = self.decoder.run(None, {"input_ids": np.full((batch, 1), self.start, dtype=np.int64),
                                          "encoder_hidden_states": hidden, "encoder_attention_mask": mask})
        return outputs[0], dict(zip(self.present, outputs[1:]))

    def next_step(self, tokens, mask, cache):
        feed = {"input_ids": np.asarray(tokens, dtype=np.int64).reshape(-1, 1), "encoder_attention_mask": mask}
        for name, value in cache.items():
            feed[name.replace("present.", "past_key_values.")] = value
        outputs = self.decoder_with_past.run(None, feed)
        cache = dict(cache)
        cache.update(zip(self.present_past, outputs[1:]))
        return outputs[0], cache

    def translate(self, text, source, target, beam=1):
        hidden, mask = self.encode(text, source, target)
        tokens = self.greedy(hidden, mask) if beam == 1 else self.beam_search(hidden, mask, beam)
        return self.sp.decode(tokens), UNKNOWN_ID in tokens

    def greedy(self, hidden, mask):
        logits, cache = self.first_step(hidden, mask, 1)
        tokens = []
        while len(tokens) < MAX_NEW_TOKENS:
            token = int(np.argmax(logits[0, -1]))
            if token == self.eos:
                break
            tokens.append(token)
            logits, cache = self.next_step([token], mask, cache)
        return tokens

    def beam_search(self, hidden, mask, beams):
        """N beams, each hypothesis scored by its summed log-probability over its length; stops when
        N hypotheses have ended and no live beam can still beat the worst of them."""
        logits, cache = self.first_step(hidden, mask, 1)
        alive = [([], 0.0)]
        done = []
        for step in range(1, MAX_NEW_TOKENS + 1):
            scores = log_softmax(logits[:, -1].astype(np.float64))  # [live, vocab]
            total = scores + np.array([s for _, s in alive])[:, None]
            order = np.argsort(total, axis=None)[::-1][:2 * beams]
            keep, rows = [], []
            for flat in order:
                row, token = divmod(int(flat), total.shape[1])
                tokens = alive[row][0]
                if token == self.eos:
                    done.append((tokens, total[row, token] / max(len(tokens), 1)))
                else:
                    keep.append((tokens + [token], total[row, token]))
                    rows.append(row)
                if len(keep) == beams:
                    break
            done.sort(key=lambda d: d[1], reverse=True)
            done = done[:beams]
            if len(done) == beams and max(s for _, s in keep) / (step + 1) <= done[-1][1]:
                break
            alive = keep
            index = np.array(rows)
            if step == 1:  # the first step ran one row; the encoder's keys and values repeat for each beam
                cache = {name: np.repeat(value, len(rows), axis=0) for name, value in cache.items()}
                mask = np.repeat(mask, len(rows), axis=0)
            else:
                cache = {name: value[index] for name, value in cache.items()}
            logits, cache = self.next_step([t[-1] for t, _ in alive], mask, cache)
        if not done:
            done = [(tokens, score / len(tokens)) for tokens, score in alive]
        return max(done, key=lambda d: d[1])[0]


def directions_of(spec, languages):
    if spec:
        return [tuple(d.split("-")) for d in spec.split(",")]
    others = [lang for lang in languages if lang != "en"]
    return [("en", lang) for lang in others] + [(lang, "en") for lang in others]


def figures(hypotheses, references, times):
    import sacrebleu
    chrf = sacrebleu.corpus_chrf(hypotheses, [references]).score
    return chrf, statistics.median(times), statistics.quantiles(times, n=20)[-1]


HEADER = f"{'model':18} {'form':9} {'beam':>4} {'dir':8} {'chrF':>6} {'median ms':>9} {'p95 ms':>7} {'unk':>4} {'MB':>6} {'MB now':>6}"


def run_models(args, sentences, languages):
    rows = []
    baseline = resident_kb("VmRSS")
    print(HEADER)
    for position, spec in enumerate(args.models):
        name, _, rest = spec.partition("=")
        folder, _, dirs = rest.partition(":")
        model = Model(folder, args.threads, prepacking=not args.no_prepacking)
        form = args.form or model.form
        model.translate("Hello.", "en", "de")  # warm-up: the first run plans the graphs
        for source, target in directions_of(dirs, languages):
            hypotheses, times, unknown = [], [], 0
            for row in sentences:
                began = time.perf_counter()
                text, has_unknown = model.translate(row[source], source, target, args.beam)
                times.append((time.perf_counter() - began) * 1000.0)
                hypotheses.append(text)
                unknown += has_unknown
                if args.show:
                    print(f"  [{source}-{target}] {text}\n  {'':{len(source) + len(target) + 3}} {row[target]}")
            chrf, median, p95 = figures(hypotheses, [row[target] for row in sentences], times)
            added = (resident_kb("VmHWM") - baseline) / 1024.0
            held = (resident_kb("VmRSS") - baseline) / 1024.0
            mb = f"{added:6.0f}" if position == 0 else f"({added:.0f})"
            rows.append({"model": name, "form": form, "beam": args.beam, "direction": f"{source}-{target}",
                         "chrf": round(chrf, 1), "median_ms": round(median), "p95_ms": round(p95),
                         "with_unknown": unknown, "added_peak_rss_mb": round(added) if position == 0 else None,
                         "added_rss_mb": round(held),
                         "sentences": len(sentences), "threads": args.threads})
            print(f"{name:18} {form:9} {args.beam:4} {source}-{target:5} {chrf:6.1f} {median:9.0f} {p95:7.0f} "
                  f"{unknown:4} {mb:>6} {held:6.0f}", flush=True)
        del model
    return rows


def run_pivot(args, sentences, languages):
    into_name, _, into_folder = args.pivot.partition("=")
    into = Model(into_folder, args.threads, prepacking=not args.no_prepacking)
    out = Model(args.from_english, args.threads, prepacking=not args.no_prepacking)
    into.translate("Hallo.", "de", "en")
    out.translate("Hello.", "en", "de")
    if args.pairs:
        pairs = [tuple(p.split("-")) for p in args.pairs.split(",")]
    else:
        pairs = [(a, b) for a in languages for b in languages
                 if "en" not in (a, b) and a != b and f"{a}-en" in into.directions and f"en-{b}" in out.directions]
    rows = []
    print(f"{'through English':18} {'pair':8} {'chrF':>6} {'median ms':>9} {'p95 ms':>7} {'pass':>5}")
    for source, target in pairs:
        hypotheses, times = [], []
        for row in sentences:
            began = time.perf_counter()
            english, _ = into.translate(row[source], source, "en", args.beam)
            text, _ = out.translate(english, "en", target, args.beam)
            times.append((time.perf_counter() - began) * 1000.0)
            hypotheses.append(text)
            if args.show:
                print(f"  [{source}-en-{target}] {english} | {text}\n  {'':{len(source) + len(target) + 6}} {row[target]}")
        chrf, median, p95 = figures(hypotheses, [row[target] for row in sentences], times)
        passes = chrf >= args.pass_chrf
        rows.append({"model": into_name, "pair": f"{source}-en-{target}", "beam": args.beam, "chrf": round(chrf, 1),
                     "median_ms": round(median), "p95_ms": round(p95), "passes": passes,
                     "sentences": len(sentences), "threads": args.threads})
        print(f"{into_name:18} {source}-en-{target} {chrf:6.1f} {median:9.0f} {p95:7.0f} {'yes' if passes else 'no':>5}",
              flush=True)
    return rows


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("models", nargs="*", help="NAME=FOLDER[:DIRS]")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--beam", type=int, default=1, help="beams of the search (1: greedy, as the engine)")
    parser.add_argument("--no-prepacking", action="store_true",
                        help="ONNX Runtime keeps the weights as stored (session.disable_prepacking)")
    parser.add_argument("--form", help="the form to print for the models (default: fp32 or quantised)")
    parser.add_argument("--pivot", metavar="INTO=FOLDER", help="the into-English folder of the pairs through English")
    parser.add_argument("--from-english", metavar="FOLDER", help="the out-of-English folder of those pairs")
    parser.add_argument("--pairs", help="pairs through English such as 'es-de,fr-ro' (default: all it can)")
    parser.add_argument("--pass-chrf", type=float, default=48.0, help="the least chrF of a pair that passes")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--show", action="store_true", help="print every translation")
    args = parser.parse_args(argv)
    if bool(args.pivot) != bool(args.from_english) or bool(args.pivot) == bool(args.models):
        parser.error("give model folders, or --pivot with --from-english")

    data = json.loads((HERE / "gamer_talk.json").read_text(encoding="utf-8"))
    rows = (run_pivot if args.pivot else run_models)(args, data["sentences"], data["languages"])
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=1) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
