#!/usr/bin/python3
"""The HTTP API of `ovtune serve`, against the real binary on the demo models
(and the slow fixture where a job must still be running).

    api_test.py --tool OVTUNE --demo DIR [--slow DIR] [--web DIR] [--docs FILE] [Class[.test]]
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness as H
from harness import Server


def scratch_files(data):
    """Every file under the data directory's scratch, which keeps only directories
    (each with the lock file that proves its process alive) between jobs."""
    root = os.path.join(data, "scratch")
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, files in os.walk(root) for f in files if f != ".ovtune-lock")


class Api(unittest.TestCase):
    """Every endpoint on one service with the demo models."""

    @classmethod
    def setUpClass(cls):
        cls.s = Server()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.stop()
        finally:
            cls.s.cleanup()

    def test_clip_equals_the_tools(self):
        posted = self.s.submit(prompt="rain on a tin roof", seconds=5, seed=42)
        self.assertEqual(posted["state"], "queued")
        self.assertRegex(posted["id"], "^[0-9a-f]{16}$")
        self.assertEqual(posted["url"], "/v1/clips/" + posted["id"])
        j = self.s.wait(posted["id"])
        self.assertEqual(j["state"], "done", j)
        self.assertEqual((j["stage"], j["percent"], j["position"], j["eta_s"]),
                         ("done", 100, None, None))
        self.assertEqual((j["prompt"], j["seconds"], j["seed"], j["format"]),
                         ("rain on a tin roof", 5, 42, "wav"))
        self.assertEqual(j["record"]["seed"], 42)
        self.assertEqual(j["record"]["seconds"], 5)
        self.assertGreater(j["elapsed_s"], 0)
        r = self.s.get(j["audio"])
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Content-Type"], "audio/wav")
        self.assertEqual(int(r.headers["Content-Length"]), len(r.body))
        self.assertEqual(r.body, H.tool_clip("rain on a tin roof", 5, 42)[42])
        m = j["manifest"]
        self.assertEqual(m["wav_sha256"], H.sha256(r.body))
        self.assertEqual((m["prompt"], m["seconds"], m["seed"]), ("rain on a tin roof", 5, 42))
        self.assertEqual(m["models"]["sha256"], self.s.get("/v1/model").json()["sha256"])

    def test_formats_equal_the_tools(self):
        for fmt, ctype, name in (("wav16", "audio/wav", "clip.wav"), ("flac", "audio/flac", "clip.flac"),
                                 ("ogg", "audio/ogg", "clip.ogg")):
            with self.subTest(fmt):
                j = self.s.wait(self.s.submit(prompt="a bell", seconds=5, seed=9, format=fmt)["id"])
                self.assertEqual((j["state"], j["format"]), ("done", fmt), j)
                self.assertEqual((j["manifest"]["format"], j["manifest"]["wav"]), (fmt, name))
                r = self.s.get(j["audio"])
                self.assertEqual(r.headers["Content-Type"], ctype)
                self.assertEqual(r.body, H.tool_clip("a bell", 5, 9, fmt=fmt)[9])
                self.assertEqual(j["manifest"]["wav_sha256"], H.sha256(r.body))

    def test_random_seed_is_returned(self):
        a = self.s.submit(prompt="wind", seconds=5)
        b = self.s.submit(prompt="wind", seconds=5)
        self.assertIsInstance(a["seed"], int)
        self.assertNotEqual(a["seed"], b["seed"])
        self.assertEqual(self.s.wait(a["id"])["record"]["seed"], a["seed"])
        self.s.wait(b["id"])

    def test_same_seed_twice(self):
        ids = [self.s.submit(prompt=p, seconds=5, seed=7)["id"] for p in ("low hum", "bells")]
        clips = [self.s.get(self.s.wait(i)["audio"]).body for i in ids]
        self.assertEqual(clips[0], H.tool_clip("low hum", 5, 7)[7])
        self.assertEqual(clips[1], H.tool_clip("bells", 5, 7)[7])

    def test_ranges(self):
        j = self.s.wait(self.s.submit(prompt="birds", seconds=5, seed=3)["id"])
        whole = self.s.get(j["audio"]).body
        n = len(whole)
        for header, first, last in (("bytes=0-43", 0, 43), ("bytes=100-", 100, n - 1),
                                    ("bytes=-10", n - 10, n - 1), ("bytes=40-99999999", 40, n - 1),
                                    ("bytes=-99999999", 0, n - 1)):
            with self.subTest(header):
                r = self.s.get(j["audio"], headers={"Range": header})
                self.assertEqual(r.status, 206)
                self.assertEqual(r.headers["Content-Range"], "bytes %d-%d/%d" % (first, last, n))
                self.assertEqual(r.body, whole[first:last + 1])
                self.assertEqual(int(r.headers["Content-Length"]), last - first + 1)
        for header in ("bytes=%d-" % n, "bytes=%d-%d" % (n + 5, n + 9), "bytes=-0"):
            with self.subTest(header):
                r = self.s.get(j["audio"], headers={"Range": header})
                self.assertEqual(r.status, 416)
                self.assertEqual(r.headers.get_all("Content-Range"), ["bytes */%d" % n])
        # Several ranges: the whole clip is a valid answer, and the one given.
        for header in ("bytes=0-1,5-9", "bytes=0-1,-2"):
            with self.subTest(header):
                r = self.s.get(j["audio"], headers={"Range": header})
                self.assertEqual(r.status, 200)
                self.assertIsNone(r.headers["Content-Range"])
                self.assertEqual(r.body, whole)
        self.assertEqual(self.s.get(j["audio"]).headers["Accept-Ranges"], "bytes")

    def test_list_newest_first_in_pages(self):
        ids = [self.s.submit(prompt="page %d" % i, seconds=5, seed=i)["id"] for i in range(3)]
        first = self.s.get("/v1/clips?limit=2").json()
        self.assertEqual([c["id"] for c in first["clips"]], ids[:0:-1])
        self.assertEqual(first["next"], ids[1])
        rest = self.s.get("/v1/clips?limit=1&before=" + first["next"]).json()
        self.assertEqual([c["id"] for c in rest["clips"]], [ids[0]])
        for i in ids:
            self.s.wait(i)

    def test_health_and_model(self):
        h = self.s.get("/v1/health").json()
        self.assertEqual(h["status"], "ok")
        self.assertIn("queued", h)
        self.assertIn("version", h)
        m = self.s.get("/v1/model").json()
        self.assertEqual(os.path.realpath(m["dir"]), os.path.realpath(H.PATHS.demo))
        self.assertEqual(len(m["sha256"]), 5)
        for name, hexdigest in m["sha256"].items():
            with open(os.path.join(H.PATHS.demo, name), "rb") as f:
                self.assertEqual(hexdigest, H.sha256(f.read()), name)
        self.assertEqual(set(m["versions"]), {"ovtune_tool", "libovtune", "onnxruntime"})

    def test_model_gives_the_limits_and_the_tools_formats(self):
        """The limits are the public header's; the formats the tool's --help lists, each
        served as the type /v1/model gives it, in a file of its extension."""
        with open(os.path.join(H.PATHS.web, os.pardir, "include", "ovtune.h")) as f:
            header = dict(re.findall(r"^#define (OVTUNE_\w+) (\d+)$", f.read(), re.M))
        m = self.s.get("/v1/model").json()
        limits = m["limits"]
        self.assertEqual((limits["min_seconds"], limits["max_seconds"], limits["max_prompt_bytes"]),
                         (int(header["OVTUNE_MIN_SECONDS"]), int(header["OVTUNE_MAX_SECONDS"]),
                          int(header["OVTUNE_MAX_PROMPT_BYTES"])))
        r = self.s.post({"prompt": " ".join(["rain"] * 200)})
        self.assertIn("the models take at most %d" % limits["max_prompt_tokens"], r.json()["error"])
        helped = subprocess.run([H.PATHS.tool, "--help"], capture_output=True, text=True, timeout=60)
        block = helped.stdout.split("\nFormats (", 1)[1].split("\n\n", 1)[0].splitlines()[1:]
        self.assertEqual([f["name"] for f in m["formats"]],
                         [line.split()[0] for line in block if "(not available" not in line])
        for f in m["formats"]:
            with self.subTest(f["name"]):
                j = self.s.wait(self.s.submit(prompt="a bell", seconds=5, seed=3, format=f["name"])["id"])
                self.assertEqual(j["state"], "done", j)
                self.assertEqual(j["manifest"]["wav"], "clip" + f["ext"])
                r = self.s.get(j["audio"])
                self.assertEqual(r.headers["Content-Type"], f["mime"])

    BAD = [
        # label, raw body, status, message
        ("not_json", b'{"prompt": ', 400, "the body is not valid JSON"),
        ("not_object", b'["rain"]', 400, "the body must be a JSON object"),
        ("unknown_field", b'{"prompt": "a", "steps": 3}', 400, 'unknown field "steps"'),
        ("duplicate_field", b'{"prompt": "a", "seconds": 5, "prompt": "b"}', 400,
         'field "prompt" is given twice'),
        ("no_prompt", b'{"seconds": 5}', 400, '"prompt" is required'),
        ("prompt_type", b'{"prompt": 5}', 400, '"prompt" must be a string'),
        ("prompt_nul", b'{"prompt": "a\\u0000b"}', 400, '"prompt" contains a NUL character'),
        ("prompt_long", ('{"prompt": "%s"}' % ("x" * 1024)).encode(), 400,
         '"prompt" is 1024 bytes long; at most 1023 are allowed'),
        ("seconds_type", b'{"prompt": "a", "seconds": "5"}', 400, '"seconds" must be a whole number'),
        ("seconds_real", b'{"prompt": "a", "seconds": 5.5}', 400, '"seconds" must be a whole number'),
        ("seconds_low", b'{"prompt": "a", "seconds": 4}', 400, '"seconds" must be from 5 to 30, got 4'),
        ("seconds_high", b'{"prompt": "a", "seconds": 31}', 400, '"seconds" must be from 5 to 30, got 31'),
        ("seed_range", b'{"prompt": "a", "seed": 2147483648}', 400,
         '"seed" must be from -2147483648 to 2147483647, got 2147483648'),
        ("seed_type", b'{"prompt": "a", "seed": null}', 400, '"seed" must be a whole number'),
        ("format", b'{"prompt": "a", "format": "mp4"}', 400,
         '"format" must be one of wav, wav16, wav24, flac, ogg'),
        ("format_type", b'{"prompt": "a", "format": 1}', 400, '"format" must be a string'),
        ("too_big", ('{"prompt": "%s"}' % ("x" * 17000)).encode(), 413, "the body is over 16384 bytes"),
    ]

    def test_bad_requests(self):
        before = self.s.get("/v1/clips?limit=100").json()["clips"]
        for label, raw, status, message in self.BAD:
            with self.subTest(label):
                r = self.s.request("POST", "/v1/clips", raw=raw,
                                   headers={"Content-Type": "application/json"})
                self.assertEqual(r.status, status, r.body)
                self.assertEqual(r.headers["Content-Type"], "application/json")
                self.assertIn(message, r.json()["error"])
        self.assertEqual(self.s.get("/v1/clips?limit=100").json()["clips"], before)

    def test_prompt_the_models_cannot_take(self):
        """Refused at POST with the tool's own words, before anything waits in the queue."""
        before = self.s.get("/v1/clips?limit=100").json()["clips"]
        for label, prompt in (("words", " ".join(["rain"] * 200)),
                              ("one_long_word", "x" * 1000)):
            with self.subTest(label):
                out = H.tempdir()
                self.addCleanup(shutil.rmtree, out)
                tool = subprocess.run([H.PATHS.tool, "-m", H.PATHS.demo, "-o", out,
                                       "-p", prompt], capture_output=True, text=True, timeout=60)
                self.assertEqual(tool.returncode, 2, tool.stderr)
                message = tool.stderr.splitlines()[0][len("ovtune: "):]
                self.assertIn("tokens; the models take at most", message)
                r = self.s.post({"prompt": prompt, "seconds": 5})
                self.assertEqual(r.status, 400, r.body)
                self.assertEqual(r.json()["error"], message)
        self.assertEqual(self.s.get("/v1/clips?limit=100").json()["clips"], before)

    def test_methods_and_headers(self):
        for method, path, allow in (("PUT", "/v1/clips", "GET, POST"),
                                    ("POST", "/v1/health", "GET"),
                                    ("DELETE", "/v1/model", "GET"),
                                    ("PATCH", "/v1/clips/0123456789abcdef", "GET, DELETE"),
                                    ("POST", "/v1/clips/0123456789abcdef/audio", "GET, HEAD"),
                                    ("GET", "/v1/audio/speech", "POST"),
                                    ("DELETE", "/index.html", "GET, HEAD")):
            with self.subTest(method + " " + path):
                r = self.s.request(method, path, headers={"Content-Type": "application/json"})
                self.assertEqual(r.status, 405, r.body)
                self.assertEqual(r.headers["Allow"], allow)
                error = r.json()["error"]  # the OpenAI shape on its endpoint
                self.assertIn("%s is not allowed on %s" % (method, path),
                              error["message"] if path == "/v1/audio/speech" else error)
        j = self.s.wait(self.s.submit(prompt="named", seconds=5, seed=42, format="flac")["id"])
        r = self.s.get(j["audio"])
        self.assertEqual(r.headers["Content-Disposition"], 'attachment; filename="out_42.flac"')
        self.assertIsNone(self.s.get("/v1/health").headers["Access-Control-Allow-Origin"])

    def test_unknown_ids_and_paths(self):
        for method, path, status, message in (
                ("GET", "/v1/clips/0123456789abcdef", 404, 'no clip with id "0123456789abcdef"'),
                ("DELETE", "/v1/clips/nope", 404, 'no clip with id "nope"'),
                ("GET", "/v1/clips/nope/audio", 404, 'no clip with id "nope"'),
                ("GET", "/v1/clips/nope/events", 404, 'no clip with id "nope"'),
                ("GET", "/v1/clips?limit=0", 400, '"limit" must be a whole number from 1 to 100'),
                ("GET", "/v1/clips?before=nope", 400, 'no clip with id "nope" (before)'),
                ("GET", "/v1/clipz", 404, "no such endpoint: GET /v1/clipz"),
                ("POST", "/v1/nothing", 404, "no such endpoint: POST /v1/nothing")):
            with self.subTest(method + " " + path):
                r = self.s.request(method, path)
                self.assertEqual(r.status, status, r.body)
                self.assertIn(message, r.json()["error"])

    def test_page_files(self):
        types = {".html": "text/html", ".css": "text/css", ".js": "text/javascript",
                 ".svg": "image/svg+xml"}
        with open(os.path.join(H.PATHS.web, "index.html"), "rb") as f:
            self.assertEqual(self.s.get("/").body, f.read())
        for root, _, files in os.walk(H.PATHS.web):
            for name in files:
                rel = os.path.relpath(os.path.join(root, name), H.PATHS.web)
                with self.subTest(rel):
                    r = self.s.get("/" + rel)
                    self.assertEqual(r.status, 200)
                    with open(os.path.join(root, name), "rb") as f:
                        self.assertEqual(r.body, f.read())
                    ext = os.path.splitext(name)[1]
                    if ext in types:
                        self.assertTrue(r.headers["Content-Type"].startswith(types[ext]))
        self.assertEqual(self.s.get("/no-such-file.js").status, 404)


