#!/usr/bin/env python3
"""Writes tiny ONNX graphs with the tensor names, types and shapes libovtune
runs, for tests against the real runtime. Each subdirectory of --out holds the
three model files of one case; the tests add the other files of a model
directory.

  good/     encoder: last_hidden_state = (input_ids + attention_mask) as float
                     broadcast to [1, n, 1024], times 0.5
            transformer: noise_pred = hidden_states
            decoder: waveform = latents flattened to [1, 1, 41280], tiled to
                     [1, 2, 1320960] (both channels repeat the 41280 values)
  narrow/   the transformer gives only the first 32 channels: [2, 645, 32]
  renamed/  the encoder's inputs are called "ids" and "mask"
  transposed/ the encoder gives its states as [1, 1024, n], the same count
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import ovtune_contract as C  # noqa: E402

OPSET = 17


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(ids="input_ids", mask="attention_mask", transposed=False):
    states = "states" if transposed else "last_hidden_state"
    nodes = [
        helper.make_node("Add", [ids, mask], ["sum"]),
        helper.make_node("Cast", ["sum"], ["sum_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["sum_f", "axis2"], ["col"]),
        helper.make_node("Mul", ["col", "half"], [states]),
    ]
    shape = [1, "n", 1024]
    if transposed:
        nodes.append(helper.make_node("Transpose", [states], ["last_hidden_state"], perm=[0, 2, 1]))
        shape = [1, 1024, "n"]
    inits = [
        numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2"),
        numpy_helper.from_array(np.full((1, 1, 1024), 0.5, dtype=np.float32), "half"),
    ]
    return helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info(ids, TensorProto.INT64, [1, "n"]),
         helper.make_tensor_value_info(mask, TensorProto.INT64, [1, "n"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, shape)],
        inits)


def transformer(channels=64):
    f, i = TensorProto.FLOAT, TensorProto.INT64
    inputs = [
        helper.make_tensor_value_info("hidden_states", f, [2, 645, 64]),
        helper.make_tensor_value_info("timestep", f, [1]),
        helper.make_tensor_value_info("pooled_projections", f, [2, 1024]),
        helper.make_tensor_value_info("encoder_hidden_states", f, [2, "m", 1024]),
        helper.make_tensor_value_info("txt_ids", f, [2, "m", 3]),
        helper.make_tensor_value_info("img_ids", i, [2, 645, 3]),
    ]
    inits = []
    if channels == 64:
        nodes = [helper.make_node("Identity", ["hidden_states"], ["noise_pred"])]
    else:
        nodes = [helper.make_node("Slice", ["hidden_states", "starts", "ends", "axes"], ["noise_pred"])]
        inits = [numpy_helper.from_array(np.array([v], dtype=np.int64), name)
                 for name, v in (("starts", 0), ("ends", channels), ("axes", 2))]
    return helper.make_graph(
        nodes, "transformer", inputs,
        [helper.make_tensor_value_info("noise_pred", f, [2, 645, channels])], inits)


def decoder():
    nodes = [
        helper.make_node("Reshape", ["latents", "flat"], ["row"]),
        helper.make_node("Tile", ["row", "reps"], ["waveform"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([1, 1, 41280], dtype=np.int64), "flat"),
        numpy_helper.from_array(np.array([1, 2, 32], dtype=np.int64), "reps"),
    ]
    return helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("latents", TensorProto.FLOAT, [1, 64, 645])],
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, 2, 1320960])], inits)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    out = ap.parse_args().out
    cases = {
        "good": (encoder(), transformer(), decoder()),
        "narrow": (encoder(), transformer(channels=32), decoder()),
        "renamed": (encoder("ids", "mask"), transformer(), decoder()),
        "transposed": (encoder(transposed=True), transformer(), decoder()),
    }
    for name, graphs in cases.items():
        d = os.path.join(out, name)
        os.makedirs(d, exist_ok=True)
        for g, file in zip(graphs, (m.file for m in C.MODELS)):
            save(g, os.path.join(d, file))


if __name__ == "__main__":
    main()
