#!/usr/bin/python3
"""Writes a complete ovtune model directory of small, seeded demo models.

    /usr/bin/python3 tools/make_models.py --out DIR [--seed N] [--size demo]

The directory holds the three ONNX graphs, the small-weights file and the
vocabulary. The graphs are tiny but every input reaches the output, so the
library can be exercised end to end and prompts, lengths and seeds all change
the clip. The same arguments always give the same bytes.
"""

import argparse
import dataclasses
import os
import shutil
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ovtune_contract as C  # noqa: E402
from ovtune_contract import (CHANNELS, DUR_FEATURES, FRAMES, HIDDEN, MAX_TOKENS,  # noqa: E402,F401
                             PE_FREQS, SAMPLES, SAMPLES_PER_FRAME as HOP)

OPSET = 17
IR_VERSION = 8  # accepted by ONNX Runtime 1.27



@dataclasses.dataclass(frozen=True)
class Profile:
    """Sizes of the graphs' inner layers; the outer shapes are fixed."""
    vocab_size: int      # pieces in the trained vocabulary
    text_dim: int        # width of the token and position embeddings
    ctx_dim: int         # width of the transformer's conditioning vector
    hs_gain: float       # noise_pred's dependence on hidden_states
    cond_gain: float     # bound of the conditioning term of noise_pred
    out_gain: float      # decoder level before the soft limit


PROFILES = {
    "demo": Profile(vocab_size=1500, text_dim=16, ctx_dim=8,
                    hs_gain=0.25, cond_gain=0.45, out_gain=0.05),
}


def f32(a):
    return np.ascontiguousarray(np.asarray(a, dtype=np.float32))


class GraphBuilder:
    """Collects nodes and initializers with generated, unique names."""

    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return "%s_%d" % (hint, self.count)

    def const(self, value, hint="c", dtype=np.float32):
        name = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, op_type, inputs, hint=None, out=None, **attrs):
        out = out or self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], **attrs))
        return out

    def model(self, graph_name, inputs, outputs):
        graph = helper.make_graph(self.nodes, graph_name, inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="ovtune-make-models", producer_version="1")
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model)
        return model


# What the library names "n" and "n+1", as the graphs name them.
GRAPH_SYMS = {"n": "n", "n+1": "n_plus_1"}


def io(model):
    """The contract's inputs and output of model, as graph inputs and outputs."""
    return ([C.value_info(t, GRAPH_SYMS) for t in model.inputs],
            [C.value_info(model.output, GRAPH_SYMS)])


def seq_len(g, tensor, axis):
    """Runtime length of one axis, as an int64 scalar."""
    shape = g.op("Shape", [tensor])
    return g.op("Gather", [shape, g.const(axis, "axis", np.int64)], axis=0)


def text_encoder(rng, p, vocab):
    """last_hidden_state = tanh((tok + pos + ctx/2 + mask*mvec) @ W + b).

    tok and pos are embeddings of the id and of its place; ctx is the masked
    mean of tok + pos over the sequence (divided by count + 1 so an all-zero
    mask stays finite), which makes every row depend on the whole prompt and
    on the mask.
    """
    d = p.text_dim
    g = GraphBuilder()
    tok = g.op("Gather", [g.const(rng.normal(0, 1.0, (vocab, d)), "tok_emb"), "input_ids"], axis=0)
    n = seq_len(g, "input_ids", 1)
    pos_ids = g.op("Range", [g.const(0, "zero", np.int64), n, g.const(1, "one", np.int64)])
    pos = g.op("Gather", [g.const(rng.normal(0, 0.7, (MAX_TOKENS, d)), "pos_emb"), pos_ids], axis=0)
    x = g.op("Add", [tok, pos])                                            # [1, n, d]
    m = g.op("Unsqueeze", [g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT),
                           g.const([2], "axes", np.int64)])                # [1, n, 1]
    axes1 = g.const([1], "axes", np.int64)
    total = g.op("ReduceSum", [g.op("Mul", [x, m]), axes1], keepdims=1)   # [1, 1, d]
    count = g.op("ReduceSum", [m, axes1], keepdims=1)                      # [1, 1, 1]
    ctx = g.op("Div", [total, g.op("Add", [count, g.const(1.0, "one")])])
    z = g.op("Add", [g.op("Add", [x, g.op("Mul", [ctx, g.const(0.5, "half")])]),
                     g.op("Mul", [m, g.const(rng.normal(0, 0.5, d), "mask_vec")])])
    w = g.const(rng.normal(0, 0.6 / np.sqrt(d), (d, HIDDEN)), "proj_w")
    b = g.const(rng.normal(0, 0.1, HIDDEN), "proj_b")
    g.op("Tanh", [g.op("Add", [g.op("MatMul", [z, w]), b])], out="last_hidden_state")
    return g.model("ovtune_text_encoder", *io(C.TEXT_ENCODER))


