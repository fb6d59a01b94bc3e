"""The 32-bit float WAV files of the library and of the tool, read into numpy
for the trained model's test and its benchmark (numpy is all it needs)."""
import numpy as np


def read_float_wav(path):
    """[2, frames] of a 32-bit float WAV: the library's 44-byte header or the
    tool's standard one, whose fact and tag chunks come before the samples."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    pos = 12
    while pos + 8 <= len(data):
        kind, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        if kind == b"data":
            return np.frombuffer(data[pos + 8:pos + 8 + size], dtype="<f4").reshape(-1, 2).T.copy()
        pos += 8 + size + (size & 1)
    raise AssertionError("%s: no data chunk" % path)
