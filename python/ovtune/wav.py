"""Reading WAV files: the 32-bit float ones that ovtune writes, and 16-, 24-
and 32-bit PCM, with the standard library alone or through numpy when it is
importable."""

import array
import os
import collections
import struct
import sys

WavData = collections.namedtuple("WavData", ["rate", "samples"])
WavData.__doc__ = """A decoded WAV file.

rate: frames per second.
samples: the samples as floats, full scale at 1.0, one row per channel
(channel 0 first): a float32 numpy ndarray of shape (channels, frames) when
numpy is used, else one array('f') per channel.
"""

_PCM = 1
_IEEE_FLOAT = 3
_EXTENSIBLE = 0xFFFE


def _numpy_wanted(numpy):
    if numpy is not None:
        return numpy
    try:
        import numpy as np  # noqa: F401
    except ImportError:
        return False
    return True


def read_wav(path: "str | bytes | os.PathLike[str]", numpy: "bool | None" = None) -> WavData:
    """Reads a WAV file into a WavData (rate, samples).

    32-bit IEEE float samples are read exactly; 16-, 24- and 32-bit integer
    PCM become floats as libsndfile reads them (divided by 2 to the bits
    minus one). Any RIFF chunks besides "fmt " and "data" are skipped, and the
    WAVE_FORMAT_EXTENSIBLE form of the format chunk is accepted. Raises
    ValueError for anything else, including a data chunk that the file cuts
    short. numpy=None (the default) gives numpy arrays when numpy is
    importable and array('f') rows otherwise; True requires numpy, False
    never uses it.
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
            return _decode(path, fmt, blob[body:body + size], _numpy_wanted(numpy))
        pos = body + size + (size & 1)  # chunks are padded to even sizes
    raise ValueError("%s: no data chunk" % path)


def _parse_fmt(path, fmt):
    if len(fmt) < 16:
        raise ValueError("%s: fmt chunk of %d bytes" % (path, len(fmt)))
    tag, channels, rate, _byte_rate, block, bits = struct.unpack_from("<HHIIHH", fmt)
    if tag == _EXTENSIBLE and len(fmt) >= 40:
        (tag,) = struct.unpack_from("<H", fmt, 24)  # first field of the sub-format GUID
    if not ((tag == _IEEE_FLOAT and bits == 32) or (tag == _PCM and bits in (16, 24, 32))):
        raise ValueError("%s: format %d with %d bits, not 32-bit IEEE float or 16-, 24- or "
                         "32-bit PCM" % (path, tag, bits))
    if channels < 1 or block != bits // 8 * channels:
        raise ValueError("%s: %d channels with %d-byte frames" % (path, channels, block))
    return rate, channels, tag, bits


def _decode(path, fmt, data, numpy):
    rate, channels, tag, bits = fmt
    width = bits // 8
    if len(data) % (width * channels):
        raise ValueError("%s: data size %d is not a whole number of frames" % (path, len(data)))
    if tag == _PCM and bits == 24:
        # Each sample as the top three bytes of a 32-bit one, as libsndfile reads it.
        wide = bytearray(len(data) // 3 * 4)
        for k in range(3):
            wide[k + 1::4] = data[k::3]
        data, bits = bytes(wide), 32
    if numpy:
        import numpy as np
        dtype = "<f4" if tag == _IEEE_FLOAT else "<i%d" % (bits // 8)
        values = np.frombuffer(data, dtype=dtype).astype(np.float32)
        if tag == _PCM:
            values *= np.float32(2.0 ** (1 - bits))
        return WavData(rate, np.ascontiguousarray(values.reshape(-1, channels).T))
    values = array.array("f" if tag == _IEEE_FLOAT else "h" if bits == 16 else "i")
    if values.itemsize != bits // 8:
        raise ValueError("%s: this Python has no %d-bit array type" % (path, bits))
    values.frombytes(data)
    if sys.byteorder != "little":
        values.byteswap()
    if tag == _PCM:
        scale = 2.0 ** (1 - bits)
        values = array.array("f", (v * scale for v in values))
    return WavData(rate, [values[c::channels] for c in range(channels)])
