#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: a normal build with g++,
# an AddressSanitizer + UndefinedBehaviorSanitizer build with clang (which also
# runs the fuzzers for a bounded time), and the threading tests under
# ThreadSanitizer. Fails, too, if the tests leave files in their TMPDIR.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# Everything run from here keeps its temporary files in a directory of this
# run's: what is still there at the end was left behind, and fails the run.
TMPDIR=$(mktemp -d -t ovtune-test.XXXXXX)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

bash tools/bootstrap.sh

jobs=$(nproc)
fuzz_seconds=${OVTUNE_FUZZ_SECONDS:-30}

build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== g++ build and tests"
build build -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== clang AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DOVTUNE_SANITIZE=address,undefined -DOVTUNE_FUZZ=ON -DOVTUNE_BUILD_BENCH=OFF
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE nosan

echo "== fuzzers, ${fuzz_seconds}s each"
OVTUNE_FUZZ_SECONDS=$fuzz_seconds ctest --test-dir build-asan --output-on-failure -L fuzz -C fuzz

echo "== clang ThreadSanitizer: threading tests"
build build-tsan -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DOVTUNE_SANITIZE=thread -DOVTUNE_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads

# Listed by name, with runs of digits (process ids) counted together.
left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -printf '%P\n' | sed 's/[0-9]\{2,\}/N/g' | sort | uniq -c)
if [ -n "$left" ]; then
  echo "== the tests left files in their TMPDIR ($(du -sh "$TMPDIR" | cut -f1)):" >&2
  echo "$left" >&2
  exit 1
fi
