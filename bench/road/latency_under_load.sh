#!/usr/bin/env bash
# From the end of a spoken sentence to its final translation, on two cores (or the
# ones BENCH_CPUS names), idle and while stress-ng keeps every one of them busy at
# normal priority, as a game does:
#
#   bench/road/latency_under_load.sh [BUILD_DIR] [-- BENCHMARK_ARGS...]
#
# Runs build/bench/road/bench_real_speech_to_translation (real whisper-tiny and
# t5-small through the C interface; see its comment) pinned with taskset to
# BENCH_CPUS (default 0,1), first on the idle cores, then with
# `stress-ng --cpu N --taskset BENCH_CPUS` running beside it (nice 0, one worker
# for each of the N cores). Prints per route and load the median, worst
# and mean of end of speech -> final translation, its mean shares (end of speech
# to the end decided, then to the recognizer's final, then to the final
# translation), when the final's decode at the pause started and how long it ran
# (means), the worst sentence's stages (end decided, final, its decode at the
# pause), the sentences that never got their translation, and the median from
# the end of speech to the recognizer's final. Each sentence's stages are on
# stderr, as the benchmark prints them. $KAVREL_ROAD_WHISPER picks the Whisper
# model the benchmark runs (see its comment).
# BENCHMARK_ARGS go to the benchmark (e.g. --benchmark_filter=stand_in:1 for
# one route). Not run by CI.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
if [[ $# -gt 0 && $1 != -- ]]; then build=$1; shift; fi
[[ ${1:-} == -- ]] && shift
cpus=${BENCH_CPUS:-0,1}
workers=$(taskset -c "$cpus" nproc)
bench=$build/bench/road/bench_real_speech_to_translation
[[ -x $bench ]] || { echo "no $bench: build the bench_real_speech_to_translation target" >&2; exit 1; }
command -v stress-ng >/dev/null || { echo "stress-ng is missing (apt-get install stress-ng)" >&2; exit 1; }

tmp=$(mktemp -d)
stress=
cleanup() {
  [[ -n $stress ]] && kill "$stress" 2>/dev/null && wait "$stress" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "idle, CPUs $cpus" >&2
taskset -c "$cpus" "$bench" --benchmark_format=json --benchmark_out="$tmp/idle.json" "$@" >&2

echo "stress-ng on CPUs $cpus" >&2
stress-ng --cpu "$workers" --taskset "$cpus" --quiet &
stress=$!
sleep 1
kill -0 "$stress" || { echo "stress-ng did not start" >&2; exit 1; }
taskset -c "$cpus" "$bench" --benchmark_format=json --benchmark_out="$tmp/loaded.json" "$@" >&2
kill "$stress" && wait "$stress" 2>/dev/null || true
stress=

python3 - "$tmp" <<'EOF'
import json, os, sys

print(f"{'route':<22} {'load':<10} {'median ms':>9} {'worst ms':>9} {'mean ms':>8} {'silence ms':>10} {'decode ms':>9} "
      f"{'translate ms':>12} {'pause start':>11} {'pause dec':>9} {'worst: end/final/dec':>21} {'missed':>6} "
      f"{'final median ms':>15}")
for load in ("idle", "loaded"):
    for b in json.load(open(os.path.join(sys.argv[1], f"{load}.json")))["benchmarks"]:
        if b.get("error_occurred"):
            print(f"{b.get('label', b['name']):<22} {load:<10} failed: {b.get('error_message')}")
            continue
        print(f"{b.get('label', b['name']):<22} {'stress-ng' if load == 'loaded' else 'idle':<10} "
              f"{b['median_ms']:>9.0f} {b['worst_ms']:>9.0f} {b['total_ms']:>8.0f} {b['seen_silence_ms']:>10.0f} "
              f"{b['decode_ms']:>9.0f} {b['translate_ms']:>12.0f} {b.get('pause_start_ms', 0):>11.0f} "
              f"{b.get('pause_decode_ms', 0):>9.0f} "
              f"{b['worst_decided_ms']:>7.0f}/{b['worst_final_ms']:.0f}/{b['worst_pause_decode_ms']:.0f}{'':>6} "
              f"{b['missed']:>6.0f} {b.get('final_median_ms', 0):>15.0f}")
EOF
