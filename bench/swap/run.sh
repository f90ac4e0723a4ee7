#!/usr/bin/env bash
# Sentences said as the game lane's language changes, through the engine as a host meets it (the
# engine library, its own capture on a private PulseAudio daemon, the real Whisper models), against
# the same sentences said with no change:
#
#   bench/swap/run.sh BUILD [--out DIR] [--cpus 0-3] [--limit 4]
#
# BUILD: a build folder with the tests (run from the checkout). Renders the callout benchmark's set
# into DIR/set once (bench/callouts/render_callouts.py: its medium sentences, espeak-ng, clean), links
# whisper-base and whisper-small into DIR/models (scripts/fetch-models), and runs
# bench/callouts/callout_session pinned to --cpus (four cores: the lanes get the models the engine
# chooses there, base for English, small for German, French and Spanish) for each change, English
# to German, English to French, German to Spanish and French to English, with the pick 0.3 s and
# 1.0 s before each sentence starts, the new language's model on disk; then the same sentences with
# no change. --limit sentences of each language (4: 16 sentences a lead). Prints one JSON line a
# case and a last line with swap_sentences, swap_wer, noswap_wer (percent) and swap_short (the
# sentences a change left short of all but one of the sentence's words that the run with no change heard).
# A few minutes: every sentence is played in real time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[[ $# -ge 1 ]] || { sed -n '2,19p' "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
out=${KAVREL_SWAP_OUT:-/tmp/kavrel-swap}
cpus=0-3
limit=4
while [[ $# -gt 0 ]]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    *) sed -n '2,19p' "$0" >&2; exit 2 ;;
  esac
done
mkdir -p "$out/run"
sherpa_python=$(cd "$root/bench/whisper" && python3 -c 'import side_by_side; print(side_by_side.sherpa_python())')
[[ -f $out/set/medium.tsv ]] || "$sherpa_python" "$root/bench/callouts/render_callouts.py" "$out/set" >&2
"$root/scripts/fetch-models" link "$out/models" whisper-base whisper-small >&2
cmake --build "$build" --target callout_session >&2

session() { # OUT LANGUAGE [callout_session options]
  local file=$1 language=$2
  shift 2
  echo "== $(basename "$file" .jsonl)" >&2
  taskset -c "$cpus" "$build/bench/callouts/callout_session" --language "$language" --list "$out/set/medium.tsv" \
    --models "$out/models" --out "$file" --pace "$out/whisper_pace.json" --voice "espeak-$language" \
    --condition clean --limit "$limit" --wait-ms 12000 "$@"
}
for change in en:de en:fr de:es fr:en; do
  from=${change%%:*} to=${change#*:}
  for lead in 300 1000; do
    session "$out/run/swap-$from-$to-$lead.jsonl" "$to" --change-from "$from" --change-ms "$lead"
  done
done
for language in de fr es en; do session "$out/run/noswap-$language.jsonl" "$language"; done
python3 "$here/score_swap.py" "$out/run"
