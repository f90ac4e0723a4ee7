#!/usr/bin/env python3
"""The engine's Whisper beside two independent decoders, on the same files of the speech set, in one run:
word error rate per condition (language, voice, clean or noisy) and decode time at each thread count.

    bench/whisper/side_by_side.py [--set DIR] [--model whisper-tiny[,whisper-base-int8,...]]
                                  [--decoders engine,transformers,sherpa] [--peers-on DECODER=MODEL,...]
                                  [--threads 1,2] [--cpus 0,1] [--sentences N] [--out DIR] [--build DIR] [--reuse]
                                  [--engine-window-frames F] [--engine-windows W[/W...]] [--with long,noise]

Decoders (each prints JSON lines per file, then a total):
    engine        build/bench/asr/whisper_files over the converted model (scripts/fetch-models path MODEL);
                  --engine-window-frames F pads each file to F log-mel frames instead of the whole
                  30 s window (3000), as measured in README.md; --engine-windows whole/table/500,300,250
                  decodes with each window given (whisper_files --window: the whole window, the family
                  table's fitted window of the model, or FLOOR,TAIL,STEP), a column each ("engine base
                  @table"); a window of one model only is MODEL=W ("whisper-small=1000,300,250")
    sherpa        sherpa-onnx's own Whisper decoder (sherpa_reference.py --list) on the same checkpoint
                  converted in sherpa-onnx's layout (scripts/fetch-models path MODEL-sherpa: the same weights
                  and numbers, every layer's cross keys and values in one tensor), in a venv of its own with
                  sherpa-onnx 1.13.8 (made on first use; SHERPA_PYTHON overrides)
    transformers  transformers.js (transformers_reference.mjs), npm @huggingface/transformers 3.8.1 installed
                  on first use into the bench cache, on the hub's ONNX export Xenova/<model> (fp32)
--model takes several models, decoded in one run and shown side by side (a column per decoder and
model): the engine decodes each; the peers decode the float checkpoints (a quantised form,
"whisper-base-int8", has no peer of its own: the peers run on its float checkpoint once;
--peers-on transformers=whisper-tiny limits a peer to the checkpoints named, as the hub serves
transformers.js's export of some checkpoints only).
--with long adds the set's long utterances (long.tsv: runs of 2 to 7 sentences, 5 to 19 s) as a
condition of their own, with the first words and the last words each column loses on them;
--with noise decodes the set's clips of noise without speech (noise.tsv) once for each language of
the selection and prints how many give a line, their confidences (what the confidence gate reads)
beside the speech's, and for each engine column the lowest threshold that drops every noise line
with the speech lines that threshold would drop, per language ("gate" in summary.json).
The set (render_set.py's OUT folder) is rendered first if DIR has no references.tsv. --sentences N takes
the first N sentences of each voice and condition. Every run is pinned with taskset to a CPU set of --cpus;
"0,1/2,3" gives two sets and runs two decoders at a time, one per set (faster, but they share the memory
bus: the final figures come from one set). A run takes a set with at least as many CPUs as its
threads, and the smallest such: "12,13/14" runs the 2-thread runs on 12 and 13 and the 1-thread
runs on 14 beside them. Each decoder decodes every file of the selection once per
thread count, after one untimed decode per language. --reuse keeps the runs --out already holds.

Prints Markdown: per condition the WER of each decoder and its median decode time per file at each
thread count (the median: one decode slowed by a neighbour's burst on a shared machine does not move it;
summary.json has the means too), then per language and overall. Writes the JSON lines of every run and summary.json into --out
(default /tmp/kavrel-whisper-side-by-side/<models joined by +>). The WER is wer.py's (see README.md).

The bench cache: $KAVREL_BENCH_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/kavrel/bench. Not run by CI.
"""
import argparse
import collections
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from wer import errors as word_errors  # noqa: E402
from wer import normalise as wer_normalise  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SHERPA_PINS = ["sherpa-onnx==1.13.8", "onnxruntime==1.32.0", "numpy==2.4.6"]
TRANSFORMERS_JS = "@huggingface/transformers@3.8.1"
DECODERS = ("engine", "transformers", "sherpa")


def log(message):
    print(f"[side-by-side] {message}", file=sys.stderr, flush=True)


