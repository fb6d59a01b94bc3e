#!/usr/bin/python3
"""Self-tests of the numpy reference; they need neither the library nor ONNX Runtime.

    /usr/bin/python3 tests/reference/test_reference.py
    cd tests/reference && /usr/bin/python3 -m unittest
"""

import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import ovtune_ref as R  # noqa: E402

M = "\u2581"


def tok_from(doc):
    return R.Unigram.from_json_text(json.dumps(doc))


def vocab(*entries, **extra):
    return tok_from({"model": dict({"vocab": [list(e) for e in entries]}, **extra)})


class NoiseTest(unittest.TestCase):
    def test_seeding(self):
        cases = [
            (0, 0x9E3779B97F4A7C15, 1),
            (1, 1, 1),
            (42, 42, 43),
            (-1, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF),
            (-2, 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFFF),
            (-2147483648, 0xFFFFFFFF80000000, 0xFFFFFFFF80000001),
            (2147483647, 0x7FFFFFFF, 0x7FFFFFFF),
        ]
        for seed, state, inc in cases:
            with self.subTest(seed=seed):
                self.assertEqual(R.rng_seed(seed), (state, inc))

    def test_state_step_is_the_pcg_lcg(self):
        state, inc = R.rng_seed(42)
        for _ in range(3):
            _, nxt = R.rng_draw(state, inc)
            self.assertEqual(nxt, (state * 6364136223846793005 + inc) % 2**64)
            state = nxt

    def test_output_word(self):
        # W = xorshift-43 of the RXS-M-XS word; u = (W >> 11) / 2^53.
        cases = [
            (0, 0),
            (1, ((((1 >> 5) ^ 1) * 12605985483714917081) % 2**64)),
            (2**63, None),
        ]
        for state, word in cases:
            if word is None:
                word = (((state >> ((state >> 59) + 5)) ^ state) * 12605985483714917081) % 2**64
            w = (word >> 43) ^ word
            with self.subTest(state=state):
                u, _ = R.rng_draw(state, 1)
                self.assertEqual(u, (w >> 11) / 2.0**53)

    def test_zero_draw_is_discarded(self):
        # State 0 gives m = 0; the pair then starts from the state stepped once.
        inc = 43
        a = R.box_muller(0, inc, 64)
        b = R.box_muller(inc, inc, 64)
        np.testing.assert_array_equal(a, b)

    def test_normal_statistics(self):
        for seed in (0, 1, -7):
            with self.subTest(seed=seed):
                x = R.initial_latents(seed).astype(np.float64)
                self.assertEqual(x.shape, (41280,))
                self.assertLess(abs(x.mean()), 0.03)
                self.assertLess(abs(x.std() - 1.0), 0.02)

    def test_seeds_differ_and_repeat(self):
        a = R.initial_latents(42)
        np.testing.assert_array_equal(a, R.initial_latents(42))
        self.assertGreater(np.abs(a - R.initial_latents(43)).mean(), 0.5)

    def test_sigmas(self):
        s = R.sigmas()
        self.assertEqual(len(s), 26)
        self.assertEqual((s[0], s[1], s[12], s[25]), (1.0, 0.96, 0.52, 0.0))
        self.assertEqual(struct.pack(">d", s[24]).hex(), "3fa47ae147ae1480")
        self.assertEqual(struct.pack(">f", np.float32(s[24])).hex(), "3d23d70a")


