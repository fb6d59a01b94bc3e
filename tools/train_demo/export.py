"""Writes the trained networks as an ovtune model directory.

    write_dir(args, mods, ae, mean, std, zmax, tokenizer_json, seconds)

The three graphs go through torch.onnx.export at opset 17 with the
contract's names and dynamic dimensions; the pooled projection goes to
ovtune_small.bin, whose duration layer is all zero (every clip is trained as
30 seconds and the library cuts the length it was asked for). MADE_BY holds
the command and seed, SHA256SUMS the five files' sums.
"""

import hashlib
import os
import shutil
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import ovtune_contract as C  # noqa: E402
import nets  # noqa: E402

OPSET = 17


class _Text(torch.nn.Module):
    def __init__(self, text):
        super().__init__()
        self.text = text

    def forward(self, input_ids, attention_mask):
        return self.text(input_ids, attention_mask)


class _Guided(torch.nn.Module):
    """The flow transformer with its guidance scale chosen here: the library
    computes u + 4.5 (c - u) from the two branches, so the conditional branch
    is given out as u + (guidance / 4.5) (c - u)."""

    def __init__(self, flow, guidance):
        super().__init__()
        self.flow = flow
        self.ratio = guidance / C.GUIDANCE_SCALE

    def forward(self, *inputs):
        v = self.flow(*inputs)
        u, c = v[0:1], v[1:2]
        return torch.cat([u, u + (c - u) * self.ratio], dim=0)


def _export(module, inputs, model, path, dynamic, fold=True):
    names = [t.name for t in model.inputs]
    torch.onnx.export(module, tuple(inputs), path, input_names=names, output_names=[model.output.name],
                      dynamic_axes=dynamic, opset_version=OPSET, do_constant_folding=fold)


def store_half(path, min_values=4096):
    """Keeps the graph's large float weights as float16 with a Cast back to
    float in front, which halves the file; the graph still computes in float."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    model = onnx.load(path)
    g = model.graph
    keep, casts = [], []
    for init in g.initializer:
        a = numpy_helper.to_array(init)
        if init.data_type == TensorProto.FLOAT and a.size >= min_values:
            half = numpy_helper.from_array(a.astype(np.float16), init.name + "_f16")
            keep.append(half)
            casts.append(helper.make_node("Cast", [half.name], [init.name], to=TensorProto.FLOAT))
        else:
            keep.append(init)
    del g.initializer[:]
    g.initializer.extend(keep)
    nodes = casts + list(g.node)
    del g.node[:]
    g.node.extend(nodes)
    onnx.checker.check_model(model)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_dir(args, mods, ae, mean, std, zmax, tokenizer_json, seconds):
    out = args.out
    os.makedirs(out, exist_ok=True)
    mods.eval()
    n = 7
    with torch.no_grad():
        ids = torch.ones(1, n, dtype=torch.int64)
        mask = torch.ones(1, n, dtype=torch.int64)
        _export(_Text(mods["text"]), (ids, mask), C.TEXT_ENCODER, os.path.join(out, C.TEXT_ENCODER.file),
                {"input_ids": {1: "n"}, "attention_mask": {1: "n"}, "last_hidden_state": {1: "n"}})
        flow_in = (torch.zeros(2, nets.FRAMES, nets.CHANNELS), torch.ones(1), torch.zeros(2, nets.HIDDEN),
                   torch.zeros(2, n + 1, nets.HIDDEN), torch.zeros(2, n + 1, 3),
                   torch.arange(nets.FRAMES)[None, :, None].expand(2, nets.FRAMES, 3).contiguous())
        _export(_Guided(mods["flow"], args.guidance), flow_in, C.TRANSFORMER, os.path.join(out, C.TRANSFORMER.file),
                {"encoder_hidden_states": {1: "n_plus_1"}, "txt_ids": {1: "n_plus_1"}})
        dec = nets.Decoder(ae, mean, std, zmax).eval()
        # Unfolded, so that the synthesis table is computed when the graph
        # runs instead of stored (it would be 9.5 MB).
        _export(dec, (torch.zeros(1, nets.CHANNELS, nets.FRAMES),), C.VAE_DECODER,
                os.path.join(out, C.VAE_DECODER.file), None, fold=False)
    for m in C.MODELS:
        store_half(os.path.join(out, m.file))
    fc = mods["fc"]
    C.write_small_weights(os.path.join(out, C.SMALL_WEIGHTS_FILE), {
        "fc_w": fc.weight.detach().numpy(), "fc_b": fc.bias.detach().numpy(),
        "pe_w": np.geomspace(0.01, 0.5, C.PE_FREQS),
        "dur_w": np.zeros((C.HIDDEN, C.DUR_FEATURES)), "dur_b": np.zeros(C.HIDDEN)})
    shutil.copyfile(tokenizer_json, os.path.join(out, C.TOKENIZER_FILE))
    with open(os.path.join(out, "MADE_BY"), "w") as f:
        # Every option that shapes the model, so that the line remakes it;
        # the auto-encoder's context as the (maybe resumed) one has it.
        shaping = dict(vars(args), ae_context=ae.context)
        for k in ("out", "work", "seed", "procs"):
            shaping.pop(k, None)
        f.write("bash tools/train_demo/run.sh DIR %d -- %s\n" % (args.seed, " ".join(
            "--%s %g" % (k.replace("_", "-"), v) for k, v in sorted(shaping.items()))))
        f.write("seed %d; %d clips of 30 s; trained in %.1f minutes on %d threads\n"
                % (args.seed, args.clips, seconds / 60.0, args.threads))
    with open(os.path.join(out, "SHA256SUMS"), "w") as f:
        for name in C.MODEL_FILES:
            f.write("%s  %s\n" % (sha256(os.path.join(out, name)), name))