def bench_cache():
    if os.environ.get("KAVREL_BENCH_CACHE"):
        return pathlib.Path(os.environ["KAVREL_BENCH_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return pathlib.Path(base) / "kavrel" / "bench"


def sherpa_python():
    if os.environ.get("SHERPA_PYTHON"):
        return pathlib.Path(os.environ["SHERPA_PYTHON"])
    venv = bench_cache() / ("sherpa-venv-" + SHERPA_PINS[0].split("==")[1])
    python = venv / "bin" / "python"
    if not (venv / ".ready").is_file():
        log(f"making {venv} with {' '.join(SHERPA_PINS)}")
        subprocess.run([sys.executable, "-m", "venv", "--clear", str(venv)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "--quiet", *SHERPA_PINS], check=True)
        (venv / ".ready").write_text("\n".join(SHERPA_PINS) + "\n", encoding="utf-8")
    return python


def transformers_dir():
    folder = bench_cache() / ("transformers-js-" + TRANSFORMERS_JS.rsplit("@", 1)[1])
    if not (folder / ".ready").is_file():
        log(f"installing {TRANSFORMERS_JS} into {folder}")
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "package.json").write_text('{"private": true}\n', encoding="utf-8")
        # onnxruntime-node ships its CPU binaries; its install script would only fetch a GPU build.
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--save-exact", TRANSFORMERS_JS],
                       cwd=folder, check=True, env={**os.environ, "ONNXRUNTIME_NODE_INSTALL_CUDA": "skip"})
        (folder / ".ready").write_text(TRANSFORMERS_JS + "\n", encoding="utf-8")
    return folder


def converted(model):
    return pathlib.Path(subprocess.run([str(ROOT / "scripts" / "fetch-models"), "path", model], check=True,
                                       capture_output=True, text=True).stdout.strip())


def read_set(folder, sentences, name="references.tsv"):
    """The set's lines (path, language, voice, condition, reference), the first `sentences` of each voice."""
    rows = []
    for line in (folder / name).read_text(encoding="utf-8").splitlines():
        path, language, voice, condition, reference = line.split("\t")
        if sentences is None or int(pathlib.Path(path).stem) <= sentences:
            rows.append((path, language, voice, condition, reference))
    return rows


QUANTISED = ("-int8", "-int4")


def checkpoint(model):
    """The float checkpoint's model name of a model ("whisper-base-int8" -> "whisper-base")."""
    for suffix in QUANTISED:
        if model.endswith(suffix):
            return model[:-len(suffix)]
    return model


def columns(decoders, models, peers_on=None, windows=None):
    """(decoder, model) pairs in the tables' order: the engine on every model (once per window of
    `windows` that applies to it, as "MODEL@WINDOW"), each peer on each float checkpoint (of those
    in peers_on, where given)."""
    pairs = []
    if "engine" in decoders:
        for m in models:
            mine = [w for w in windows or [] if "=" not in w or w.split("=", 1)[0] == m]
            pairs += [("engine", f"{m}@{w.split('=', 1)[-1]}") for w in mine] or [("engine", m)]
    for d in decoders:
        if d != "engine":
            pairs += [(d, m) for m in dict.fromkeys(checkpoint(m) for m in models)
                      if peers_on is None or m in peers_on.get(d, ())]
    return pairs


def label(decoder, model):
    return f"{decoder} {model.removeprefix('whisper-')}"


def model_of(column_model):
    """The model of a column ("whisper-base@table" -> "whisper-base")."""
    return column_model.split("@", 1)[0]


def command(decoder, model, args, folder, threads, listing):
    if decoder == "engine":
        window = ["--window-frames", str(args.engine_window_frames)] if args.engine_window_frames else []
        if "@" in model:
            window = ["--window", model.split("@", 1)[1]]
        return [str(args.build / "bench" / "asr" / "whisper_files"), str(folder), str(listing),
                "--threads", str(threads), *window], {}
    if decoder == "sherpa":
        return [str(sherpa_python()), str(HERE / "sherpa_reference.py"), str(folder), "--list",
                str(listing), "--threads", str(threads)], {}
    env = {"TRANSFORMERS_JS_DIR": str(transformers_dir()),
           "TRANSFORMERS_CACHE_DIR": str(bench_cache() / "transformers-js-models")}
    return ["node", str(HERE / "transformers_reference.mjs"), str(listing), "--model", f"Xenova/{model}",
            "--threads", str(threads)], env


