#!/usr/bin/env bash
# The engine's Whisper recognizer beside sherpa-onnx's own decoder, on the same
# converted whisper-tiny and the same WAVs, pinned to the same two cores:
#
#   bench/whisper/compare.sh [BUILD_DIR]
#
# build/bench/asr/bench_whisper (BUILD_DIR defaults to build-bench) speaks the ten
# sentences with the Piper voice into a temporary folder and decodes them three
# times at 1 and at 2 threads; sherpa_reference.py then decodes the same files
# three times per thread count (one warm-up decode each time). Prints one row per
# thread count: the mean real-time factor of each, engine / sherpa, and whether
# every file came out as the same text; the texts that differ follow the table.
#
# Environment: SHERPA_PYTHON, a python with sherpa-onnx 1.13.8 (default
# /tmp/sherpa-venv/bin/python, see README.md); BENCH_CPUS, the cores (default 0,1).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
python=${SHERPA_PYTHON:-/tmp/sherpa-venv/bin/python}
cpus=${BENCH_CPUS:-0,1}
model=$root/.deps/real-models/whisper-tiny
runs=3

bench=$build/bench/asr/bench_whisper
[[ -x $bench ]] || { echo "no $bench: build the bench_whisper target" >&2; exit 1; }
"$python" -c 'import sherpa_onnx' 2>/dev/null ||
  { echo "$python cannot import sherpa_onnx: pip install sherpa-onnx==1.13.8 into it" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/wavs"

echo "engine: $bench (taskset -c $cpus)" >&2
KAVREL_WHISPER_WAVS=$tmp/wavs taskset -c "$cpus" "$bench" \
  --benchmark_format=json --benchmark_out="$tmp/engine.json" >/dev/null 2>"$tmp/engine.err" ||
  { cat "$tmp/engine.err" >&2; exit 1; }
for threads in 1 2; do
  for run in $(seq "$runs"); do
    echo "sherpa-onnx: $threads threads, run $run" >&2
    taskset -c "$cpus" "$python" "$root/bench/whisper/sherpa_reference.py" "$model" "$tmp"/wavs/*.wav \
      --threads "$threads" >"$tmp/sherpa-$threads-$run.jsonl"
  done
done

python3 - "$tmp" <<'EOF'
import glob, json, os, re, sys

tmp = sys.argv[1]
engine_rtf = {}
for b in json.load(open(os.path.join(tmp, "engine.json")))["benchmarks"]:
    if b.get("error_occurred"):
        sys.exit(f"{b['name']}: {b.get('error_message')}")
    engine_rtf[int(re.match(r"BM_WhisperTinyDecode/(\d+)", b["name"]).group(1))] = b["rtf"]
engine_words = {}
for line in open(os.path.join(tmp, "engine.err"), encoding="utf-8"):
    if line.startswith("{"):
        r = json.loads(line)
        engine_words.setdefault(r["threads"], {})[r["file"]] = r["text"]

print(f"{'threads':>7}  {'engine RTF':>10}  {'sherpa RTF':>10}  {'ratio':>6}  same words")
differences = []
for threads in sorted(engine_rtf):
    rtfs, words, same = [], {}, True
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
    sherpa = sum(rtfs) / len(rtfs)
    print(f"{threads:>7}  {engine_rtf[threads]:>10.4f}  {sherpa:>10.4f}  {engine_rtf[threads] / sherpa:>6.3f}  "
          f"{'yes' if same else 'no'}")
if differences:
    print("texts that differ:")
    print("\n".join(differences))
print("engine's words:")
for name, text in sorted(engine_words.get(min(engine_words), {}).items()):
    print(f"  {name}  {text}")
EOF
