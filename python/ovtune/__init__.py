"""ovtune: local text-to-audio through libovtune, with ctypes.

    import ovtune

    with ovtune.Model("models/demo-trained") as model:  # loads; unloads on exit
        rec = model.generate("rain on a tin roof", seconds=10, seed=42, out_dir="out",
                             on_progress=lambda percent: True)   # 1 .. 100; False cancels
        print(rec["wav"])                  # full path of out/out_42.wav
        clip = model.generate("wind", seconds=5, seed=7, keep_file=False)
        left, right = clip["samples"]      # in memory, no file left
    rate, (left, right) = ovtune.read_wav(rec["wav"])

The library is process-wide: one model directory is loaded at a time and one
generation runs at a time. Model(dir) loads it, as ovtune::Model does in C++;
Models of the directory that is loaded share that load; ovtune.unload() ends
it whatever holds it. generate() waits for the library on a helper thread, so
Ctrl-C cancels it, and other threads can watch progress() and call cancel()
meanwhile. The clip never replaces a file unless asked to (overwrite=True),
and the process's working directory is never changed.
"""

from __future__ import annotations

import atexit
import ctypes
import errno
import json
import operator
import os
import random
import shutil
import tempfile
import threading
import weakref
from typing import Any, Callable, Dict, Optional, Union

from . import _native
from ._version import __version__
from .wav import WavData, read_wav

