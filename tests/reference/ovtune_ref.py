"""Independent numpy reference of the ovtune pipeline, for the golden tests.

It shares no code with the C++ library: the tokenizer is plain Python, the
three ONNX graphs are evaluated by onnx_eval (numpy, weights read from the
.onnx initializers) and every step in between follows the library's
documented arithmetic, including its double-precision accumulations.

    ref = Pipeline("build/models/demo")
    out = ref.generate(b"soft rain", seconds=10, seed=42)
    out["wav_bytes"], out["samples"], out["record_prefix"], out["intermediates"]

Failures the library reports while generating raise PipelineError with the
library's text.
"""

import ctypes
import ctypes.util
import json
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_eval import Graph  # noqa: E402

HIDDEN = 1024
FRAMES = 645
CHANNELS = 64
SAMPLES = 1320960
MAX_IDS = 64
STEPS = 25
GUIDANCE = 4.5
RATE = 44100
MASK = 0xFFFFFFFFFFFFFFFF
MARK = b"\xe2\x96\x81"
NORM_LIMIT = 8200
SMALL_BLOCKS = (("fc_w", HIDDEN * HIDDEN), ("fc_b", HIDDEN), ("pe_w", 128),
                ("dur_w", HIDDEN * 257), ("dur_b", HIDDEN))

TOKENIZE_ERROR = "tokenize failed or prompt too long (>=64 tokens)"
SECONDS_ERROR = "seconds must be 5..30"


class PipelineError(Exception):
    """A failure the library reports; str() is its last-error text."""


# --------------------------------------------------------------------------
# Tokenizer


def _first_key_object(pairs):
    obj = {}
    for k, v in pairs:
        obj.setdefault(k, v)  # the first member with a key wins
    return obj


def _reject_constant(name):
    raise ValueError("not standard JSON: " + name)


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


class Unigram:
    """Highest-total-score segmentation over a byte trie of pieces."""

    def __init__(self):
        self.pieces = []      # bytes by id
        self.scores = []      # float by id
        self.lookup = {}      # piece bytes -> latest id
        self.max_len = 0
        self.unk_id = -1
        self.min_score = 1e30

    def add_piece(self, piece, score):
        self.pieces.append(piece)
        self.scores.append(float(score))
        if score < self.min_score:  # NaN never lowers it
            self.min_score = float(score)
        if piece:
            self.lookup[piece] = len(self.pieces) - 1
            self.max_len = max(self.max_len, len(piece))

    @classmethod
    def from_json_text(cls, text):
        doc = json.loads(text, object_pairs_hook=_first_key_object,
                         parse_constant=_reject_constant)
        model = doc.get("model") if isinstance(doc, dict) else None
        if not isinstance(model, dict) or "vocab" not in model:
            raise ValueError("missing model.vocab")
        tok = cls()
        vocab = model["vocab"]
        for entry in (vocab if isinstance(vocab, list) else []):
            piece, score = "", 0.0
            if isinstance(entry, list) and entry:
                if isinstance(entry[0], str):
                    piece = entry[0]
                if len(entry) >= 2 and _is_number(entry[1]):
                    score = float(entry[1])
            piece = piece.split("\x00", 1)[0].encode("utf-8", "surrogatepass")
            tok.add_piece(piece, score)
        unk = model.get("unk_id")
        tok.unk_id = int(unk) if _is_number(unk) else 0  # int() truncates toward 0
        return tok

    @classmethod
    def from_file(cls, path):
        with open(path, "rb") as f:
            return cls.from_json_text(f.read().decode("utf-8"))

    @staticmethod
    def normalise(text):
        """The byte buffer the lattice runs over, or None when over the limit."""
        out = bytearray()
        if not (len(text) >= 3 and text[:3] == MARK):
            out += MARK
        out += text.replace(b" ", MARK)
        return bytes(out) if len(out) <= NORM_LIMIT else None

    @staticmethod
    def char_len(b):
        if b < 0x80:
            return 1
        if b & 0xE0 == 0xC0:
            return 2
        if b & 0xF0 == 0xE0:
            return 3
        return 4

    def encode(self, text, max_ids=MAX_IDS):
        """Ids ending with 1, or None where the library returns -1."""
        if len(text) == 0:
            return [1] if max_ids > 0 else None
        if max_ids <= 1:
            return None
        buf = self.normalise(text)
        if buf is None:
            return None
        n = len(buf)
        best = [0.0] + [-1e30] * n
        prev = [0] + [-1] * n
        piece_at = [-1] * (n + 1)
        unk_score = self.min_score - 10

        def offer(e, j, p, s):
            if prev[e] < 0 or s > best[e]:
                best[e], prev[e], piece_at[e] = s, j, p

        for j in range(n):
            if prev[j] < 0:
                continue
            clen = min(self.char_len(buf[j]), n - j)
            covered = False
            for k in range(1, min(self.max_len, n - j) + 1):
                p = self.lookup.get(buf[j:j + k])
                if p is not None:
                    offer(j + k, j, p, best[j] + self.scores[p])
                    if k == clen:
                        covered = True
            if not covered and self.unk_id >= 0:
                offer(j + clen, j, self.unk_id, best[j] + unk_score)
        if prev[n] < 0:
            return None

        ids, last_unk, pos = [], False, n
        while True:
            p = piece_at[pos]
            if not (p == self.unk_id and last_unk):
                if len(ids) >= max_ids - 1:
                    return None
                ids.append(p)
                last_unk = p == self.unk_id
            if prev[pos] <= 0:
                break
            pos = prev[pos]
        return ids[::-1] + [1]


