#!/usr/bin/python3
"""Golden test: the built library against the numpy reference, clip by clip.

    golden_test.py --lib build/libovtune.so --models build/models/demo

Loads the library with ctypes, generates a table of prompts, lengths and seeds
in a temporary directory and compares each WAV file and record with the
reference (tests/reference/ovtune_ref.py), then has sox and sndfile-info read
every file. Exits non-zero on any mismatch.
"""

import argparse
import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "reference"))
import ovtune_ref as R  # noqa: E402

# Both sides compute in float32 but differ in summation order (MatMul,
# ReduceMean) and in their tanh/sin, i.e. by a few ulps (~1e-7) per value.
# The Euler steps contract (noise_pred depends on the latents with gain 0.25)
# and guidance scales a branch difference by at most 8 per step of 0.04, so
# the latents stay within ~1e-6; a sample is tanh of a sum of 128 latents
# weighted by at most 0.05. 2e-5 leaves an order of magnitude of headroom,
# while a wrong token, step, noise value or duration moves samples by 1e-3
# and more (checked below with a one-second change of the length).
TOLERANCE = 2e-5

PROMPTS = {
    "empty": "",
    "plain": "A warm cello line rises slowly over a soft bed of strings.",
    "spaces": "   soft   rain  on a  tin roof ",
    "accented": "Café crème, naïve façade, très élégant",
    "cjk": "雨の日のピアノ、静かな夜",
    "emoji": "🎹 piano and 🥁 drums 🎶",
    "marked": "\u2581already marked, no second mark",
    "controls": "tabs\tand\nnew lines\r",
}

# (prompt, seconds, seed); every prompt, length and seed at least once, the
# 64-id limit from both sides, and one file overwritten by a shorter one.
CASES = [
    ("empty", 5, 0),
    ("plain", 30, 42),
    ("emoji", 29, -7),
    ("plain", 7, -7),
    ("spaces", 29, 1),
    ("accented", 5, -2147483648),
    ("cjk", 30, 2147483647),
    ("emoji", 7, 0),
    ("limit", 30, 1),
    ("limit", 5, 42),
    ("cjk", 7, -2147483648),
    ("spaces", 5, 2147483647),
    ("marked", 5, 1),
    ("controls", 7, 42),
    ("too_long", 5, 0),
    ("too_long", 30, 42),
]


def limit_prompts(tok):
    """A prompt of exactly 63 ids before the end id, and one of 64."""
    words = PROMPTS["plain"].split() * 10
    text = ""
    for w in words:
        cand = (text + " " + w).strip()
        ids = tok.encode(cand.encode())
        if ids is not None and len(ids) <= 64:
            text = cand
    while len(tok.encode(text.encode())) < 64:
        text += " a"
    assert len(tok.encode(text.encode())) == 64, "cannot build a 63-id prompt"
    longer = text + " a"
    assert tok.encode(longer.encode()) is None
    return text, longer


def load_library(path):
    lib = ctypes.CDLL(path)
    lib.ovtune_load.argtypes = [ctypes.c_char_p]
    lib.ovtune_load.restype = ctypes.c_int
    lib.ovtune_generate.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    lib.ovtune_generate.restype = ctypes.c_char_p
    lib.ovtune_last_error.restype = ctypes.c_char_p
    lib.ovtune_progress.restype = ctypes.c_int
    lib.ovtune_unload.restype = None
    return lib


def tool_output(args):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(args), p.stdout))
    return p.stdout


def field(text, pattern):
    m = re.search(pattern, text, re.M)
    if not m:
        raise AssertionError("no %r in:\n%s" % (pattern, text))
    return m.group(1)


def check_with_tools(path, frames, peak):
    info = tool_output(["sox", "--i", path])
    assert field(info, r"^Channels\s*:\s*(\d+)") == "2", info
    assert field(info, r"^Sample Rate\s*:\s*(\d+)") == "44100", info
    assert field(info, r"^Sample Encoding\s*:\s*(.+?)\s*$") == "32-bit Floating Point PCM", info
    assert int(field(info, r"=\s*(\d+) samples")) == frames, info
    stat = tool_output(["sox", path, "-n", "stat"])
    assert int(field(stat, r"^Samples read:\s*(\d+)")) == 2 * frames, stat
    top = max(float(field(stat, r"^Maximum amplitude:\s*(\S+)")),
              -float(field(stat, r"^Minimum amplitude:\s*(\S+)")))
    assert abs(top - peak) < 1e-4, (top, peak)
    sf = tool_output(["sndfile-info", path])
    assert field(sf, r"^Channels\s*:\s*(\d+)") == "2", sf
    assert field(sf, r"^Sample Rate\s*:\s*(\d+)") == "44100", sf
    assert int(field(sf, r"^Frames\s*:\s*(\d+)")) == frames, sf
    assert field(sf, r"Format\s*:\s*0x3 => (\S+)") == "WAVE_FORMAT_IEEE_FLOAT", sf
    assert field(sf, r"^\s*Bit Width\s*:\s*(\d+)") == "32", sf


