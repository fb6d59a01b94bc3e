#!/usr/bin/env bash
# Trains the demo model directory from nothing but the data it renders:
#   bash tools/train_demo/run.sh [OUT] [SEED] [-- more train_demo.py options]
# OUT defaults to models/demo-trained, SEED to 0. Installs what only training
# needs (the build, the tests and the demo do not): fluidsynth and the General
# MIDI soundfont, mido, torch, and OpenBLAS, which torch's matrix products run
# on instead of the reference BLAS (for this process only: the system's
# choice of BLAS is left as it is).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:-$root/models/demo-trained}
seed=${2:-0}
shift $(( $# < 2 ? $# : 2 ))
[ "${1:-}" != "--" ] || shift

packages=(fluidsynth fluid-soundfont-gm python3-mido python3-torch python3-onnx python3-numpy
          python3-sentencepiece libopenblas0-pthread)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  blas=$(readlink -f /usr/lib/x86_64-linux-gnu/libblas.so.3 2>/dev/null || true)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  # Installing OpenBLAS makes it every program's BLAS; put the old one back.
  if [ -n "$blas" ] && [ "$blas" != "$(readlink -f /usr/lib/x86_64-linux-gnu/libblas.so.3)" ]; then
    "${sudo[@]}" update-alternatives --set libblas.so.3-x86_64-linux-gnu "$blas" || true
  fi
fi

# One BLAS thread per torch thread: nested pools oversubscribe the CPUs.
export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export OPENBLAS_NUM_THREADS=1
exec /usr/bin/python3 "$root/tools/train_demo/train_demo.py" --out "$out" --seed "$seed" "$@"
