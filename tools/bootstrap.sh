#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need on a Debian 12 machine;
# with --build-only, only what a release build and its install need (the
# Containerfile's first stage).
# Idempotent: with everything present it touches no network and returns in seconds.
# Works as root, or as a normal user through sudo. A failing step shows what
# the tool under it said. Sourced (as its test does), it sets up its temporary
# directory and defines the steps without taking them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/deps"
ort="$deps/onnxruntime"

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
need_root() {
  [ "${#SUDO[@]}" -eq 0 ] || command -v sudo >/dev/null ||
    die "installing system packages needs root: run as root, or install sudo"
}

# What a release build with the demo models needs...
BUILD_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ca-certificates
  python3 python3-onnx python3-numpy python3-sentencepiece
  libcli11-dev libssl-dev libsndfile1-dev libebur128-dev libmicrohttpd-dev
)
# ...and what the tests, the sanitizer builds, the benchmarks and the demo add.
# slurm-wlm and munge: the Slurm test starts daemons of its own, with their own
# configuration, key, socket and ports; the packages' services, which an init
# may start on install (slurmd and slurmctld stay down without
# /etc/slurm/slurm.conf), are not used.
APT_PACKAGES=(
  "${BUILD_PACKAGES[@]}"
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sentencepiece libsentencepiece-dev
  python3-pip python3-setuptools python3-wheel
  parallel chromium chromium-driver python3-selenium ffmpeg
  sox sndfile-programs binutils tmux xz-utils strace
  groff-base man-db flac zsh fish
  slurm-wlm munge python3-yaml debootstrap curl iproute2
)
for_tests=1
# Pinned downloads and their SHA-256 sums.
YYJSON_VERSION=0.12.0+ds-2
YYJSON0_SHA=174d98680c090277876b0d77f939fe1680eb352bcbfee934af8e00e138da2084
YYJSON_DEV_SHA=5f8b8a696facc112c7e1dc9ac1032f7b9ffd54d6995398e8dbd702d2ad94b336
ORT_DEV_VERSION=1.21.0+dfsg-1
ORT_DEV_SHA=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08
# The runtime: ONNX Runtime's CPU library from the onnxruntime-node package.
# 1.27.0 is the newest release without a telemetry client (1.29.0 brought one).
ORT_NPM=onnxruntime-node@1.27.0
ORT_NPM_SHA=c3779c01c59832f8c03e2c392ac3af10bf08579f1822e8b1c63cc451edb302a2
ORT_SO_SHA=d8aff4aa8abee8fb2abb2f2f2459ffc94461e781e41b9f7c072829dd0d470221
# A second release, for the tests only: the same build must run on it too.
ORT_OTHER_NPM=onnxruntime-node@1.26.0
ORT_OTHER_NPM_SHA=874e97b8840c16db3a3997a4cc75976ee46fb4828bc95dda909d8d4e134bed02
ORT_OTHER_SO_SHA=57625571931dd813257ed422fe73ba2c25aadcc5640d9c6743e71540135c227e
ORT_NPM_SO=package/bin/napi-v6/linux/x64/libonnxruntime.so.1
# The openai SDK for Node.js, for the service's tests of its compatibility
# endpoint: an existing client, not a hand-made request. No dependencies.
OPENAI_NPM=openai@6.30.1
OPENAI_NPM_SHA=175f3e017a9bc14d36dc0f57d2596ee1c7134d7fa181b7d83b2716f69076b03e

say() { printf 'bootstrap: %s\n' "$*" >&2; }
die() { # message [log of the failing tool]
  say "error: $1"
  if [ -s "${2:-}" ]; then sed 's/^/  | /' "$2" >&2; fi
  exit 1
}

# Every temporary file of a run, the tools' own included, lives under one
# directory, removed however the run ends.
run_tmp=$(mktemp -d -t ovtune-bootstrap.XXXXXX)
chmod 755 "$run_tmp"
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp

run_logged() { # message command...: the command's output is shown only if it fails
  local what=$1 log; shift
  log=$(mktemp)
  "$@" >"$log" 2>&1 || die "$what" "$log"
  rm -f "$log"
}

check_sha() { # file sum
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  [ "$got" = "$2" ] || die "checksum mismatch for $1: expected $2, got $got"
}