def run_all(jobs, cpu_sets):
    """Runs (name, threads, argv, env, out_path) jobs, one per CPU set at a time, each on a set with
    at least its threads' CPUs (the smallest that has them, when more than one is free)."""
    pending = list(jobs)
    size = {cpus: len(cpus.split(",")) for cpus in cpu_sets}
    widest = max(size.values())
    if any(job[1] > widest for job in pending):
        sys.exit(f"no CPU set of --cpus has {max(job[1] for job in pending)} CPUs")

    def fits(job, cpus):
        # The smallest set that holds the job takes it; a wider one only when no smaller one could.
        need = job[1]
        smallest = min(n for n in size.values() if n >= need)
        return size[cpus] == smallest
    lock = threading.Lock()
    failures = []

    def worker(cpus):
        while True:
            with lock:
                if failures:
                    return
                mine = [job for job in pending if fits(job, cpus)]
                if not mine:
                    return
                pending.remove(mine[0])
                name, _, argv, env, out = mine[0]
            log(f"{name} on CPUs {cpus}")
            with open(out, "w", encoding="utf-8") as stdout, open(str(out) + ".err", "w") as stderr:
                code = subprocess.run(["taskset", "-c", cpus, *argv], stdout=stdout, stderr=stderr,
                                      env={**os.environ, **env}).returncode
            if code != 0:
                with lock:
                    failures.append(f"{name} exited {code}: {pathlib.Path(str(out) + '.err').read_text()[-2000:]}")

    workers = [threading.Thread(target=worker, args=(cpus,)) for cpus in cpu_sets]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if failures:
        sys.exit("\n".join(failures))


def read_run(path):
    files, total = {}, None
    for line in open(path, encoding="utf-8"):
        if line.startswith("{"):
            r = json.loads(line)
            if r.get("total"):
                total = r
            else:
                files[r["file"]] = r
    return files, total


def print_long_edges(rows, pairs, runs, words_from, summary):
    """Per column, the long utterances whose first or last word its text lacks (the first or last
    two words of the reference not among the text's first or last three: a word lost at the
    window's edge, not a misheard one)."""
    long_rows = [r for r in rows if r[3] == "long"]
    print(f"\nlong utterances ({len(long_rows)} files, 5 to 19 s): first / last words lost")
    print("| column | first word lost | last word lost | WER |")
    print("|---|---|---|---|")
    for p in pairs:
        first = last = errors = words = 0
        for path, language, _voice, _condition, reference in long_rows:
            ref = wer_normalise(reference, language)
            hyp = wer_normalise(runs[(p, words_from)][0][path]["text"], language)
            first += not set(ref[:2]) & set(hyp[:3])
            last += not set(ref[-2:]) & set(hyp[-3:])
            e, n = word_errors(reference, runs[(p, words_from)][0][path]["text"], language)
            errors, words = errors + e, words + n
        summary.append({"long": label(*p), "files": len(long_rows), "first_lost": first, "last_lost": last,
                        "wer": errors / max(words, 1)})
        print(f"| {label(*p)} | {first} | {last} | {100 * errors / max(words, 1):.1f} % |")


