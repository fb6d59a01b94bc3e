"""Finding libovtune and declaring its seven functions to ctypes."""

import ctypes
import ctypes.util
import os
import threading

ENV_VAR = "OVTUNE_LIBRARY"
SONAME = "libovtune.so.1"

_lock = threading.Lock()
_lib = None
_lib_path = None


def _declare(lib):
    c_char_p, c_int = ctypes.c_char_p, ctypes.c_int
    for name, restype, argtypes in (
        ("ovtune_version", c_char_p, []),
        ("ovtune_last_error", c_char_p, []),
        ("ovtune_load", c_int, [c_char_p]),
        ("ovtune_unload", None, []),
        ("ovtune_generate", c_char_p, [c_char_p, c_int, c_int]),
        ("ovtune_progress", c_int, []),
        ("ovtune_cancel", c_int, []),
    ):
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def _candidates():
    """Where to look when no path was given, in order: (path, must_exist)."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        from . import _installed  # written by `cmake --install`
        yield os.path.normpath(os.path.join(here, _installed.LIBRARY)), True
    except ImportError:
        pass
    yield os.path.join(here, SONAME), True
    # A source checkout: python/ovtune beside the default build tree.
    yield os.path.join(os.path.dirname(os.path.dirname(here)), "build", SONAME), True
    found = ctypes.util.find_library("ovtune")
    if found:
        yield found, False
    yield SONAME, False


def _open(path):
    # CDLL (not PyDLL) releases the GIL around every call, so other Python
    # threads run while ovtune_generate blocks.
    return _declare(ctypes.CDLL(path))


def library(path=None):
    """The process's libovtune, opened on first use.

    `path`, else $OVTUNE_LIBRARY, else the installed library beside the
    package, else build/libovtune.so.1 of the source checkout holding the
    package, else the loader's usual search for libovtune.so.1. The library
    keeps process-wide state, so one process uses one copy: asking for a
    different file once one is open raises ValueError.
    """
    global _lib, _lib_path
    explicit = os.fspath(path) if path is not None else os.environ.get(ENV_VAR) or None
    with _lock:
        if _lib is not None:
            if explicit is not None and not _same_file(explicit, _lib_path):
                raise ValueError("libovtune is already in use from %s; cannot also use %s"
                                 % (_lib_path, explicit))
            return _lib
        if explicit is not None:
            try:
                _lib, _lib_path = _open(explicit), explicit
            except OSError as e:
                raise OSError("cannot load libovtune from %s: %s" % (explicit, e)) from e
            return _lib
        tried = []
        for candidate, must_exist in _candidates():
            if must_exist and not os.path.exists(candidate):
                continue
            try:
                _lib = _open(candidate)
                _lib_path = _mapped_path() or candidate
                return _lib
            except OSError as e:
                tried.append("%s (%s)" % (candidate, e))
        raise OSError("cannot find libovtune: pass lib_path= or set %s; tried %s"
                      % (ENV_VAR, "; ".join(tried)))


def library_path():
    """The path libovtune was opened from, or None before first use."""
    return _lib_path


def _mapped_path():
    """The file the loader chose for a bare name, from the process's mappings."""
    try:
        with open("/proc/self/maps") as maps:
            fields = [line.split(None, 5) for line in maps]
    except OSError:
        return None
    paths = {f[5].strip() for f in fields if len(f) == 6}
    mine = [p for p in paths if os.path.basename(p).startswith("libovtune.so")]
    return mine[0] if len(mine) == 1 else None


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return a == b