def transformer(rng, p):
    """noise_pred = hs_gain * hidden_states + cond_gain * tanh(feat @ Wo + cvec @ Wc).

    cvec [2, 1, k] gathers the conditioning of each branch: a position-weighted
    mean of tanh(encoder_hidden_states @ Wk + txt_ids @ Wt) over its rows (the
    duration row included), tanh(pooled_projections @ Wp) and sin(timestep * tf
    + tph). feat = sin(img_ids @ Wi + cvec) turns it into a pattern that moves
    over the 645 frames. The small hs_gain keeps the guided Euler steps
    contracting, so rounding differences shrink instead of growing.
    """
    k = p.ctx_dim
    g = GraphBuilder()
    wk = g.const(rng.normal(0, 1.2 / np.sqrt(HIDDEN), (HIDDEN, k)), "enc_w")
    wt = g.const(rng.normal(0, 0.5, (3, k)), "txt_w")
    rows = g.op("Tanh", [g.op("Add", [g.op("MatMul", ["encoder_hidden_states", wk]),
                                      g.op("MatMul", ["txt_ids", wt])])])  # [2, L, k]
    length = seq_len(g, "encoder_hidden_states", 1)
    r = g.op("Cast", [g.op("Range", [g.const(0, "zero", np.int64), length,
                                     g.const(1, "one", np.int64)])], to=TensorProto.FLOAT)
    rw = g.op("Add", [g.const(1.0, "one"), g.op("Mul", [g.const(0.5, "half"), g.op(
        "Sin", [g.op("Mul", [r, g.const(0.9, "row_freq")])])])])           # [L]
    rw = g.op("Unsqueeze", [rw, g.const([1], "axes", np.int64)])          # [L, 1]
    ctx = g.op("ReduceMean", [g.op("Mul", [rows, rw])], axes=[1], keepdims=1)  # [2, 1, k]
    wp = g.const(rng.normal(0, 1.0 / np.sqrt(HIDDEN), (HIDDEN, k)), "pool_w")
    pp = g.op("Unsqueeze", [g.op("Tanh", [g.op("MatMul", ["pooled_projections", wp])]),
                            g.const([1], "axes", np.int64)])               # [2, 1, k]
    temb = g.op("Sin", [g.op("Add", [g.op("Mul", ["timestep", g.const(rng.uniform(1.0, 3.0, k), "t_freq")]),
                                     g.const(rng.uniform(0, np.pi, k), "t_phase")])])  # [k]
    cvec = g.op("Add", [g.op("Add", [ctx, pp]), temb])                     # [2, 1, k]
    # Per coordinate 0.001..0.008 rad per frame: a few radians over the clip.
    wi = g.const(rng.uniform(0.001, 0.008, (3, k)) * rng.choice([-1.0, 1.0], (3, k)), "img_w")
    imgf = g.op("MatMul", [g.op("Cast", ["img_ids"], to=TensorProto.FLOAT), wi])  # [2, 645, k]
    feat = g.op("Sin", [g.op("Add", [imgf, g.op("Mul", [cvec, g.const(1.5, "c_gain")])])])
    wo = g.const(rng.normal(0, 1.0 / np.sqrt(k), (k, CHANNELS)), "feat_w")
    wc = g.const(rng.normal(0, 1.0 / np.sqrt(k), (k, CHANNELS)), "cvec_w")
    cond = g.op("Tanh", [g.op("Add", [g.op("MatMul", [feat, wo]), g.op("MatMul", [cvec, wc])])])
    g.op("Add", [g.op("Mul", ["hidden_states", g.const(p.hs_gain, "hs_gain")]),
                 g.op("Mul", [cond, g.const(p.cond_gain, "cond_gain")])], out="noise_pred")
    return g.model("ovtune_transformer", *io(C.TRANSFORMER))


def decoder_tables(rng, p):
    """Synthesis tables k0, k1 [2, 64, 2048] of the waveform decoder.

    Channel c is a sinusoid of k_c cycles per 2048-sample frame (a multiple of
    44100/2048 Hz, so the phase repeats every frame and one table row serves
    all frames). Within a frame its amplitude fades from the frame's latent
    (k0) to the next frame's (k1) with a raised-cosine crossfade, and each
    channel is panned to its own place between left and right.
    """
    cycles = 5 + 2 * np.arange(CHANNELS)                      # 108 Hz .. 2.8 kHz
    phase = rng.uniform(0, 2 * np.pi, CHANNELS)
    s = np.arange(HOP)
    wave = np.sin(2 * np.pi * cycles[:, None] * s[None, :] / HOP + phase[:, None])
    fade_in = 0.5 - 0.5 * np.cos(np.pi * s / HOP)
    pan = rng.uniform(0.1, 0.9, CHANNELS) * (np.pi / 2)
    mix = np.stack([np.cos(pan), np.sin(pan)]) * p.out_gain   # [2, 64]
    k0 = mix[:, :, None] * wave[None] * (1 - fade_in)[None, None, :]
    k1 = mix[:, :, None] * wave[None] * fade_in[None, None, :]
    return f32(k0), f32(k1)


