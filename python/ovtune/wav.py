"""Reading the 32-bit float WAV files that ovtune writes, with the standard
library alone (numpy on request)."""

import array
import os
import collections
import struct
import sys

WavData = collections.namedtuple("WavData", ["rate", "samples"])
WavData.__doc__ = """A decoded WAV file.

rate: frames per second.
samples: one sequence of floats per channel (channel 0 first): array('f')
objects, or with numpy=True a float32 ndarray of shape (channels, frames).
"""

_IEEE_FLOAT = 3
_EXTENSIBLE = 0xFFFE


def read_wav(path: "str | bytes | os.PathLike[str]", numpy: bool = False) -> WavData:
    """Reads a 32-bit IEEE-float WAV file into a WavData (rate, samples).

    Any RIFF chunks besides "fmt " and "data" are skipped, and the
    WAVE_FORMAT_EXTENSIBLE form of the format chunk is accepted. Raises
    ValueError for anything that is not a well-formed 32-bit float WAV file,
    including a data chunk that the file cuts short. With numpy=True, numpy
    must be importable.
    """
    with open(path, "rb") as f:
        blob = f.read()
    if len(blob) < 12 or blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise ValueError("%s: not a RIFF/WAVE file" % path)
    fmt = None
    pos = 12
    while pos + 8 <= len(blob):
        chunk_id = blob[pos:pos + 4]
        (size,) = struct.unpack_from("<I", blob, pos + 4)
        body = pos + 8
        if chunk_id == b"fmt ":
            fmt = _parse_fmt(path, blob[body:body + size])
        elif chunk_id == b"data":
            if fmt is None:
                raise ValueError("%s: data chunk before fmt chunk" % path)
            if body + size > len(blob):
                raise ValueError("%s: data chunk of %d bytes, file holds %d"
                                 % (path, size, len(blob) - body))
            return _decode(path, fmt, blob[body:body + size], numpy)
        pos = body + size + (size & 1)  # chunks are padded to even sizes
    raise ValueError("%s: no data chunk" % path)


def _parse_fmt(path, fmt):
    if len(fmt) < 16:
        raise ValueError("%s: fmt chunk of %d bytes" % (path, len(fmt)))
    tag, channels, rate, _byte_rate, block, bits = struct.unpack_from("<HHIIHH", fmt)
    if tag == _EXTENSIBLE and len(fmt) >= 40:
        (tag,) = struct.unpack_from("<H", fmt, 24)  # first field of the sub-format GUID
    if tag != _IEEE_FLOAT or bits != 32:
        raise ValueError("%s: format %d with %d bits, not 32-bit IEEE float" % (path, tag, bits))
    if channels < 1 or block != 4 * channels:
        raise ValueError("%s: %d channels with %d-byte frames" % (path, channels, block))
    return rate, channels


def _decode(path, fmt, data, numpy):
    rate, channels = fmt
    if len(data) % (4 * channels):
        raise ValueError("%s: data size %d is not a whole number of frames" % (path, len(data)))
    if numpy:
        import numpy as np
        frames = np.frombuffer(data, dtype="<f4").astype(np.float32)
        return WavData(rate, np.ascontiguousarray(frames.reshape(-1, channels).T))
    values = array.array("f")
    values.frombytes(data)
    if sys.byteorder != "little":
        values.byteswap()
    return WavData(rate, [values[c::channels] for c in range(channels)])