# --------------------------------------------------------------------------
# Noise


def rng_seed(seed):
    """(state, inc) for a 32-bit signed seed."""
    s = seed & MASK
    return (0x9E3779B97F4A7C15 if seed == 0 else s), s | 1


def rng_draw(state, inc):
    """One uniform in [0, 1) and the next state."""
    word = (((state >> ((state >> 59) + 5)) ^ state) * 12605985483714917081) & MASK
    w = (word >> 43) ^ word
    u = (w >> 11) * 1.1102230246251565e-16
    return u, (state * 0x5851F42D4C957F2D + inc) & MASK


def initial_latents(seed, count=FRAMES * CHANNELS):
    """The seed's noise, as float32."""
    state, inc = rng_seed(seed)
    return box_muller(state, inc, count)


def box_muller(state, inc, count):
    """count normals from Box-Muller pairs of the generator at (state, inc)."""
    out = np.empty(count, dtype=np.float64)
    for k in range(0, count, 2):
        u1, state = rng_draw(state, inc)
        while u1 <= 1e-300:
            u1, state = rng_draw(state, inc)
        u2, state = rng_draw(state, inc)
        r = math.sqrt(math.log(u1) * -2.0)
        theta = 6.283185307179586 * u2
        # glibc's sincos shares its code with sin and cos: the same bits.
        out[k] = r * math.cos(theta)
        if k + 1 < count:
            out[k + 1] = r * math.sin(theta)
    return out.astype(np.float32)


def sigmas():
    return [1.0 - (i / 24.0) * 0.96 for i in range(25)] + [0.0]


def euler_step(x, pred, sigma, sigma_next):
    """The latents after one guided step: pred holds the unconditional then the
    conditional prediction; guidance and update in double, one rounding."""
    u = pred[0].astype(np.float64)
    c = pred[1].astype(np.float64)
    v = (c - u) * GUIDANCE + u
    return (v * (sigma_next - sigma) + x.astype(np.float64)).astype(np.float32)


# --------------------------------------------------------------------------
# Small dense layers, in the library's accumulation order


def read_small_weights(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 8 or data[:4] != b"OVWB":
        raise ValueError("%s: bad magic" % path)
    pos, out = 8, {}
    for name, count in SMALL_BLOCKS:
        if len(data) - pos < 4:
            raise ValueError("%s: truncated" % path)
        (got,) = struct.unpack_from("<I", data, pos)
        if got != count:
            raise ValueError("%s: %s count %u != %u" % (path, name, got, count))
        pos += 4
        if len(data) - pos < 4 * count:
            raise ValueError("%s: truncated" % path)
        out[name] = np.frombuffer(data, "<f4", count, pos).astype(np.float32)
        pos += 4 * count
    out["fc_w"] = out["fc_w"].reshape(HIDDEN, HIDDEN)
    out["dur_w"] = out["dur_w"].reshape(HIDDEN, 257)
    return out


def dense_f64(x, w, b):
    """b + sum_k x[k] * w[:, k], in double, k ascending, one rounding."""
    acc = b.astype(np.float64)
    cols = np.ascontiguousarray(w.T, dtype=np.float64)
    xd = x.astype(np.float64)
    for k in range(w.shape[1]):
        acc = acc + xd[k] * cols[k]
    return acc.astype(np.float32)


def masked_pool(hidden, mask):
    total = np.zeros(HIDDEN, dtype=np.float64)
    count = 0
    for t in range(hidden.shape[0]):
        if mask[t] != 0:
            count += 1
            total = total + hidden[t].astype(np.float64)
    if count == 0:
        return np.zeros(HIDDEN, dtype=np.float32)
    return (total / count).astype(np.float32)


def fc_forward(x, w):
    v = dense_f64(x, w["fc_w"], w["fc_b"])
    return np.where(v > 0, v, np.float32(0.0)).astype(np.float32)  # NaN and -0.0 give +0.0


# The single-precision sine and cosine are glibc's sincosf itself, the
# function the library calls. It is not correctly rounded, and numpy has no
# way to reach it: numpy's float32 sin and cos are its own SIMD code, and for
# the demo weights' angles at 5 to 30 seconds 16% of their results are an ulp
# away from sincosf's, as are 1% of the double results rounded to float.
_LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
_LIBM.sincosf.restype = None
_LIBM.sincosf.argtypes = [ctypes.c_float, ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float)]


