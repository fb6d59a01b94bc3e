#!/bin/sh
# short_write.sh FUZZER: runs FUZZER on a 64 KiB input under a 16 KiB file
# size limit (SIGXFSZ ignored, and not taken by libFuzzer), so that its write
# of the input falls short as on a full TMPDIR, and prints the fuzzer's
# status after its output.
in=$(mktemp "${TMPDIR:-/tmp}/short_write.XXXXXX") || exit 1
head -c 65536 /dev/zero >"$in"
(trap '' XFSZ; ulimit -f 16; exec "$1" -handle_xfsz=0 -runs=1 "$in") 2>&1
status=$?
rm -f "$in"
echo "status $status"
