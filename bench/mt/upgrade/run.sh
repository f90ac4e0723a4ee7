#!/usr/bin/env bash
# The stand-in's first translation and its upgrade by SmolLM3-3B, as make run starts the stand-in:
#
#   bench/mt/upgrade/run.sh BUILD [--cpus 0-3] [--limit N] [--directions LIST] [--into-english MODEL]
#                                 [--form q8_0|bf16] [--haswell] [--show]
#
# BUILD: a build folder (run from the checkout). Fetches and converts once (scripts/fetch-models)
# t5-small, the translator into English (--into-english, make run's flan-t5-large-en by default)
# and the upgrader (smollm3-3b in Q8_0, or with --form bf16 its published 16-bit weights, what the
# Q8_0 form is measured against), starts kavrel-devcloud with them pinned to --cpus (four cores:
# the upgrader decodes with four threads) and runs upgrade_bench.py against it: every direction
# among the upgrader's six languages on the gamer-talk set and the heard-talk set, --limit
# sentences a direction (upgrade_bench.py's default), or only the --directions named (as
# upgrade_bench.py takes them). Prints upgrade_bench.py's table and JSON lines, then a last JSON
# line with first_chrf, upgrade_chrf, upgrade_median_s, upgrade_p95_s and standin_rss_mb (the
# stand-in's peak resident memory, its T5 translators included). About 20 minutes on four cores.
#
# --haswell runs the stand-in under qemu-x86_64 -cpu Haswell (Debian's qemu-user: AVX2 and FMA,
# no AVX-512 and no VNNI, so llama.cpp loads its haswell kernels) with the upgrader alone, so that
# every direction is the upgrader's own answer: what the quantised form is measured by on a
# processor without VNNI. Emulated, a sentence takes minutes (ten on two cores here).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
[[ $# -ge 1 ]] || { sed -n '2,21p' "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
cpus=0-3 limit=() only=() into=flan-t5-large-en upgrader=smollm3-3b show=() haswell=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    --limit) limit=(--limit "$2"); shift 2 ;;
    --directions) only=(--directions "$2"); shift 2 ;;
    --haswell) haswell=1; shift ;;
    --into-english) into=$2; shift 2 ;;
    --form) case $2 in q8_0) upgrader=smollm3-3b ;; bf16) upgrader=smollm3-3b-bf16 ;; *) sed -n '2,21p' "$0" >&2; exit 2 ;; esac
            shift 2 ;;
    --show) show=(--show); shift ;;
    *) sed -n '2,21p' "$0" >&2; exit 2 ;;
  esac
done
cmake --build "$build" --target kavrel-devcloud >&2
t5=$("$root/scripts/fetch-models" path t5-small)
into_dir=$("$root/scripts/fetch-models" path "$into")
upgrader_dir=$("$root/scripts/fetch-models" path "$upgrader")

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
standin=("$build/devcloud/kavrel-devcloud" --port 0 --port-file "$work/port" --no-echo --upgrader "$upgrader_dir")
timeout=()
if [[ $haswell = 1 ]]; then
  command -v qemu-x86_64 >/dev/null || { echo "--haswell needs qemu-x86_64 (apt-get install qemu-user)" >&2; exit 1; }
  standin=(qemu-x86_64 -cpu Haswell "${standin[@]}")
  timeout=(--timeout 3600)
else
  standin+=(--translator "$t5" --translator "$into_dir")
fi
taskset -c "$cpus" "${standin[@]}" >"$work/devcloud.log" 2>&1 &
pid=$!
for _ in $(seq 2400); do
  [[ -s $work/port ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/devcloud.log" >&2; exit 1; }
  sleep 0.5
done
[[ -s $work/port ]] || { echo "the stand-in did not start" >&2; cat "$work/devcloud.log" >&2; exit 1; }
if [[ $haswell = 1 ]]; then
  # The CPU kernels llama.cpp kept: the one variant library still mapped once the model is loaded.
  kernels=$(grep -o 'libggml-cpu-[a-z0-9_]*\.so' "/proc/$pid/maps" | sort -u | tr '\n' ' ')
  echo "[upgrade] the stand-in under qemu-x86_64 -cpu Haswell on cores $cpus: $upgrader alone; CPU kernels: ${kernels:-none mapped}" >&2
  into=none
else
  echo "[upgrade] the stand-in on cores $cpus: t5-small, $into, $upgrader" >&2
fi
python3 "$here/upgrade_bench.py" "http://127.0.0.1:$(cat "$work/port")" "${limit[@]}" "${only[@]}" "${timeout[@]}" \
  "${show[@]}" | tee "$work/out"
rss_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
python3 -c 'import json, sys
last = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
print(json.dumps({"first_chrf": last["first_chrf"], "upgrade_chrf": last["upgrade_chrf"],
                  "upgrade_median_s": last["upgrade_median_s"], "upgrade_p95_s": last["upgrade_p95_s"],
                  "standin_rss_mb": int(sys.argv[2]) // 1024, "form": sys.argv[3], "into_english": sys.argv[4]}))' \
  "$work/out" "$rss_kb" "$upgrader" "$into"
