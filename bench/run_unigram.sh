#!/bin/sh
# Builds an optimised tree, makes the 32,000-piece vocabulary once, and runs
# the tokenizer benchmark: bench/run_unigram.sh [benchmark flags]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVTUNE_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOVTUNE_BUILD_TESTS=OFF -DOVTUNE_BUILD_DEMO_MODELS=OFF >/dev/null
cmake --build "$build" --target unigram_bench >/dev/null
vocab=$build/bench-vocab-32k
[ -f "$vocab/tokenizer.json" ] || /usr/bin/python3 "$root/bench/make_unigram_vocab.py" "$vocab"
exec "$build/bench/unigram_bench" --vocab_dir="$vocab" "$@"
