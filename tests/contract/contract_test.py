"""tools/ovtune_contract.py against src/ovtune_contract.h, as dump_contract prints it.

    python3 contract_test.py --dump BUILD/tests/dump_contract
"""

import argparse
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
import ovtune_contract as C  # noqa: E402

DUMP = None


def tensor(t):
    return {"name": t.name, "elem": t.elem, "dims": list(t.dims)}


class Contract(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.header = json.loads(subprocess.run([DUMP], check=True, capture_output=True, text=True).stdout)

    def test_sizes(self):
        for key in ("MAX_TOKENS", "HIDDEN", "FRAMES", "CHANNELS", "SAMPLES_PER_FRAME", "SAMPLES",
                    "SAMPLE_RATE", "WAV_CHANNELS", "PE_FREQS", "DUR_FEATURES", "MIN_SECONDS",
                    "MAX_SECONDS", "STEPS", "GUIDANCE_SCALE"):
            with self.subTest(key):
                self.assertEqual(getattr(C, key), self.header[key])

    def test_noise_levels(self):
        # Printed with 17 digits, so equal means the same double.
        self.assertEqual([C.sigma(i) for i in range(C.STEPS + 1)], self.header["sigmas"])

    def test_models(self):
        want = [{"file": m.file, "role": m.role, "inputs": [tensor(t) for t in m.inputs],
                 "output": tensor(m.output)} for m in C.MODELS]
        self.assertEqual(want, self.header["MODELS"])

    def test_files_and_small_weights(self):
        self.assertEqual(list(C.MODEL_FILES), self.header["MODEL_FILES"])
        self.assertEqual(C.WEIGHTS_MAGIC.decode(), self.header["WEIGHTS_MAGIC"])
        self.assertEqual(C.WEIGHTS_HEADER_BYTES, self.header["WEIGHTS_HEADER_BYTES"])
        self.assertEqual([list(b) for b in C.WEIGHT_BLOCKS], self.header["WEIGHT_BLOCKS"])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    args, rest = ap.parse_known_args()
    DUMP = args.dump
    unittest.main(argv=[sys.argv[0]] + rest)
