"""A small numpy evaluator for the ONNX operators the demo graphs use.

Weights come from the model's initializers; the arithmetic is float32 like the
runtime's, so results differ from it only by summation order and by the
rounding of tanh and sin (a few float32 ulps). Graphs that only move values,
add and multiply give the runtime's bits exactly (tests/exact).
"""

import numpy as np
import onnx
from onnx import numpy_helper

_NP_TYPES = {
    onnx.TensorProto.FLOAT: np.float32,
    onnx.TensorProto.DOUBLE: np.float64,
    onnx.TensorProto.INT64: np.int64,
    onnx.TensorProto.INT32: np.int32,
}


def _attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def _axes(node, attrs, inputs, pos):
    if len(inputs) > pos and inputs[pos] is not None:
        return tuple(int(a) for a in inputs[pos])
    if "axes" in attrs:
        return tuple(int(a) for a in attrs["axes"])
    return None


def _reduce(fn):
    def run(node, attrs, x, *rest):
        axes = _axes(node, attrs, (x,) + rest, 1)
        keep = bool(attrs.get("keepdims", 1))
        if axes is None:
            if attrs.get("noop_with_empty_axes", 0):
                return x
            axes = tuple(range(x.ndim))
        return fn(x, axis=axes, keepdims=keep).astype(x.dtype)
    return run


def _slice(node, attrs, x, starts, ends, axes=None, steps=None):
    axes = range(x.ndim) if axes is None else axes
    steps = [1] * len(starts) if steps is None else steps
    idx = [slice(None)] * x.ndim
    for s, e, a, st in zip(starts, ends, axes, steps):
        idx[int(a)] = slice(int(s), int(e), int(st))
    return x[tuple(idx)]


def _unsqueeze(node, attrs, x, axes=None):
    axes = sorted(int(a) % (x.ndim + len(axes)) for a in (axes if axes is not None else attrs["axes"]))
    for a in axes:
        x = np.expand_dims(x, a)
    return x


def _f32(fn):
    return lambda node, attrs, x: fn(x).astype(x.dtype)


_OPS = {
    "Add": lambda n, a, x, y: x + y,
    "Sub": lambda n, a, x, y: x - y,
    "Mul": lambda n, a, x, y: x * y,
    "Div": lambda n, a, x, y: x / y,
    "MatMul": lambda n, a, x, y: np.matmul(x, y),
    "Tanh": _f32(np.tanh),
    "Sin": _f32(np.sin),
    "Cos": _f32(np.cos),
    "Gather": lambda n, a, x, i: np.take(x, i, axis=a.get("axis", 0)),
    "Shape": lambda n, a, x: np.array(x.shape, dtype=np.int64),
    "Range": lambda n, a, s, l, d: np.arange(s, l, d, dtype=np.asarray(s).dtype),
    "Cast": lambda n, a, x: x.astype(_NP_TYPES[a["to"]]),
    "Unsqueeze": _unsqueeze,
    "ReduceSum": _reduce(np.sum),
    "ReduceMean": _reduce(np.mean),
    "Concat": lambda n, a, *xs: np.concatenate(xs, axis=a["axis"]),
    "Slice": _slice,
    "Transpose": lambda n, a, x: np.transpose(x, a.get("perm")),
    "Reshape": lambda n, a, x, s: x.reshape(tuple(int(v) for v in s)),
    "Tile": lambda n, a, x, r: np.tile(x, tuple(int(v) for v in r)),
    "Constant": lambda n, a: numpy_helper.to_array(a["value"]),
}


class Graph:
    """One loaded model, run with run(**inputs) -> {output name: array}."""

    def __init__(self, path):
        self.model = onnx.load(path)
        g = self.model.graph
        self.weights = {t.name: numpy_helper.to_array(t) for t in g.initializer}
        self.inputs = [i.name for i in g.input if i.name not in self.weights]
        self.outputs = [o.name for o in g.output]
        self.nodes = list(g.node)
        for node in self.nodes:
            if node.op_type not in _OPS:
                raise NotImplementedError("operator %s" % node.op_type)

    def run(self, **feeds):
        if sorted(feeds) != sorted(self.inputs):
            raise ValueError("inputs %s, expected %s" % (sorted(feeds), sorted(self.inputs)))
        env = dict(self.weights)
        env.update({k: np.asarray(v) for k, v in feeds.items()})
        for node in self.nodes:
            args = [env[i] if i else None for i in node.input]
            out = _OPS[node.op_type](node, _attrs(node), *args)
            env[node.output[0]] = np.asarray(out)
        return {name: env[name] for name in self.outputs}
