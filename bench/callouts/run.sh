#!/usr/bin/env bash
# Short callouts (and the medium sentences beside them) through the engine as a host meets it, and
# the same files through sherpa-onnx's own Whisper decoder on the same checkpoint:
#
#   bench/callouts/run.sh [--out DIR] [--build BUILD] [--cpus 0-3] [--languages en,de,fr,es]
#                         [--run NAME] [--sets callouts,medium,noise,comma] [--lanes en=0-3,de=4-7,fr=8-11,es=4-7] [--sherpa-cpus 8-11]
#
# Renders the set into DIR/set once (render_callouts.py), links the Whisper models into DIR/models
# (scripts/fetch-models), builds callout_session in BUILD (default build; a build with the tests),
# then per set and language runs callout_session pinned with taskset to --cpus (or to the CPUs
# --lanes gives that language: languages on the same CPUs run one after the other, each set of CPUs
# beside the others),
# and sherpa_reference.py with the model the engine's lane loaded (its sherpa-onnx layout) at as
# many threads as those CPUs, pinned to --sherpa-cpus (default: the same CPUs, after the engine).
# Writes DIR/RUN/engine-SET-LANG.jsonl (--run RUN, default "run") and DIR/sherpa/sherpa-SET-LANG-MODEL.jsonl
# (kept for later runs: sherpa-onnx's text does not depend on the engine's code) and prints
# score_callouts.py's table. The processor's decode figures, which choose each language's model,
# are measured in the first run and kept in DIR/whisper_pace.json for the runs after it. A few
# minutes per language and set: every file is played in real time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${KAVREL_CALLOUTS_OUT:-/tmp/kavrel-callouts}
build=$root/build
cpus=0-3
languages=en,de,fr,es
sets=callouts,medium,noise,comma
lanes=
run=run
sherpa_cpus=
while [[ $# -gt 0 ]]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --languages) languages=$2; shift 2 ;;
    --sets) sets=$2; shift 2 ;;
    --lanes) lanes=$2; shift 2 ;;
    --run) run=$2; shift 2 ;;
    --sherpa-cpus) sherpa_cpus=$2; shift 2 ;;
    *) sed -n '2,22p' "$0" >&2; exit 2 ;;
  esac
done
mkdir -p "$out/$run" "$out/sherpa"
sherpa_python=$(cd "$root/bench/whisper" && python3 -c 'import side_by_side; print(side_by_side.sherpa_python())')
[[ -f $out/set/callouts.tsv && -f $out/set/medium.tsv && -f $out/set/noise.tsv && -f $out/set/comma.tsv ]] || "$sherpa_python" "$here/render_callouts.py" "$out/set" >&2
"$root/scripts/fetch-models" link "$out/models" whisper-base whisper-small whisper-base-sherpa whisper-small-sherpa >&2
cmake --build "$build" --target callout_session >&2

count() { # the number of CPUs in a taskset list such as 0-3 or 4,5
  python3 -c 'import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b) - int(a) + 1 if b else 1
print(n)' "$1"
}
lane_cpus() {
  local language=$1 item
  for item in ${lanes//,/ }; do [[ ${item%%=*} == "$language" ]] && { echo "${item#*=}"; return; }; done
  echo "$cpus"
}
# The model the lane loaded, from the engine's log in the run's first line ("whisper_small" ...).
lane_model() {
  python3 - "$1" <<'EOF'
import json, re, sys
setup = json.loads(open(sys.argv[1], encoding="utf-8").readline())
names = re.findall(r"whisper[_-](tiny|base|small|large[_-]v3[_-]turbo)", " ".join(setup.get("model_log", [])))
print("whisper-" + names[-1].replace("_", "-") if names else "")
EOF
}

one() { # set language
  local set=$1 language=$2 at engine model
  at=$(lane_cpus "$language")
  engine=$out/$run/engine-$set-$language.jsonl
  echo "== $set $language: the engine on CPUs $at" >&2
  taskset -c "$at" "$build/bench/callouts/callout_session" --language "$language" --list "$out/set/$set.tsv" \
    --models "$out/models" --out "$engine" --pace "$out/whisper_pace.json" --records
  model=$(lane_model "$engine")
  # sherpa-onnx's text does not depend on the engine's code: a finished run of the same model is kept.
  if [[ -n $model && -f $out/sherpa/sherpa-$set-$language-$model.jsonl ]] && grep -q "\"model\": \"[^\"]*$model-sherpa\"" "$out/sherpa/sherpa-$set-$language-$model.jsonl"; then
    echo "== $set $language: sherpa-onnx on $model-sherpa already decoded" >&2
    return
  fi
  [[ -n $model ]] || { echo "== $set $language: the engine's log names no Whisper model; sherpa-onnx skipped" >&2; return; }
  echo "== $set $language: sherpa-onnx on $model-sherpa" >&2
  grep -P "^[^\t]*\t$language\t" "$out/set/$set.tsv" > "$out/sherpa/list-$set-$language.tsv"
  ln -sfn "$out/set/$set" "$out/sherpa/$set"
  taskset -c "${sherpa_cpus:-$at}" "$sherpa_python" "$root/bench/whisper/sherpa_reference.py" "$out/models/$model-sherpa" \
    --list "$out/sherpa/list-$set-$language.tsv" --threads "$(count "$at")" > "$out/sherpa/sherpa-$set-$language-$model.jsonl"
}

for set in ${sets//,/ }; do
  # Languages on the same CPUs one after the other; each set of CPUs beside the others.
  declare -A groups=()
  for language in ${languages//,/ }; do
    at=$(lane_cpus "$language")
    groups[$at]="${groups[$at]:-} $language"
  done
  pids=()
  for at in "${!groups[@]}"; do
    ( for language in ${groups[$at]}; do one "$set" "$language"; done ) & pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  unset groups
done
python3 "$here/score_callouts.py" "$out/$run" --sherpa "$out/sherpa"