class Queue(unittest.TestCase):
    """Order, cancel and the full queue, with the slow fixture so that jobs wait."""

    def setUp(self):
        if not H.PATHS.slow:
            self.skipTest("no slow model directory")
        self.s = Server(models=H.PATHS.slow, args=["--queue", "2"])

    def tearDown(self):
        try:
            self.s.stop()
        finally:
            self.s.cleanup()

    def test_order_cancel_and_full_queue(self):
        a = self.s.submit(prompt="first", seconds=30, seed=1)  # long sampling: the cancel lands before decoding
        self.s.wait(a["id"], lambda j: j["state"] == "running")
        # The job runs in a scratch directory; the process stays where it was started.
        self.assertEqual(os.readlink("/proc/%d/cwd" % self.s.proc.pid), os.getcwd())
        tasks = "/proc/%d/task" % self.s.proc.pid
        scratch = os.path.join(os.path.realpath(self.s.data), "scratch")

        def in_scratch():
            cwds = set()
            for t in os.listdir(tasks):
                try:
                    cwds.add(os.readlink(os.path.join(tasks, t, "cwd")))
                except FileNotFoundError:  # a thread that ended meanwhile
                    pass
            return [d for d in cwds if os.path.dirname(d) == scratch]

        # "running" is said as the job starts; its thread enters its directory
        # a moment later (a hang guard, not a time limit).
        deadline = time.monotonic() + 60
        while not in_scratch() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(in_scratch(),
                         [os.path.join(scratch, d) for d in os.listdir(scratch) if d != "replaced"])
        b = self.s.submit(prompt="second", seconds=5, seed=2)
        c = self.s.submit(prompt="third", seconds=5, seed=3)
        self.assertEqual((b["position"], c["position"]), (0, 1))
        full = self.s.post({"prompt": "fourth", "seconds": 5})
        self.assertEqual(full.status, 429)
        # When a place opens: the running job's time left, as estimated, or
        # its length while nothing is known.
        eta = self.s.job(a["id"])["eta_s"]
        retry = int(full.headers["Retry-After"])
        if eta is None:
            self.assertEqual(retry, 30)
        else:
            self.assertLessEqual(abs(retry - max(1, eta)), 2, (retry, eta))
        self.assertIn("the queue is full (2 jobs waiting)", full.json()["error"])
        self.assertEqual(self.s.get("/v1/clips/%s/audio" % b["id"]).status, 409)

        # A queued job leaves at once; the one behind moves up.
        r = self.s.request("DELETE", "/v1/clips/" + b["id"])
        self.assertEqual(r.status, 200)
        self.assertEqual((r.json()["state"], r.json()["error"]), ("cancelled", "cancelled before it ran"))
        self.assertEqual(self.s.job(c["id"])["position"], 0)

        # The running one stops before its next step, said for people.
        self.assertEqual(self.s.wait_sampling(a["id"])["state"], "running")
        self.assertEqual(self.s.request("DELETE", "/v1/clips/" + a["id"]).status, 200)
        ja = self.s.wait(a["id"])
        self.assertEqual((ja["state"], ja["error"]), ("cancelled", "cancelled"))
        self.assertEqual(self.s.get("/v1/clips/%s/audio" % a["id"]).status, 409)

        # Then the next in line runs: the order was a, (b), c.
        jc = self.s.wait(c["id"], lambda j: j["state"] != "queued")
        self.assertIn(jc["state"], ("running", "done"))
        self.assertEqual(self.s.get("/v1/health").json()["running"], c["id"])
        self.s.request("DELETE", "/v1/clips/" + c["id"])
        self.assertEqual(self.s.wait(c["id"])["state"], "cancelled")
        self.assertEqual(self.s.job(b["id"])["state"], "cancelled")
        # Kept for the next jobs, with nothing left in them once the queue is idle
        # (which the service sees a moment after the last job's final state).
        deadline = time.monotonic() + 10
        while scratch_files(self.s.data) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(scratch_files(self.s.data), [])

    def test_events_in_order(self):
        a = self.s.submit(prompt="first", seconds=5, seed=1)
        b = self.s.submit(prompt="second", seconds=5, seed=2)
        self.s.wait_sampling(a["id"])
        # b's stream is open, with b still queued, before a's cancel lets b run.
        got, first = [], threading.Event()
        reader = threading.Thread(target=lambda: got.append(self.s.events(b["id"], first=first)))
        reader.start()
        self.assertTrue(first.wait(60))
        self.s.request("DELETE", "/v1/clips/" + a["id"])
        reader.join(120)
        events = got[0]
        self.assertTrue(all(name == "state" for name, _ in events))
        jobs = [j for _, j in events]
        self.assertEqual(jobs[-1]["state"], "done")
        states = [j["state"] for j in jobs]
        self.assertEqual(states[0], "queued")
        rank = {"queued": 0, "running": 1, "done": 2}
        self.assertEqual([rank[x] for x in states], sorted(rank[x] for x in states))
        percents = [j["percent"] for j in jobs]
        self.assertEqual(percents, sorted(percents))
        stages = [j["stage"] for j in jobs]
        self.assertIn("sampling", stages)
        self.assertIn("running", states)
        steps = [j["step"] for j in jobs if j["step"] is not None]
        self.assertEqual(steps, sorted(steps))
        self.assertEqual(len(jobs), len({str(j) for j in jobs}), "an event without a change")
        # A finished job's stream is its final state, then the end.
        self.assertEqual([j["state"] for _, j in self.s.events(a["id"])], ["cancelled"])


