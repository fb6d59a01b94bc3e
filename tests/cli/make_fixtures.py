#!/usr/bin/python3
"""Writes model directories for the tool's tests, each derived from the demo
directory: one broken in a single way per case, and one whose transformer is
slow enough to interrupt during sampling. Unchanged files are symbolic links
to the demo directory.

    make_fixtures.py --demo DIR --out DIR
"""
import argparse
import os
import shutil
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import ovtune_contract as C  # noqa: E402

FILES = C.MODEL_FILES


def start(out, name, demo, replaced=()):
    d = os.path.join(out, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for f in FILES:
        if f not in replaced:
            os.symlink(os.path.join(demo, f), os.path.join(d, f))
    return d


def graph_input(model, name):
    return next(i for i in model.graph.input if i.name == name)


def rename_input(model, old, new):
    graph_input(model, old).name = new
    for node in model.graph.node:
        node.input[:] = [new if x == old else x for x in node.input]


def retype_input(model, name, elem_type):
    """Declares the input with another element type and casts it back, so that
    the graph still opens and only its interface is wrong."""
    inp = graph_input(model, name)
    original = inp.type.tensor_type.elem_type
    inp.type.tensor_type.elem_type = elem_type
    inner = name + "_as_declared_before"
    for node in model.graph.node:
        node.input[:] = [inner if x == name else x for x in node.input]
    model.graph.node.insert(0, helper.make_node("Cast", [name], [inner], to=original))


def shrink_last_dim(model, name, size):
    """Declares a smaller last dimension and pads back up to the old one."""
    dims = graph_input(model, name).type.tensor_type.shape.dim
    full = dims[-1].dim_value
    dims[-1].dim_value = size
    rank = len(dims)
    pads = [0] * (2 * rank)
    pads[-1] = full - size
    inner = name + "_padded"
    for node in model.graph.node:
        node.input[:] = [inner if x == name else x for x in node.input]
    model.graph.initializer.append(
        numpy_helper.from_array(np.array(pads, dtype=np.int64), name + "_pads"))
    model.graph.node.insert(0, helper.make_node("Pad", [name, name + "_pads"], [inner]))


def fix_dim(model, symbol, size):
    for vi in list(model.graph.input) + list(model.graph.output):
        for d in vi.type.tensor_type.shape.dim:
            if d.dim_param == symbol:
                d.ClearField("dim_param")
                d.dim_value = size


def free_dim(model, name, axis, symbol):
    d = graph_input(model, name).type.tensor_type.shape.dim[axis]
    d.ClearField("dim_value")
    d.dim_param = symbol


def transpose_output(model, name, perm):
    """Gives the output as the same elements in another arrangement, and
    declares it so."""
    out = next(o for o in model.graph.output if o.name == name)
    inner = name + "_before_transpose"
    for node in model.graph.node:
        node.output[:] = [inner if x == name else x for x in node.output]
    model.graph.node.append(helper.make_node("Transpose", [inner], [name], perm=perm))
    dims = out.type.tensor_type.shape.dim
    sizes = [d.dim_param or d.dim_value for d in dims]
    for d, i in zip(dims, perm):
        d.Clear()
        if isinstance(sizes[i], str):
            d.dim_param = sizes[i]
        else:
            d.dim_value = sizes[i]


def slow_down(model, source, rows, cols, width, rounds):
    """Adds matrix products that depend on the input `source`, so that every
    run takes a noticeable time, and mixes a vanishing share of them into the
    output so that the runtime keeps them."""
    out = model.graph.output[0].name
    p = "slow_" + source + "_"
    rng = np.random.default_rng(0)
    w = (rng.standard_normal((cols, width)) * 0.01).astype(np.float32)
    model.graph.initializer.extend([
        numpy_helper.from_array(w, p + "w"),
        numpy_helper.from_array(np.array([rows, cols], dtype=np.int64), p + "shape"),
        numpy_helper.from_array(np.array(1e-30, dtype=np.float32), p + "tiny"),
    ])
    nodes = [
        helper.make_node("Reshape", [source, p + "shape"], [p + "x"]),
        helper.make_node("MatMul", [p + "x", p + "w"], [p + "a0"]),
    ]
    prev = p + "a0"
    for i in range(rounds):
        nodes += [
            helper.make_node("Transpose", [prev], [f"{p}t{i}"]),
            helper.make_node("MatMul", [prev, f"{p}t{i}"], [f"{p}g{i}"]),
            helper.make_node("MatMul", [f"{p}g{i}", prev], [f"{p}m{i}"]),
            helper.make_node("Tanh", [f"{p}m{i}"], [f"{p}a{i + 1}"]),
        ]
        prev = f"{p}a{i + 1}"
    nodes += [
        helper.make_node("ReduceMean", [prev], [p + "mean"], keepdims=0),
        helper.make_node("Mul", [p + "mean", p + "tiny"], [p + "s"]),
    ]
    for node in model.graph.node:
        node.output[:] = [p + "inner" if x == out else x for x in node.output]
    nodes.append(helper.make_node("Add", [p + "inner", p + "s"], [out]))
    model.graph.node.extend(nodes)


def scale_output(model, factor):
    """Multiplies the graph's output by a constant (NaN makes every sample NaN)."""
    out = model.graph.output[0].name
    inner = out + "_unscaled"
    for node in model.graph.node:
        node.output[:] = [inner if x == out else x for x in node.output]
    model.graph.initializer.append(
        numpy_helper.from_array(np.array(factor, dtype=np.float32), out + "_factor"))
    model.graph.node.append(helper.make_node("Mul", [inner, out + "_factor"], [out]))


def edit_model(demo, d, file, edit):
    model = onnx.load(os.path.join(demo, file))
    edit(model)
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(d, file))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--demo", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    demo = os.path.abspath(args.demo)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)

    d = start(out, "renamed_input", demo, ["onnx_text_encoder.onnx"])
    edit_model(demo, d, "onnx_text_encoder.onnx",
               lambda m: rename_input(m, "attention_mask", "mask"))

    d = start(out, "wrong_type", demo, ["onnx_transformer.onnx"])
    edit_model(demo, d, "onnx_transformer.onnx",
               lambda m: retype_input(m, "img_ids", TensorProto.FLOAT))

    d = start(out, "wrong_size", demo, ["onnx_vae_decode.onnx"])
    edit_model(demo, d, "onnx_vae_decode.onnx", lambda m: shrink_last_dim(m, "latents", 640))

    d = start(out, "fixed_n", demo, ["onnx_text_encoder.onnx"])
    edit_model(demo, d, "onnx_text_encoder.onnx", lambda m: fix_dim(m, "n", 16))

    # Usable, but only a run can tell whether the batch really is 1.
    d = start(out, "free_batch", demo, ["onnx_vae_decode.onnx"])
    edit_model(demo, d, "onnx_vae_decode.onnx", lambda m: free_dim(m, "latents", 0, "batch"))

    # The states as [1, 1024, n]: the element count of [1, n, 1024].
    d = start(out, "transposed_output", demo, ["onnx_text_encoder.onnx"])
    edit_model(demo, d, "onnx_text_encoder.onnx",
               lambda m: transpose_output(m, "last_hidden_state", [0, 2, 1]))

    start(out, "missing_file", demo, ["tokenizer.json"])

    d = start(out, "bad_small", demo, [C.SMALL_WEIGHTS_FILE])
    with open(os.path.join(demo, C.SMALL_WEIGHTS_FILE), "rb") as f:
        data = bytearray(f.read())
    struct.pack_into("<I", data, C.weight_count_offset("fc_b"), C.HIDDEN - 1)
    with open(os.path.join(d, C.SMALL_WEIGHTS_FILE), "wb") as f:
        f.write(data)

    d = start(out, "corrupt_model", demo, ["onnx_transformer.onnx"])
    with open(os.path.join(d, "onnx_transformer.onnx"), "wb") as f:
        f.write(b"this is not an ONNX model\n")

    # Decoders whose samples are all NaN, or far beyond full scale.
    d = start(out, "nan_decoder", demo, ["onnx_vae_decode.onnx"])
    edit_model(demo, d, "onnx_vae_decode.onnx", lambda m: scale_output(m, float("nan")))
    d = start(out, "loud_decoder", demo, ["onnx_vae_decode.onnx"])
    edit_model(demo, d, "onnx_vae_decode.onnx", lambda m: scale_output(m, 1e30))

    # Sampling steps of tens of milliseconds and a decoder of about a second:
    # long enough for a test to see each stage and to interrupt it.
    d = start(out, "slow", demo, ["onnx_transformer.onnx", "onnx_vae_decode.onnx"])
    edit_model(demo, d, "onnx_transformer.onnx",
               lambda m: slow_down(m, "hidden_states", 1290, 64, 2048, 1))
    edit_model(demo, d, "onnx_vae_decode.onnx",
               lambda m: slow_down(m, "latents", 645, 64, 8192, 20))

    # Steps of about 50 ms on an idle 8-core machine and a decoder of about
    # three, for the time-left estimate of a first clip (whose decoder has not
    # been timed yet) and for interrupting a batch between its clips.
    d = start(out, "paced", demo, ["onnx_transformer.onnx", "onnx_vae_decode.onnx"])
    edit_model(demo, d, "onnx_transformer.onnx",
               lambda m: slow_down(m, "hidden_states", 1290, 64, 2048, 3))
    edit_model(demo, d, "onnx_vae_decode.onnx",
               lambda m: slow_down(m, "latents", 1290, 32, 2048, 9))

    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
