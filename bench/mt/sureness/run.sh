#!/bin/sh
# How sure the stand-in's translators are of misheard callouts, gamer talk and heard talk, against
# what a person accepts (bench_sureness.cpp says what is counted). Run from the checkout:
#   bench/mt/sureness/run.sh BUILD
# BUILD is the build folder (build by default); the benchmark is built there when it is missing.
set -eu
build=${1:-build}
cmake --build "$build" --target bench_sureness >/dev/null
exec "$build/bench/mt/bench_sureness"
