#!/usr/bin/python3
"""Everything the library computes between its model runs, bit for bit.

    exact_test.py --record-runs build/tests/record_runs --tool build/cli/ovtune \\
                  --models build/models/demo [StandIn.test_plain ...]

The reference is tests/reference/ovtune_ref.py, on the demo directory's
vocabulary and small weights. A seed's clip is part of the compatibility
promise, and a precision slip in the library's own arithmetic (a dense layer or
the masked mean summed in float, the guidance or the Euler update in float, the
duration features in double, contracted multiply-adds) moves samples by far
less than any tolerance a comparison through real models could use, so here
nothing may differ at all:

StandIn      the library on the stand-in runtime (record_runs), whose outputs
             are a seeded pattern: each input of each run (the encoder's ids
             and masks; at each of the 25 steps the latents, the noise level,
             the pooled projections, the encoder states with the duration row
             and the position ids; the decoder's latents) and the clip against
             the reference computed from the stand-in's outputs.
RealRuntime  the tool on the real runtime with graphs whose float32 results
             are one IEEE operation per element (exact_models.py), which the
             reference's evaluator reproduces: the clip byte for byte.

The test methods are named on the command line, one per ctest entry.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "reference"))
sys.path.insert(0, os.path.join(TESTS, "pipeline"))
import exact_models  # noqa: E402
import ovtune_ref as R  # noqa: E402
from golden_test import limit_prompts  # noqa: E402

ARGS = None
MODELS = ("onnx_text_encoder.onnx",) * 2 + ("onnx_transformer.onnx",) * R.STEPS + ("onnx_vae_decode.onnx",)

# name: (prompt, seconds, seed); suite.cmake names each case once per class.
CASES = {
    "plain": ("A warm cello line rises slowly over a soft bed of strings.", 10, 42),
    # One id: the conditional inputs are the unconditional ones.
    "empty": ("", 5, 0),
    # 63 ids and the end id: every row the tensors can hold; the capped clip.
    "full": (None, 30, -2147483648),
}

_SHARED = {}


def shared(key, make):
    if key not in _SHARED:
        _SHARED[key] = make()
    return _SHARED[key]


def tokenizer():
    return shared("tok", lambda: R.Unigram.from_file(os.path.join(ARGS.models, "tokenizer.json")))


def case(name):
    prompt, seconds, seed = CASES[name]
    if prompt is None:
        prompt = limit_prompts(tokenizer())[0]
    return prompt, seconds, seed


def describe(value):
    return "%r (0x%0*x)" % (value.item(), 2 * value.dtype.itemsize, value.view("u%d" % value.dtype.itemsize).item())


def first_difference(got, want):
    """None if got and want have the same type, shape and bits, else what differs."""
    if got.dtype != want.dtype or got.shape != want.shape:
        return "%s %s, expected %s %s" % (got.dtype, list(got.shape), want.dtype, list(want.shape))
    bits = "u%d" % got.dtype.itemsize
    differ = np.flatnonzero(got.reshape(-1).view(bits) != want.reshape(-1).view(bits))
    if differ.size == 0:
        return None
    at = differ[0]
    return "%d of %d values differ, the first at %s: %s, expected %s" % (
        differ.size, got.size, [int(i) for i in np.unravel_index(at, got.shape)],
        describe(got.reshape(-1)[at]), describe(want.reshape(-1)[at]))


class Recording:
    """What record_runs wrote: each run's model, inputs by name and output."""

    def __init__(self, out):
        with open(os.path.join(out, "runs.txt")) as f:
            self.models = [line.split()[1] for line in f]
        files = sorted(os.listdir(out))
        self.inputs, self.outputs = [], []
        for r in range(len(self.models)):
            stem = "run%d." % r
            ins = sorted((f for f in files if f.startswith(stem + "in")), key=lambda f: int(f.split(".")[1][2:]))
            self.inputs.append({f.split(".")[2]: np.load(os.path.join(out, f)) for f in ins})
            (out_file,) = [f for f in files if f.startswith(stem + "out.")]
            self.outputs.append(np.load(os.path.join(out, out_file)))


