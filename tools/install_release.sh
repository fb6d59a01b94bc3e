#!/usr/bin/env bash
# Builds the release (optimized; no tests, no benchmarks) with the demo models,
# installs it into PREFIX, and makes a clip with the installed tool from the
# installed demo models, to show that the installed tree works on its own. The
# Containerfile's build stage runs it, and so does the test cluster.image_install.
#
#   bash tools/install_release.sh PREFIX [BUILD_DIR]
#
# BUILD_DIR defaults to build-release in the source tree. What the build needs
# is installed by `bash tools/bootstrap.sh --build-only`.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: bash tools/install_release.sh PREFIX [BUILD_DIR]" >&2
  exit 2
fi
prefix=$1
build=${2:-$root/build-release}
say() { printf 'install_release: %s\n' "$*" >&2; }

say "building the release in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOVTUNE_BUILD_TESTS=OFF -DOVTUNE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
say "installing into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

models=$prefix/share/ovtune/models/demo
"$prefix/bin/ovtune" check "$models" >/dev/null ||
  { say "error: the installed tool rejects the installed demo models in $models"; exit 1; }
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
(cd "$check" && "$prefix/bin/ovtune" -q -m "$models" -s 5 --seed 1 --no-analysis -p "a check of the install" >/dev/null)
[ -s "$check/out_1.wav" ] || { say "error: the installed tool made no clip in $check"; exit 1; }
say "$prefix/bin/ovtune made a clip from $models"