def check_record(text, seconds, seed):
    prefix = R.record_prefix(seconds, seed)
    assert text.startswith(prefix) and text.endswith("}"), text
    took = float(text[len(prefix):-1])
    assert took >= 0.0, text
    rec = json.loads(text, object_pairs_hook=list)
    assert [k for k, _ in rec] == ["wav", "seconds", "seed", "took_s"], text
    assert rec[:3] == [("wav", "out_%d.wav" % seed), ("seconds", seconds), ("seed", seed)], text


def run(lib_path, models):
    lib = load_library(lib_path)
    ref = R.Pipeline(models)
    prompts = dict(PROMPTS)
    prompts["limit"], prompts["too_long"] = limit_prompts(ref.tok)
    failures, worst, checked = [], 0.0, 0

    if lib.ovtune_load(models.encode()) != 0:
        raise SystemExit("ovtune_load(%s): %s" % (models, lib.ovtune_last_error().decode()))
    work = tempfile.TemporaryDirectory(prefix="ovtune-golden-")
    os.chdir(work.name)
    try:
        for key, seconds, seed in CASES:
            label = "%s/%ds/seed %d" % (key, seconds, seed)
            prompt = prompts[key].encode("utf-8")
            wav = "out_%d.wav" % seed
            if key.startswith("too_long") and os.path.exists(wav):
                os.remove(wav)
            try:
                expected = ref.generate(prompt, seconds, seed)
            except R.PipelineError as e:
                expected = e
            got = lib.ovtune_generate(prompt, seconds, seed)
            try:
                assert lib.ovtune_progress() == -1, "progress after the call"
                if isinstance(expected, R.PipelineError):
                    assert not os.path.exists(wav), "a failed call wrote %s" % wav
                    assert got is None, "expected a failure, got %r" % got
                    err = lib.ovtune_last_error().decode()
                    assert err == str(expected), "error %r, expected %r" % (err, str(expected))
                else:
                    assert got is not None, "failed: %s" % lib.ovtune_last_error().decode()
                    check_record(got.decode(), seconds, seed)
                    with open(wav, "rb") as f:
                        data = f.read()
                    frames = expected["frames"]
                    assert len(data) == 44 + 8 * frames, "file size %d" % len(data)
                    assert data[:44] == expected["wav_header"], "header %r" % data[:44]
                    samples = np.frombuffer(data, "<f4", offset=44).reshape(frames, 2)
                    diff = float(np.abs(samples.astype(np.float64) - expected["samples"]).max())
                    worst = max(worst, diff)
                    assert diff <= TOLERANCE, "samples differ by %.3g" % diff
                    check_with_tools(wav, frames, float(np.abs(expected["samples"]).max()))
                    print("ok   %-28s max |diff| %.3g" % (label, diff))
                    checked += 1
                    continue
                print("ok   %-28s %s" % (label, str(expected)))
                checked += 1
            except AssertionError as e:
                failures.append(label)
                print("FAIL %-28s %s" % (label, e))

        # The tolerance must be far below what a real error does.
        a = ref.generate(prompts["plain"].encode(), 7, 3)["samples"]
        b = ref.generate(prompts["plain"].encode(), 8, 3)["samples"][:len(a)]
        gap = float(np.abs(a - b).max())
        print("a one-second change of the length moves samples by %.3g" % gap)
        if gap < 50 * TOLERANCE:
            failures.append("tolerance too loose to see a change of the length")
    finally:
        os.chdir("/")
        lib.ovtune_unload()
        work.cleanup()

    print("largest difference from the reference: %.3g (tolerance %.3g)" % (worst, TOLERANCE))
    print("%d passed, %d failed" % (checked, len(failures)))
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lib", required=True, help="path of libovtune.so")
    ap.add_argument("--models", required=True, help="demo model directory")
    a = ap.parse_args()
    return run(os.path.abspath(a.lib), os.path.abspath(a.models))


if __name__ == "__main__":
    sys.exit(main())
