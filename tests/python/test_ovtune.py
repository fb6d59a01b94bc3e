"""The Python binding against the built library and the demo models.

    python3 tests/python/test_ovtune.py --lib build/libovtune.so.1 \
        --models build/models/demo [unittest arguments]

The package is the source tree's; the library is the one the package takes
when no path is given (through OVTUNE_LIBRARY), here and in the interpreters
the tests start.
"""

import argparse
import array
import gc
import json
import os
import pydoc
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import typing
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
_ap = argparse.ArgumentParser()
_ap.add_argument("--lib", required=True, help="the built libovtune.so.1")
_ap.add_argument("--models", required=True, help="the demo model directory")
ARGS, UNITTEST_ARGS = _ap.parse_known_args()
MODELS = os.path.abspath(ARGS.models)
LIBRARY = os.path.abspath(ARGS.lib)
_PACKAGE_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "python"))
os.environ.update(PYTHONPATH=_PACKAGE_DIR, OVTUNE_LIBRARY=LIBRARY, PYTHONDONTWRITEBYTECODE="1")
sys.dont_write_bytecode = True
sys.path.insert(0, _PACKAGE_DIR)

import ovtune  # noqa: E402

RATE = 44100


def wav_bytes(channels, frames, fmt_extensible=False, extra_chunk=None, tag=3, bits=32):
    """An independent writer: RIFF/WAVE with interleaved little-endian floats."""
    data = b"".join(struct.pack("<f", frames[j][c])
                    for j in range(len(frames)) for c in range(channels))
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 0xFFFE if fmt_extensible else tag, channels, RATE,
                      RATE * block, block, bits)
    if fmt_extensible:
        guid_tail = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        fmt += struct.pack("<HHI", 22, bits, 0) + struct.pack("<H", tag) + guid_tail
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if extra_chunk is not None:
        body += extra_chunk[0] + struct.pack("<I", len(extra_chunk[1])) + extra_chunk[1]
        body += b"\x00" * (len(extra_chunk[1]) & 1)
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm_wav_bytes(channels, frames, bits):
    """Integer PCM frames, little-endian, in the plain 16-byte fmt chunk."""
    width = bits // 8
    data = b"".join(v.to_bytes(width, "little", signed=True) for row in frames for v in row)
    block = channels * width
    fmt = struct.pack("<HHIIHH", 1, channels, RATE, RATE * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def have_numpy():
    try:
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class InScratchDir(unittest.TestCase):
    """Each test runs in its own current directory, where the library writes."""

    def setUp(self):
        self._old_cwd = os.getcwd()
        self.dir = tempfile.mkdtemp(prefix="ovtune-py-")
        os.chdir(self.dir)

    def tearDown(self):
        os.chdir(self._old_cwd)
        shutil.rmtree(self.dir)

    def wav_files(self):
        return sorted(f for f in os.listdir(self.dir) if f.endswith(".wav"))


class NotLoadedTest(InScratchDir):
    def test_version_and_idle_progress(self):
        self.assertEqual(ovtune.version(), "1.0.0")
        self.assertEqual(ovtune.progress(), -1)
        self.assertIsNone(ovtune.cancel())

    def test_generate_before_load_is_refused_first(self):
        model = ovtune.Model(MODELS)
        model.close()
        # "not loaded" comes before every other refusal, also for values
        # that the binding maps onto the library's own tests.
        for prompt, seconds in (("rain", 10), (None, 10), ("rain", 4), (None, 2 ** 40)):
            with self.subTest(prompt=prompt, seconds=seconds):
                with self.assertRaises(ovtune.OvtuneError) as cm:
                    model.generate(prompt, seconds=seconds, seed=1)
                self.assertEqual(cm.exception.text, "not loaded (call ovtune_load first)")
                self.assertEqual(str(cm.exception), cm.exception.text)
        self.assertEqual(self.wav_files(), [])

    def test_failed_loads_leave_nothing_loaded_and_may_be_retried(self):
        missing = os.path.join(self.dir, "no such models")
        cases = [(missing, missing + "/onnx_text_encoder.onnx: No such file or directory"),
                 (None, "null model directory")]
        # A directory of the demo's files but one: the missing one is named once.
        for name in ovtune.MODEL_FILES:
            partial = os.path.join(self.dir, "without " + name)
            os.mkdir(partial)
            for other in set(ovtune.MODEL_FILES) - {name}:
                os.symlink(os.path.join(MODELS, other), os.path.join(partial, other))
            cases.append((partial, os.path.join(partial, name) + ": No such file or directory"))
        for model_dir, expect in cases:
            with self.subTest(model_dir=model_dir):
                with self.assertRaises(ovtune.OvtuneError) as cm:
                    ovtune.Model(model_dir)
                self.assertEqual(cm.exception.text, expect)
                self.assertEqual(UnloadTest.library_refusal(), ovtune.NOT_LOADED)
        with ovtune.Model(MODELS) as model:
            self.assertTrue(model.loaded)

    def test_context_manager_unloads_on_exit_and_on_error(self):
        model = ovtune.Model(MODELS)
        with self.assertRaises(KeyError):
            with model:
                self.assertTrue(model.loaded)
                raise KeyError("inside")
        self.assertFalse(model.loaded)
        with self.assertRaises(ovtune.OvtuneError) as cm:
            model.generate("rain", seconds=5, seed=1)
        self.assertEqual(cm.exception.text, "not loaded (call ovtune_load first)")
        model.close()  # closing twice is harmless


class UnloadTest(InScratchDir):
    """Ways the library is unloaded; each leaves the process able to load again."""

    @staticmethod
    def library_refusal():
        """What the library says to a generation asked for in the current directory."""
        lib = ovtune._native.library()
        made = lib.ovtune_generate(b"probe", 5, 1)
        return made.decode() if made is not None else lib.ovtune_last_error().decode()

    def assert_unloaded(self):
        self.assertEqual(self.library_refusal(), ovtune.NOT_LOADED)

    def test_unload_releases_every_holder(self):
        first, second = ovtune.Model(MODELS).load(), ovtune.Model(MODELS).load()
        ovtune.unload()
        ovtune.unload()
        self.assert_unloaded()
        for model in (first, second):
            self.assertFalse(model.loaded)
            with self.assertRaises(ovtune.OvtuneError):
                model.generate("rain", seconds=5, seed=1)
        with ovtune.Model(MODELS) as again:  # the notebook's second run
            again.generate("again", seconds=5, seed=2)
        first.close()

    def test_the_last_holder_collected_unloads(self):
        first, second = ovtune.Model(MODELS).load(), ovtune.Model(MODELS).load()
        del first
        gc.collect()
        self.assertTrue(second.loaded)
        second.generate("kept", seconds=5, seed=3)
        del second
        gc.collect()
        self.assert_unloaded()

    def test_exit_unloads(self):
        # An exit handler registered before the package's runs after it.
        code = ("import atexit, ctypes, os\n"
                "def probe():\n"
                "    lib = ctypes.CDLL(os.environ['OVTUNE_LIBRARY'])\n"
                "    lib.ovtune_generate.restype = ctypes.c_void_p\n"
                "    made = lib.ovtune_generate(b'probe', 5, 1)\n"
                "    print('loaded' if made else 'unloaded')\n"
                "atexit.register(probe)\n"
                "import ovtune\n"
                "model = ovtune.Model(%r).load()\n") % os.path.abspath(MODELS)
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout.strip()), (0, "unloaded"), p.stderr)
        self.assertEqual(self.wav_files(), [])


