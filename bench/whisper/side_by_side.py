#!/usr/bin/env python3
"""The engine's Whisper beside two independent decoders, on the same files of the speech set, in one run:
word error rate per condition (language, voice, clean or noisy) and decode time at each thread count.

    bench/whisper/side_by_side.py [--set DIR] [--model whisper-tiny] [--decoders engine,transformers,sherpa]
                                  [--threads 1,2] [--cpus 0,1] [--sentences N] [--out DIR] [--build DIR] [--reuse]
                                  [--engine-window-frames F]

Decoders (each prints JSON lines per file, then a total):
    engine        build/bench/asr/whisper_files over the converted model (scripts/fetch-models path MODEL);
                  --engine-window-frames F pads each file to F log-mel frames instead of the whole
                  30 s window (3000), as measured in README.md
    sherpa        sherpa-onnx's own Whisper decoder (sherpa_reference.py --list) on the same checkpoint
                  converted in sherpa-onnx's layout (scripts/fetch-models path MODEL-sherpa: the same weights
                  and numbers, every layer's cross keys and values in one tensor), in a venv of its own with
                  sherpa-onnx 1.13.8 (made on first use; SHERPA_PYTHON overrides)
    transformers  transformers.js (transformers_reference.mjs), npm @huggingface/transformers 3.8.1 installed
                  on first use into the bench cache, on the hub's ONNX export Xenova/<model> (fp32)
The set (render_set.py's OUT folder) is rendered first if DIR has no references.tsv. --sentences N takes
the first N sentences of each voice and condition. Every run is pinned with taskset to a CPU set of --cpus;
"0,1/2,3" gives two sets and runs two decoders at a time, one per set (faster, but they share the memory
bus: the final figures come from one set). Each decoder decodes every file of the selection once per
thread count, after one untimed decode per language. --reuse keeps the runs --out already holds.

Prints Markdown: per condition the WER of each decoder and its median decode time per file at each
thread count (the median: one decode slowed by a neighbour's burst on a shared machine does not move it;
summary.json has the means too), then per language and overall. Writes the JSON lines of every run and summary.json into --out
(default /tmp/kavrel-whisper-side-by-side/<model>). The WER is wer.py's (see README.md).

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


def read_set(folder, sentences):
    """The set's lines (path, language, voice, condition, reference), the first `sentences` of each voice."""
    rows = []
    for line in (folder / "references.tsv").read_text(encoding="utf-8").splitlines():
        path, language, voice, condition, reference = line.split("\t")
        if sentences is None or int(pathlib.Path(path).stem) <= sentences:
            rows.append((path, language, voice, condition, reference))
    return rows


def command(decoder, args, model_dirs, threads, listing):
    if decoder == "engine":
        window = ["--window-frames", str(args.engine_window_frames)] if args.engine_window_frames else []
        return [str(args.build / "bench" / "asr" / "whisper_files"), str(model_dirs["engine"]), str(listing),
                "--threads", str(threads), *window], {}
    if decoder == "sherpa":
        return [str(sherpa_python()), str(HERE / "sherpa_reference.py"), str(model_dirs["sherpa"]), "--list",
                str(listing), "--threads", str(threads)], {}
    env = {"TRANSFORMERS_JS_DIR": str(transformers_dir()),
           "TRANSFORMERS_CACHE_DIR": str(bench_cache() / "transformers-js-models")}
    return ["node", str(HERE / "transformers_reference.mjs"), str(listing), "--model", f"Xenova/{args.model}",
            "--threads", str(threads)], env


