"""The shipped trained demo model: its sums, its contract, and short clips.

    trained_model_test.py --models models/demo-trained --work DIR [--cli build/cli/ovtune]
                          [TrainedModel.test_NAME ...]
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "train_demo"))
import ovtune_contract as C  # noqa: E402
from wavfile import read_float_wav  # noqa: E402

ARGS = None
MAX_BYTES = 25 * 1000 * 1000
SR = 44100


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def log_mel_mean(x, n_fft=2048, hop=512, bands=40):
    """Mean log energy in mel-spaced bands: what the clip's spectrum is like."""
    mono = x.mean(axis=0)
    frames = np.lib.stride_tricks.sliding_window_view(mono, n_fft)[::hop]
    p = np.abs(np.fft.rfft(frames * np.hanning(n_fft), axis=1)) ** 2
    f = np.fft.rfftfreq(n_fft, 1.0 / SR)
    mel = 2595 * np.log10(1 + f / 700.0)
    edges = np.linspace(mel[1], mel[-1], bands + 1)
    band = np.stack([p[:, (mel >= lo) & (mel < hi)].sum(axis=1) for lo, hi in zip(edges[:-1], edges[1:])])
    return np.log(band + 1e-10).mean(axis=1)


def flatness(x, n_fft=2048, hop=512):
    mono = x.mean(axis=0)
    frames = np.lib.stride_tricks.sliding_window_view(mono, n_fft)[::hop]
    p = np.abs(np.fft.rfft(frames * np.hanning(n_fft), axis=1)) ** 2 + 1e-12
    return float(np.mean(np.exp(np.log(p).mean(axis=1)) / p.mean(axis=1)))


class TrainedModel(unittest.TestCase):
    def need_cli(self):
        if not ARGS.cli:
            self.skipTest("no ovtune_cli target in this build")

    def test_files_match_their_sums(self):
        with open(os.path.join(ARGS.models, "SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f if line.strip())
        self.assertEqual(sorted(sums), sorted(C.MODEL_FILES))
        total = 0
        for name, want in sorted(sums.items()):
            with self.subTest(name=name):
                path = os.path.join(ARGS.models, name)
                self.assertEqual(sha256(path), want, path)
                total += os.path.getsize(path)
        self.assertLessEqual(total, MAX_BYTES)

    def test_made_by_names_command_and_seed(self):
        with open(os.path.join(ARGS.models, "MADE_BY")) as f:
            text = f.read()
        self.assertRegex(text, r"^bash tools/train_demo/run\.sh DIR -?\d+ ")
        seed = re.match(r"^bash tools/train_demo/run\.sh DIR (-?\d+)", text).group(1)
        self.assertIn("seed %s;" % seed, text)

    def test_passes_the_check(self):
        self.need_cli()
        r = subprocess.run([ARGS.cli, "check", ARGS.models], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Usable: every file meets the contract.", r.stdout)

    def generate(self, prompt, seed):
        out = os.path.join(ARGS.work, "clips")
        name = "%d-%s.wav" % (seed, re.sub(r"[^a-z]+", "-", prompt))
        subprocess.run([ARGS.cli, "-m", ARGS.models, "-s", "5", "--seed", str(seed), "--output-dir", out, "-o", name,
                        "-y", "-q", "-p", prompt], check=True, timeout=240)
        return read_float_wav(os.path.join(out, name))

    def test_is_the_tools_default(self):
        """Without --models or OVTUNE_MODELS the tool plays this directory:
        the same seed gives the very samples that naming it gives."""
        self.need_cli()
        out = os.path.join(ARGS.work, "default")
        shutil.rmtree(out, ignore_errors=True)
        env = {k: v for k, v in os.environ.items() if k != "OVTUNE_MODELS"}
        subprocess.run([ARGS.cli, "-s", "5", "--seed", "3", "--output-dir", out, "-o", "default.wav", "-q",
                        "-p", "solo piano, slow chords"], check=True, timeout=240, env=env)
        named = self.generate("solo piano, slow chords", 3)
        self.assertTrue(np.array_equal(read_float_wav(os.path.join(out, "default.wav")), named))

    def test_clips_follow_the_prompt(self):
        self.need_cli()
        shutil.rmtree(os.path.join(ARGS.work, "clips"), ignore_errors=True)
        piano = self.generate("solo piano, slow chords", 3)
        piano_again = self.generate("solo piano, slow chords", 4)
        drums = self.generate("drum kit, fast", 3)
        white = flatness(np.random.RandomState(0).normal(0, 0.1, (2, 5 * SR)))
        for what, x in (("piano", piano), ("piano, seed 4", piano_again), ("drums", drums)):
            with self.subTest(clip=what):
                self.assertEqual(x.shape, (2, 5 * SR))
                self.assertTrue(np.all(np.isfinite(x)))
                self.assertLessEqual(float(np.abs(x).max()), 1.0)
                self.assertGreater(float(np.sqrt(np.mean(x ** 2))), 10 ** (-50 / 20.0), "silent")
                self.assertLess(float(np.abs(x.mean(axis=1)).max()), 1e-3, "DC offset")
                self.assertLess(flatness(x), white / 3, "as flat as noise")
        # Another prompt moves the spectrum further than another seed does.
        d = lambda a, b: float(np.sqrt(np.mean((log_mel_mean(a) - log_mel_mean(b)) ** 2)))  # noqa: E731
        self.assertGreater(d(piano, drums), 2 * d(piano, piano_again))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cli")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
