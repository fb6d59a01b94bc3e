"""The model contract, for the scripts that make model directories.

The same facts as src/ovtune_contract.h, which the library, `ovtune check`
and the C++ tests read; suite `contract` checks that the two tables agree.
A dimension is an int, or "n" (the prompt's token count) or "n+1" (the text
rows with the duration row).
"""

import collections
import struct

MAX_TOKENS = 64  # the closing id included
HIDDEN = 1024
FRAMES = 645
CHANNELS = 64
LATENT_VALUES = FRAMES * CHANNELS  # 41,280
SAMPLES_PER_FRAME = 2048
SAMPLES = FRAMES * SAMPLES_PER_FRAME  # 1,320,960 per channel
SAMPLE_RATE = 44100
WAV_CHANNELS = 2
PE_FREQS = 128
DUR_FEATURES = 1 + 2 * PE_FREQS
MIN_SECONDS = 5
MAX_SECONDS = 30

STEPS = 25
SIGMA_SPAN = 0.96
GUIDANCE_SCALE = 4.5


def sigma(i):
    """The noise level before step i; 0 after the last."""
    return 1.0 - (i / float(STEPS - 1)) * SIGMA_SPAN if i < STEPS else 0.0


Tensor = collections.namedtuple("Tensor", "name elem dims")  # elem: "float" or "int64"
Model = collections.namedtuple("Model", "file role inputs output")

INPUT_IDS = Tensor("input_ids", "int64", (1, "n"))
ATTENTION_MASK = Tensor("attention_mask", "int64", (1, "n"))
LAST_HIDDEN_STATE = Tensor("last_hidden_state", "float", (1, "n", HIDDEN))
HIDDEN_STATES = Tensor("hidden_states", "float", (2, FRAMES, CHANNELS))
TIMESTEP = Tensor("timestep", "float", (1,))
POOLED_PROJECTIONS = Tensor("pooled_projections", "float", (2, HIDDEN))
ENCODER_HIDDEN_STATES = Tensor("encoder_hidden_states", "float", (2, "n+1", HIDDEN))
TXT_IDS = Tensor("txt_ids", "float", (2, "n+1", 3))
IMG_IDS = Tensor("img_ids", "int64", (2, FRAMES, 3))
NOISE_PRED = Tensor("noise_pred", "float", (2, FRAMES, CHANNELS))
LATENTS = Tensor("latents", "float", (1, CHANNELS, FRAMES))
WAVEFORM = Tensor("waveform", "float", (1, WAV_CHANNELS, SAMPLES))

TEXT_ENCODER = Model("onnx_text_encoder.onnx", "text encoder",
                     (INPUT_IDS, ATTENTION_MASK), LAST_HIDDEN_STATE)
TRANSFORMER = Model("onnx_transformer.onnx", "transformer",
                    (HIDDEN_STATES, TIMESTEP, POOLED_PROJECTIONS, ENCODER_HIDDEN_STATES,
                     TXT_IDS, IMG_IDS), NOISE_PRED)
VAE_DECODER = Model("onnx_vae_decode.onnx", "waveform decoder", (LATENTS,), WAVEFORM)
MODELS = (TEXT_ENCODER, TRANSFORMER, VAE_DECODER)

SMALL_WEIGHTS_FILE = "ovtune_small.bin"
WEIGHTS_MAGIC = b"OVWB"
WEIGHTS_HEADER_BYTES = 8  # the magic and a header word the library does not read
WEIGHT_BLOCKS = (("fc_w", HIDDEN * HIDDEN), ("fc_b", HIDDEN), ("pe_w", PE_FREQS),
                 ("dur_w", HIDDEN * DUR_FEATURES), ("dur_b", HIDDEN))
TOKENIZER_FILE = "tokenizer.json"
MODEL_FILES = tuple(m.file for m in MODELS) + (SMALL_WEIGHTS_FILE, TOKENIZER_FILE)


def value_info(tensor, syms=None):
    """The tensor's graph input or output; syms renames its free dimensions."""
    from onnx import TensorProto, helper
    elem = {"float": TensorProto.FLOAT, "int64": TensorProto.INT64}[tensor.elem]
    syms = syms or {}
    dims = [syms.get(d, d) if isinstance(d, str) else d for d in tensor.dims]
    return helper.make_tensor_value_info(tensor.name, elem, dims)


def weight_count_offset(block):
    """Where the count word of the named block sits in a well-formed file."""
    pos = WEIGHTS_HEADER_BYTES
    for name, count in WEIGHT_BLOCKS:
        if name == block:
            return pos
        pos += 4 + 4 * count
    raise KeyError(block)


def write_small_weights(path, arrays, header_word=2):
    """The small-weights file of arrays (name -> float values), in block order."""
    import numpy as np
    with open(path, "wb") as f:
        f.write(WEIGHTS_MAGIC)
        f.write(struct.pack("<I", header_word))
        assert f.tell() == WEIGHTS_HEADER_BYTES
        for name, count in WEIGHT_BLOCKS:
            a = np.ascontiguousarray(np.asarray(arrays[name], dtype=np.float32)).reshape(-1)
            assert a.size == count, name
            f.write(struct.pack("<I", count))
            f.write(a.astype("<f4").tobytes())