class StandIn(unittest.TestCase):
    def setUp(self):
        self.diffs = {}

    def expect_inputs(self, got, want, where):
        """The run's inputs, in order; only the first difference of each tensor counts."""
        self.assertEqual(list(got), list(want), where + ": input names")
        for name, value in want.items():
            if name not in self.diffs:
                d = first_difference(got[name], value)
                if d:
                    self.diffs[name] = "%s %s: %s" % (where, name, d)

    def check(self, name):
        prompt, seconds, seed = case(name)
        weights = shared("weights", lambda: R.read_small_weights(os.path.join(ARGS.models, "ovtune_small.bin")))
        with tempfile.TemporaryDirectory(prefix="ovtune-exact-") as out:
            p = subprocess.run([ARGS.record_runs, ARGS.models, out, str(seconds), str(seed), prompt],
                               capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            runs = Recording(out)
            with open(os.path.join(out, "out_%d.wav" % seed), "rb") as f:
                clip = f.read()
        self.assertEqual(tuple(runs.models), MODELS)

        ids = tokenizer().encode(R.Pipeline.prompt_bytes(prompt))
        n = len(ids)
        enc_in = R.encoder_inputs(ids)
        for r, (want, branch) in enumerate(zip(enc_in, ("conditional", "unconditional"))):
            self.expect_inputs(runs.inputs[r], want, "%s encoder run" % branch)
        states = [runs.outputs[r].reshape(n, R.HIDDEN) for r in (0, 1)]
        cond = R.conditioning(ids, enc_in, states, seconds, weights)

        x = R.initial_latents(seed).reshape(R.FRAMES, R.CHANNELS)
        sig = R.sigmas()
        for i in range(R.STEPS):
            self.expect_inputs(runs.inputs[2 + i], R.flow_inputs(x, sig[i], cond), "step %d" % i)
            pred = runs.outputs[2 + i].reshape(2, R.FRAMES, R.CHANNELS)
            # Guidance shows only where the branches' predictions differ.
            self.assertGreater(np.mean(pred[0] != pred[1]), 0.99, "step %d: the stand-in's pattern" % i)
            x = R.euler_step(x, pred, sig[i], sig[i + 1])
        self.expect_inputs(runs.inputs[-1], R.decoder_inputs(x), "decoder run")

        want = R.wav_file(runs.outputs[-1].reshape(2, R.SAMPLES), seconds)
        if clip != want:
            self.diffs["clip"] = "out_%d.wav: %s" % (seed, clip_difference(clip, want))
        if self.diffs:
            self.fail("\n".join(self.diffs.values()))


def wav_samples(wav):
    """The body of a RIFF/WAVE file's data chunk (b"" without one)."""
    at = 12
    while at + 8 <= len(wav):
        size = int.from_bytes(wav[at + 4:at + 8], "little")
        if wav[at:at + 4] == b"data":
            return wav[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return b""


def clip_difference(got, want):
    if got[:44] != want[:44] or len(got) != len(want):
        return "header or length differ: %r (%d bytes), expected %r (%d bytes)" % (
            got[:44], len(got), want[:44], len(want))
    frames = (len(want) - 44) // 8
    return "samples [frame, channel]: " + first_difference(
        np.frombuffer(got, "<f4", offset=44).reshape(frames, 2),
        np.frombuffer(want, "<f4", offset=44).reshape(frames, 2))


class RealRuntime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="ovtune-exact-")
        cls.models = os.path.join(cls.work.name, "models")
        os.mkdir(cls.models)
        for f in ("tokenizer.json", "ovtune_small.bin"):
            shutil.copyfile(os.path.join(ARGS.models, f), os.path.join(cls.models, f))
        exact_models.write_graphs(cls.models, len(tokenizer().pieces))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def check(self, name):
        prompt, seconds, seed = case(name)
        run = tempfile.mkdtemp(dir=self.work.name)
        p = subprocess.run([ARGS.tool, "--models", self.models, "--seed", str(seed), "-s", str(seconds),
                            "-q", "-p", prompt], cwd=run, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(run, "out_%d.wav" % seed), "rb") as f:
            clip = f.read()
        want = R.Pipeline(self.models).generate(prompt.encode(), seconds, seed)["wav_bytes"]
        # The tool's header is its own (a standard float header, tags); its
        # samples are the library's, byte for byte.
        samples = wav_samples(clip)
        if samples != want[44:]:
            self.fail("out_%d.wav: %s" % (seed, clip_difference(want[:44] + samples, want)))


for _name in CASES:
    for _cls in (StandIn, RealRuntime):
        setattr(_cls, "test_" + _name, lambda self, n=_name: self.check(n))


def main():
    global ARGS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--record-runs", required=True, help="the record_runs executable")
    ap.add_argument("--tool", required=True, help="the ovtune executable")
    ap.add_argument("--models", required=True, help="the demo model directory")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
