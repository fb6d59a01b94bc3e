#!/usr/bin/python3
"""Writes a model directory of realistic size for benchmarks.

    /usr/bin/python3 tools/make_bench_models.py --out DIR [--depth N] [--text-depth N]
        [--width N] [--vocab N] [--dec-width N] [--seed N]
    /usr/bin/python3 tools/make_bench_models.py --tokenizer-only FILE --vocab N

The graphs meet the same tensor contracts as the demo directory
(docs/model-directory.md) at the scale of real models:

- text encoder: learned token and position embeddings over a synthetic
  vocabulary of --vocab pieces, --text-depth pre-norm attention layers of
  width 1024 (16 heads, 4096-wide GELU MLP) with the mask as an additive bias;
- transformer: a DiT over the n+1 text rows and the 645 latent frames in one
  joint attention, --depth layers of --width (64-wide heads, 4x MLP), each
  modulated (shift, scale, gate) from the timestep and the pooled projection;
- decoder: a convolution, then four transposed-convolution stages of stride
  8, 8, 8 and 4 (the 2048-fold upsampling), each followed by a residual unit,
  halving the channels from --dec-width, and a final convolution to two
  channels through tanh.

The weights are seeded random numbers, so the clip is noise; only the sizes
and the amount of work are realistic. The defaults make about 300 million
transformer parameters; every file stays below the 2 GB that a single ONNX
protobuf can hold. The same arguments always give the same bytes.
"""

import argparse
import collections
import json
import os
import re
import sys
import time

import numpy as np
from onnx import TensorProto, helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_models  # noqa: E402
import ovtune_contract as C  # noqa: E402
from make_models import IR_VERSION, OPSET, GraphBuilder, io  # noqa: E402
from ovtune_contract import CHANNELS, FRAMES, HIDDEN, MAX_TOKENS  # noqa: E402

STAGES = (8, 8, 8, 4)  # 2048 samples per latent frame
PROTO_LIMIT = 2 ** 31 - 1
MARK = "\u2581"


class Builder(GraphBuilder):
    """GraphBuilder with seeded float32 weights, counted as they are made."""

    def __init__(self, rng):
        super().__init__()
        self.rng = rng
        self.params = 0

    def weight(self, shape, std, hint="w"):
        a = self.rng.standard_normal(shape, dtype=np.float32)
        a *= np.float32(std)
        self.params += a.size
        return self.const(a, hint)

    def dense(self, x, n_in, n_out, hint, bias=True, gain=1.0):
        y = self.op("MatMul", [x, self.weight((n_in, n_out), gain / np.sqrt(n_in), hint)])
        if bias:
            y = self.op("Add", [y, self.weight((n_out,), 0.02, hint + "_b")])
        return y

    def ones(self, n):
        return self.const(np.ones(n, np.float32), "ones")

    def zeros(self, n):
        return self.const(np.zeros(n, np.float32), "zeros")

    def layer_norm(self, x, d, affine=True):
        scale = self.const(1.0 + 0.05 * self.rng.standard_normal(d, dtype=np.float32), "ln_s") \
            if affine else self.ones(d)
        bias = self.weight((d,), 0.02, "ln_b") if affine else self.zeros(d)
        return self.op("LayerNormalization", [x, scale, bias], axis=-1, epsilon=1e-6)

    def gelu(self, x):
        e = self.op("Erf", [self.op("Mul", [x, self.const(1 / np.sqrt(2), "rsqrt2")])])
        return self.op("Mul", [self.op("Mul", [x, self.const(0.5, "half")]),
                               self.op("Add", [e, self.const(1.0, "one")])])

    def silu(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def attention(self, x, d, heads, bias=None):
        """Multi-head self-attention over [B, T, d]; bias broadcasts to [B, H, T, T]."""
        dh = d // heads
        split = self.const([0, -1, heads, dh], "heads", np.int64)

        def proj(hint, perm):
            y = self.op("Reshape", [self.dense(x, d, d, hint), split])
            return self.op("Transpose", [y], perm=perm)

        q = proj("wq", [0, 2, 1, 3])                                   # [B, H, T, dh]
        k = proj("wk", [0, 2, 3, 1])                                   # [B, H, dh, T]
        v = proj("wv", [0, 2, 1, 3])
        s = self.op("Mul", [self.op("MatMul", [q, k]), self.const(1 / np.sqrt(dh), "scale")])
        if bias is not None:
            s = self.op("Add", [s, bias])
        a = self.op("MatMul", [self.op("Softmax", [s], axis=-1), v])  # [B, H, T, dh]
        a = self.op("Reshape", [self.op("Transpose", [a], perm=[0, 2, 1, 3]),
                                self.const([0, -1, d], "merge", np.int64)])
        return self.dense(a, d, d, "wo")

    def mlp(self, x, d, ratio=4):
        return self.dense(self.gelu(self.dense(x, d, ratio * d, "w1")), ratio * d, d, "w2")

    def model(self, graph_name, inputs, outputs):
        graph = helper.make_graph(self.nodes, graph_name, inputs, outputs, self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="ovtune-make-bench-models", producer_version="1")
        m.ir_version = IR_VERSION
        return m



def text_encoder(rng, vocab, depth, heads=16):
    g = Builder(rng)
    d = HIDDEN
    tok = g.op("Gather", [g.weight((vocab, d), 1.0, "tok_emb"), "input_ids"], axis=0)
    shape = g.op("Shape", ["input_ids"])
    n = g.op("Gather", [shape, g.const(1, "axis", np.int64)], axis=0)
    pos_ids = g.op("Range", [g.const(0, "zero", np.int64), n, g.const(1, "one", np.int64)])
    pos = g.op("Gather", [g.weight((MAX_TOKENS, d), 0.5, "pos_emb"), pos_ids], axis=0)
    x = g.op("Add", [tok, pos])                                        # [1, n, d]
    m = g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)         # [1, n]
    bias = g.op("Mul", [g.op("Sub", [g.const(1.0, "one"), m]), g.const(-1e9, "neg")])
    bias = g.op("Unsqueeze", [bias, g.const([1, 2], "axes", np.int64)])  # [1, 1, 1, n]
    for _ in range(depth):
        x = g.op("Add", [x, g.attention(g.layer_norm(x, d), d, heads, bias)])
        x = g.op("Add", [x, g.mlp(g.layer_norm(x, d), d)])
    g.op("Identity", [g.layer_norm(x, d)], out="last_hidden_state")
    return g.model("ovtune_bench_text_encoder", *io(C.TEXT_ENCODER)), g.params