class LoadedTest(InScratchDir):
    @classmethod
    def setUpClass(cls):
        cls.model = ovtune.Model(MODELS).load()

    @classmethod
    def tearDownClass(cls):
        cls.model.close()

    def test_record_names_the_file_by_full_path(self):
        rec = self.model.generate("rain on a tin roof", seconds=5, seed=42)
        self.assertEqual(list(rec), ["wav", "seconds", "seed", "took_s"])
        self.assertEqual(rec["wav"], os.path.join(self.dir, "out_42.wav"))
        self.assertEqual((rec["seconds"], rec["seed"]), (5, 42))
        self.assertIsInstance(rec["took_s"], float)
        self.assertEqual(os.path.getsize(rec["wav"]), 44 + 5 * RATE * 8)
        self.assertEqual(self.model.progress(), -1)

    def test_out_dir_receives_the_file(self):
        # (out_dir as given, where it must end up, seed)
        cases = ((os.path.join(self.dir, "abs", "new"), os.path.join(self.dir, "abs", "new"), -7),
                 ("rel", os.path.join(self.dir, "rel"), 0))
        for out_dir, where, seed in cases:
            with self.subTest(out_dir=out_dir):
                rec = self.model.generate("waves", seconds=5, seed=seed, out_dir=out_dir)
                self.assertEqual(rec["wav"], os.path.join(where, "out_%d.wav" % seed))
                self.assertTrue(os.path.isfile(rec["wav"]))
                self.assertEqual(rec["seed"], seed)
                self.assertEqual(self.wav_files(), [])
        self.assertEqual(os.getcwd(), self.dir)

    def test_an_existing_file_is_kept_unless_overwrite(self):
        os.mkdir("o")
        for name in ("out_5.wav", "o/out_5.wav"):
            with open(name, "wb") as f:
                f.write(b"mine")
        os.symlink("out_5.wav", "o/out_6.wav")
        # (seed, out_dir): each destination already holds something
        for seed, out_dir in ((5, None), (5, "o"), (6, "o")):
            with self.subTest(seed=seed, out_dir=out_dir):
                with self.assertRaises(FileExistsError) as cm:
                    self.model.generate("rain", seconds=5, seed=seed, out_dir=out_dir)
                self.assertIn("overwrite=True", str(cm.exception))
        rec = self.model.generate("rain", seconds=5, seed=5, out_dir="o", overwrite=True)
        self.assertEqual(os.path.getsize(rec["wav"]), 44 + 5 * RATE * 8)
        with open("out_5.wav", "rb") as f:
            self.assertEqual(f.read(), b"mine")
        self.assertEqual(sorted(os.listdir("o")), ["out_5.wav", "out_6.wav"])
        self.assertEqual(sorted(os.listdir(self.dir)), ["o", "out_5.wav"])

    def test_samples_in_memory_leave_no_file(self):
        kept = self.model.generate("rain", seconds=5, seed=12, out_dir="kept")
        want = ovtune.read_wav(kept["wav"], numpy=True).samples
        with open("out_12.wav", "wb") as f:
            f.write(b"mine")  # not in the way: nothing is written here
        for out_dir in (None, "o"):
            with self.subTest(out_dir=out_dir):
                rec = self.model.generate("rain", seconds=5, seed=12, out_dir=out_dir,
                                          keep_file=False)
                self.assertIsNone(rec["wav"])
                self.assertEqual((rec["rate"], rec["seed"]), (RATE, 12))
                self.assertEqual((rec["samples"].shape, rec["samples"].dtype.name),
                                 ((2, 5 * RATE), "float32"))
                self.assertTrue((rec["samples"] == want).all())
        self.assertEqual(os.listdir("o"), [])
        self.assertEqual(sorted(os.listdir(self.dir)), ["kept", "o", "out_12.wav"])

    def test_samples_without_numpy_are_arrays(self):
        # numpy hidden from a fresh interpreter
        code = ("import sys, json\n"
                "sys.modules['numpy'] = None\n"
                "import ovtune\n"
                "with ovtune.Model(%r) as m:\n"
                "    rec = m.generate('rain', seconds=5, seed=12, keep_file=False)\n"
                "print(json.dumps([type(c).__name__ + c.typecode for c in rec['samples']]\n"
                "                 + [len(c) for c in rec['samples']]))\n") % MODELS
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout), ["arrayf", "arrayf", 5 * RATE, 5 * RATE])
        self.assertEqual(self.wav_files(), [])

    def test_no_scratch_left_after_a_failure(self):
        with self.assertRaises(ovtune.OvtuneError):
            self.model.generate("rain", seconds=4, seed=1, out_dir="o")
        self.assertEqual(os.listdir("o"), [])
        self.assertEqual(os.listdir(self.dir), ["o"])

    def test_working_directory_is_neither_needed_nor_changed(self):
        out = os.path.join(self.dir, "out")
        gone = os.path.join(self.dir, "gone")
        os.mkdir(gone)
        os.chdir(gone)
        os.rmdir(gone)  # a working directory nothing can be written in
        seen, done = set(), threading.Event()

        def watch():
            while not done.is_set():
                try:
                    seen.add(os.getcwd())
                except FileNotFoundError:
                    seen.add("deleted")

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            rec = self.model.generate("rain", seconds=5, seed=4, out_dir=out)
        finally:
            done.set()
            watcher.join()
        self.assertEqual(seen, {"deleted"})
        self.assertEqual(rec["wav"], os.path.join(out, "out_4.wav"))
        self.assertEqual(os.listdir(out), ["out_4.wav"])

    def test_random_seed_is_a_32_bit_value_and_names_the_file(self):
        rec = self.model.generate("wind", seconds=5)
        self.assertTrue(-2 ** 31 <= rec["seed"] < 2 ** 31)
        self.assertEqual(os.path.basename(rec["wav"]), "out_%d.wav" % rec["seed"])
        self.assertEqual(self.wav_files(), [os.path.basename(rec["wav"])])

    def test_the_library_refusals_carry_its_text(self):
        cases = [(None, 10, "null prompt")]
        cases += [("rain", s, "seconds must be 5..30")
                  for s in (4, 31, 0, -1, -2 ** 31, 2 ** 31, 2 ** 40)]
        for prompt, seconds, text in cases:
            with self.subTest(prompt=prompt, seconds=seconds):
                with self.assertRaises(ovtune.OvtuneError) as cm:
                    self.model.generate(prompt, seconds=seconds, seed=3)
                self.assertEqual(cm.exception.text, text)
        self.assertEqual(self.wav_files(), [])

    def test_arguments_python_cannot_pass_on(self):
        cases = [(42, 10, 1, TypeError), ("a\x00b", 10, 1, ValueError),
                 (b"a\x00b", 10, 1, ValueError), ("rain", 10.0, 1, TypeError),
                 ("rain", 10, 2 ** 31, ValueError), ("rain", 10, -2 ** 31 - 1, ValueError),
                 ("rain", 10, "1", TypeError)]
        for prompt, seconds, seed, exc in cases:
            with self.subTest(prompt=prompt, seconds=seconds, seed=seed):
                with self.assertRaises(exc):
                    self.model.generate(prompt, seconds=seconds, seed=seed)
        self.assertEqual(self.wav_files(), [])

    def test_prompt_as_bytes_or_text_gives_the_same_clip(self):
        a = self.model.generate("café au lait", seconds=5, seed=9, out_dir="a")
        b = self.model.generate("café au lait".encode("utf-8"), seconds=5, seed=9, out_dir="b")
        with open(a["wav"], "rb") as fa, open(b["wav"], "rb") as fb:
            self.assertEqual(fa.read(), fb.read())

    def test_loading_the_loaded_directory_shares_the_load(self):
        link = os.path.join(self.dir, "same models")
        os.symlink(os.path.abspath(MODELS), link)
        for name in (MODELS, link, os.path.join(MODELS, ".")):
            with self.subTest(model_dir=name):
                other = ovtune.Model(name)
                self.assertIs(other.load(), other)
                self.assertTrue(other.loaded)
                other.generate("shared", seconds=5, seed=5, out_dir=name.replace("/", "_"))
                other.close()
                other.close()
                self.assertFalse(other.loaded)
                self.assertTrue(self.model.loaded)
        self.assertIs(self.model.load(), self.model)  # loading twice is harmless
        self.model.generate("still loaded", seconds=5, seed=5)

    def test_another_directory_is_refused_and_holds_nothing(self):
        other = os.path.join(self.dir, "other models")
        os.mkdir(other)
        for name in ovtune.MODEL_FILES:
            open(os.path.join(other, name), "w").close()
        with self.assertRaises(ovtune.OvtuneError) as cm:
            ovtune.Model(other)
        self.assertEqual(cm.exception.text, "already loaded")
        self.assertTrue(self.model.loaded)
        self.model.generate("still loaded", seconds=5, seed=5)

    def test_a_model_that_does_not_hold_the_library_refuses(self):
        # A closed Model, while another one still holds the load.
        model = ovtune.Model(MODELS)
        self.assertTrue(model.loaded)
        model.close()
        self.assertFalse(model.loaded)
        with self.assertRaises(ovtune.OvtuneError) as cm:
            model.generate("rain", seconds=5, seed=1)
        self.assertEqual(cm.exception.text, ovtune.NOT_LOADED)
        self.assertEqual(self.wav_files(), [])
        self.assertTrue(self.model.loaded)
        self.assertIs(model.load(), model)  # loaded again: shares the load
        self.assertTrue(model.loaded)
        model.close()

    def test_prompt_length_limit_in_utf8_bytes(self):
        # (prompt, passed to the library): the limit counts encoded bytes, not
        # characters. The demo tokenizer refuses these long prompts itself.
        cases = (("a" * 1023, True), (b"a" * 1023, True), ("é" * 511 + "a", True),
                 ("a" * 1024, False), (b"a" * 1024, False), ("é" * 512, False))
        for prompt, accepted in cases:
            with self.subTest(length=len(prompt), kind=type(prompt).__name__):
                if accepted:
                    with self.assertRaisesRegex(ovtune.OvtuneError, "prompt too long"):
                        self.model.generate(prompt, seconds=5, seed=8)
                    continue
                with self.assertRaisesRegex(ValueError, r"prompt is 1024 bytes .* at most 1023"):
                    self.model.generate(prompt, seconds=5, seed=8)
        self.assertEqual(self.wav_files(), [])

    def test_on_progress_hears_the_start_and_the_end(self):
        # A demo clip is made between two looks of the watcher: the start and
        # the end are reported all the same, on a thread of the package's; a
        # call refused at once reports nothing.
        for interval in (0.05, 3600):
            with self.subTest(interval=interval):
                seen, threads = [], set()

                def on_progress(percent):
                    seen.append(percent)
                    threads.add(threading.get_ident())

                rec = self.model.generate("rain", seconds=5, seed=31, out_dir=str(interval),
                                          on_progress=on_progress, progress_interval=interval)
                self.assertTrue(os.path.isfile(rec["wav"]))
                self.assertEqual((seen[0], seen[-1]), (ovtune.PROGRESS_ACCEPTED,
                                                       ovtune.PROGRESS_DONE))
                self.assertEqual(seen, sorted(set(seen)))
                self.assertNotIn(threading.get_ident(), threads)
        seen = []
        with self.assertRaises(ovtune.OvtuneError):
            self.model.generate("rain", seconds=4, seed=31, on_progress=seen.append)
        self.assertEqual(seen, [])

    def test_on_progress_raising_comes_out_of_generate_and_leaves_no_file(self):
        class Mine(Exception):
            pass

        for at in (ovtune.PROGRESS_ACCEPTED, ovtune.PROGRESS_DONE):
            with self.subTest(at=at):
                def on_progress(percent):
                    if percent == at:
                        raise Mine(percent)

                with self.assertRaises(Mine) as cm:
                    self.model.generate("rain", seconds=5, seed=32, out_dir="o",
                                        on_progress=on_progress)
                self.assertEqual(cm.exception.args, (at,))
                self.assertEqual(os.listdir("o"), [])
        self.assertEqual(ovtune.progress(), -1)

    def test_cancel_while_idle_does_not_touch_the_next_generation(self):
        self.model.cancel()
        ovtune.cancel()
        rec = self.model.generate("after", seconds=5, seed=11)
        self.assertTrue(os.path.isfile(rec["wav"]))

    def test_cancel_from_another_thread_during_sampling(self):
        # The watcher may miss the sampling window on a busy machine; then the
        # call succeeds and we try again. A cancel issued inside the window
        # must stop the call: the window ends two steps before the last test
        # of the flag.
        for attempt in range(50):
            seed = 1000 + attempt
            seen = []
            done = threading.Event()

            def watch():
                while not done.is_set():
                    p = ovtune.progress()
                    if 22 <= p <= 84:
                        self.model.cancel()
                        seen.append(p)
                        return

            watcher = threading.Thread(target=watch)
            watcher.start()
            error = rec = None
            try:
                rec = self.model.generate("a long slow drone", seconds=5, seed=seed)
            except ovtune.OvtuneError as e:
                error = e
            finally:
                done.set()
                watcher.join()
            if not seen:
                self.assertIsNotNone(rec, error)
                os.remove(rec["wav"])
                continue
            self.assertIsNone(rec, "cancelled at %d%% yet finished" % seen[0])
            self.assertEqual(error.text, "cancelled by ovtune_cancel()")
            self.assertEqual(self.wav_files(), [])
            self.assertEqual(ovtune.progress(), -1)
            return
        self.fail("never saw the progress inside 22..84")


