"""ovtune: local text-to-audio through libovtune, with ctypes.

    import ovtune

    with ovtune.Model("build/models/demo") as model:
        rec = model.generate("rain on a tin roof", seconds=10, seed=42, out_dir="out")
    print(rec["wav"])                      # full path of out/out_42.wav
    rate, (left, right) = ovtune.read_wav(rec["wav"])

The library is process-wide: one model directory is loaded at a time and one
generation runs at a time. generate() blocks, but releases the GIL, so other
threads can watch progress() and call cancel() meanwhile.
"""

import json
import operator
import os
import random
import shutil

from . import _native
from .wav import WavData, read_wav

__all__ = ["Model", "OvtuneError", "WavData", "cancel", "progress", "read_wav", "version"]

_INT32_MIN, _INT32_MAX = -2 ** 31, 2 ** 31 - 1


class OvtuneError(RuntimeError):
    """A failure reported by libovtune; str() and .text are ovtune_last_error()."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


def _last_error(lib):
    return os.fsdecode(lib.ovtune_last_error())


def version(lib_path=None):
    """The library's version text, e.g. "1.0.0"."""
    return _native.library(lib_path).ovtune_version().decode("ascii")


def progress(lib_path=None):
    """Percent done of the running generation (1..100), or -1 when idle."""
    return _native.library(lib_path).ovtune_progress()


def cancel(lib_path=None):
    """Asks the running generation to stop before its next sampling step.

    Its generate() then raises OvtuneError("cancelled by ovtune_cancel()").
    No effect once decoding has begun or when nothing runs.
    """
    _native.library(lib_path).ovtune_cancel()


def _prompt_bytes(prompt):
    if prompt is None:
        return None  # the library's own refusal: "null prompt"
    if isinstance(prompt, str):
        prompt = prompt.encode("utf-8")
    elif not isinstance(prompt, (bytes, bytearray)):
        raise TypeError("prompt must be str or bytes, not %s" % type(prompt).__name__)
    if b"\x00" in prompt:
        raise ValueError("prompt contains a NUL character")
    return bytes(prompt)


class Model:
    """One model directory, loaded into the process-wide library.

    As a context manager it loads on entry and unloads on exit; load() and
    close() do the same explicitly. lib_path names the shared library to use
    (else $OVTUNE_LIBRARY, else the installed one, else the loader's search).
    """

    def __init__(self, model_dir, lib_path=None):
        self.model_dir = None if model_dir is None else os.fspath(model_dir)
        self._lib = _native.library(lib_path)
        self._loaded = False

    @property
    def loaded(self):
        """True between a successful load() and close()."""
        return self._loaded

    def load(self):
        """Loads the models; raises OvtuneError (e.g. "already loaded"). Returns self."""
        path = None if self.model_dir is None else os.fsencode(self.model_dir)
        if self._lib.ovtune_load(path) != 0:
            raise OvtuneError(_last_error(self._lib))
        self._loaded = True
        return self

    def close(self):
        """Unloads what this object loaded, waiting for a running generation."""
        if self._loaded:
            self._loaded = False
            self._lib.ovtune_unload()

    def __enter__(self):
        return self.load()

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "Model(%r, loaded=%s)" % (self.model_dir, self._loaded)

    def generate(self, prompt, seconds=10, seed=None, out_dir=None):
        """Generates a clip and returns its record as a dict.

        The record holds "wav" (the file's full path), "seconds", "seed" and
        "took_s". The library writes out_<seed>.wav in the current directory;
        with out_dir (created if missing) the finished file is moved there.
        seconds must be 5..30; seed is a 32-bit signed integer, random when
        None. Blocks until done; raises OvtuneError with the library's text.
        """
        text = _prompt_bytes(prompt)
        seconds = operator.index(seconds)
        if not _INT32_MIN <= seconds <= _INT32_MAX:
            seconds = -1  # refused by the library like any length outside 5..30
        if seed is None:
            seed = random.randint(0, _INT32_MAX)
        seed = operator.index(seed)
        if not _INT32_MIN <= seed <= _INT32_MAX:
            raise ValueError("seed must be a 32-bit signed integer, got %d" % seed)

        result = self._lib.ovtune_generate(text, seconds, seed)
        if result is None:
            raise OvtuneError(_last_error(self._lib))
        record = json.loads(result.decode("utf-8"))
        path = os.path.join(os.getcwd(), record["wav"])
        if out_dir is not None:
            out_dir = os.path.abspath(os.fspath(out_dir))
            os.makedirs(out_dir, exist_ok=True)
            dest = os.path.join(out_dir, os.path.basename(path))
            shutil.move(path, dest)
            path = dest
        record["wav"] = path
        return record

    def progress(self):
        """Percent done of the running generation (1..100), or -1 when idle."""
        return self._lib.ovtune_progress()

    def cancel(self):
        """Asks the running generation to stop; see ovtune.cancel()."""
        self._lib.ovtune_cancel()