class Streams(unittest.TestCase):
    """The event streams' limit, which keeps threads free for everything else."""

    def test_stream_limit(self):
        if not H.PATHS.slow:
            self.skipTest("no slow model directory")
        s = Server(models=H.PATHS.slow)
        conns = []
        try:
            a = s.submit(prompt="running", seconds=5, seed=1)
            b = s.submit(prompt="waiting", seconds=5, seed=2)
            host, port = s.base[len("http://"):].rsplit(":", 1)
            for _ in range(64):
                c = http.client.HTTPConnection(host, int(port), timeout=60)
                c.request("GET", "/v1/clips/%s/events" % b["id"])
                r = c.getresponse()
                self.assertEqual(r.status, 200)
                r.readline()  # the first event has begun
                conns.append(c)
            r = s.get(b["events"])
            self.assertEqual(r.status, 503)
            self.assertIn("too many event streams open (64)", r.json()["error"])
            self.assertEqual(r.headers["Retry-After"], "1")
            # Everything else is still answered.
            self.assertEqual(s.get("/v1/health").status, 200)
            self.assertEqual(s.post({"prompt": "more", "seconds": 5}).status, 202)
            for c in conns:
                c.close()
            conns = []
            # Closed streams give their places back (a final job's stream ends at once).
            s.request("DELETE", "/v1/clips/" + a["id"])
            s.wait(a["id"])
            end = time.monotonic() + 60
            while s.get(a["events"]).status == 503 and time.monotonic() < end:
                time.sleep(0.1)
            self.assertEqual(s.get(a["events"]).status, 200)
            s.request("DELETE", "/v1/clips/" + b["id"])
            self.assertEqual([e["state"] for _, e in s.events(b["id"])][-1], "cancelled")
            s.stop()
        finally:
            for c in conns:
                c.close()
            s.cleanup()