missing_apt() {
  local p
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

apt_updated=0
apt_update() {
  [ "$apt_updated" -eq 1 ] && return
  run_logged "apt-get update failed" "${SUDO[@]}" apt-get update -q
  apt_updated=1
}

install_debian_packages() {
  local missing
  missing=$(missing_apt)
  [ -z "$missing" ] && return
  say "installing Debian packages: $(echo $missing)"
  need_root
  apt_update
  # shellcheck disable=SC2086
  run_logged "cannot install the Debian packages $(echo $missing)" \
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

# Packages from a newer Debian suite, fetched through a temporary source list so
# that the machine's own apt sources stay as they are. Its lists (35 MB) are
# read once a run. Their Release files may have expired (a stale mirror, a
# clock running ahead): harmless, since every .deb taken from them is pinned
# by SHA-256.
newer_apt=()
read_newer_suites() {
  [ "${#newer_apt[@]}" -eq 0 ] || return 0
  local dir="$run_tmp/newer-suites"
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  cat >"$dir/sources.list" <<LIST
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian sid main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
LIST
  chmod -R a+rwX "$dir"
  local apt=(apt-get -o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o APT::Sandbox::User=root
             -o Acquire::Check-Valid-Until=false)
  run_logged "cannot read the package lists of Debian's newer suites" "${apt[@]}" update -q
  newer_apt=("${apt[@]}")
}

fetch_debs() { # dest pkg=ver...
  local dest=$1; shift
  read_newer_suites
  run_logged "cannot download $* (the pinned versions may have left the archive)" \
    env -C "$dest" "${newer_apt[@]}" download "$@"
}

install_yyjson() {
  if dpkg-query -W -f='${Version}' libyyjson-dev 2>/dev/null | grep -qx "$YYJSON_VERSION" &&
     dpkg-query -W -f='${Version}' libyyjson0 2>/dev/null | grep -qx "$YYJSON_VERSION"; then
    return
  fi
  say "installing yyjson $YYJSON_VERSION"
  need_root
  local tmp; tmp=$(mktemp -d); chmod a+rwx "$tmp"
  fetch_debs "$tmp" "libyyjson0=$YYJSON_VERSION" "libyyjson-dev=$YYJSON_VERSION"
  check_sha "$tmp/libyyjson0_${YYJSON_VERSION}_amd64.deb" "$YYJSON0_SHA"
  check_sha "$tmp/libyyjson-dev_${YYJSON_VERSION}_amd64.deb" "$YYJSON_DEV_SHA"
  run_logged "cannot install yyjson $YYJSON_VERSION" \
    "${SUDO[@]}" dpkg -i "$tmp/libyyjson0_${YYJSON_VERSION}_amd64.deb" "$tmp/libyyjson-dev_${YYJSON_VERSION}_amd64.deb"
  rm -rf "$tmp"
}

has_file() { # path sum
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

# The linux x64 library of one onnxruntime-node release, checked, into a directory.
npm_runtime() { # pkg@version tarball-sum library-sum dest
  local tmp; tmp=$(mktemp -d); chmod a+rwx "$tmp"
  run_logged "npm pack $1 failed" env -C "$tmp" npm pack --ignore-scripts --cache "$run_tmp/npm-cache" "$1"
  check_sha "$tmp/onnxruntime-node-${1##*@}.tgz" "$2"
  tar xzf "$tmp/onnxruntime-node-${1##*@}.tgz" -C "$tmp" "$ORT_NPM_SO"
  check_sha "$tmp/$ORT_NPM_SO" "$3"
  mkdir -p "$4"
  cp "$tmp/$ORT_NPM_SO" "$4/"
  rm -rf "$tmp"
}

install_onnxruntime() {
  local other="$deps/onnxruntime-other/lib"
  if [ "$for_tests" -eq 1 ] && ! has_file "$other/libonnxruntime.so.1" "$ORT_OTHER_SO_SHA"; then
    say "installing ONNX Runtime ${ORT_OTHER_NPM##*@} (for the tests) into $other"
    rm -rf "$other"
    npm_runtime "$ORT_OTHER_NPM" "$ORT_OTHER_NPM_SHA" "$ORT_OTHER_SO_SHA" "$other"
  fi
  if has_file "$ort/lib/libonnxruntime.so.1" "$ORT_SO_SHA" && [ -f "$ort/include/onnxruntime_c_api.h" ]; then
    return
  fi
  say "installing ONNX Runtime ${ORT_NPM##*@} into $ort"
  local tmp; tmp=$(mktemp -d); chmod a+rwx "$tmp"
  npm_runtime "$ORT_NPM" "$ORT_NPM_SHA" "$ORT_SO_SHA" "$tmp/lib"
  fetch_debs "$tmp" "libonnxruntime-dev=$ORT_DEV_VERSION"
  check_sha "$tmp/libonnxruntime-dev_${ORT_DEV_VERSION}_amd64.deb" "$ORT_DEV_SHA"
  dpkg-deb -x "$tmp/libonnxruntime-dev_${ORT_DEV_VERSION}_amd64.deb" "$tmp/dev"
  rm -rf "$ort"
  mkdir -p "$ort/include" "$ort/lib"
  cp "$tmp"/dev/usr/include/onnxruntime/*.h "$ort/include/"
  cp "$tmp/lib/libonnxruntime.so.1" "$ort/lib/"
  ln -sf libonnxruntime.so.1 "$ort/lib/libonnxruntime.so"
  rm -rf "$tmp"
}

# Only the tests use it: it goes beside the build trees, not into deps/.
install_openai_client() {
  local dest="$root/build-deps/node_modules/openai"
  [ "$(cat "$dest/.tarball-sha256" 2>/dev/null)" = "$OPENAI_NPM_SHA" ] && return
  say "installing the openai client ${OPENAI_NPM##*@} (for the tests) into ${dest%/openai}"
  local tmp; tmp=$(mktemp -d); chmod a+rwx "$tmp"
  run_logged "npm pack $OPENAI_NPM failed" env -C "$tmp" npm pack --ignore-scripts --cache "$run_tmp/npm-cache" "$OPENAI_NPM"
  check_sha "$tmp/openai-${OPENAI_NPM##*@}.tgz" "$OPENAI_NPM_SHA"
  rm -rf "$dest"
  mkdir -p "$dest"
  tar xzf "$tmp/openai-${OPENAI_NPM##*@}.tgz" -C "$dest" --strip-components=1
  echo "$OPENAI_NPM_SHA" >"$dest/.tarball-sha256"
  rm -rf "$tmp"
}

main() {
  case ${1:-} in
    "") ;;
    --build-only) APT_PACKAGES=("${BUILD_PACKAGES[@]}"); for_tests=0 ;;
    *) die "unknown argument $1 (usage: bootstrap.sh [--build-only])" ;;
  esac
  [ -x "$(command -v npm || true)" ] || APT_PACKAGES+=(npm)
  install_debian_packages
  install_yyjson
  install_onnxruntime
  [ "$for_tests" -eq 0 ] || install_openai_client
  say "ready"
}

[ "${BASH_SOURCE[0]}" != "$0" ] || main "$@"