def run_all(jobs, cpu_sets):
    """Runs (name, argv, env, out_path) jobs, one per CPU set at a time."""
    pending = list(jobs)
    lock = threading.Lock()
    failures = []

    def worker(cpus):
        while True:
            with lock:
                if not pending or failures:
                    return
                name, argv, env, out = pending.pop(0)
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--set", type=pathlib.Path, default=pathlib.Path("/tmp/kavrel-whisper-set"))
    ap.add_argument("--model", default="whisper-tiny")
    ap.add_argument("--decoders", default=",".join(DECODERS))
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--cpus", default="0,1")
    ap.add_argument("--sentences", type=int)
    ap.add_argument("--out", type=pathlib.Path)
    ap.add_argument("--build", type=pathlib.Path, default=ROOT / "build")
    ap.add_argument("--reuse", action="store_true", help="keep the finished runs already in --out")
    ap.add_argument("--engine-window-frames", type=int, help="the engine's window in log-mel frames")
    args = ap.parse_args()
    decoders = args.decoders.split(",")
    threads = [int(t) for t in args.threads.split(",")]
    out = args.out or pathlib.Path("/tmp/kavrel-whisper-side-by-side") / args.model
    out.mkdir(parents=True, exist_ok=True)

    if not (args.set / "references.tsv").is_file():
        log(f"rendering the set into {args.set}")
        subprocess.run([str(sherpa_python()), str(HERE / "render_set.py"), str(args.set)], check=True)
    rows = read_set(args.set, args.sentences)
    listing = args.set / f"selection-{args.sentences or 'all'}.tsv"
    listing.write_text("".join(f"{r[0]}\t{r[1]}\n" for r in rows), encoding="utf-8")
    model_dirs = {"engine": converted(args.model) if "engine" in decoders else None,
                  "sherpa": converted(args.model + "-sherpa") if "sherpa" in decoders else None}
    if "sherpa" in decoders:
        sherpa_python()
    if "transformers" in decoders:
        transformers_dir()

    jobs = []
    for t in sorted(threads, reverse=True):
        for decoder in decoders:
            path = out / f"{decoder}-{t}.jsonl"
            if args.reuse and path.is_file() and read_run(path)[1] is not None:
                continue
            argv, env = command(decoder, args, model_dirs, t, listing)
            jobs.append((f"{decoder} {args.model} {t} thread(s)", argv, env, path))
    run_all(jobs, args.cpus.split("/"))

    runs = {(d, t): read_run(out / f"{d}-{t}.jsonl") for d in decoders for t in threads}
    # The words come from the run with the most threads; a run whose words differ is noted.
    words_from = max(threads)
    notes = []
    for d in decoders:
        for t in threads:
            for path, r in runs[(d, t)][0].items():
                if r["text"] != runs[(d, words_from)][0][path]["text"]:
                    notes.append(f"{d}: {path} reads differently at {t} and {words_from} threads")

    # Table rows: language x voice family (piper, espeak) x clean/noisy, each language, all; summary.json
    # also has each voice.
    groups = collections.OrderedDict()
    for path, language, voice, condition, reference in rows:
        family = voice.split("-")[0]
        for key in ((language, voice, condition), (language, family, condition), (language, "all", "all"),
                    ("all", family, condition), ("all", "all", "all")):
            g = groups.setdefault(key, {"files": 0, "errors": collections.Counter(), "words": 0,
                                        "seconds": collections.defaultdict(list)})
            g["files"] += 1
            g["words"] += word_errors(reference, "", language)[1]
            for d in decoders:
                g["errors"][d] += word_errors(reference, runs[(d, words_from)][0][path]["text"], language)[0]
                for t in threads:
                    g["seconds"][(d, t)].append(runs[(d, t)][0][path]["decode_seconds"])
    order = sorted(groups, key=lambda k: (k[0] == "all", k[0], k[1] == "all", k[1], k[2]))
    peers = [d for d in decoders if d != "engine"]
    compare = "engine" in decoders and peers

    head = ["language", "voice", "audio", "files"] + [f"WER {d}" for d in decoders] + \
        (["engine - best peer"] if compare else []) + [f"median s {d} {t}t" for t in threads for d in decoders]
    print(f"model {args.model}; CPUs {args.cpus}; WER from the {words_from}-thread runs")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    summary = []
    for key in order:
        g = groups[key]
        wer = {d: g["errors"][d] / max(g["words"], 1) for d in decoders}
        seconds = {f"{d}/{t}": sum(g["seconds"][(d, t)]) / g["files"] for d in decoders for t in threads}
        median = {f"{d}/{t}": statistics.median(g["seconds"][(d, t)]) for d in decoders for t in threads}
        summary.append({"language": key[0], "voice": key[1], "audio": key[2], "files": g["files"],
                        "words": g["words"], "wer": wer, "seconds_per_file": seconds,
                        "median_seconds_per_file": median})
        if "-" in key[1]:
            continue  # one voice: summary.json only
        cells = [*key, str(g["files"])] + [f"{100 * wer[d]:.1f} %" for d in decoders]
        if compare:
            cells.append(f"{100 * (wer['engine'] - min(wer[d] for d in peers)):+.1f}")
        cells += [f"{median[f'{d}/{t}']:.3f}" for t in threads for d in decoders]
        print("| " + " | ".join(cells) + " |")
    versions = {d: {k: v for k, v in (runs[(d, words_from)][1] or {}).items()
                    if k in ("sherpa_onnx", "transformers_js", "model")} for d in decoders}
    (out / "summary.json").write_text(json.dumps({"model": args.model, "cpus": args.cpus, "threads": threads,
                                                  "versions": versions, "groups": summary, "notes": notes},
                                                 ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    for note in notes:
        print(f"note: {note}")
    print(f"runs and summary.json in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
