#!/usr/bin/python3
"""A seed's clip at any size of the runtime's pools.

    pool_sizes_test.py --cli build/cli/ovtune --models build/models/demo --work DIR

Runs the tool under `taskset` on 1, 2 and all of the CPUs this process may
use (the library sizes its pools to them), each size on two sets of CPUs,
for a few prompts, lengths and seeds. Runs with pools of one size give the
same bytes, whichever CPUs they ran on; runs with pools of different sizes
stay within the golden test's tolerance of each other. Bytes across sizes
are not compared: the runtime splits some reductions (the demo transformer's
ReduceMean over the text rows) by its thread count, so a pool of one or two
threads and one of three or more differ in the last bits. Exits non-zero on
any failure.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "pipeline"))
from golden_test import TOLERANCE  # noqa: E402

CASES = [
    ("A warm cello line rises slowly over a soft bed of strings.", 30, 42),
    ("rain on a tin roof", 7, -7),
]


def make(cli, models, out, cpus, prompt, seconds, seed):
    os.makedirs(out, exist_ok=True)
    cmd = ["taskset", "-c", ",".join(str(c) for c in cpus), cli, "-m", models, "-s", str(seconds),
           "--seed", str(seed), "--output-dir", out, "--json", "-q",
           "-y",  # the work directory outlives a run
           prompt]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit("FAIL: %s exited %d: %s" % (" ".join(cmd), r.returncode, r.stderr))
    rec = json.loads(r.stdout)
    if rec["seconds"] != seconds or rec["seed"] != seed:
        sys.exit("FAIL: %s: record %s" % (" ".join(cmd), r.stdout))
    with open(rec["wav"], "rb") as f:
        wav = f.read()
    # The header and the samples; anything after them is not compared.
    at = wav.find(b"data", 12)
    return wav[:at] + wav[at:at + 8 + int.from_bytes(wav[at + 4:at + 8], "little")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--models", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()

    cpus = sorted(os.sched_getaffinity(0))
    sizes = sorted({1, min(2, len(cpus)), len(cpus)})
    shutil.rmtree(a.work, ignore_errors=True)
    failed = 0
    for prompt, seconds, seed in CASES:
        by_size = {}
        for n in sizes:
            sets = [cpus[:n], cpus[-n:]]
            clips = [make(a.cli, a.models, os.path.join(a.work, "%d-%s" % (seed, "-".join(map(str, s)))),
                          s, prompt, seconds, seed) for s in sets]
            same = clips[0] == clips[1]
            print("%s: seed %d, %d s, pools for %d CPUs, on CPUs %s and %s: %s" %
                  ("ok" if same else "FAIL", seed, seconds, n, sets[0], sets[1],
                   "the same bytes" if same else "different bytes"))
            failed += not same
            by_size[n] = clips[0]
        want = by_size[sizes[-1]]
        for n in sizes[:-1]:
            got = by_size[n]
            start = want.find(b"data", 12) + 8
            if len(got) != len(want) or got[:start] != want[:start]:
                print("FAIL: seed %d: the header or length differs at %d CPUs" % (seed, n))
                failed += 1
                continue
            diff = np.abs(np.frombuffer(got, "<f4", offset=start).astype(np.float64) -
                          np.frombuffer(want, "<f4", offset=start))
            ok = bool(diff.max() <= TOLERANCE)
            print("%s: seed %d, %d s, %d against %d CPUs: %d of %d samples differ, by at most %.3g%s" %
                  ("ok" if ok else "FAIL", seed, seconds, n, sizes[-1], np.count_nonzero(diff),
                   diff.size, diff.max(), "" if ok else " (tolerance %g)" % TOLERANCE))
            failed += not ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
