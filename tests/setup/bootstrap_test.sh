#!/usr/bin/env bash
# bootstrap_test.sh SCRIPT CASE
# Takes steps of the set-up script SCRIPT (sourced) against stand-ins for
# apt-get, npm and sudo, with HOME and TMPDIR pointed at empty directories.
# However a case ends, both must be empty again; a failing tool's own words
# must reach the output; the newer suites' lists are read once, past an
# expired Release file; npm's cache is given and lies in TMPDIR.
set -euo pipefail
script=$(realpath "$1") case=$2

# name | verb the stand-ins fail (term: apt-get's download stops the script
# with SIGTERM) | steps | exit status | text the output holds (the failing
# stand-in prints it)
cases=(
  "lists_read_once_past_expiry||fetch_debs \"\$DEST\" libyyjson0=0.12.0+ds-2 libyyjson-dev=0.12.0+ds-2; fetch_debs \"\$DEST\" libonnxruntime-dev=1.21.0+dfsg-1; ls \"\$DEST\"|0|libonnxruntime-dev_1.21.0+dfsg-1_amd64.deb"
  "newer_lists_error_shown|update|fetch_debs \"\$DEST\" libyyjson0=0.12.0+ds-2|1|E: Release file for http://deb.debian.org/debian/dists/sid/InRelease is expired (invalid since 47d 1h 2min 3s). Updates for this repository will not be applied."
  "download_error_shown|download|fetch_debs \"\$DEST\" libyyjson0=0.12.0+ds-2|1|E: Can't find a source to download version '0.12.0+ds-2' of 'libyyjson0:amd64'"
  "system_update_error_shown|update|APT_PACKAGES=(ovtune-test-absent); install_debian_packages|1|E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'"
  "system_install_error_shown|install|APT_PACKAGES=(ovtune-test-absent); install_debian_packages|1|E: Unable to locate package ovtune-test-absent"
  "npm_error_shown|pack|install_onnxruntime|1|npm ERR! code UNABLE_TO_GET_ISSUER_CERT_LOCALLY"
  "terminated_run_cleans_up|term|export BOOTSTRAP_PID=\$\$; fetch_debs \"\$DEST\" libyyjson0=0.12.0+ds-2|143|"
)
row=
for c in "${cases[@]}"; do [ "${c%%|*}" = "$case" ] && row=$c; done
[ -n "$row" ] || { echo "no case named $case" >&2; exit 2; }
IFS='|' read -r _ verb steps want_status want_text <<<"$row"

work=$(mktemp -d -t ovtune-bootstrap-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tmp" "$work/home" "$work/dest"
calls="$work/calls"
: >"$calls"

cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$STUB_CALLS"
verb= pkgs=
for a in "$@"; do
  if [ "$verb" = download ]; then pkgs="$pkgs $a"; continue; fi
  case $a in update|install|download) verb=$a ;; esac
done
if [ "$verb" = "$STUB_FAIL" ]; then echo "$STUB_ERROR" >&2; exit 100; fi
if [ "$verb" = download ] && [ "$STUB_FAIL" = term ]; then kill -TERM "$BOOTSTRAP_PID"; exit 1; fi
for p in $pkgs; do : >"${p%%=*}_${p#*=}_amd64.deb"; done
EOF
cat >"$work/bin/npm" <<'EOF'
#!/bin/sh
echo "npm $*" >>"$STUB_CALLS"
cache=$HOME/.npm
while [ $# -gt 0 ]; do [ "$1" = --cache ] && cache=$2; shift; done
mkdir -p "$cache/_logs" && echo "a log" >"$cache/_logs/debug-0.log"
[ "$STUB_FAIL" = pack ] || exit 0
echo "$STUB_ERROR" >&2
exit 1
EOF
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

status=0
env PATH="$work/bin:$PATH" HOME="$work/home" TMPDIR="$work/tmp" DEST="$work/dest" \
    STUB_CALLS="$calls" STUB_FAIL="$verb" STUB_ERROR="$want_text" \
  bash -c 'source "$1"; ort=$2; eval "$3"' bootstrap-test "$script" "$work/ort" "$steps" \
  >"$work/out" 2>&1 || status=$?

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
[ "$status" = "$want_status" ] || fail "exit status $status, expected $want_status"
[ -z "$want_text" ] || grep -qF -- "$want_text" "$work/out" || fail "the output lacks: $want_text"
[ "$want_status" != 1 ] || grep -q '^bootstrap: error: ' "$work/out" || fail "no error of the script's own"
left=$(find "$work/tmp" "$work/home" -mindepth 1 | sed "s|^$work/||")
[ -z "$left" ] || fail "left behind:"$'\n'"$left"
newer_updates=$(grep -c 'Dir::Etc::SourceList=.* update' "$calls" || true)
if grep -q ' download ' "$calls" && [ "$newer_updates" != 1 ]; then
  fail "the newer suites' lists were read $newer_updates times"
fi
grep 'Dir::Etc::SourceList=' "$calls" | grep -v -q 'Acquire::Check-Valid-Until=false' &&
  fail "apt reads the newer suites without Acquire::Check-Valid-Until=false"
while read -r line; do
  case $line in *" --silent"*) fail "npm runs with --silent: $line" ;; esac
  case $line in *" --cache $work/tmp/"*) ;; *) fail "npm's cache is not in TMPDIR: $line" ;; esac
done < <(grep '^npm ' "$calls" || true)

if [ "$failures" -gt 0 ]; then
  echo "--- calls:" >&2; cat "$calls" >&2
  echo "--- output:" >&2; cat "$work/out" >&2
  exit 1
fi
echo "ok: $case"