def noise_and_gate(rows, noise, pairs, runs, words_from):
    """Prints, per column, the noise clips that give a line and, for the engine's columns (which say
    the confidence the gate reads), the lowest threshold that drops every one of them and what it
    costs the speech: the set's lines (long utterances aside) under it, per language."""
    languages = list(dict.fromkeys(r[1] for r in rows))
    speech = [r for r in rows if r[3] != "long"]
    print(f"\nnoise without speech: {len(noise) // max(len(languages), 1)} clips, each told "
          f"{', '.join(languages)}; lines written (of {len(noise)}), their highest confidence, and the speech")
    head = ["column", "noise lines", "highest noise confidence", "threshold over it",
            *[f"{language} lines under it" for language in languages], "lowest speech confidence"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    gate = {}
    for p in pairs:
        files = runs[(p, words_from)][0]
        lines = [files[f"{c}#{language}.wav"] for c, language in noise]
        written = [r for r in lines if r["text"].strip()]
        confident = [r["confidence"] for r in written if r.get("confidence") is not None]
        entry = {"noise_lines": len(written), "noise_clips": len(lines),
                 "noise_texts": [r["text"] for r in written]}
        cells = [label(*p), f"{len(written)}"]
        if p[0] == "engine":
            top = max(confident, default=0.0)
            threshold = round(top + 0.005, 2) if confident else 0.0
            scored = [(r[1], files[r[0]].get("confidence")) for r in speech if files[r[0]]["text"].strip()]
            under = {language: sum(1 for lang, c in scored if lang == language and c is not None and c < threshold)
                     for language in languages}
            entry.update({"highest_noise_confidence": top, "threshold": threshold, "speech_under": under,
                          "speech_lines": {language: sum(1 for lang, _ in scored if lang == language)
                                           for language in languages},
                          "lowest_speech_confidence": min((c for _, c in scored if c is not None), default=None),
                          "noise_confidences": sorted(confident, reverse=True)})
            cells += [f"{top:.3f}", f"{threshold:.2f}", *[str(under[language]) for language in languages],
                      f"{entry['lowest_speech_confidence']:.3f}" if scored else "-"]
        else:
            cells += ["-", "-", *["-" for _ in languages], "-"]
        gate[label(*p)] = entry
        print("| " + " | ".join(cells) + " |")
    return gate


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--set", type=pathlib.Path, default=pathlib.Path("/tmp/kavrel-whisper-set"))
    ap.add_argument("--model", default="whisper-tiny", help="one model or several, joined by commas")
    ap.add_argument("--decoders", default=",".join(DECODERS))
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--cpus", default="0,1")
    ap.add_argument("--sentences", type=int)
    ap.add_argument("--out", type=pathlib.Path)
    ap.add_argument("--build", type=pathlib.Path, default=ROOT / "build")
    ap.add_argument("--reuse", action="store_true", help="keep the finished runs already in --out")
    ap.add_argument("--engine-window-frames", type=int, help="the engine's window in log-mel frames")
    ap.add_argument("--engine-windows", help="the engine's windows, slash-separated: whole, table, FLOOR,TAIL,STEP "
                                             "(MODEL=W for one model's)")
    ap.add_argument("--with", dest="extras", default="", help="long, noise or both (comma-separated)")
    ap.add_argument("--peers-on", action="append", metavar="DECODER=MODEL[,MODEL]",
                    help="the float checkpoints a peer decodes (default: each of --model's)")
    args = ap.parse_args()
    decoders = args.decoders.split(",")
    models = args.model.split(",")
    peers_on = None
    if args.peers_on:
        peers_on = {d: v.split(",") for d, _, v in (p.partition("=") for p in args.peers_on)}
    threads = [int(t) for t in args.threads.split(",")]
    out = args.out or pathlib.Path("/tmp/kavrel-whisper-side-by-side") / "+".join(models)
    out.mkdir(parents=True, exist_ok=True)

    if not (args.set / "references.tsv").is_file():
        log(f"rendering the set into {args.set}")
        subprocess.run([str(sherpa_python()), str(HERE / "render_set.py"), str(args.set)], check=True)
    extras = set(filter(None, args.extras.split(",")))
    rows = read_set(args.set, args.sentences)
    if "long" in extras:
        rows += read_set(args.set, None, "long.tsv")
    noise = []
    if "noise" in extras:
        clips = [line.split("\t")[0] for line in (args.set / "noise.tsv").read_text(encoding="utf-8").splitlines()]
        noise = [(clip, language) for language in dict.fromkeys(r[1] for r in rows) for clip in clips]
    # A noise clip is listed once per language: its key in a run is "PATH#LANGUAGE" (a link of its own).
    for clip, language in noise:
        link = args.set / f"{clip}#{language}.wav"
        try:
            link.symlink_to(pathlib.Path(clip).name)
        except FileExistsError:
            pass  # made by an earlier run
    listing = args.set / f"selection-{args.sentences or 'all'}{'-' + '-'.join(sorted(extras)) if extras else ''}.tsv"
    listing.write_text("".join(f"{r[0]}\t{r[1]}\n" for r in rows) +
                       "".join(f"{c}#{language}.wav\t{language}\n" for c, language in noise), encoding="utf-8")
    windows = args.engine_windows.split("/") if args.engine_windows else None
    pairs = columns(decoders, models, peers_on, windows)
    folders = {(d, m): converted(model_of(m)) if d == "engine" else converted(m + "-sherpa") if d == "sherpa" else None
               for d, m in pairs}
    if "sherpa" in decoders:
        sherpa_python()
    if args.engine_window_frames and windows:
        sys.exit("give --engine-window-frames or --engine-windows, not both")
    if "transformers" in decoders:
        transformers_dir()

    def run_path(d, m, t):
        # One model's runs keep the names they had before several models shared a run.
        return out / (f"{d}-{t}.jsonl" if len(models) == 1 and not windows else f"{d}-{m}-{t}.jsonl")

    jobs = []
    for t in sorted(threads, reverse=True):
        for d, m in pairs:
            path = run_path(d, m, t)
            if args.reuse and path.is_file() and read_run(path)[1] is not None:
                continue
            argv, env = command(d, m, args, folders[(d, m)], t, listing)
            jobs.append((f"{d} {m} {t} thread(s)", t, argv, env, path))
    run_all(jobs, args.cpus.split("/"))

    runs = {(p, t): read_run(run_path(*p, t)) for p in pairs for t in threads}
    # The words come from the run with the most threads; a run whose words differ is noted.
    words_from = max(threads)
    notes = []
    for p in pairs:
        for t in threads:
            for path, r in runs[(p, t)][0].items():
                if r["text"] != runs[(p, words_from)][0][path]["text"]:
                    notes.append(f"{label(*p)}: {path} reads differently at {t} and {words_from} threads")

    # Table rows: language x voice family (piper, espeak) x clean/noisy, each language, all; summary.json
    # also has each voice.
    groups = collections.OrderedDict()
    for path, language, voice, condition, reference in rows:
        family = voice.split("-")[0]
        # The long utterances are a condition of their own, outside the set's "all".
        total = "long" if condition == "long" else "all"
        for key in ((language, voice, condition), (language, family, condition), (language, "all", total),
                    ("all", family, condition), ("all", "all", total)):
            g = groups.setdefault(key, {"files": 0, "errors": collections.Counter(), "words": 0,
                                        "seconds": collections.defaultdict(list)})
            g["files"] += 1
            g["words"] += word_errors(reference, "", language)[1]
            for p in pairs:
                g["errors"][p] += word_errors(reference, runs[(p, words_from)][0][path]["text"], language)[0]
                for t in threads:
                    g["seconds"][(p, t)].append(runs[(p, t)][0][path]["decode_seconds"])
    order = sorted(groups, key=lambda k: (k[0] == "all", k[0], k[1] == "all", k[1], k[2]))
    peers = [p for p in pairs if p[0] != "engine"]
    compare = len(models) == 1 and "engine" in decoders and peers

    head = ["language", "voice", "audio", "files"] + [f"WER {label(*p)}" for p in pairs] + \
        (["engine - best peer"] if compare else []) + [f"median s {label(*p)} {t}t" for t in threads for p in pairs]
    print(f"models {', '.join(models)}; CPUs {args.cpus}; WER from the {words_from}-thread runs")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    summary = []
    for key in order:
        g = groups[key]
        wer = {label(*p): g["errors"][p] / max(g["words"], 1) for p in pairs}
        seconds = {f"{label(*p)}/{t}": sum(g["seconds"][(p, t)]) / g["files"] for p in pairs for t in threads}
        median = {f"{label(*p)}/{t}": statistics.median(g["seconds"][(p, t)]) for p in pairs for t in threads}
        summary.append({"language": key[0], "voice": key[1], "audio": key[2], "files": g["files"],
                        "words": g["words"], "wer": wer, "seconds_per_file": seconds,
                        "median_seconds_per_file": median})
        if "-" in key[1]:
            continue  # one voice: summary.json only
        cells = [*key, str(g["files"])] + [f"{100 * wer[label(*p)]:.1f} %" for p in pairs]
        if compare:
            engine = label("engine", models[0])
            cells.append(f"{100 * (wer[engine] - min(wer[label(*p)] for p in peers)):+.1f}")
        cells += [f"{median[f'{label(*p)}/{t}']:.3f}" for t in threads for p in pairs]
        print("| " + " | ".join(cells) + " |")
    if "long" in extras:
        print_long_edges(rows, pairs, runs, words_from, summary)
    gate = noise_and_gate(rows, noise, pairs, runs, words_from) if noise else None
    versions = {label(*p): {k: v for k, v in (runs[(p, words_from)][1] or {}).items()
                            if k in ("sherpa_onnx", "transformers_js", "model")} for p in pairs}
    (out / "summary.json").write_text(json.dumps({"models": models, "cpus": args.cpus, "threads": threads,
                                                  "versions": versions, "groups": summary, "notes": notes,
                                                  "gate": gate},
                                                 ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    for note in notes:
        print(f"note: {note}")
    print(f"runs and summary.json in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