class Startup(unittest.TestCase):
    """What stops the service before it listens, with its exit status."""

    def test_refusals(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        busy = str(blocker.getsockname()[1])
        d = H.tempdir()
        a_file = os.path.join(d, "a-file")
        open(a_file, "w").close()
        try:
            for label, args, status, message in (
                    ("no_models", ["-m", os.path.join(d, "none")], 2,
                     "model directory not found: " + os.path.join(d, "none")),
                    ("broken_models", ["-m", d, "--port", "0"], 1,
                     "cannot load the models in %s: %s: No such file or directory"
                     % (d, os.path.join(d, "onnx_text_encoder.onnx"))),
                    ("data_is_a_file", ["--data", a_file, "--port", "0"], 1,
                     a_file + ": it is not a directory"),
                    ("port_in_use", ["--port", busy, "--data", d], 2,
                     "127.0.0.1:%s: address already in use" % busy),
                    ("queue_zero", ["--queue", "0"], 2, "--queue expects a whole number from 1")):
                with self.subTest(label):
                    r = subprocess.run([H.PATHS.tool, "serve", *args], capture_output=True,
                                       text=True, timeout=120)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertNotIn("listening", r.stdout)
        finally:
            blocker.close()
            shutil.rmtree(d)


class Durable(unittest.TestCase):
    """What survives a stop: finished clips; never a running job as done."""

    def setUp(self):
        self.data = H.tempdir()

    def tearDown(self):
        shutil.rmtree(self.data, ignore_errors=True)

    def test_restart_keeps_finished_clips(self):
        s = Server(data=self.data)
        try:
            j = s.wait(s.submit(prompt="kept", seconds=5, seed=11, format="flac")["id"])
            clip = s.get(j["audio"]).body
            s.stop()
        finally:
            s.cleanup()
        s = Server(data=self.data)
        try:
            listed = s.get("/v1/clips").json()["clips"]
            self.assertEqual([c["id"] for c in listed], [j["id"]])
            self.assertEqual(listed[0]["state"], "done")
            self.assertEqual(listed[0]["manifest"], j["manifest"])
            self.assertEqual(s.get(j["audio"]).body, clip)
            later = s.wait(s.submit(prompt="later", seconds=5, seed=12)["id"])
            self.assertEqual([c["id"] for c in s.get("/v1/clips").json()["clips"]],
                             [later["id"], j["id"]])
            s.stop()
        finally:
            s.cleanup()

    def test_what_an_earlier_run_left(self):
        def job(jid, state, seq):
            d = os.path.join(self.data, "clips", jid)
            os.makedirs(d)
            with open(os.path.join(d, "job.json"), "w") as f:
                json.dump({"id": jid, "seq": seq, "state": state, "prompt": "p", "seconds": 5,
                           "seed": 1, "format": "wav"}, f)
            return d
        running = job("00000000000000a1", "running", 1)
        for name in ("clip.wav", "manifest.json"):  # moved in, never recorded as done
            with open(os.path.join(running, name), "w") as f:
                f.write("half")
        job("00000000000000a2", "done", 2)  # its clip is gone
        started = job("00000000000000a3", "queued", 3)  # its start is the empty file
        open(os.path.join(started, "running"), "w").close()
        job("00000000000000a4", "queued", 4)
        os.makedirs(os.path.join(self.data, "clips", "junk"))
        os.makedirs(os.path.join(self.data, "scratch", "00000000000000a1"))
        # A record being replaced when the service was killed, and one never
        # acknowledged: only their temporary files are there.
        open(os.path.join(started, "job.json.tmp"), "w").close()
        unacknowledged = os.path.join(self.data, "clips", "00000000000000b1")
        os.makedirs(unacknowledged)
        with open(os.path.join(unacknowledged, "job.json.tmp"), "w") as f:
            f.write('{"id": "00000000000000b1", "st')
        s = Server(data=self.data)
        try:
            got = {j["id"]: j for j in s.get("/v1/clips").json()["clips"]}
            self.assertEqual(sorted(got), ["00000000000000a%d" % k for k in range(1, 5)])
            for jid, why in (("a1", "while it ran"), ("a3", "while it ran"), ("a4", "before it ran")):
                j = got["00000000000000" + jid]
                self.assertEqual((j["state"], j["error"]), ("failed", "the service stopped " + why))
            self.assertEqual(sorted(os.listdir(running)), ["job.json"])
            self.assertEqual(sorted(os.listdir(started)), ["job.json"])
            self.assertEqual(got["00000000000000a2"]["state"], "failed")
            self.assertIn("clip.wav is missing", got["00000000000000a2"]["error"])
            self.assertEqual(s.get("/v1/clips/00000000000000a1/audio").status, 409)
            self.assertEqual(scratch_files(self.data), [])
            self.assertFalse(os.path.exists(unacknowledged))
            err = s.stop()
            self.assertIn("junk: cannot read job.json", err)
            self.assertNotIn("00000000000000b1", err)
        finally:
            s.cleanup()

    def test_full_disk(self):
        """A job whose record cannot be written is refused with 507, leaving
        nothing of it, on a file system of a few MiB filled to the last block."""
        mnt = H.tempdir()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755", "tmpfs", mnt],
                           capture_output=True, text=True)
        if r.returncode != 0:
            os.rmdir(mnt)
            self.skipTest("cannot mount a small tmpfs: " + r.stderr.strip())
        try:
            data = os.path.join(mnt, "data")
            s = Server(data=data)
            try:
                filler = os.path.join(mnt, "filler")
                fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
                try:
                    while True:
                        os.write(fd, b"\0" * 4096)
                except OSError:
                    pass
                finally:
                    os.close(fd)
                for _ in range(3):
                    r = s.post({"prompt": "no room", "seconds": 5})
                    self.assertEqual(r.status, 507, r.body)
                    self.assertIn("No space left on device", r.json()["error"])
                    self.assertIn("job.json", r.json()["error"])
                self.assertEqual(s.get("/v1/clips").json()["clips"], [])
                self.assertEqual(os.listdir(os.path.join(data, "clips")), [])
                os.unlink(filler)
                j = s.wait(s.submit(prompt="room again", seconds=5, seed=3)["id"])
                self.assertEqual(j["state"], "done", j)
                s.stop()
            finally:
                s.cleanup()
            s = Server(data=data)
            try:
                self.assertEqual([c["id"] for c in s.get("/v1/clips").json()["clips"]], [j["id"]])
                left = [f for _, _, files in os.walk(data) for f in files if f.endswith(".tmp")]
                self.assertEqual(left, [])
                s.stop()
            finally:
                s.cleanup()
        finally:
            subprocess.run(["umount", mnt], check=True)
            os.rmdir(mnt)

    def run_then(self, how):
        """A running and a queued job on the slow models when the service ends by `how`."""
        if not H.PATHS.slow:
            self.skipTest("no slow model directory")
        s = Server(models=H.PATHS.slow, data=self.data)
        try:
            a = s.submit(prompt="running", seconds=5, seed=1)
            b = s.submit(prompt="waiting", seconds=5, seed=2)
            s.wait_sampling(a["id"])
            if how == "kill":
                s.send(signal.SIGKILL)
                s.stop(expect=None)
            else:
                s.stop(sig=how)
        finally:
            s.cleanup()
        s = Server(data=self.data)
        try:
            got = {j["id"]: j for j in s.get("/v1/clips").json()["clips"]}
            self.assertEqual(scratch_files(self.data), [])
            self.assertFalse(os.path.exists(os.path.join(self.data, "clips", a["id"], "clip.wav")))
            self.assertEqual(s.get(a["audio"]).status, 409)
            s.stop()
        finally:
            s.cleanup()
        return got[a["id"]], got[b["id"]]

    def test_sigterm_fails_the_running_job(self):
        a, b = self.run_then(signal.SIGTERM)
        self.assertEqual((a["state"], a["error"]),
                         ("failed", "the service stopped (SIGTERM) while it ran"))
        self.assertEqual((b["state"], b["error"]),
                         ("failed", "the service stopped (SIGTERM) before it ran"))

    def test_sigint_too(self):
        a, _ = self.run_then(signal.SIGINT)
        self.assertEqual(a["error"], "the service stopped (SIGINT) while it ran")

    def test_kill_fails_the_running_job(self):
        a, b = self.run_then("kill")
        self.assertEqual((a["state"], a["error"]), ("failed", "the service stopped while it ran"))
        self.assertEqual((b["state"], b["error"]), ("failed", "the service stopped before it ran"))


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path)
               if os.path.isfile(os.path.join(path, f)) and not os.path.islink(os.path.join(path, f)))


