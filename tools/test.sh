#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: a normal build with g++,
# an AddressSanitizer + UndefinedBehaviorSanitizer build with clang (which also
# runs the fuzzers for a bounded time), and the threading tests under
# ThreadSanitizer. Fails, too, if the tests leave files in their TMPDIR.
#
#   bash tools/test.sh [STEP...] [-L LABEL | -R REGEX | -E REGEX]...
#
# STEP is gcc, asan, fuzz or tsan (default: all four, in that order). -L, -R
# and -E go to every ctest run: -L selects tests by label (each suite has its
# own, e.g. -L unigram; given more than once, a test needs every one), -R by
# name, -E leaves out by name. A step with no test that matches is skipped;
# a filter that matches nothing in any step fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

usage() {
  echo "usage: bash tools/test.sh [gcc|asan|fuzz|tsan]... [-L LABEL | -R REGEX | -E REGEX]..." >&2
  exit 2
}
steps=()
filter=()
while [ $# -gt 0 ]; do
  case $1 in
    gcc | asan | fuzz | tsan) steps+=("$1") ;;
    -L | -R | -E)
      [ $# -ge 2 ] || usage
      filter+=("$1" "$2")
      shift ;;
    *) usage ;;
  esac
  shift
done
[ ${#steps[@]} -gt 0 ] || steps=(gcc asan fuzz tsan)
wants() { [[ " ${steps[*]} " == *" $1 "* ]]; }

# Everything run from here keeps its temporary files in a directory of this
# run's: what is still there at the end was left behind, and fails the run.
TMPDIR=$(mktemp -d -t ovtune-test.XXXXXX)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

bash tools/bootstrap.sh

jobs=$(nproc)
fuzz_seconds=${OVTUNE_FUZZ_SECONDS:-30}
ran=0

build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DOVTUNE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() { # dir, ctest args...: the filter is added to the step's own selection
  local dir=$1 n; shift
  if [ ${#filter[@]} -gt 0 ]; then
    n=$(ctest --test-dir "$dir" -N "$@" "${filter[@]}" | sed -n 's/^Total Tests: //p')
    if [ "${n:-0}" -eq 0 ]; then
      echo "(no test of this step matches ${filter[*]})"
      return
    fi
  fi
  ctest --test-dir "$dir" --output-on-failure "$@" ${filter[@]+"${filter[@]}"}
  ran=1
}

if wants gcc; then
  echo "== g++ build and tests"
  build build -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
  run_tests build -j "$jobs"
fi

export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
if wants asan || wants fuzz; then
  echo "== clang AddressSanitizer + UndefinedBehaviorSanitizer"
  build build-asan -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
    -DOVTUNE_SANITIZE=address,undefined -DOVTUNE_FUZZ=ON -DOVTUNE_BUILD_BENCH=OFF
fi
if wants asan; then
  ASAN_OPTIONS=detect_leaks=1 run_tests build-asan -j "$jobs" -LE nosan
fi
if wants fuzz; then
  echo "== fuzzers, ${fuzz_seconds}s each"
  OVTUNE_FUZZ_SECONDS=$fuzz_seconds run_tests build-asan -L fuzz -LE corpus -C fuzz
fi

if wants tsan; then
  echo "== clang ThreadSanitizer: threading tests"
  build build-tsan -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
    -DOVTUNE_SANITIZE=thread -DOVTUNE_BUILD_BENCH=OFF
  TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -j "$jobs" -L threads
fi

if [ ${#filter[@]} -gt 0 ] && [ $ran -eq 0 ]; then
  echo "== no test matches ${filter[*]}" >&2
  exit 1
fi

# Listed by name, with runs of digits (process ids) counted together.
left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -printf '%P\n' | sed 's/[0-9]\{2,\}/N/g' | sort | uniq -c)
if [ -n "$left" ]; then
  echo "== the tests left files in their TMPDIR ($(du -sh "$TMPDIR" | cut -f1)):" >&2
  echo "$left" >&2
  exit 1
fi