def sincosf(angles):
    """glibc's sincosf of each float32 angle: (sines, cosines) as float32."""
    sin, cos = ctypes.c_float(), ctypes.c_float()
    out = np.empty((2, len(angles)), np.float32)
    for i, a in enumerate(np.asarray(angles, np.float32)):
        _LIBM.sincosf(float(a), ctypes.byref(sin), ctypes.byref(cos))
        out[0, i], out[1, i] = sin.value, cos.value
    return out[0], out[1]


def duration_features(seconds, pe_w):
    """[s, sin a_i, cos a_i] with a_i = (s * pe_w[i] doubled) * pi, all float32."""
    s = np.float32(seconds)
    a = (s * pe_w).astype(np.float32)
    a = (a + a).astype(np.float32)
    a = (a * np.float32(3.1415927)).astype(np.float32)
    sin, cos = sincosf(a)
    return np.concatenate([[s], sin, cos]).astype(np.float32)


def duration_embedding(seconds, w):
    return dense_f64(duration_features(seconds, w["pe_w"]), w["dur_w"], w["dur_b"])


# --------------------------------------------------------------------------
# WAV and record


def frame_count(seconds):
    return min(seconds * RATE, SAMPLES)


def wav_header(frames):
    data = frames * 8
    return (b"RIFF" + struct.pack("<I", data + 36) + b"WAVE" + b"fmt " +
            struct.pack("<IHHIIHH", 16, 3, 2, RATE, RATE * 8, 8, 32) +
            b"data" + struct.pack("<I", data))


def wav_file(waveform, seconds):
    """The file's bytes for the decoder's [2, 1320960] output."""
    frames = frame_count(seconds)
    samples = np.ascontiguousarray(waveform[:, :frames].T).astype("<f4")  # [frames, 2]
    return wav_header(frames) + samples.tobytes()


def record_prefix(seconds, seed):
    """The record up to the took_s value, which only the library knows."""
    return '{"wav":"out_%d.wav","seconds":%d,"seed":%d,"took_s":' % (seed, seconds, seed)


# --------------------------------------------------------------------------
# Pipeline


def encoder_inputs(ids):
    """The text encoder's inputs for the conditional, then the unconditional run."""
    n = len(ids)
    blank = np.asarray([[1] + [0] * (n - 1)], np.int64)
    return [dict(input_ids=np.asarray([ids], np.int64), attention_mask=np.ones((1, n), np.int64)),
            dict(input_ids=blank, attention_mask=blank.copy())]


def conditioning(ids, inputs, states, seconds, weights):
    """Everything the transformer gets besides the latents and the noise level,
    from the encoder's inputs and [n, 1024] states of both runs."""
    n = len(ids)
    (enc_c, enc_u), masks = states, [x["attention_mask"][0] for x in inputs]
    proj_c = fc_forward(masked_pool(enc_c, masks[0]), weights)
    proj_u = fc_forward(masked_pool(enc_u, masks[1]), weights)
    dur = duration_embedding(seconds, weights)
    enc_cat = np.stack([np.vstack([enc_u, dur]), np.vstack([enc_c, dur])]).astype(np.float32)
    img = np.repeat(np.arange(FRAMES, dtype=np.int64)[:, None], 3, axis=1)
    return dict(ids=ids, n=n, enc_c=enc_c, enc_u=enc_u, pooled_proj_c=proj_c,
                pooled_proj_u=proj_u, dur_emb=dur, enc_cat=enc_cat,
                txt_ids=np.zeros((2, n + 1, 3), np.float32),
                img_ids=np.stack([img, img]))