class InterruptTest(InScratchDir):
    """Ctrl-C as a real SIGINT to a child interpreter while it samples.

    The demo models finish in a fraction of a second; a small model directory
    of benchmark shape takes seconds, so the signal lands during sampling.
    """

    CHILD = """
import json, os, sys, threading, ovtune
model = ovtune.Model(sys.argv[1]).load()
def watch():
    while not 22 <= ovtune.progress() <= 84:
        pass
    print("sampling", flush=True)
threading.Thread(target=watch, daemon=True).start()
try:
    model.generate("a slow drone", seconds=5, seed=21, out_dir="out")
    print(json.dumps("finished"), flush=True)
except KeyboardInterrupt:
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(".") for f in fs)
    after = model.generate("after", seconds=5, seed=22)["seed"]
    print(json.dumps([ovtune.progress(), files, after]), flush=True)
"""

    @classmethod
    def setUpClass(cls):
        cls.models = tempfile.mkdtemp(prefix="ovtune-slow-")
        subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "tools",
                                                     "make_bench_models.py"),
                        "--out", cls.models, "--depth", "2", "--width", "512",
                        "--text-depth", "1", "--vocab", "2000", "--dec-width", "32"],
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.models)

    def test_on_progress_false_cancels_during_sampling(self):
        code = ("import json, os, sys, ovtune\n"
                "seen = []\n"
                "def on_progress(p):\n"
                "    seen.append(p)\n"
                "    return p < 22\n"
                "try:\n"
                "    with ovtune.Model(sys.argv[1]) as m:\n"
                "        m.generate('a slow drone', seconds=5, seed=23, out_dir='out',\n"
                "                   on_progress=on_progress, progress_interval=0.001)\n"
                "    print(json.dumps('finished'))\n"
                "except ovtune.OvtuneError as e:\n"
                "    print(json.dumps([e.text, seen[0], seen[-1], os.listdir('out')]))\n")
        # A hang guard only: the cancel ends the call within a step.
        p = subprocess.run([sys.executable, "-c", code, self.models], capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        text, first, last, left = json.loads(p.stdout)
        self.assertEqual((text, first, left), (ovtune.CANCELLED, ovtune.PROGRESS_ACCEPTED, []))
        self.assertTrue(22 <= last < ovtune.PROGRESS_DONE, last)

    def test_sigint_during_sampling_cancels_and_leaves_no_file(self):
        child = subprocess.Popen([sys.executable, "-c", self.CHILD, self.models],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(child.stdout.readline().strip(), "sampling")
            child.send_signal(signal.SIGINT)
            # A hang guard: the call after the cancel is a whole generation on the slow model.
            out, err = child.communicate(timeout=300)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        self.assertEqual(child.returncode, 0, err)
        # idle, nothing from the interrupted call, and the next call works
        self.assertEqual(json.loads(out), [-1, [], 22])


class ReadWavTest(InScratchDir):
    def write(self, name, blob):
        with open(name, "wb") as f:
            f.write(blob)
        return os.path.join(self.dir, name)

    def test_known_samples(self):
        frames = [(0.5, -1.25, 3.0), (f32(0.1), -0.0, f32(1e-30)), (float("inf"), 2.0, -3.5)]
        cases = {"plain": {}, "extensible": {"fmt_extensible": True},
                 "odd chunk first": {"extra_chunk": (b"LIST", b"abc")}}
        for name, kw in cases.items():
            for channels in (1, 2, 3):
                with self.subTest(name=name, channels=channels):
                    rows = [row[:channels] for row in frames]
                    path = self.write("k.wav", wav_bytes(channels, rows, **kw))
                    got = ovtune.read_wav(path, numpy=False)
                    self.assertEqual(got.rate, RATE)
                    self.assertEqual([list(ch) for ch in got.samples],
                                     [[row[c] for row in rows] for c in range(channels)])
                    for ch in got.samples:
                        self.assertIsInstance(ch, array.array)
                    # By default numpy's arrays when it is there, the same values.
                    default = ovtune.read_wav(path)
                    self.assertEqual([list(ch) for ch in default.samples],
                                     [list(ch) for ch in got.samples])
                    if have_numpy():
                        import numpy as np
                        self.assertIsInstance(default.samples, np.ndarray)
                        self.assertEqual(default.samples.shape, (channels, len(rows)))
                    # Without numpy (an import that fails), array('f') rows.
                    with mock.patch.dict(sys.modules, {"numpy": None}):
                        plain = ovtune.read_wav(path)
                    self.assertIsInstance(plain.samples[0], array.array)
                    self.assertEqual([list(ch) for ch in plain.samples],
                                     [list(ch) for ch in got.samples])

    def test_integer_pcm_is_scaled_as_libsndfile_reads_it(self):
        cases = {16: [(-32768, 32767), (16384, 1), (0, -1)],
                 24: [(-8388608, 8388607), (4194304, 1), (0, -1)],
                 32: [(-2147483648, 2147483647), (1073741824, 1), (0, -1)]}
        for bits, rows in cases.items():
            want = [[f32(row[c] / 2.0 ** (bits - 1)) for row in rows] for c in range(2)]
            path = self.write("p%d.wav" % bits, pcm_wav_bytes(2, rows, bits))
            modes = (False, True) if have_numpy() else (False,)
            for numpy in modes:
                with self.subTest(bits=bits, numpy=numpy):
                    got = ovtune.read_wav(path, numpy=numpy)
                    self.assertEqual(got.rate, RATE)
                    self.assertEqual([[float(v) for v in ch] for ch in got.samples], want)

    def test_matches_the_reference_header(self):
        sys.path.insert(0, os.path.join(HERE, "..", "reference"))
        try:
            import ovtune_ref
        except ImportError as e:
            self.skipTest("reference unavailable: %s" % e)
        finally:
            sys.path.pop(0)
        rows = [(0.25, -0.75), (1.0, -1.0)]
        data = b"".join(struct.pack("<ff", *r) for r in rows)
        self.assertEqual(ovtune_ref.wav_header(2) + data, wav_bytes(2, rows))
        path = self.write("r.wav", ovtune_ref.wav_header(2) + data)
        self.assertEqual([list(c) for c in ovtune.read_wav(path).samples],
                         [[0.25, 1.0], [-0.75, -1.0]])

    def test_malformed_files_are_refused(self):
        good = wav_bytes(2, [(0.0, 1.0), (2.0, 3.0)])
        cases = {
            "not riff": b"RIFX" + good[4:],
            "pcm8": wav_bytes(2, [(0, 0)], tag=1, bits=8),
            "float64": wav_bytes(2, [(0, 0)], bits=64),
            "cut short": good[:-3],
            "no data": good[:36],
            "empty": b"",
        }
        for name, blob in cases.items():
            with self.subTest(name=name):
                with self.assertRaises(ValueError):
                    ovtune.read_wav(self.write("bad.wav", blob))

    def test_a_generated_file_against_libsndfile_and_sox(self):
        for tool in ("sndfile-info", "sndfile-convert", "sox"):
            if not shutil.which(tool):
                self.skipTest("%s not installed" % tool)
        with ovtune.Model(MODELS) as model:
            rec = model.generate("river", seconds=6, seed=77)
        got = ovtune.read_wav(rec["wav"], numpy=False)
        frames = 6 * RATE
        self.assertEqual(got.rate, RATE)
        self.assertEqual([len(c) for c in got.samples], [frames, frames])

        info = subprocess.run(["sndfile-info", rec["wav"]], capture_output=True, text=True,
                              check=True).stdout
        self.assertRegex(info, r"(?m)^Frames\s*:\s*%d$" % frames)
        self.assertRegex(info, r"(?m)^Channels\s*:\s*2$")
        self.assertRegex(info, r"(?m)^Sample Rate\s*:\s*44100$")
        self.assertEqual(subprocess.run(["sox", "--i", "-s", rec["wav"]], capture_output=True,
                                        text=True, check=True).stdout.strip(), str(frames))
        # libsndfile decodes the file on its own (float to float, exactly);
        # its raw interleaved samples must be the ones read_wav gives.
        raw_path = os.path.join(self.dir, "river.raw")
        subprocess.run(["sndfile-convert", "-float32", "-endian=little", rec["wav"], raw_path],
                       capture_output=True, check=True)
        inter = array.array("f")
        with open(raw_path, "rb") as f:
            inter.frombytes(f.read())
        self.assertEqual(len(inter), 2 * frames)
        self.assertEqual(got.samples[0], inter[0::2])
        self.assertEqual(got.samples[1], inter[1::2])
        self.assertGreater(max(map(abs, got.samples[0])), 0.0)

        try:
            import numpy as np
        except ImportError:
            return
        arr = ovtune.read_wav(rec["wav"], numpy=True).samples
        self.assertEqual((arr.shape, arr.dtype), ((2, frames), np.float32))
        self.assertTrue(np.array_equal(arr[0], np.frombuffer(got.samples[0], np.float32)))
        self.assertTrue(np.array_equal(arr[1], np.frombuffer(got.samples[1], np.float32)))


class LibraryLookupTest(unittest.TestCase):
    """How the package finds libovtune, each case in a fresh interpreter."""

    def run_python(self, code, **env):
        full = {k: v for k, v in os.environ.items()
                if k not in ("OVTUNE_LIBRARY", "LD_LIBRARY_PATH")}
        full.update(env)
        p = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def test_lookup_order(self):
        tmp = tempfile.mkdtemp(prefix="ovtune-lib-")
        self.addCleanup(shutil.rmtree, tmp)
        copy = os.path.join(tmp, "libovtune.so.1")
        shutil.copy(LIBRARY, copy)
        # the package away from any build tree, as an installed one is
        package = os.path.join(tmp, "site")
        shutil.copytree(os.path.join(_PACKAGE_DIR, "ovtune"), os.path.join(package, "ovtune"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        report = ("import json, os, ovtune, ovtune._native as n\n"
                  "try:\n"
                  "    v = ovtune.version(%s)\n"
                  "    print(json.dumps([v, os.path.realpath(n.library_path())]))\n"
                  "except (OSError, ValueError) as e:\n"
                  "    print(json.dumps([type(e).__name__, str(e)]))\n")
        cases = [
            ("argument", report % repr(copy), {}, ["1.0.0", copy]),
            ("environment", report % "", {"OVTUNE_LIBRARY": copy}, ["1.0.0", copy]),
            ("argument over environment", report % repr(copy), {"OVTUNE_LIBRARY": "/nowhere.so"},
             ["1.0.0", copy]),
            ("loader search", report % "", {"LD_LIBRARY_PATH": tmp}, ["1.0.0", copy]),
            ("missing file", report % "", {"OVTUNE_LIBRARY": "/nowhere/libovtune.so.1"},
             ["OSError", None]),
        ]
        for name, code, env, want in cases:
            with self.subTest(name=name):
                got = self.run_python(code, PYTHONPATH=package, **env)
                if want[1] is None:
                    self.assertEqual(got[0], want[0])
                    self.assertIn("/nowhere/libovtune.so.1", got[1])
                else:
                    self.assertEqual(got, want)

    def test_a_second_copy_is_refused_in_one_process(self):
        tmp = tempfile.mkdtemp(prefix="ovtune-lib-")
        self.addCleanup(shutil.rmtree, tmp)
        copy = os.path.join(tmp, "libovtune.so.1")
        shutil.copy(LIBRARY, copy)
        code = ("import json, ovtune\n"
                "ovtune.version(%r)\n"
                "ovtune.progress(%r)\n"
                "try:\n"
                "    ovtune.Model(None, lib_path=%r)\n"
                "    print(json.dumps('accepted'))\n"
                "except ValueError as e:\n"
                "    print(json.dumps(str(e)))\n") % (LIBRARY, LIBRARY, copy)
        self.assertIn("already in use", self.run_python(code))


class PackageTest(unittest.TestCase):
    """The package as pip installs it, and what it says about itself."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ovtune-pkg-")
        self.addCleanup(shutil.rmtree, self.tmp)
        # a copy: setuptools builds in the source directory
        self.source = os.path.join(self.tmp, "python")
        shutil.copytree(_PACKAGE_DIR, self.source,
                        ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))

    def pip(self, *args):
        p = subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check",
                            "--no-cache-dir"] + list(args) + ["--no-index", "--no-deps"],
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def installed_report(self, target):
        code = ("import json, os, ovtune\n"
                "print(json.dumps([os.path.dirname(ovtune.__file__), ovtune.__version__,\n"
                "                  ovtune.version(), os.path.isfile(os.path.join(\n"
                "                      os.path.dirname(ovtune.__file__), 'py.typed'))]))\n")
        env = dict(os.environ, PYTHONPATH=target)
        p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                           text=True, cwd=self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def test_pip_install_and_wheel_offline(self):
        wheels = os.path.join(self.tmp, "wheels")
        self.pip("wheel", "--no-build-isolation", "-w", wheels, self.source)
        (wheel,) = os.listdir(wheels)
        self.assertEqual(wheel, "ovtune-%s-py3-none-any.whl" % ovtune.__version__)
        for name, what in (("direct", self.source), ("wheel", os.path.join(wheels, wheel))):
            with self.subTest(install=name):
                target = os.path.join(self.tmp, name)
                self.pip("install", "--no-build-isolation", "--target", target, what)
                self.assertEqual(self.installed_report(target),
                                 [os.path.join(target, "ovtune"), "1.0.0", "1.0.0", True])

    def test_version_is_the_header_version(self):
        with open(os.path.join(HERE, "..", "..", "include", "ovtune.h")) as f:
            header = f.read()
        parts = [re.search(r"#define OVTUNE_VERSION_%s (\d+)" % k, header).group(1)
                 for k in ("MAJOR", "MINOR", "PATCH")]
        self.assertEqual(ovtune.__version__, ".".join(parts))
        self.assertEqual(ovtune.version(), ovtune.__version__)

    def test_limits_and_texts_are_the_headers(self):
        with open(os.path.join(HERE, "..", "..", "include", "ovtune.h")) as f:
            header = f.read().replace("\\\n", "")
        defines = dict(re.findall(r"(?m)^#define OVTUNE_(\w+) +(.+)$", header))
        cases = {"MIN_SECONDS": ovtune.MIN_SECONDS, "MAX_SECONDS": ovtune.MAX_SECONDS,
                 "MAX_PROMPT_BYTES": ovtune.MAX_PROMPT_BYTES,
                 "MODEL_FILES": list(ovtune.MODEL_FILES),
                 "PROGRESS_ACCEPTED": ovtune.PROGRESS_ACCEPTED,
                 "PROGRESS_DONE": ovtune.PROGRESS_DONE,
                 "CANCELLED_TEXT": ovtune.CANCELLED, "NOT_LOADED_TEXT": ovtune.NOT_LOADED}
        for name, value in cases.items():
            with self.subTest(name=name):
                text = defines[name].strip()
                parsed = (json.loads("[%s]" % text) if name == "MODEL_FILES"
                          else json.loads(text))
                self.assertEqual(parsed, value)

    def test_help_shows_the_documented_interface(self):
        text = pydoc.render_doc(ovtune, renderer=pydoc.plaintext)
        for name in ovtune.__all__:
            with self.subTest(name=name):
                self.assertIn(name if name != "__version__" else "VERSION\n    1.0.0", text)
        for fn in (ovtune.Model.generate, ovtune.Model.load, ovtune.unload, ovtune.read_wav):
            with self.subTest(fn=fn.__name__):
                self.assertTrue(fn.__doc__)
                self.assertIn("return", typing.get_type_hints(fn))

    def test_readme_example_as_written(self):
        with open(os.path.join(HERE, "..", "..", "README.md")) as f:
            readme = f.read()
        section = readme[readme.index("\n## Python\n"):]
        code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
        # A source checkout's trained model, as the example names it.
        os.makedirs(os.path.join(self.tmp, "models"))
        os.symlink(os.path.join(os.path.dirname(os.path.dirname(HERE)), "models", "demo-trained"),
                   os.path.join(self.tmp, "models", "demo-trained"))
        # As the Quick start leaves it: the example runs after it as well.
        os.makedirs(os.path.join(self.tmp, "out"))
        with open(os.path.join(self.tmp, "out", "out_42.wav"), "wb") as f:
            f.write(b"the Quick start's clip")
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           cwd=self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertEqual(lines[0].split()[0], os.path.join(self.tmp, "out", "out_42.wav"))
        self.assertEqual(lines[1:], ["seconds must be 5..30", "1.0.0 44100 441000"])
        self.assertEqual(sorted(os.listdir(self.tmp)), ["models", "out", "python"])
        self.assertEqual(os.listdir(os.path.join(self.tmp, "out")), ["out_42.wav"])
        with open(os.path.join(self.tmp, "out", "out_42.wav"), "rb") as f:
            self.assertEqual(f.read(4), b"RIFF")

    def test_source_checkout_finds_its_build_tree(self):
        shutil.copytree(os.path.join(_PACKAGE_DIR, "ovtune"),
                        os.path.join(self.tmp, "checkout", "python", "ovtune"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        build = os.path.join(self.tmp, "checkout", "build")
        os.mkdir(build)
        shutil.copy(LIBRARY, os.path.join(build, "libovtune.so.1"))
        code = "import ovtune, ovtune._native as n; ovtune.version(); print(n.library_path())"
        env = {k: v for k, v in os.environ.items()
               if k not in ("OVTUNE_LIBRARY", "LD_LIBRARY_PATH")}
        env["PYTHONPATH"] = os.path.join(self.tmp, "checkout", "python")
        p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                           text=True, cwd=self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(os.path.realpath(p.stdout.strip()),
                         os.path.join(build, "libovtune.so.1"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGS, verbosity=2)