__all__ = ["CANCELLED", "MAX_PROMPT_BYTES", "MAX_SECONDS", "MIN_SECONDS", "MODEL_FILES", "Model",
           "OvtuneError", "PROGRESS_ACCEPTED", "PROGRESS_DONE", "WavData", "__version__", "cancel",
           "progress", "read_wav", "unload", "version"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_INT32_MIN, _INT32_MAX = -2 ** 31, 2 ** 31 - 1

# The OVTUNE_* values of include/ovtune.h (a test holds the two equal).
MIN_SECONDS, MAX_SECONDS = 5, 30  # a clip's length in whole seconds
MAX_PROMPT_BYTES = 1023  # the library would cut a longer prompt silently
MODEL_FILES = ("onnx_text_encoder.onnx", "onnx_transformer.onnx", "onnx_vae_decode.onnx",
               "ovtune_small.bin", "tokenizer.json")  # what a load reads from the directory
PROGRESS_ACCEPTED, PROGRESS_DONE = 1, 100  # the first and the last mark of progress()
CANCELLED = "cancelled by ovtune_cancel()"  # the text of a cancelled generation
NOT_LOADED = "not loaded (call ovtune_load first)"


class OvtuneError(RuntimeError):
    """A failure reported by libovtune; str() and .text are ovtune_last_error()."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text


def _last_error(lib):
    return os.fsdecode(lib.ovtune_last_error())


def version(lib_path: Optional[PathLike] = None) -> str:
    """The library's version text, e.g. "1.0.0"."""
    return _native.library(lib_path).ovtune_version().decode("ascii")


def progress(lib_path: Optional[PathLike] = None) -> int:
    """Percent done of the running generation (1..100), or -1 when idle."""
    return _native.library(lib_path).ovtune_progress()


def cancel(lib_path: Optional[PathLike] = None) -> None:
    """Asks the running generation to stop before its next sampling step.

    Its generate() then raises OvtuneError("cancelled by ovtune_cancel()").
    No effect once decoding has begun or when nothing runs.
    """
    _native.library(lib_path).ovtune_cancel()


class _Holding:
    """The library's one loaded model set, shared by every Model of its directory."""

    def __init__(self, lib, model_dir):
        self.lib = lib
        self.model_dir = model_dir
        self.users = 0


# Reentrant: a finalizer may run on a thread that holds it. The unload runs
# under it, so no load can start while one is in progress.
_holding_lock = threading.RLock()
_holding = None  # the _Holding while the library is loaded through this package


def _release(holding):
    """Drops one Model's share; the last one unloads the library."""
    global _holding
    with _holding_lock:
        if _holding is not holding:
            return  # already unloaded by ovtune.unload()
        holding.users -= 1
        if holding.users > 0:
            return
        _holding = None
        holding.lib.ovtune_unload()


def unload() -> None:
    """Unloads the library whatever holds it, waiting for a running generation.

    Every Model then reports loaded == False and refuses to generate until it
    is loaded again. Safe when nothing is loaded; also run at interpreter exit.
    """
    global _holding
    with _holding_lock:
        holding, _holding = _holding, None
        if holding is not None:
            holding.lib.ovtune_unload()


atexit.register(unload)


def _prompt_bytes(prompt):
    if prompt is None:
        return None  # the library's own refusal: "null prompt"
    if isinstance(prompt, str):
        prompt = prompt.encode("utf-8")
    elif not isinstance(prompt, (bytes, bytearray)):
        raise TypeError("prompt must be str or bytes, not %s" % type(prompt).__name__)
    if b"\x00" in prompt:
        raise ValueError("prompt contains a NUL character")
    if len(prompt) > MAX_PROMPT_BYTES:
        raise ValueError("prompt is %d bytes in UTF-8; at most %d are allowed"
                         % (len(prompt), MAX_PROMPT_BYTES))
    return bytes(prompt)


_CLONE_FS = 0x200
_libc = ctypes.CDLL(None, use_errno=True)


def _enter_private_cwd(path):
    """Gives the calling thread a working directory of its own and moves it to path.

    The library writes its clip in the working directory of the thread that
    calls ovtune_generate (its worker inherits it); the process's own stays
    as it is for every other thread.
    """
    if _libc.unshare(_CLONE_FS) != 0:
        code = ctypes.get_errno()
        raise OSError(code, "unshare(CLONE_FS) for a private working directory: %s"
                      % os.strerror(code))
    os.chdir(path)


class _Generation(threading.Thread):
    """One ovtune_generate call on a thread of its own, working in workdir.

    The calling thread only waits, so it stays interruptible; the library's
    failure text is per thread, so it is read here, on the thread that failed.
    """

    def __init__(self, lib, text, seconds, seed, workdir):
        super().__init__(name="ovtune-generate", daemon=True)
        self._lib, self._args, self._workdir = lib, (text, seconds, seed), workdir
        self.abandoned = threading.Event()
        # Waited on instead of join(): an interrupted join() can leave the
        # thread looking finished while it still runs.
        self.done = threading.Event()
        self.result = self.error = self.exception = None

    def run(self):
        try:
            _enter_private_cwd(self._workdir)
            if self.abandoned.is_set():
                return
            result = self._lib.ovtune_generate(*self._args)
            if result is None:
                self.error = _last_error(self._lib)
            else:
                self.result = result.decode("utf-8")
        except BaseException as e:  # handed to the waiting thread
            self.exception = e
        finally:
            self.done.set()

    def run_interruptibly(self):
        """Starts the call and waits for its record; raises what it raised."""
        self.start()
        try:
            while not self.done.wait(0.1):
                pass
        except KeyboardInterrupt:
            self._stop_after_interrupt()
            raise
        if self.exception is not None:
            raise self.exception
        if self.error is not None:
            raise OvtuneError(self.error)
        return self.result

    def _stop_after_interrupt(self):
        self.abandoned.set()
        while not self.done.is_set():
            # Repeated: the call may not have begun sampling at the first try.
            self._lib.ovtune_cancel()
            try:
                self.done.wait(0.05)
            except KeyboardInterrupt:
                pass  # already stopping


class _ProgressWatcher(threading.Thread):
    """Runs on_progress on a thread of its own, as ovtune::Options::on_progress runs.

    First with PROGRESS_ACCEPTED, then with each new percentage it sees, one
    look every interval, and once the call has made its clip with
    PROGRESS_DONE. A clip may be made between two looks: the first and the
    last call are made all the same.
    """

    def __init__(self, lib, callback, interval):
        super().__init__(name="ovtune-progress", daemon=True)
        self._lib, self._callback, self._interval = lib, callback, interval
        self._wake = threading.Condition()
        self._stopping = self._made_clip = False
        # The watcher thread's own.
        self._last = -1
        self._stopped = False  # the callback said stop, or raised
        self.thrown = None

    def finish(self, made_clip):
        """Ends the watch once the call has returned; gives what the callback raised."""
        with self._wake:
            self._stopping, self._made_clip = True, made_clip
            self._wake.notify_all()
        if self.ident is not None:
            self.join()
        return self.thrown

    def run(self):
        while True:
            with self._wake:
                last_look, made_clip = self._stopping, self._made_clip
            # Once the call has returned, the progress is no longer its own.
            percent = -1 if last_look else self._lib.ovtune_progress()
            if percent >= PROGRESS_ACCEPTED:
                self._report(percent)
            if last_look and made_clip:
                self._report(PROGRESS_DONE)
            if self._stopped:
                # Repeated: a cancel asked for before the call was accepted
                # would be cleared by the acceptance.
                self._lib.ovtune_cancel()
            if last_look:
                return
            with self._wake:
                self._wake.wait_for(lambda: self._stopping, self._interval)

    def _report(self, percent):
        """Calls back with percent if it is new, after the first mark if that was missed."""
        if self._stopped or percent <= self._last:
            return
        if self._last < PROGRESS_ACCEPTED and percent != PROGRESS_ACCEPTED:
            self._report(PROGRESS_ACCEPTED)
            if self._stopped:
                return
        self._last = percent
        try:
            self._stopped = self._callback(percent) is False
        except BaseException as e:  # handed to the waiting thread
            self.thrown, self._stopped = e, True


def _run_watched(generation, watcher):
    """The generation's record, with on_progress's watcher around it if there is one."""
    if watcher is None:
        return generation.run_interruptibly()
    watcher.start()
    try:
        raw = generation.run_interruptibly()
    except KeyboardInterrupt:
        watcher.finish(False)
        raise
    except BaseException:
        thrown = watcher.finish(False)
        if thrown is not None:
            raise thrown
        raise
    thrown = watcher.finish(True)
    if thrown is not None:
        raise thrown
    return raw


def _check_model_files(model_dir):
    """Names a file ovtune_load would miss once, where the runtime would wrap its own text."""
    for name in MODEL_FILES:
        path = os.fsencode(model_dir) + b"/" + name.encode("ascii")
        try:
            os.stat(path)
        except OSError as e:
            raise OvtuneError("%s: %s" % (os.fsdecode(path), os.strerror(e.errno))) from None


def _have_numpy():
    try:
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


def _exists(path):
    return FileExistsError(errno.EEXIST, "%s exists; pass overwrite=True to replace it" % path,
                           path)


def _place(path, dest, overwrite):
    """Moves the finished clip to dest, never over a file unless overwrite."""
    if overwrite:
        os.replace(path, dest)
        return
    try:
        os.link(path, dest)  # fails if dest appeared meanwhile
    except FileExistsError:
        raise _exists(dest) from None
    os.remove(path)


class Model:
    """One model directory, loaded into the process-wide library.

    Model(dir) loads it, as ovtune::Model does in C++, and raises OvtuneError
    when it cannot: "PATH: No such file or directory" for a missing file,
    else the library's text, e.g. "already loaded" while another directory
    is loaded. Loading the directory that is already loaded shares that load:
    the library is unloaded once the last Model holding it is closed or
    collected (or by ovtune.unload(), or at exit). As a context manager it
    closes on exit; load() loads a closed Model again. A Model that does not
    hold the library refuses to generate. lib_path names the shared library
    to use (else $OVTUNE_LIBRARY, else the installed one, else
    build/libovtune.so.1 of a source checkout, else the loader's search).
    """

    def __init__(self, model_dir: Optional[PathLike],
                 lib_path: Optional[PathLike] = None) -> None:
        self.model_dir = None if model_dir is None else os.fspath(model_dir)
        self._lib = _native.library(lib_path)
        self._holding = None
        self._finalizer = None
        self.load()

    @property
    def loaded(self) -> bool:
        """True while this Model holds the loaded library."""
        holding = self._holding
        return holding is not None and holding is _holding

    def load(self) -> Model:
        """Loads the models again after close(), or shares the load of the same directory.

        Returns self; a loaded Model stays as it is. Raises OvtuneError as
        Model(dir) does.
        """
        global _holding
        if self.loaded:
            return self
        key = None if self.model_dir is None else os.path.realpath(self.model_dir)
        with _holding_lock:
            if _holding is not None and key is not None and _holding.model_dir == key:
                holding = _holding
            else:
                path = None  # the library's own refusal: "null model directory"
                if self.model_dir is not None:
                    _check_model_files(self.model_dir)
                    path = os.fsencode(self.model_dir)
                if self._lib.ovtune_load(path) != 0:
                    raise OvtuneError(_last_error(self._lib))
                holding = _holding = _Holding(self._lib, key)
            holding.users += 1
        if self._finalizer is not None:
            self._finalizer.detach()  # its load was ended by ovtune.unload()
        self._holding = holding
        self._finalizer = weakref.finalize(self, _release, holding)
        return self

    def close(self) -> None:
        """Gives up this Model's share of the load, waiting for a running generation."""
        finalizer, self._finalizer, self._holding = self._finalizer, None, None
        if finalizer is not None:
            finalizer()

    def __enter__(self) -> Model:
        return self.load()

    def __exit__(self, *exc: object) -> bool:
        self.close()
        return False

    def __repr__(self) -> str:
        return "Model(%r, loaded=%s)" % (self.model_dir, self.loaded)

    def generate(self, prompt: Union[str, bytes, None], seconds: int = 10,
                 seed: Optional[int] = None, out_dir: Optional[PathLike] = None,
                 overwrite: bool = False, keep_file: bool = True,
                 on_progress: Optional[Callable[[int], Any]] = None,
                 progress_interval: float = 0.05) -> Dict[str, Any]:
        """Generates a clip and returns its record as a dict.

        The record holds "wav" (the file's full path), "seconds", "seed" and
        "took_s". The clip is out_<seed>.wav in out_dir (created if missing),
        else in the current directory; an existing file of that name is
        refused with FileExistsError unless overwrite is true. The library
        writes it in a private scratch directory beside its destination, so
        no other file is touched and the process's working directory is not
        changed. seconds must be 5..30; seed is a 32-bit signed integer,
        random when None. Blocks until done; raises OvtuneError with the
        library's text. KeyboardInterrupt (Ctrl-C, a notebook's interrupt)
        cancels the generation, waits for it to stop, removes its file and is
        re-raised.

        With keep_file=False no file is left: the record's "wav" is None and
        it holds "rate" and "samples" as read_wav() gives them, one float32
        numpy array per channel (shape (channels, frames)) when numpy is
        importable, else one array('f') per channel.

        on_progress is called from a thread of the package's: with
        PROGRESS_ACCEPTED (1) as the generation starts, with each new
        percentage while it runs (one look every progress_interval seconds),
        and with PROGRESS_DONE (100) once the clip is made, before generate()
        returns. Returning False cancels the generation, which then raises
        OvtuneError(CANCELLED); an exception raised there cancels it too, and
        generate() raises that exception.
        """
        if not self.loaded:
            raise OvtuneError(NOT_LOADED)
        text = _prompt_bytes(prompt)
        seconds = operator.index(seconds)
        if not _INT32_MIN <= seconds <= _INT32_MAX:
            seconds = -1  # refused by the library like any length outside 5..30
        if seed is None:
            seed = random.randint(0, _INT32_MAX)
        seed = operator.index(seed)
        if not _INT32_MIN <= seed <= _INT32_MAX:
            raise ValueError("seed must be a 32-bit signed integer, got %d" % seed)

        if out_dir is not None:
            dest_dir = os.path.abspath(os.fspath(out_dir))
            os.makedirs(dest_dir, exist_ok=True)
        elif keep_file:
            dest_dir = os.getcwd()
        else:
            dest_dir = None  # the system's temporary directory
        dest = None
        if keep_file:
            dest = os.path.join(dest_dir, "out_%d.wav" % seed)
            if not overwrite and os.path.lexists(dest):
                raise _exists(dest)
        scratch = tempfile.mkdtemp(prefix=".ovtune-", dir=dest_dir)
        try:
            generation = _Generation(self._lib, text, seconds, seed, scratch)
            watcher = None
            if on_progress is not None:
                watcher = _ProgressWatcher(self._lib, on_progress, progress_interval)
            record = json.loads(_run_watched(generation, watcher))
            made = os.path.join(scratch, record["wav"])
            if keep_file:
                _place(made, dest, overwrite)
            else:
                record["rate"], record["samples"] = read_wav(made, numpy=_have_numpy())
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        record["wav"] = dest
        return record

    def progress(self) -> int:
        """Percent done of the running generation (1..100), or -1 when idle."""
        return self._lib.ovtune_progress()

    def cancel(self) -> None:
        """Asks the running generation to stop; see ovtune.cancel()."""
        self._lib.ovtune_cancel()