class TokenizerTest(unittest.TestCase):
    BASE = [(M, -1.0), ("a", -2.0), (M + "a", -3.0)]

    def test_normalisation(self):
        cases = [
            (b"a b", b"\xe2\x96\x81a\xe2\x96\x81b"),
            (b"\xe2\x96\x81ab", b"\xe2\x96\x81ab"),
            (b" ab", b"\xe2\x96\x81\xe2\x96\x81ab"),
            (b"\xe2\x96", b"\xe2\x96\x81\xe2\x96"),
            (b"x", b"\xe2\x96\x81x"),
            (b"a\tb\n", b"\xe2\x96\x81a\tb\n"),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(R.Unigram.normalise(text), want)

    def test_length_limit(self):
        tok = vocab((M, -1.0), ("a", -1.0))
        cases = [
            (b"a" * 8197, True),
            (b"a" * 8198, False),
            (b"\xe2\x96\x81" + b"a" * 8197, True),
            (b"\xe2\x96\x81" + b"a" * 8198, False),
        ]
        for text, ok in cases:
            with self.subTest(n=len(text)):
                self.assertEqual(R.Unigram.normalise(text) is not None, ok)
                self.assertEqual(tok.encode(text, 10**5) is not None, ok)

    def test_segmentation_table(self):
        cases = [
            # (vocab entries, extra members, text, max, ids)
            (self.BASE, {"unk_id": -1}, b"", 1, [1]),
            (self.BASE, {"unk_id": -1}, b"", 0, None),
            (self.BASE, {"unk_id": -1}, b"a", 1, None),
            (self.BASE, {"unk_id": -1}, b"a", 64, [2, 1]),   # tie: longer last piece stays
            ([(M, -1.0), ("a", -2.0), (M + "a", -3.5)], {"unk_id": -1}, b"a", 64, [0, 1, 1]),
            ([("zz", 0.0), ("yy", 0.0), (M, -1.0)], {"unk_id": 0}, b"ab", 64, [2, 0, 1]),
            ([], {}, b"hello", 64, [0, 1]),
            ([(M, -1.0), ("a", -2.0)], {"unk_id": -1}, b"ab", 64, None),
            ([(M, -1.0), ("a", -2.0)], {"unk_id": -1}, b"a", 64, [0, 1, 1]),
            ([(M, -1.0), ("a", -2.0), ("a", -2.0)], {"unk_id": -1}, b"a", 64, [0, 2, 1]),
            # stray continuation byte: the unknown spans 4 bytes, clipped to the text
            ([("q", 0.0), (M, -1.0), ("a", -1.0)], {"unk_id": 0}, b"\x80a", 64, [1, 0, 1]),
            ([("q", 0.0), (M, -1.0), ("a", -1.0)], {"unk_id": 0}, b"a\x80abcd", 64, [1, 2, 0, 1]),
            # a piece with the unknown id merges with fallback unknowns
            ([(M, -1.0), ("x", -1.0)], {"unk_id": 1}, b"xyz", 64, [0, 1, 1]),
            # a run of unknown characters is one id; separated runs are two
            ([("u", 0.0), (M, -1.0), ("a", -1.0)], {"unk_id": 0}, "é漢a😀".encode(), 64, [1, 0, 2, 0, 1]),
            # a space inside: the mark piece splits it
            ([("u", 0.0), (M, -1.0), ("a", -1.0)], {"unk_id": 0}, b"a a", 64, [1, 2, 1, 2, 1]),
        ]
        for entries, extra, text, mx, want in cases:
            with self.subTest(text=text, max=mx, vocab=entries):
                self.assertEqual(vocab(*entries, **extra).encode(text, mx), want)

    def test_token_bound(self):
        tok = vocab((M, -1.0), ("a", -2.0), unk_id=-1)
        for k in (1, 5, 62):
            with self.subTest(k=k):
                text = b"a" * k  # M, then k times a, then the end id
                self.assertEqual(len(tok.encode(text, k + 2)), k + 2)
                self.assertIsNone(tok.encode(text, k + 1))

    def test_reading_tokenizer_json(self):
        cases = [
            # no unk_id: piece 0 is the unknown piece
            ('{"model":{"vocab":[["x",0],["\u2581",-1]]}}', b"q", [1, 0, 1]),
            # malformed entries keep their ids as empty pieces
            ('{"model":{"vocab":[5,[],[7,1],["\u2581",-1],["a",-1]],"unk_id":-1}}', b"a", [3, 4, 1]),
            # the first of two "model" members counts
            ('{"model":{"vocab":[["\u2581",-1],["a",-1]],"unk_id":-1},"model":{"vocab":[]}}', b"a", [0, 1, 1]),
            # a vocab that is not an array: no pieces, every text is unknown
            ('{"model":{"vocab":{},"unk_id":0}}', b"abc", [0, 1]),
            # unk_id truncated toward zero
            ('{"model":{"vocab":[["\u2581",-1],["u",0],["v",0]],"unk_id":2.9}}', b"z", [0, 2, 1]),
            # integer and real scores
            ('{"model":{"vocab":[["\u2581",-1],["a",-5],["\u2581a",-5.5]],"unk_id":-1}}', b"a", [2, 1]),
            # a piece is cut at U+0000
            ('{"model":{"vocab":[["\u2581",-1],["ab\\u0000c",-1]],"unk_id":-1}}', b"ab", [0, 1, 1]),
        ]
        for text, prompt, want in cases:
            with self.subTest(json=text):
                self.assertEqual(R.Unigram.from_json_text(text).encode(prompt), want)
        for bad in ('[]', '{"model":[]}', '{"model":{"unk_id":0}}', '{"x":1}'):
            with self.subTest(json=bad):
                with self.assertRaises(ValueError):
                    R.Unigram.from_json_text(bad)

    def test_agrees_with_sentencepiece_on_the_corpus(self):
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        import sentencepiece as spm
        import spm_vocab
        corpus = os.path.join(ROOT, "tools", "data", "corpus.txt")
        with tempfile.TemporaryDirectory() as tmp:
            model = spm_vocab.train_unigram(corpus, os.path.join(tmp, "v"), 1500)
            spm_vocab.export_tokenizer_json(model, os.path.join(tmp, "tokenizer.json"))
            tok = R.Unigram.from_file(os.path.join(tmp, "tokenizer.json"))
            sp = spm.SentencePieceProcessor(model_file=model)
        with open(corpus, encoding="utf-8") as f:
            lines = [l.rstrip("\n") for l in f if l.strip()]
        lines += ["soft piano and rain", "  two  spaces", "café naïve", "雨の音"]
        for line in lines:
            with self.subTest(line=line):
                want = sp.encode(line) + [1]
                if len(want) <= 64:
                    self.assertEqual(tok.encode(line.encode("utf-8")), want)


class DenseTest(unittest.TestCase):
    def weights(self, bias):
        return {"fc_w": np.zeros((1024, 1024), np.float32), "fc_b": np.full(1024, bias, np.float32)}

    def test_fc_forward_relu(self):
        zero = np.zeros(1024, np.float32)
        out = R.fc_forward(zero, self.weights(-1.0))
        self.assertTrue(np.all(out == 0) and not np.any(np.signbit(out)))
        np.testing.assert_array_equal(R.fc_forward(zero, self.weights(0.5)), np.full(1024, 0.5, np.float32))

    def test_accumulation_order(self):
        # In index order 2^60 + 1 loses the 1 before -2^60 cancels: 0, not 1.
        w = np.zeros((2, 3), np.float32)
        w[0] = [2.0**60, 1.0, -2.0**60]
        w[1] = [1.0, 2.0**60, -2.0**60]
        out = R.dense_f64(np.ones(3, np.float32), w, np.zeros(2, np.float32))
        np.testing.assert_array_equal(out, [0.0, 0.0])
        # Two halves of an ulp survive in double, not in float: 1 + 2^-23.
        out = R.dense_f64(np.array([1.0, 2.0**-24, 2.0**-24], np.float32), np.ones((1, 3), np.float32),
                          np.zeros(1, np.float32))
        self.assertEqual(out[0], np.float32(1.0 + 2.0**-23))

    def test_masked_pool(self):
        rows = np.arange(3 * 1024, dtype=np.float32).reshape(3, 1024) / 7
        cases = [
            ([1, 0, 0], rows[0]),
            ([0, 0, 0], np.zeros(1024, np.float32)),
            ([1, 0, 1], ((rows[0].astype(np.float64) + rows[2]) / 2).astype(np.float32)),
            ([1, 1, 1], (rows.astype(np.float64).sum(0) / 3).astype(np.float32)),
        ]
        for mask, want in cases:
            with self.subTest(mask=mask):
                np.testing.assert_array_equal(R.masked_pool(rows, mask), want)
        np.testing.assert_array_equal(R.masked_pool(rows[:0], []), np.zeros(1024, np.float32))

    def test_duration_features(self):
        pe = np.zeros(128, np.float32)
        pe[1] = 0.25
        pe[2] = 0.1
        for s in (5, 10, 30):
            with self.subTest(seconds=s):
                f = R.duration_features(s, pe)
                self.assertEqual(f.dtype, np.float32)
                self.assertEqual(f.shape, (257,))
                self.assertEqual((f[0], f[1], f[129]), (s, 0.0, 1.0))
                a = np.float32(np.float32(np.float32(s) * pe[2]) * 2) * np.float32(3.1415927)
                self.assertEqual(f[3], np.float32(math.sin(float(np.float32(a)))))
                self.assertEqual(f[131], np.float32(math.cos(float(np.float32(a)))))
                self.assertAlmostEqual(float(f[2]), math.sin(2 * math.pi * s * 0.25), places=5)


def small_file(blocks, magic=b"OVWB"):
    data = magic + struct.pack("<I", 2)
    for count, floats in blocks:
        data += struct.pack("<I", count) + np.zeros(floats, "<f4").tobytes()
    return data


class SmallWeightsTest(unittest.TestCase):
    FULL = [(c, c) for _, c in R.SMALL_BLOCKS]

    def read(self, data):
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(data)
            f.flush()
            return R.read_small_weights(f.name), f.name

    def test_accepted(self):
        w, _ = self.read(small_file(self.FULL) + b"extra")
        self.assertEqual(w["fc_w"].shape, (1024, 1024))
        self.assertEqual(w["dur_w"].shape, (1024, 257))
        self.assertEqual(len(small_file(self.FULL)), 5255708)

    def test_refused(self):
        cases = [
            (b"OVWB", "bad magic"),
            (b"OVWX" + bytes(4), "bad magic"),
            (small_file([]), "truncated"),
            (small_file([self.FULL[0], (1000, 1000)]), "fc_b count 1000 != 1024"),
            (small_file([self.FULL[0], (1000, 10)]), "fc_b count 1000 != 1024"),
            (small_file(self.FULL[:2] + [(128, 127)]), "truncated"),
        ]
        for data, text in cases:
            with self.subTest(text=text, size=len(data)):
                with self.assertRaises(ValueError) as cm:
                    self.read(data)
                self.assertIn(text, str(cm.exception))


class WavTest(unittest.TestCase):
    def test_header_fields(self):
        for seconds, frames in ((5, 220500), (29, 1278900), (30, 1320960)):
            with self.subTest(seconds=seconds):
                self.assertEqual(R.frame_count(seconds), frames)
                h = R.wav_header(frames)
                self.assertEqual(len(h), 44)
                f = struct.unpack("<4sI4s4sIHHIIHH4sI", h)
                self.assertEqual(f, (b"RIFF", frames * 8 + 36, b"WAVE", b"fmt ", 16, 3, 2,
                                     44100, 352800, 8, 32, b"data", frames * 8))

    def test_record_prefix(self):
        for seconds, seed in ((10, 42), (30, -7), (5, -2147483648)):
            with self.subTest(seed=seed):
                text = R.record_prefix(seconds, seed) + "37.25}"
                rec = json.loads(text, object_pairs_hook=list)
                self.assertEqual(rec, [("wav", "out_%d.wav" % seed), ("seconds", seconds),
                                       ("seed", seed), ("took_s", 37.25)])
                self.assertNotIn(" ", text)


class PipelineTest(unittest.TestCase):
    """End to end on a freshly generated demo directory."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_models.py"),
                        "--out", cls.tmp.name], check=True)
        cls.ref = R.Pipeline(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_noise_depends_on_the_seed_alone(self):
        a = self.ref.generate(b"soft rain", 5, 42)["intermediates"]
        b = self.ref.generate(b"a loud drum", 9, 42)["intermediates"]
        np.testing.assert_array_equal(a["noise"], b["noise"])
        self.assertGreater(np.abs(a["latents"] - b["latents"]).mean(), 0.05)

    def test_empty_prompt_has_equal_branches(self):
        i = self.ref.generate(b"", 7, 1)["intermediates"]
        self.assertEqual(i["ids"], [1])
        np.testing.assert_array_equal(i["enc_c"], i["enc_u"])
        np.testing.assert_array_equal(i["enc_cat"][0], i["enc_cat"][1])
        np.testing.assert_array_equal(i["enc_cat"][0, 1], i["dur_emb"])

    def test_conditioning_tensors(self):
        i = self.ref.generate(b"warm cello and rain", 10, 0)["intermediates"]
        n = i["n"]
        self.assertEqual(i["enc_cat"].shape, (2, n + 1, 1024))
        np.testing.assert_array_equal(i["pooled_proj_u"], R.fc_forward(i["enc_u"][0], self.ref.weights))
        np.testing.assert_array_equal(i["enc_cat"][:, n], np.stack([i["dur_emb"]] * 2))
        np.testing.assert_array_equal(i["img_ids"][1, 644], [644, 644, 644])
        self.assertFalse(np.any(i["txt_ids"]))

    def test_output(self):
        for seconds in (5, 30):
            with self.subTest(seconds=seconds):
                r = self.ref.generate("café 雨".encode(), seconds, -7)
                frames = R.frame_count(seconds)
                self.assertEqual(r["samples"].shape, (frames, 2))
                self.assertEqual(len(r["wav_bytes"]), 44 + 8 * frames)
                self.assertLess(np.abs(r["samples"]).max(), 1.0)
                self.assertGreater(r["samples"].std(), 0.05)
                wave = r["intermediates"]["waveform"]
                np.testing.assert_array_equal(r["samples"][-1], wave[:, frames - 1])

    def test_too_long_prompt(self):
        with self.assertRaises(R.PipelineError) as cm:
            self.ref.generate(" ".join(["zq%d" % i for i in range(40)]).encode(), 5, 0)
        self.assertEqual(str(cm.exception), "tokenize failed or prompt too long (>=64 tokens)")

    def test_tensor_contracts(self):
        import onnx
        f, i = onnx.TensorProto.FLOAT, onnx.TensorProto.INT64
        want = {
            "onnx_text_encoder.onnx": (
                [("input_ids", i, [1, "n"]), ("attention_mask", i, [1, "n"])],
                [("last_hidden_state", f, [1, "n", 1024])]),
            "onnx_transformer.onnx": (
                [("hidden_states", f, [2, 645, 64]), ("timestep", f, [1]),
                 ("pooled_projections", f, [2, 1024]), ("encoder_hidden_states", f, [2, "L", 1024]),
                 ("txt_ids", f, [2, "L", 3]), ("img_ids", i, [2, 645, 3])],
                [("noise_pred", f, [2, 645, 64])]),
            "onnx_vae_decode.onnx": (
                [("latents", f, [1, 64, 645])], [("waveform", f, [1, 2, 1320960])]),
        }

        def sig(values):
            out = []
            for v in values:
                t = v.type.tensor_type
                dims = [d.dim_value if d.HasField("dim_value") else "sym:" + d.dim_param
                        for d in t.shape.dim]
                out.append((v.name, t.elem_type, dims))
            return out

        for name, (ins, outs) in want.items():
            with self.subTest(model=name):
                m = onnx.load(os.path.join(self.tmp.name, name))
                self.assertLessEqual(m.ir_version, 8)
                got_in, got_out = sig(m.graph.input), sig(m.graph.output)
                syms = {d for _, _, dims in got_in + got_out for d in dims if isinstance(d, str)}
                self.assertLessEqual(len(syms), 1)
                sym = syms.pop() if syms else None
                fix = lambda xs: [(n, t, [sym if d in ("n", "L") else d for d in dims]) for n, t, dims in xs]
                self.assertEqual(got_in, fix(ins))
                self.assertEqual(got_out, fix(outs))

    def test_every_graph_input_matters(self):
        rng = np.random.default_rng(3)
        n = 6
        ids = np.array([[40, 50, 60, 70, 80, 1]], np.int64)
        mask = np.ones((1, n), np.int64)
        text = self.ref.text
        base = text.run(input_ids=ids, attention_mask=mask)["last_hidden_state"]
        for t in range(n):
            for what in ("id", "mask"):
                with self.subTest(graph="text", what=what, position=t):
                    i2, m2 = ids.copy(), mask.copy()
                    (i2 if what == "id" else m2)[0, t] ^= 1
                    out = text.run(input_ids=i2, attention_mask=m2)["last_hidden_state"]
                    self.assertGreater(np.abs(out - base).mean(), 1e-3)
                    self.assertGreater(np.abs(out[0, (t + 1) % n] - base[0, (t + 1) % n]).mean(), 1e-3)
        swapped = text.run(input_ids=ids[:, [1, 0, 2, 3, 4, 5]], attention_mask=mask)["last_hidden_state"]
        self.assertGreater(np.abs(swapped - base).mean(), 1e-3)

        img = np.repeat(np.arange(645, dtype=np.int64)[:, None], 3, 1)
        feeds = dict(hidden_states=rng.normal(size=(2, 645, 64)).astype(np.float32),
                     timestep=np.array([0.52], np.float32),
                     pooled_projections=np.abs(rng.normal(size=(2, 1024))).astype(np.float32),
                     encoder_hidden_states=rng.uniform(-0.8, 0.8, (2, n + 1, 1024)).astype(np.float32),
                     txt_ids=np.zeros((2, n + 1, 3), np.float32), img_ids=np.stack([img, img]))
        base = self.ref.flow.run(**feeds)["noise_pred"]
        self.assertGreater(np.abs(base[0] - base[1]).mean(), 0.05)

        def swap_rows(a):
            a[:, [0, 1]] = a[:, [1, 0]]
        changes = [
            ("hidden_states", lambda a: a.__iadd__(0.1)),
            ("timestep", lambda a: a.__isub__(0.04)),
            ("pooled_projections", lambda a: a.__iadd__(0.1)),
            ("encoder_hidden_states", swap_rows),
            ("encoder_hidden_states", lambda a: a[:, -1].__iadd__(0.1)),
            ("txt_ids", lambda a: a.__iadd__(1.0)),
            ("img_ids", lambda a: a.__iadd__(1)),
        ]
        for name, change in changes:
            with self.subTest(graph="transformer", input=name):
                f = {k: v.copy() for k, v in feeds.items()}
                change(f[name])
                self.assertGreater(np.abs(self.ref.flow.run(**f)["noise_pred"] - base).mean(), 1e-4)

        lat = rng.normal(size=(645, 64)).astype(np.float32)
        wave = self.ref.decode(lat)
        self.assertLess(np.abs(wave).max(), 1.0)
        for frame, channel in ((0, 0), (300, 17), (644, 63)):
            with self.subTest(graph="decoder", frame=frame, channel=channel):
                l2 = lat.copy()
                l2[frame, channel] += 0.5
                d = np.abs(self.ref.decode(l2) - wave)
                self.assertGreater(d[:, frame * 2048:(frame + 1) * 2048].max(), 1e-3)
                self.assertGreater(np.abs(d[0] - d[1]).max(), 1e-4)  # panned, not mono

    def test_make_models_is_reproducible_and_small(self):
        with tempfile.TemporaryDirectory() as other:
            subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_models.py"),
                            "--out", other], check=True)
            names = sorted(os.listdir(self.tmp.name))
            self.assertEqual(names, sorted(os.listdir(other)))
            self.assertEqual(names, ["onnx_text_encoder.onnx", "onnx_transformer.onnx",
                                     "onnx_vae_decode.onnx", "ovtune_small.bin", "tokenizer.json"])
            total = 0
            for name in names:
                with self.subTest(file=name):
                    with open(os.path.join(self.tmp.name, name), "rb") as a, \
                            open(os.path.join(other, name), "rb") as b:
                        data = a.read()
                        self.assertEqual(data, b.read())
                    total += len(data)
            self.assertLess(total, 16 * 2**20)
            subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_models.py"),
                            "--out", other, "--seed", "1"], check=True)
            for name in names[:4]:
                with self.subTest(seed=1, file=name):
                    with open(os.path.join(self.tmp.name, name), "rb") as a, \
                            open(os.path.join(other, name), "rb") as b:
                        self.assertNotEqual(a.read(), b.read())
        vocab = len(self.ref.tok.pieces)
        self.assertTrue(1000 <= vocab <= 2000, vocab)

    def test_prompt_cut_like_the_library(self):
        self.assertEqual(R.Pipeline.prompt_bytes(b"ab\x00cd"), b"ab")
        self.assertEqual(len(R.Pipeline.prompt_bytes(b"x" * 2000)), 1023)


if __name__ == "__main__":
    unittest.main()
