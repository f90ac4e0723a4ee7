#!/usr/bin/env python3
"""What the player's vocabulary does to the engine's Whisper, on the same files with and without it:
the names' hits on the vocabulary's set, the WER and the lost first words on the rest.

    bench/whisper/vocabulary.py [--model whisper-tiny] [--set DIR] [--names-set DIR] [--threads 2]
                                [--cpus 0,1] [--engine NAME=BINARY ...] [--out DIR] [--reuse]

The names: vocabulary_set.py's sixteen sentences with ten made-up game names (seventeen
occurrences), by the three Piper voices, clean and noisy (96 files); its vocabulary.txt is the
vocabulary. The rest: the speech set's English Piper files (render_set.py; 180 files, no name in
them). Each engine (--engine NAME=BINARY, a whisper_files build; default the build's, named
"engine") decodes every file once without the vocabulary and once with it (--vocabulary), pinned
with taskset to a CPU set of --cpus ("0,1/2,3" runs two at a time).

Per engine and vocabulary, prints:
    names        occurrences of a name that the text holds, as a whole word spelled as the vocabulary
                 spells it (case aside)
    WER rest     wer.py's WER on the rest; WER names the same on the names' sentences
    first words  files of either set whose text does not begin with the reference's first word,
                 and of those, the ones whose text without the vocabulary does
    differ       files of the rest whose text differs from the text without the vocabulary
    s per file   the mean decode time
Not run by CI.
"""
import argparse
import json
import pathlib
import re
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from side_by_side import converted, log, read_run, run_all, sherpa_python  # noqa: E402
from wer import errors as word_errors, normalise  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent


def rows_of(folder, keep=lambda voice: True):
    rows = []
    for line in (folder / "references.tsv").read_text(encoding="utf-8").splitlines():
        path, language, voice, condition, reference = line.split("\t")
        if language == "en" and keep(voice):
            rows.append((folder / path, reference))
    return rows


def first_word_lost(reference, text):
    ref, hyp = normalise(reference), normalise(text)
    return bool(ref) and (not hyp or hyp[0] != ref[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", default="whisper-tiny")
    ap.add_argument("--set", type=pathlib.Path, default=pathlib.Path("/tmp/kavrel-whisper-set"))
    ap.add_argument("--names-set", type=pathlib.Path, default=pathlib.Path("/tmp/kavrel-whisper-vocabulary-set"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--cpus", default="0,1")
    ap.add_argument("--engine", action="append", metavar="NAME=BINARY",
                    help="a whisper_files build to measure (default: the build's, as 'engine')")
    ap.add_argument("--out", type=pathlib.Path, default=pathlib.Path("/tmp/kavrel-whisper-vocabulary"))
    ap.add_argument("--reuse", action="store_true", help="keep the finished runs already in --out")
    args = ap.parse_args()
    engines = dict(e.split("=", 1) for e in args.engine) if args.engine else \
        {"engine": str(ROOT / "build" / "bench" / "asr" / "whisper_files")}
    for folder, render in ((args.set, "render_set.py"), (args.names_set, "vocabulary_set.py")):
        if not (folder / "references.tsv").is_file():
            log(f"rendering {folder}")
            subprocess.run([str(sherpa_python()), str(HERE / render), str(folder)], check=True)
    names = [n.strip() for n in (args.names_set / "vocabulary.txt").read_text(encoding="utf-8").splitlines()
             if n.strip()]
    named = rows_of(args.names_set)
    rest = rows_of(args.set, lambda voice: voice.startswith("piper-"))
    args.out.mkdir(parents=True, exist_ok=True)
    listing = args.out / "files.tsv"
    listing.write_text("".join(f"{path}\ten\n" for path, _ in named + rest), encoding="utf-8")
    model = converted(args.model)

    jobs = []
    for engine, binary in engines.items():
        for with_vocabulary in (False, True):
            extra = ["--vocabulary", str(args.names_set / "vocabulary.txt")] if with_vocabulary else []
            out = args.out / f"{engine}-{'vocabulary' if with_vocabulary else 'none'}.jsonl"
            if args.reuse and out.is_file() and read_run(out)[1] is not None:
                continue
            jobs.append((f"{engine} {'with' if with_vocabulary else 'without'} the vocabulary", args.threads,
                         [binary, str(model), str(listing), "--threads", str(args.threads), *extra], {}, out))
    run_all(jobs, args.cpus.split("/"))

    print(f"model {args.model}; {args.threads} thread(s) on CPUs {args.cpus}; {len(named)} files with names, "
          f"{len(rest)} without")
    head = ["engine", "vocabulary", "names", "WER rest", "WER names", "first words lost (of them right without)",
            "rest texts unlike without", "s per file"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    summary = []
    for engine in engines:
        texts = {v: read_run(args.out / f"{engine}-{v}.jsonl")[0] for v in ("none", "vocabulary")}
        for v in ("none", "vocabulary"):
            run = texts[v]

            def text(path):
                return run[str(path)]["text"]

            hits = total = 0
            for path, reference in named:
                said = set(normalise(text(path)))
                for name in names:
                    count = len(re.findall(rf"\b{re.escape(name)}\b", reference))
                    total += count
                    hits += min(count, 1) if name.lower() in said else 0
            wer = {}
            for key, rows in (("rest", rest), ("names", named)):
                e = w = 0
                for path, reference in rows:
                    a, b = word_errors(reference, text(path))
                    e, w = e + a, w + b
                wer[key] = e / max(w, 1)
            lost = [path for path, reference in named + rest if first_word_lost(reference, text(path))]
            none = texts["none"]
            lost_new = [p for p in lost if not first_word_lost(
                dict(named + rest)[p], none[str(p)]["text"])]
            differ = sum(text(p) != none[str(p)]["text"] for p, _ in rest)
            seconds = sum(r["decode_seconds"] for r in run.values()) / max(len(run), 1)
            summary.append({"engine": engine, "vocabulary": v == "vocabulary", "name_hits": hits, "names": total,
                            "wer_rest": wer["rest"], "wer_names": wer["names"], "first_words_lost": len(lost),
                            "first_words_lost_new": len(lost_new), "rest_differ": differ,
                            "seconds_per_file": seconds,
                            "lost": [str(p) for p in lost_new]})
            print(f"| {engine} | {'with' if v == 'vocabulary' else 'without'} | {hits} / {total} | "
                  f"{100 * wer['rest']:.1f} % | {100 * wer['names']:.1f} % | {len(lost)} ({len(lost_new)}) | "
                  f"{differ} | {seconds:.3f} |")
    (args.out / "summary.json").write_text(json.dumps(summary, indent=1) + "\n", encoding="utf-8")
    print(f"runs and summary.json in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
