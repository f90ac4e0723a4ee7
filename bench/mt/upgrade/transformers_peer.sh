#!/usr/bin/env bash
# SmolLM3-3B's bf16 weights through transformers on the upgrade benchmark's sentences, pinned:
#
#   bench/mt/upgrade/transformers_peer.sh [--cpus 0-4] [transformers_peer.py's options]
#
# Runs transformers_peer.py on --cpus (five cores by default) with as many PyTorch threads; its
# first run makes its virtual environment (see transformers_peer.py). No build is needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cpus=0-4
if [[ ${1:-} = --cpus ]]; then
  [[ $# -ge 2 ]] || { sed -n '2,7p' "$0" >&2; exit 2; }
  cpus=$2
  shift 2
fi
threads=$(taskset -c "$cpus" python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
exec taskset -c "$cpus" python3 "$here/transformers_peer.py" --threads "$threads" "$@"