def waveform_decoder(rng, p):
    """waveform = tanh(x @ k0 + x_next @ k1), reshaped to [1, 2, 1320960].

    x is the latents frame-major [1, 645, 64]; x_next the same shifted by one
    frame (the last frame repeated). tanh keeps samples within ±1.
    """
    g = GraphBuilder()
    k0, k1 = decoder_tables(rng, p)
    x = g.op("Transpose", ["latents"], perm=[0, 2, 1])                    # [1, 645, 64]
    ax = g.const([1], "axes", np.int64)
    one = g.const([1], "one", np.int64)
    head = g.op("Slice", [x, one, g.const([FRAMES], "end", np.int64), ax])
    tail = g.op("Slice", [x, g.const([FRAMES - 1], "last", np.int64), g.const([FRAMES], "end", np.int64), ax])
    x_next = g.op("Concat", [head, tail], axis=1)
    y = g.op("Add", [g.op("MatMul", [x, g.const(k0, "fade_out_tab")]),
                     g.op("MatMul", [x_next, g.const(k1, "fade_in_tab")])])  # [2, 645, 2048]
    g.op("Reshape", [g.op("Tanh", [y]), g.const([1, 2, SAMPLES], "shape", np.int64)], out="waveform")
    return g.model("ovtune_vae_decode", *io(C.VAE_DECODER))


def small_weights(rng):
    """The five dense arrays, scaled so the pooled projection and the duration
    embedding come out O(1)."""
    pe_w = np.exp(rng.uniform(np.log(0.01), np.log(0.6), PE_FREQS))  # cycles per second
    dur_w = rng.normal(0, 1.0 / np.sqrt(DUR_FEATURES), (HIDDEN, DUR_FEATURES)) * 1.5
    dur_w[:, 0] /= 30.0  # the raw seconds feature runs up to 30
    return {
        "fc_w": rng.normal(0, 2.0 / np.sqrt(HIDDEN), (HIDDEN, HIDDEN)),
        "fc_b": rng.normal(0, 0.2, HIDDEN),
        "pe_w": pe_w,
        "dur_w": dur_w,
        "dur_b": rng.normal(0, 0.1, HIDDEN),
    }


write_small_weights = C.write_small_weights


def make_tokenizer(out_json, vocab_size, corpus):
    sys.path.insert(0, HERE)
    import spm_vocab
    work = tempfile.mkdtemp(prefix="ovtune-spm-")
    try:
        model = spm_vocab.train_unigram(corpus, os.path.join(work, "vocab"), vocab_size)
        spm_vocab.export_tokenizer_json(model, out_json)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def vocab_rows(tokenizer_json):
    import json
    with open(tokenizer_json, encoding="utf-8") as f:
        return len(json.load(f)["model"]["vocab"])


def save(model, path):
    # Serialised once, so that equal models give equal bytes.
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, help="directory to write (created if needed)")
    ap.add_argument("--seed", type=int, default=0, help="seed of every weight (default 0)")
    ap.add_argument("--size", choices=sorted(PROFILES), default="demo", help="model profile")
    ap.add_argument("--corpus", default=os.path.join(HERE, "data", "corpus.txt"),
                    help="text the vocabulary is trained on")
    ap.add_argument("--tokenizer", help="use this tokenizer.json instead of training one")
    args = ap.parse_args(argv)
    p = PROFILES[args.size]

    os.makedirs(args.out, exist_ok=True)
    tok_path = os.path.join(args.out, C.TOKENIZER_FILE)
    if args.tokenizer:
        if os.path.abspath(args.tokenizer) != os.path.abspath(tok_path):
            shutil.copyfile(args.tokenizer, tok_path)
    else:
        make_tokenizer(tok_path, p.vocab_size, args.corpus)
    vocab = max(vocab_rows(tok_path), 2)  # the unconditional branch feeds ids 0 and 1

    # One independent stream per file, so changing one graph leaves the others alone.
    seeds = np.random.SeedSequence([args.seed & 0xFFFFFFFF, 0x6F76]).spawn(4)
    rngs = [np.random.RandomState(np.random.MT19937(s)) for s in seeds]
    save(text_encoder(rngs[0], p, vocab), os.path.join(args.out, C.TEXT_ENCODER.file))
    save(transformer(rngs[1], p), os.path.join(args.out, C.TRANSFORMER.file))
    save(waveform_decoder(rngs[2], p), os.path.join(args.out, C.VAE_DECODER.file))
    write_small_weights(os.path.join(args.out, C.SMALL_WEIGHTS_FILE), small_weights(rngs[3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
