"""ONNX graphs whose every float32 result is one IEEE operation per element.

Gather, Slice, Reshape, Transpose, Tile, Concat, Unsqueeze and Cast only move
values, and each Add and Mul rounds once, so the runtime and the numpy
reference (tests/reference/onnx_eval.py) compute the same bits: whatever
differs between the library's clip and the reference's then comes from the
library's own arithmetic between the runs. Every value the library hands
over reaches the clip:

  encoder      last_hidden_state = tile(table[input_ids], 16) + col
                                   + attention_mask * mrow
  transformer  noise_pred = hidden_states * timestep * 0.5
                            + pooled_projections     (as 16 rows of 64, gathered per frame)
                            + the duration row       (the last row of encoder_hidden_states, likewise)
                            + the first text row * 0.25 (likewise)
                            + img_ids[..., 0] * 2^-10 + the last txt_ids value
  decoder      waveform = [latents channel-major, latents frame-major * -0.25],
                          tiled 32 times: all 41,280 values in the first
                          41,280 samples of each channel
"""

import os
import sys

import numpy as np
from onnx import TensorProto, helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
import make_models as M  # noqa: E402
import ovtune_contract as C  # noqa: E402

I64_MAX = np.iinfo(np.int64).max


def encoder(rng, vocab):
    g = M.GraphBuilder()
    i64 = np.int64
    emb = g.op("Gather", [g.const(rng.normal(0, 1.0, (vocab, 64)), "table"), "input_ids"], axis=0)
    wide = g.op("Tile", [emb, g.const([1, 1, 16], "reps", i64)])                  # [1, n, 1024]
    mask = g.op("Unsqueeze", [g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT),
                              g.const([2], "axes", i64)])                        # [1, n, 1]
    masked = g.op("Mul", [mask, g.const(rng.normal(0, 0.5, M.HIDDEN), "mrow")])
    g.op("Add", [g.op("Add", [wide, g.const(rng.normal(0, 0.5, M.HIDDEN), "col")]), masked],
         out="last_hidden_state")
    vi = helper.make_tensor_value_info
    return g.model("exact_text_encoder",
                   [vi("input_ids", TensorProto.INT64, [1, "n"]),
                    vi("attention_mask", TensorProto.INT64, [1, "n"])],
                   [vi("last_hidden_state", TensorProto.FLOAT, [1, "n", M.HIDDEN])])


def transformer(rng):
    g = M.GraphBuilder()
    i64 = np.int64
    rows = g.const([2, 16, 64], "rows", i64)

    def per_frame(x):
        """[2, 1024] or [2, 1, 1024] as 16 rows of 64, one row per frame."""
        order = g.const(rng.integers(0, 16, M.FRAMES), "order", i64)
        return g.op("Gather", [g.op("Reshape", [x, rows]), order], axis=1)      # [2, 645, 64]

    def row(start, end):
        return g.op("Slice", ["encoder_hidden_states", g.const([start], "start", i64),
                              g.const([end], "end", i64), g.const([1], "axis", i64)])

    x = g.op("Mul", [g.op("Mul", ["hidden_states", "timestep"]), g.const(0.5, "half")])
    x = g.op("Add", [x, per_frame("pooled_projections")])
    x = g.op("Add", [x, per_frame(row(-1, I64_MAX))])
    x = g.op("Add", [x, g.op("Mul", [per_frame(row(0, 1)), g.const(0.25, "quarter")])])
    img = g.op("Slice", ["img_ids", g.const([0], "c0", i64), g.const([1], "c1", i64), g.const([2], "ax", i64)])
    x = g.op("Add", [x, g.op("Mul", [g.op("Cast", [img], to=TensorProto.FLOAT), g.const(2.0 ** -10, "step")])])
    txt = g.op("Slice", ["txt_ids", g.const([-1, 2], "t0", i64), g.const([I64_MAX, 3], "t1", i64),
                         g.const([1, 2], "tax", i64)])                           # [2, 1, 1]
    g.op("Add", [x, txt], out="noise_pred")
    vi = helper.make_tensor_value_info
    return g.model("exact_transformer",
                   [vi("hidden_states", TensorProto.FLOAT, [2, M.FRAMES, M.CHANNELS]),
                    vi("timestep", TensorProto.FLOAT, [1]),
                    vi("pooled_projections", TensorProto.FLOAT, [2, M.HIDDEN]),
                    vi("encoder_hidden_states", TensorProto.FLOAT, [2, "m", M.HIDDEN]),
                    vi("txt_ids", TensorProto.FLOAT, [2, "m", 3]),
                    vi("img_ids", TensorProto.INT64, [2, M.FRAMES, 3])],
                   [vi("noise_pred", TensorProto.FLOAT, [2, M.FRAMES, M.CHANNELS])])


def decoder():
    g = M.GraphBuilder()
    i64 = np.int64
    flat = g.const([1, 1, M.FRAMES * M.CHANNELS], "flat", i64)
    by_channel = g.op("Reshape", ["latents", flat])
    by_frame = g.op("Reshape", [g.op("Transpose", ["latents"], perm=[0, 2, 1]), flat])
    both = g.op("Concat", [by_channel, g.op("Mul", [by_frame, g.const(-0.25, "gain")])], axis=1)
    g.op("Tile", [both, g.const([1, 1, M.SAMPLES // (M.FRAMES * M.CHANNELS)], "reps", i64)], out="waveform")
    vi = helper.make_tensor_value_info
    return g.model("exact_vae_decode",
                   [vi("latents", TensorProto.FLOAT, [1, M.CHANNELS, M.FRAMES])],
                   [vi("waveform", TensorProto.FLOAT, [1, 2, M.SAMPLES])])


def write_graphs(out, vocab, seed=0):
    """The three model files in out, for a vocabulary of vocab pieces."""
    rng = np.random.default_rng(seed)
    for model, name in ((encoder(rng, vocab), C.TEXT_ENCODER.file),
                        (transformer(rng), C.TRANSFORMER.file),
                        (decoder(), C.VAE_DECODER.file)):
        M.save(model, os.path.join(out, name))