class Retention(unittest.TestCase):
    """DELETE of a finished job, --keep and --max-disk: only finished jobs'
    directories go, oldest first, and a removal cut short is finished at start."""

    def setUp(self):
        self.data = H.tempdir()

    def tearDown(self):
        shutil.rmtree(self.data, ignore_errors=True)

    def clips_on_disk(self):
        return sorted(os.listdir(os.path.join(self.data, "clips")))

    def test_delete_removes_a_finished_job(self):
        elsewhere = H.tempdir()
        self.addCleanup(shutil.rmtree, elsewhere)
        outside = os.path.join(elsewhere, "outside.txt")
        with open(outside, "w") as f:
            f.write("not the service's")
        s = Server(data=self.data)
        try:
            kept = s.wait(s.submit(prompt="kept", seconds=5, seed=1)["id"])
            j = s.wait(s.submit(prompt="removed", seconds=5, seed=2)["id"])
            # A link in its directory: the removal takes the link, not what it names.
            os.symlink(outside, os.path.join(self.data, "clips", j["id"], "link"))
            r = s.request("DELETE", j["url"])
            self.assertEqual((r.status, r.body), (204, b""))
            for path in (j["url"], j["audio"], j["events"]):
                with self.subTest(path):
                    self.assertEqual(s.get(path).status, 404)
            self.assertEqual(s.request("DELETE", j["url"]).status, 404)
            self.assertEqual(self.clips_on_disk(), [kept["id"]])
            self.assertEqual(os.listdir(os.path.join(self.data, "trash")), [])
            with open(outside) as f:
                self.assertEqual(f.read(), "not the service's")
            self.assertEqual([c["id"] for c in s.get("/v1/clips").json()["clips"]], [kept["id"]])
            h = s.get("/v1/health").json()["data"]
            self.assertEqual(h["jobs"], 1)
            self.assertEqual(h["bytes"], dir_bytes(os.path.join(self.data, "clips", kept["id"])))
            s.stop()
        finally:
            s.cleanup()

    def test_keep_and_max_disk(self):
        # A 5-second clip of the library's float WAV is 1.76 MB.
        for label, args, left, keep, max_bytes in (
                ("keep", ["--keep", "2"], 2, 2, 2 << 30),
                ("max_disk", ["--max-disk", "3M"], 1, 200, 3 << 20),
                ("defaults", [], 3, 200, 2 << 30),
                ("no_limits", ["--keep", "0", "--max-disk", "0"], 3, None, None)):
            with self.subTest(label):
                data = os.path.join(self.data, label)
                s = Server(data=data, args=args)
                try:
                    ids = [s.wait(s.submit(prompt="clip %d" % k, seconds=5, seed=k)["id"])["id"]
                           for k in range(3)]
                    listed = [c["id"] for c in s.get("/v1/clips").json()["clips"]]
                    self.assertEqual(listed, ids[::-1][:left])
                    self.assertEqual(sorted(os.listdir(os.path.join(data, "clips"))),
                                     sorted(ids[-left:]))
                    h = s.get("/v1/health").json()["data"]
                    self.assertEqual((h["jobs"], h["keep"], h["max_bytes"]), (left, keep, max_bytes))
                    self.assertEqual(h["bytes"], sum(dir_bytes(os.path.join(data, "clips", i))
                                                     for i in ids[-left:]))
                    self.assertGreater(h["free_bytes"], 0)
                    s.stop()
                finally:
                    s.cleanup()
        # A restart with a smaller --keep removes the oldest at once.
        s = Server(data=os.path.join(self.data, "defaults"), args=["--keep", "1"])
        try:
            self.assertEqual(len(s.get("/v1/clips").json()["clips"]), 1)
            self.assertEqual(len(os.listdir(os.path.join(s.data, "clips"))), 1)
            s.stop()
        finally:
            s.cleanup()

    def test_never_a_running_or_queued_job(self):
        if not H.PATHS.slow:
            self.skipTest("no slow model directory")
        s = Server(data=self.data)
        try:
            old = [s.wait(s.submit(prompt="old %d" % k, seconds=5, seed=k)["id"])["id"]
                   for k in range(2)]
            s.stop()
        finally:
            s.cleanup()
        s = Server(models=H.PATHS.slow, data=self.data, args=["--keep", "2"])
        try:
            running = s.submit(prompt="running", seconds=30, seed=1)
            queued = s.submit(prompt="queued", seconds=5, seed=2)
            s.wait(running["id"], lambda j: j["state"] == "running")
            # The cancelled one is a third finished job: the oldest goes, the
            # running one stays, whatever its age.
            self.assertEqual(s.request("DELETE", queued["url"]).json()["state"], "cancelled")
            self.assertEqual(self.clips_on_disk(), sorted([old[1], running["id"], queued["id"]]))
            self.assertEqual(s.job(running["id"])["state"], "running")
            self.assertTrue(os.path.exists(os.path.join(self.data, "clips", running["id"], "running")))
            # DELETE of a running job cancels it; only a second one removes it.
            self.assertEqual(s.request("DELETE", running["url"]).status, 200)
            self.assertEqual(s.wait(running["id"])["state"], "cancelled")
            # Now a finished job too, the third again.
            self.assertEqual(self.clips_on_disk(), sorted([running["id"], queued["id"]]))
            self.assertEqual(s.request("DELETE", running["url"]).status, 204)
            self.assertEqual(self.clips_on_disk(), [queued["id"]])
            s.stop()
        finally:
            s.cleanup()

    def test_removal_cut_short(self):
        s = Server(data=self.data)
        try:
            j = s.wait(s.submit(prompt="half removed", seconds=5, seed=4)["id"])
            s.stop()
        finally:
            s.cleanup()
        # Killed after the move out of clips/, before the files went.
        gone = os.path.join(self.data, "trash", "00000000000000c1")
        os.makedirs(gone)
        for name in ("job.json", "clip.wav", "manifest.json"):
            open(os.path.join(gone, name), "w").close()
        s = Server(data=self.data)
        try:
            self.assertEqual(os.listdir(os.path.join(self.data, "trash")), [])
            self.assertEqual([c["id"] for c in s.get("/v1/clips").json()["clips"]], [j["id"]])
            s.stop()
        finally:
            s.cleanup()

    def test_option_errors(self):
        for args, message in ((["--max-disk", "lots"], "--max-disk expects a size such as 2G"),
                              (["--max-disk", "2X"], "--max-disk expects a size such as 2G"),
                              (["--keep", "-1"], "--keep expects a whole number from 0")):
            with self.subTest(" ".join(args)):
                r = subprocess.run([H.PATHS.tool, "serve", "--port", "0", *args],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)