def flow_inputs(x, sigma, cond):
    """The transformer's inputs at latents x [645, 64] and noise level sigma."""
    return dict(hidden_states=np.stack([x, x]),
                timestep=np.array([sigma], np.float32),
                pooled_projections=np.stack([cond["pooled_proj_u"], cond["pooled_proj_c"]]),
                encoder_hidden_states=cond["enc_cat"],
                txt_ids=cond["txt_ids"], img_ids=cond["img_ids"])


def decoder_inputs(latents):
    return dict(latents=np.ascontiguousarray(latents.T)[None])  # [1, 64, 645]


class Pipeline:
    """One loaded model directory."""

    def __init__(self, model_dir):
        self.model_dir = model_dir
        self.text = Graph(os.path.join(model_dir, "onnx_text_encoder.onnx"))
        self.flow = Graph(os.path.join(model_dir, "onnx_transformer.onnx"))
        self.vae = Graph(os.path.join(model_dir, "onnx_vae_decode.onnx"))
        self.weights = read_small_weights(os.path.join(model_dir, "ovtune_small.bin"))
        self.tok = Unigram.from_file(os.path.join(model_dir, "tokenizer.json"))

    @staticmethod
    def prompt_bytes(prompt):
        """What the library tokenizes: up to the first NUL, at most 1023 bytes."""
        if isinstance(prompt, str):
            prompt = prompt.encode("utf-8")
        return prompt.split(b"\x00", 1)[0][:1023]

    def encode_text(self, inputs):
        return self.text.run(**inputs)["last_hidden_state"][0].astype(np.float32)

    def conditioning(self, prompt, seconds):
        ids = self.tok.encode(self.prompt_bytes(prompt), MAX_IDS)
        if ids is None:
            raise PipelineError(TOKENIZE_ERROR)
        inputs = encoder_inputs(ids)
        states = [self.encode_text(x) for x in inputs]
        return conditioning(ids, inputs, states, seconds, self.weights)

    def sample(self, cond, seed):
        x = initial_latents(seed).reshape(FRAMES, CHANNELS)
        noise = x.copy()
        sig = sigmas()
        for i in range(STEPS):
            pred = self.flow.run(**flow_inputs(x, sig[i], cond))["noise_pred"]
            x = euler_step(x, pred, sig[i], sig[i + 1])
        return noise, x

    def decode(self, latents):
        return self.vae.run(**decoder_inputs(latents))["waveform"][0]  # [2, 1320960]

    def generate(self, prompt, seconds, seed):
        if not 5 <= seconds <= 30:
            raise PipelineError(SECONDS_ERROR)
        cond = self.conditioning(prompt, seconds)
        noise, latents = self.sample(cond, seed)
        wave = self.decode(latents)
        frames = frame_count(seconds)
        data = wav_file(wave, seconds)
        samples = np.frombuffer(data, "<f4", offset=44).reshape(frames, 2)
        inter = dict(cond, noise=noise, latents=latents, waveform=wave)
        return dict(wav_name="out_%d.wav" % seed, wav_header=data[:44], wav_bytes=data,
                    samples=samples, frames=frames,
                    record_prefix=record_prefix(seconds, seed), intermediates=inter)


_CACHE = {}


def generate(model_dir, prompt, seconds, seed):
    """Module-level convenience over a cached Pipeline per directory."""
    if model_dir not in _CACHE:
        _CACHE[model_dir] = Pipeline(model_dir)
    return _CACHE[model_dir].generate(prompt, seconds, seed)


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="Run the reference pipeline and write the WAV file.")
    ap.add_argument("model_dir")
    ap.add_argument("prompt")
    ap.add_argument("seconds", type=int)
    ap.add_argument("seed", type=int)
    ap.add_argument("--out", default=".")
    a = ap.parse_args(argv)
    try:
        r = generate(a.model_dir, a.prompt.encode("utf-8"), a.seconds, a.seed)
    except PipelineError as e:
        print(e, file=sys.stderr)
        return 1
    with open(os.path.join(a.out, r["wav_name"]), "wb") as f:
        f.write(r["wav_bytes"])
    print(r["record_prefix"] + "...}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
