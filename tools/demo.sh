#!/usr/bin/env bash
# Sets everything up, builds, and generates one clip from the trained demo
# model (models/demo-trained; OVTUNE_MODELS picks another directory):
#   bash tools/demo.sh ["prompt"] [seconds] [seed]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prompt=${1:-"solo piano, slow chords"}
seconds=${2:-10}
seed=${3:-42}

bash "$root/tools/bootstrap.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" -j "$(nproc)"
mkdir -p "$root/out"
cd "$root/out"
"$root/build/cli/ovtune" --models "${OVTUNE_MODELS:-$root/models/demo-trained}" --seconds "$seconds" --seed "$seed" -- "$prompt"
