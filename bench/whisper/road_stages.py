#!/usr/bin/env python3
"""The live road against the recognizer alone, stage by stage, on the same files.

    road_stages.py LIST [--model whisper-base] [--build build] [--out DIR] [--cpus 5,6] [--real-time]
                   [--sessions-only]

LIST is render_set.py's references.tsv (or a part of it). `road_stages` writes each stage's audio
(the sink's rate and back, the desktop capture's resampling and DC filter, the gain stage, a
final's preparation); `whisper_files` decodes the originals and every stage alone in the family
table's window with 2 threads; `whisper_session_files` runs the originals and the capture stage
through the session's recognition engine (the voice gate, the onset's pre-roll, the utterance's
end, the window's padding), in the router's 32 ms chunks and in the 10 ms fragments of a busy
capture. Prints per column the WER, the files whose text differs from the recognizer alone on
the originals, and those files' texts; JSON lines in DIR.
"""
import argparse
import json
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from wer import edit_distance, normalise  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def run(cmd, cpus, out):
    cmd = ["taskset", "-c", cpus, *map(str, cmd)]
    with open(out, "w", encoding="utf-8") as f:
        subprocess.run(cmd, check=True, stdout=f)
    texts = {}
    for line in pathlib.Path(out).read_text(encoding="utf-8").splitlines():
        row = json.loads(line)
        if "file" in row:
            texts[row["file"]] = row["shown"] if "shown" in row else row.get("text", "")
    return texts


def score(refs, texts):
    errors = words = 0
    for file, (language, ref) in refs.items():
        r = normalise(ref, language)
        errors += edit_distance(r, normalise(texts.get(file, ""), language))
        words += len(r)
    return 100.0 * errors / max(words, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("list")
    ap.add_argument("--model", default="whisper-base")
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--out", default="/tmp/kavrel-road-stages")
    ap.add_argument("--cpus", default="5,6")
    ap.add_argument("--real-time", action="store_true", help="the session columns at a capture's pace")
    ap.add_argument("--sessions-only", action="store_true", help="the file alone and the session columns only")
    a = ap.parse_args()

    listed = pathlib.Path(a.list).resolve()
    out = pathlib.Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    refs = {}
    for line in listed.read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            cols = line.split("\t")
            refs[cols[0]] = (cols[1], cols[-1])
    bench = pathlib.Path(a.build) / "bench" / "asr"
    model = subprocess.run([str(ROOT / "scripts" / "fetch-models"), "path", a.model], check=True,
                           capture_output=True, text=True).stdout.strip()
    stages = out / "audio"
    subprocess.run([bench / "road_stages", listed, stages], check=True, stdout=subprocess.DEVNULL)

    alone = [str(bench / "whisper_files"), model]
    opts = ["--threads", "2", "--window", "table"]
    session = [str(bench / "whisper_session_files"), model]
    pace = ["--real-time"] if a.real_time else []
    columns = [("file alone", alone + [listed] + opts)]
    for stage in () if a.sessions_only else ("sink", "capture", "gain", "levelled", "prepared"):
        columns.append((f"{stage} alone", alone + [stages / stage / "references.tsv"] + opts))
    columns += [
        ("file, session 32 ms", session + [listed, "--chunk", "512"] + pace),
        ("capture, session 32 ms", session + [stages / "capture" / "references.tsv", "--chunk", "512"] + pace),
        ("capture, session 10 ms", session + [stages / "capture" / "references.tsv", "--chunk", "160"] + pace),
    ]
    results = []
    base = None
    for name, cmd in columns:
        texts = run(cmd, a.cpus, out / (name.replace(" ", "_").replace(",", "") + ".jsonl"))
        if base is None:
            base = texts
        differ = [f for f in refs if normalise(texts.get(f, "")) != normalise(base.get(f, ""))]
        results.append((name, score(refs, texts), differ, texts))
        print(f"{name:28s} WER {score(refs, texts):5.1f} %  differs from the file alone: {len(differ)}", flush=True)
    print()
    for name, _, differ, texts in results[1:]:
        for f in differ:
            print(f"{name}: {f}: {base.get(f, '')!r} -> {texts.get(f, '')!r}")
    (out / "summary.json").write_text(json.dumps(
        [{"column": n, "wer": w, "differs": d} for n, w, d, _ in results], indent=1), encoding="utf-8")


if __name__ == "__main__":
    sys.exit(main())
