#!/bin/sh
# run_fuzzer.sh FUZZER SEEDS WORK [libFuzzer options...]
# Runs FUZZER for OVTUNE_FUZZ_SECONDS (default 30) from the committed SEEDS,
# keeping what it finds in WORK; any crash, leak or sanitizer report fails.
set -eu
fuzzer=$1 seeds=$2 work=$3
shift 3
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="${OVTUNE_FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds"