class Token(unittest.TestCase):
    """Bearer tokens, and the refusal to listen publicly without one."""

    def check_token_rule(self, s, token):
        for label, headers, status in (("none", {}, 401),
                                       ("wrong", {"Authorization": "Bearer x" + token}, 401),
                                       ("prefix", {"Authorization": "Bearer " + token[:-1]}, 401),
                                       ("not_bearer", {"Authorization": "Basic " + token}, 401),
                                       ("right", {"Authorization": "Bearer " + token}, 200)):
            with self.subTest(label):
                for path in ("/v1/health", "/v1/model", "/v1/clips"):
                    r = s.get(path, headers=headers)
                    self.assertEqual(r.status, status, path)
                    if status == 401:
                        self.assertEqual(r.headers["WWW-Authenticate"], "Bearer")
                        self.assertIn("bearer token", r.json()["error"])
        r = s.post({"prompt": "x", "seconds": 5}, headers={"Authorization": "Bearer nope"})
        self.assertEqual(r.status, 401)
        self.assertEqual(s.get("/").status, 200)  # the page asks for the token itself
        s.token = token
        j = s.wait(s.submit(prompt="with a token", seconds=5, seed=5)["id"])
        s.token = None
        self.assertEqual(s.get(j["audio"]).status, 401)
        self.assertEqual(s.get(j["events"]).status, 401)
        self.assertEqual(s.get(j["events"] + "?token=" + token).status, 200)
        self.assertEqual(s.get(j["url"] + "?token=" + token).status, 401)

    def test_token_option(self):
        s = Server(args=["--token", "s3cret-token"])
        try:
            self.check_token_rule(s, "s3cret-token")
            s.stop()
        finally:
            s.cleanup()

    def test_token_environment(self):
        s = Server(env={"OVTUNE_TOKEN": "from-env"})
        try:
            self.check_token_rule(s, "from-env")
            s.stop()
        finally:
            s.cleanup()

    def test_public_address_needs_a_token(self):
        for host in ("0.0.0.0", "192.0.2.1", "::", "example.org"):
            with self.subTest(host):
                r = subprocess.run([H.PATHS.tool, "serve", "--host", host, "--port", "0"],
                                   capture_output=True, text=True, timeout=60,
                                   env={k: v for k, v in os.environ.items() if k != "OVTUNE_TOKEN"})
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("refusing to listen on %s without a token" % host, r.stderr)
        # With --insecure-public (or a token) the address is let through: the
        # missing model directory is what stops it, before anything listens.
        for extra in (["--insecure-public"], ["--token", "t"]):
            with self.subTest(" ".join(extra)):
                r = subprocess.run([H.PATHS.tool, "serve", "--host", "0.0.0.0", "--port", "0",
                                    "-m", "/nonexistent/models", *extra],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("model directory not found: /nonexistent/models", r.stderr)


class Compat(unittest.TestCase):
    """POST /v1/audio/speech through the real openai SDK for Node.js: the same
    queue and the same clips as /v1/clips, errors in the SDK's shape."""

    def speak(self, s, requests, api_key="not-used"):
        if not os.path.isdir(os.path.join(H.PATHS.node_modules, "openai")):
            self.fail("no openai client in %s: run tools/bootstrap.sh" % H.PATHS.node_modules)
        out = H.tempdir()
        self.addCleanup(shutil.rmtree, out)
        r = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "openai_client.cjs"),
                            s.base, api_key, json.dumps(requests), out],
                           capture_output=True, text=True, timeout=600,
                           env=dict(os.environ, NODE_PATH=H.PATHS.node_modules))
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout)
        for name in got:
            if got[name]["ok"]:
                with open(os.path.join(out, name), "rb") as f:
                    got[name]["body"] = f.read()
        return got

    def test_sdk_gets_the_tools_clips(self):
        s = Server(args=["--token", "sdk-key"])
        try:
            text = "rain on a tin roof"
            got = self.speak(s, [
                ["flac", {"model": "ovtune", "voice": "alloy", "input": text,
                          "response_format": "flac", "seconds": 5, "seed": 7}],
                ["wav", {"model": "any", "voice": "x", "input": text, "response_format": "wav",
                         "seconds": 5, "seed": 8, "speed": 1.0}],
                ["pcm", {"model": "ovtune", "voice": "alloy", "input": text,
                         "response_format": "pcm", "seconds": 5, "seed": 9}],
                # The API's own default format is mp3.
                ["default", {"model": "ovtune", "voice": "alloy", "input": text, "seconds": 5,
                             "seed": 10}],
            ], api_key="sdk-key")
            for name, fmt, seed, ctype in (("flac", "flac", 7, "audio/flac"),
                                           ("wav", "wav", 8, "audio/wav"),
                                           ("default", "mp3", 10, "audio/mpeg")):
                with self.subTest(name):
                    self.assertTrue(got[name]["ok"], got[name])
                    self.assertEqual(got[name]["type"], ctype)
                    self.assertEqual(got[name]["body"], H.tool_clip(text, 5, seed, fmt=fmt)[seed])
            with self.subTest("pcm"):
                wav16 = H.tool_clip(text, 5, 9, fmt="wav16")[9]
                at = wav16.index(b"data") + 8
                self.assertEqual(got["pcm"]["body"], wav16[at:])
                self.assertEqual(len(got["pcm"]["body"]), 5 * 44100 * 2 * 2)
            # Through the queue, as any job: listed like the others.
            s.token = "sdk-key"
            listed = s.get("/v1/clips").json()["clips"]
            self.assertEqual([(c["seed"], c["state"]) for c in listed],
                             [(10, "done"), (9, "done"), (8, "done"), (7, "done")])
            s.stop()
        finally:
            s.cleanup()

    def test_sdk_errors(self):
        s = Server()
        try:
            long_text = " ".join(["rain"] * 200)
            got = self.speak(s, [
                ["tokens", {"model": "ovtune", "voice": "alloy", "input": long_text}],
                ["no_input", {"model": "ovtune", "voice": "alloy"}],
                ["format", {"model": "ovtune", "voice": "alloy", "input": "a", "response_format": "aac"}],
                ["seconds", {"model": "ovtune", "voice": "alloy", "input": "a", "seconds": 60}],
                ["unknown", {"model": "ovtune", "voice": "alloy", "input": "a", "volume": 2}],
            ])
            for name, param, words in (
                    ("tokens", "input", "tokens; the models take at most 63"),
                    ("no_input", "input", '"input" is required'),
                    ("format", "response_format", '"response_format" must be one of pcm, wav,'),
                    ("seconds", "seconds", '"seconds" must be from 5 to 30, got 60'),
                    ("unknown", "volume", 'unknown field "volume"')):
                with self.subTest(name):
                    e = got[name]
                    self.assertFalse(e["ok"], e)
                    self.assertEqual((e["status"], e["type"], e["param"]),
                                     (400, "invalid_request_error", param))
                    self.assertIn(words, e["error"]["message"])
            self.assertEqual(s.get("/v1/clips").json()["clips"], [])
            s.stop()
        finally:
            s.cleanup()