def sinusoid(g, x, n_freq, max_period=10000.0):
    """[..., 1] to [..., 2 n_freq]: sines and cosines over geometric frequencies."""
    freqs = np.exp(-np.log(max_period) * np.arange(n_freq) / n_freq).astype(np.float32)
    a = g.op("Mul", [x, g.const(freqs, "freqs")])
    return g.op("Concat", [g.op("Sin", [a]), g.op("Cos", [a])], axis=-1)


def transformer(rng, depth, d):
    heads = d // 64
    g = Builder(rng)
    # Conditioning vector per branch: timestep and pooled projection.
    t = g.op("Unsqueeze", [g.op("Mul", ["timestep", g.const(1000.0, "t_scale")]),
                           g.const([1], "axes", np.int64)])            # [1, 1]
    temb = g.dense(g.silu(g.dense(sinusoid(g, t, 128), 256, d, "t1")), d, d, "t2")
    pemb = g.dense(g.silu(g.dense("pooled_projections", HIDDEN, d, "p1")), d, d, "p2")
    c = g.silu(g.op("Add", [temb, pemb]))                                # [2, d]
    # Tokens: the text rows, then the latent frames with their positions.
    txt = g.op("Add", [g.dense("encoder_hidden_states", HIDDEN, d, "ctx"),
                       g.dense("txt_ids", 3, d, "txt_pos", bias=False)])  # [2, L, d]
    img_pos = g.op("Cast", ["img_ids"], to=TensorProto.FLOAT)           # [2, 645, 3]
    frame = g.op("Slice", [img_pos, g.const([0], "s", np.int64), g.const([1], "e", np.int64),
                           g.const([2], "ax", np.int64)])                # [2, 645, 1]
    img = g.op("Add", [g.dense("hidden_states", CHANNELS, d, "x_in"), sinusoid(g, frame, d // 2)])
    x = g.op("Concat", [txt, img], axis=1)                              # [2, L + 645, d]
    mod_shape = g.const([0, 6, 1, d], "mod_shape", np.int64)
    for _ in range(depth):
        mod = g.op("Reshape", [g.dense(c, d, 6 * d, "ada", gain=0.5), mod_shape])  # [2, 6, 1, d]
        shift1, scale1, gate1, shift2, scale2, gate2 = (
            g.op("Gather", [mod, g.const(i, "i", np.int64)], axis=1) for i in range(6))

        def modulate(h, shift, scale):
            return g.op("Add", [g.op("Mul", [h, g.op("Add", [scale, g.const(1.0, "one")])]), shift])

        h = modulate(g.layer_norm(x, d, affine=False), shift1, scale1)
        x = g.op("Add", [x, g.op("Mul", [g.attention(h, d, heads), gate1])])
        h = modulate(g.layer_norm(x, d, affine=False), shift2, scale2)
        x = g.op("Add", [x, g.op("Mul", [g.mlp(h, d), gate2])])
    fin = g.op("Reshape", [g.dense(c, d, 2 * d, "final_ada", gain=0.5),
                           g.const([0, 2, 1, d], "fin_shape", np.int64)])
    shift = g.op("Gather", [fin, g.const(0, "i", np.int64)], axis=1)
    scale = g.op("Gather", [fin, g.const(1, "i", np.int64)], axis=1)
    h = g.op("Add", [g.op("Mul", [g.layer_norm(x, d, affine=False),
                                  g.op("Add", [scale, g.const(1.0, "one")])]), shift])
    h = g.op("Slice", [h, g.const([-FRAMES], "s", np.int64),
                       g.const([np.iinfo(np.int64).max], "e", np.int64),
                       g.const([1], "ax", np.int64)])                     # [2, 645, d]
    g.op("Identity", [g.dense(h, d, CHANNELS, "x_out", gain=0.5)], out="noise_pred")
    return g.model("ovtune_bench_transformer", *io(C.TRANSFORMER)), g.params


def waveform_decoder(rng, width):
    g = Builder(rng)

    def conv(x, c_in, c_out, k, dilation=1):
        w = g.weight((c_out, c_in, k), 1.0 / np.sqrt(c_in * k), "conv_w")
        b = g.weight((c_out,), 0.02, "conv_b")
        p = dilation * (k - 1) // 2
        return g.op("Conv", [x, w, b], kernel_shape=[k], pads=[p, p], dilations=[dilation])

    def up(x, c_in, c_out, s):
        # Kernel 2s with s/2 padding on each side: exactly s outputs per input.
        w = g.weight((c_in, c_out, 2 * s), 1.0 / np.sqrt(c_in * 2), "up_w")
        b = g.weight((c_out,), 0.02, "up_b")
        return g.op("ConvTranspose", [x, w, b], kernel_shape=[2 * s], strides=[s],
                    pads=[s // 2, s // 2])

    x = conv("latents", CHANNELS, width, 7)                              # [1, width, 645]
    c = width
    for s in STAGES:
        x = up(g.silu(x), c, c // 2, s)
        c //= 2
        r = conv(g.silu(conv(g.silu(x), c, c, 7)), c, c, 1)
        x = g.op("Add", [x, r])
    y = conv(g.silu(x), c, 2, 7)                                         # [1, 2, 1320960]
    g.op("Tanh", [g.op("Mul", [y, g.const(0.3, "gain")])], out="waveform")
    return g.model("ovtune_bench_vae_decode", *io(C.VAE_DECODER)), g.params


# --- Vocabulary -----------------------------------------------------------------

LETTERS = "etaoinshrdlcumwfgypbvkjxqz"
LETTER_P = np.array([12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8, 2.4,
                     2.4, 2.2, 2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.2, 0.2, 0.1, 0.1])


def synthetic_vocab(size, seed, corpus):
    """[(piece, score)] by id in the layout of a trained vocabulary: pad, end and
    unknown first (empty, as the exporter writes control symbols), then the
    pieces by falling score. The corpus's words come first, so English prompts
    split into whole words; every printable ASCII character is a piece of its
    own, so any ASCII prompt is covered; the rest are made-up letter strings."""
    if size < 200:
        raise SystemExit("--vocab must be at least 200")
    words = collections.Counter()
    if corpus and os.path.exists(corpus):
        with open(corpus, encoding="utf-8") as f:
            for w in re.findall(r"[A-Za-z]+|[0-9]+", f.read()):
                words[w] += 1
    singles = [MARK] + [chr(c) for c in range(0x21, 0x7f)]
    seen = set(singles)
    ranked = []
    for w, _ in sorted(words.items(), key=lambda kv: (-kv[1], kv[0])):
        for p in (MARK + w, w):
            if p not in seen:
                seen.add(p)
                ranked.append(p)
    budget = size - 3 - len(singles)
    ranked = ranked[:budget]
    rng = np.random.RandomState(seed & 0xFFFFFFFF)
    p = LETTER_P / LETTER_P.sum()
    while len(ranked) < budget:
        count = budget - len(ranked)
        lengths = rng.randint(2, 9, size=2 * count + 64)
        starts = rng.rand(2 * count + 64) < 0.5
        letters = rng.choice(len(LETTERS), size=int(lengths.sum()), p=p)
        pos = 0
        for n, word_start in zip(lengths, starts):
            piece = (MARK if word_start else "") + "".join(LETTERS[i] for i in letters[pos:pos + n])
            pos += n
            if piece not in seen:
                seen.add(piece)
                ranked.append(piece)
                if len(ranked) == budget:
                    break
    entries = [("", 0.0), ("", 0.0), ("", 0.0)]
    entries += [(piece, round(-2.0 - float(np.log1p(r)), 6)) for r, piece in enumerate(ranked)]
    low = -3.0 - float(np.log1p(len(ranked)))
    entries += [(c, round(low - 0.001 * i, 6)) for i, c in enumerate(singles)]
    return entries


def write_tokenizer(path, size, seed, corpus):
    entries = synthetic_vocab(size, seed, corpus)
    doc = {"model": {"type": "Unigram", "unk_id": 2, "vocab": [[p, s] for p, s in entries]}}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, separators=(",", ":"))
    return len(entries)


def save(model, path):
    data = model.SerializeToString()
    if len(data) > PROTO_LIMIT:
        raise SystemExit("%s would be %.2f GB, over the protobuf limit; lower --depth or --width"
                         % (path, len(data) / 1e9))
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", help="directory to write (created if needed)")
    ap.add_argument("--seed", type=int, default=0, help="seed of every weight (default 0)")
    ap.add_argument("--depth", type=int, default=16, help="transformer layers (default 16)")
    ap.add_argument("--width", type=int, default=1024, help="transformer width (default 1024)")
    ap.add_argument("--text-depth", type=int, default=12, help="text encoder layers (default 12)")
    ap.add_argument("--vocab", type=int, default=32000, help="vocabulary pieces (default 32000)")
    ap.add_argument("--dec-width", type=int, default=512,
                    help="decoder channels before the first upsampling (default 512)")
    ap.add_argument("--corpus", default=os.path.join(HERE, "data", "corpus.txt"),
                    help="text whose words become the first pieces")
    ap.add_argument("--tokenizer-only", metavar="FILE", help="write only a tokenizer.json")
    args = ap.parse_args(argv)
    if args.tokenizer_only:
        n = write_tokenizer(args.tokenizer_only, args.vocab, args.seed, args.corpus)
        print("%s: %d pieces" % (args.tokenizer_only, n))
        return 0
    if not args.out:
        ap.error("--out is required")
    if args.width % 64 or args.dec_width % 16 or min(args.depth, args.text_depth) < 1:
        ap.error("--width must be a multiple of 64, --dec-width of 16, depths at least 1")

    os.makedirs(args.out, exist_ok=True)
    seeds = np.random.SeedSequence([args.seed & 0xFFFFFFFF, 0x6F62]).spawn(5)
    rngs = [np.random.Generator(np.random.PCG64(s)) for s in seeds]
    t0 = time.time()
    vocab = write_tokenizer(os.path.join(args.out, C.TOKENIZER_FILE), args.vocab,
                            int(seeds[4].generate_state(1)[0]), args.corpus)
    jobs = ((C.TEXT_ENCODER.file, lambda: text_encoder(rngs[0], vocab, args.text_depth)),
            (C.TRANSFORMER.file, lambda: transformer(rngs[1], args.depth, args.width)),
            (C.VAE_DECODER.file, lambda: waveform_decoder(rngs[2], args.dec_width)))
    for name, make in jobs:
        model, params = make()
        size = save(model, os.path.join(args.out, name))
        del model
        print("%-24s %7.1fM parameters %8.1f MB" % (name, params / 1e6, size / 1e6))
    legacy = np.random.RandomState(np.random.MT19937(seeds[3]))
    C.write_small_weights(os.path.join(args.out, C.SMALL_WEIGHTS_FILE),
                          make_models.small_weights(legacy))
    print("%-24s %7d pieces; written in %.1f s" % (C.TOKENIZER_FILE, vocab, time.time() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
