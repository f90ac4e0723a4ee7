#!/usr/bin/env bash
# The engine's Whisper recognizer beside sherpa-onnx's own decoder, on the same
# whisper-tiny (sherpa-onnx's on its own layout of the same conversion,
# .deps/real-models/whisper-tiny-sherpa) and the same WAVs, pinned to the same two cores:
#
#   bench/whisper/compare.sh [BUILD_DIR]
#
# In each of three rounds, build/bench/asr/bench_whisper (BUILD_DIR defaults to
# build-bench) decodes the ten WAVs three times at 1 and at 2 threads (the first
# round speaks them with the Piper voice into a temporary folder), then
# sherpa_reference.py decodes the same files once per thread count (after one
# warm-up decode). Prints one row per thread count: the mean real-time factor of
# each, engine / sherpa, and whether every file came out as the same text; the
# texts that differ follow the table.
#
# Environment: SHERPA_PYTHON, a python with sherpa-onnx 1.13.8 (default
# /tmp/sherpa-venv/bin/python, see README.md); BENCH_CPUS, the cores (default 0,1).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
python=${SHERPA_PYTHON:-/tmp/sherpa-venv/bin/python}
cpus=${BENCH_CPUS:-0,1}
model=$root/.deps/real-models/whisper-tiny-sherpa
runs=3

bench=$build/bench/asr/bench_whisper
[[ -x $bench ]] || { echo "no $bench: build the bench_whisper target" >&2; exit 1; }
"$python" -c 'import sherpa_onnx' 2>/dev/null ||
  { echo "$python cannot import sherpa_onnx: pip install sherpa-onnx==1.13.8 into it" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/wavs"

# Three rounds, each the engine then sherpa-onnx at both thread counts, so that a
# change of the machine's load falls on both alike. The first round speaks the WAVs.
for run in $(seq "$runs"); do
  echo "round $run: engine ($bench)" >&2
  KAVREL_WHISPER_WAVS=$tmp/wavs taskset -c "$cpus" "$bench" \
    --benchmark_format=json --benchmark_out="$tmp/engine-$run.json" >/dev/null 2>"$tmp/engine-$run.err" ||
    { cat "$tmp/engine-$run.err" >&2; exit 1; }
  for threads in 1 2; do
    echo "round $run: sherpa-onnx, $threads threads" >&2
    taskset -c "$cpus" "$python" "$root/bench/whisper/sherpa_reference.py" "$model" "$tmp"/wavs/*.wav \
      --threads "$threads" >"$tmp/sherpa-$threads-$run.jsonl"
  done
done

python3 - "$tmp" <<'EOF'
import glob, json, os, re, sys

tmp = sys.argv[1]
engine_rtf, engine_words, differences, unstable = {}, {}, [], set()
for path in sorted(glob.glob(os.path.join(tmp, "engine-*.json"))):
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{b['name']}: {b.get('error_message')}")
        engine_rtf.setdefault(int(re.match(r"BM_WhisperTinyDecode/(\d+)", b["name"]).group(1)), []).append(b["rtf"])
    for line in open(path[:-len(".json")] + ".err", encoding="utf-8"):
        if line.startswith("{"):
            r = json.loads(line)
            if engine_words.setdefault(r["threads"], {}).setdefault(r["file"], r["text"]) != r["text"]:
                differences.append(f"  engine, {r['threads']} threads, {r['file']}: the rounds differ")
                unstable.add(r["threads"])

print(f"{'threads':>7}  {'engine RTF':>10}  {'sherpa RTF':>10}  {'ratio':>6}  same words")
for threads in sorted(engine_rtf):
    rtfs, words, same = [], {}, threads not in unstable
    for path in sorted(glob.glob(os.path.join(tmp, f"sherpa-{threads}-*.jsonl"))):
        for line in open(path, encoding="utf-8"):
            r = json.loads(line)
            if r.get("total"):
                rtfs.append(r["rtf"])
                continue
            name = os.path.basename(r["file"])
            if words.setdefault(name, r["text"]) != r["text"]:
                differences.append(f"  sherpa-onnx, {threads} threads, {name}: the runs differ")
                same = False
    mine = engine_words.get(threads, {})
    for name in sorted(set(words) | set(mine)):
        if mine.get(name) != words.get(name):
            same = False
            differences.append(f"  {threads} threads, {name}: engine {mine.get(name)!r}, sherpa-onnx {words.get(name)!r}")
    sherpa, engine = sum(rtfs) / len(rtfs), sum(engine_rtf[threads]) / len(engine_rtf[threads])
    print(f"{threads:>7}  {engine:>10.4f}  {sherpa:>10.4f}  {engine / sherpa:>6.3f}  "
          f"{'yes' if same else 'no'}")
if differences:
    print("texts that differ:")
    print("\n".join(differences))
print("engine's words:")
for name, text in sorted(engine_words.get(min(engine_words), {}).items()):
    print(f"  {name}  {text}")
EOF