class Docs(unittest.TestCase):
    """docs/server.md's curl examples, run as they are written against a live service."""

    def test_curl_examples(self):
        with open(H.PATHS.docs) as f:
            text = f.read()
        blocks = re.findall(r"```sh\n(.*?)```", text, re.S)
        self.assertGreaterEqual(len(blocks), 8)
        s = Server()
        cwd = H.tempdir()
        try:
            port = s.base.rsplit(":", 1)[1]
            done = s.wait(s.submit(prompt="docs", seconds=5, seed=1)["id"])
            clip = s.get(done["audio"]).body  # the DELETE example removes it
            for block in blocks:
                with self.subTest(block.splitlines()[0]):
                    script = block.replace("127.0.0.1:8765", "127.0.0.1:" + port)
                    self.assertNotEqual(script, block, "an example without the service's URL")
                    r = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd,
                                       capture_output=True, text=True, timeout=60,
                                       env=dict(os.environ, ID=done["id"]))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertNotIn('"error"', r.stdout)
                    self.assertTrue(r.stdout or os.listdir(cwd), "no output")
            with open(os.path.join(cwd, "clip.wav"), "rb") as f:
                self.assertEqual(f.read(), clip)
            self.assertEqual(s.get(done["url"]).status, 404)
            s.stop()
        finally:
            s.cleanup()
            shutil.rmtree(cwd)


if __name__ == "__main__":
    H.main()
