#!/usr/bin/python3
"""`ovtune serve --workers N`: worker processes fed from the one queue, each on
its share of the CPUs. Clips equal a one-worker service's on as many CPUs as
each worker has; a killed worker fails its job with the reason and is
started again; a cancel reaches the worker that runs the job; /v1/health
lists the workers; a wrong --workers is a usage error.

    workers_test.py --tool OVTUNE --demo DIR --slow DIR [Class[.test]]
"""
import os
import shutil
import signal
import subprocess
import time
import unittest

import harness as H
from harness import Server

JOBS = (("rain on a tin roof", 5, 42, "wav"), ("low hum", 6, 7, "flac"),
        ("birds at dawn", 5, -3, "wav16"), ("a bell", 7, 11, "wav"))


def two_cpus():
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[:2] if len(cpus) >= 2 else None


def proc_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    return None


def workers(s):
    return s.get("/v1/health").json()["workers"]


class Workers(unittest.TestCase):
    """Two workers on the demo models, one CPU each."""

    def setUp(self):
        self.cpus = two_cpus()
        if not self.cpus:
            self.skipTest("two workers need two CPUs; this test may use one")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            try:
                s.stop()
            finally:
                s.cleanup()

    def start(self, **kw):
        s = Server(**kw)
        self.servers.append(s)
        return s

    def clips(self, s):
        ids = [s.submit(prompt=p, seconds=n, seed=seed, format=fmt)["id"] for p, n, seed, fmt in JOBS]
        out = []
        for i in ids:
            j = s.wait(i)
            self.assertEqual(j["state"], "done", j)
            body = s.get(j["audio"]).body
            self.assertEqual(j["manifest"]["wav_sha256"], H.sha256(body))
            out.append(body)
        return out

    def test_clips_equal_a_one_worker_service(self):
        two = self.start(args=["--workers", "2"], cpus=set(self.cpus))
        made = self.clips(two)
        one = self.start(cpus={self.cpus[0]})
        self.assertEqual(made, self.clips(one))
        # The one-worker service is the process itself, on its CPUs.
        w = workers(one)
        self.assertEqual([(x["pid"], x["cpus"], x["state"], x["job"]) for x in w],
                         [(one.proc.pid, str(self.cpus[0]), "idle", None)])

    def test_health_lists_the_workers_on_their_cpus(self):
        s = self.start(args=["--workers", "2"], cpus=set(self.cpus))
        w = workers(s)
        self.assertEqual([(x["cpus"], x["state"], x["job"]) for x in w],
                         [(str(c), "idle", None) for c in self.cpus])
        pids = [x["pid"] for x in w]
        self.assertEqual(len(set(pids)), 2)
        for pid, cpu in zip(pids, self.cpus):
            self.assertNotEqual(pid, s.proc.pid)
            self.assertEqual(proc_field(pid, "PPid"), str(s.proc.pid))
            self.assertEqual(proc_field(pid, "Cpus_allowed_list"), str(cpu))
        # They end with the service.
        self.servers.remove(s)
        try:
            s.stop()
        finally:
            s.cleanup()
        for pid in pids:
            self.assertFalse(os.path.exists("/proc/%d" % pid) and
                             proc_field(pid, "State")[0] != "Z", pid)

    def test_auto_on_two_cpus_is_this_process(self):
        s = self.start(args=["--workers", "auto"], cpus=set(self.cpus))
        self.assertEqual([x["pid"] for x in workers(s)], [s.proc.pid])

    def test_auto_on_four_cpus_starts_two(self):
        cpus = sorted(os.sched_getaffinity(0))[:4]
        if len(cpus) < 4:
            self.skipTest("needs four CPUs")
        s = self.start(args=["--workers", "auto"], cpus=set(cpus))
        w = workers(s)
        self.assertEqual([x["cpus"] for x in w],
                         ["%d-%d" % (cpus[0], cpus[1]) if cpus[1] == cpus[0] + 1 else
                          "%d,%d" % (cpus[0], cpus[1]),
                          "%d-%d" % (cpus[2], cpus[3]) if cpus[3] == cpus[2] + 1 else
                          "%d,%d" % (cpus[2], cpus[3])])
        self.assertRegex(s.stderr(), r"--workers auto: 2 \(4 CPUs; a worker's load took \d+ MiB")

    def test_models_that_do_not_load(self):
        """The service does not start, with the library's own reason, as with one worker."""
        corrupt = os.path.abspath(os.path.join(os.path.dirname(H.PATHS.slow), "corrupt_model"))
        if not os.path.isdir(corrupt):
            self.skipTest("no corrupt model fixture")
        why = {}
        for workers in ("1", "2"):
            data = H.tempdir()
            try:
                r = subprocess.run([H.PATHS.tool, "serve", "-m", corrupt, "--port", "0", "--data",
                                    data, "--workers", workers], capture_output=True, text=True,
                                   timeout=120, preexec_fn=lambda: os.sched_setaffinity(0, set(self.cpus)))
            finally:
                shutil.rmtree(data)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertNotIn("listening", r.stdout)
            line = r.stderr.splitlines()[0]
            if workers == "1":
                self.assertTrue(line.startswith("ovtune serve: cannot load the models in %s: " % corrupt), line)
            else:
                self.assertRegex(line, r"^ovtune serve: cannot start the workers: the worker "
                                       r"\(PID \d+\) could not load the models: ")
            why[workers] = line.split(": ", 3 if workers == "1" else 4)[-1]
        self.assertEqual(why["1"], why["2"])
        self.assertTrue(why["1"])

    def test_usage_errors(self):
        for value, why in (("0", "--workers expects a whole number from 1 to 1024 or 'auto', got '0'"),
                           ("-1", "got '-1'"), ("two", "got 'two'"), ("1.5", "got '1.5'"),
                           ("", "got ''"), ("1025", "got '1025'")):
            with self.subTest(value):
                r = subprocess.run([H.PATHS.tool, "serve", "-m", H.PATHS.demo, "--port", "0",
                                    "--data", "/nonexistent/never-made", "--workers", value],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(why, r.stderr)
        r = subprocess.run([H.PATHS.tool, "serve", "-m", H.PATHS.demo, "--port", "0",
                            "--data", "/nonexistent/never-made", "--workers", "2"],
                           capture_output=True, text=True, timeout=60,
                           preexec_fn=lambda: os.sched_setaffinity(0, {self.cpus[0]}))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--workers 2 needs a CPU for each worker; this service may use 1", r.stderr)
        # The hidden worker command, run by hand, says what it is for.
        r = subprocess.run([H.PATHS.tool, "--serve-worker", H.PATHS.demo], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("is run by 'ovtune serve --workers N' and 'ovtune --jobs N' only", r.stderr)


class WorkerCrash(unittest.TestCase):
    """Two workers on the slow models, so that jobs are still running."""

    def setUp(self):
        self.cpus = two_cpus()
        if not self.cpus:
            self.skipTest("two workers need two CPUs; this test may use one")
        if not H.PATHS.slow:
            self.skipTest("no slow model directory")
        self.s = Server(models=H.PATHS.slow, args=["--workers", "2"], cpus=set(self.cpus))

    def tearDown(self):
        try:
            self.s.stop()
        finally:
            self.s.cleanup()

    def both_running(self, a, b):
        """Waits until the two jobs run at once; the worker index of each."""
        at = {}

        def running(_):
            w = workers(self.s)
            at.update({x["job"]: i for i, x in enumerate(w) if x["job"]})
            return a in at and b in at and all(x["state"] == "busy" for x in w)
        self.s.wait(a, running)
        return at[a], at[b]

    def test_killed_worker_fails_its_job_and_is_restarted(self):
        a = self.s.submit(prompt="first", seconds=30, seed=1)["id"]
        self.s.wait_sampling(a)
        w = workers(self.s)
        slot = next(i for i, x in enumerate(w) if x["job"] == a)
        pid = w[slot]["pid"]
        os.kill(pid, signal.SIGKILL)
        j = self.s.wait(a)
        self.assertEqual((j["state"], j["error"]),
                         ("failed", "the worker (PID %d) died of signal 9 while making this clip" % pid))
        self.assertFalse(os.path.exists(os.path.join(self.s.data, "clips", a, "running")))
        # Another takes its place, on the same CPUs.
        self.s.wait(a, lambda _: workers(self.s)[slot]["pid"] not in (pid, 0)
                    and workers(self.s)[slot]["state"] == "idle")
        new = workers(self.s)[slot]
        self.assertEqual(new["cpus"], str(self.cpus[slot]))
        self.assertEqual(proc_field(new["pid"], "PPid"), str(self.s.proc.pid))
        # Both workers make clips again.
        ids = [self.s.submit(prompt="after", seconds=5, seed=s)["id"] for s in (2, 3)]
        for i in ids:
            self.assertEqual(self.s.wait(i)["state"], "done")
        self.assertIn("the worker (PID %d) died of signal 9" % pid, self.s.stderr())

    def test_idle_worker_that_dies_is_restarted_before_a_job(self):
        w = workers(self.s)
        pid = w[1]["pid"]
        os.kill(pid, signal.SIGKILL)
        # No job is sent: the service sees the death on its own.
        end = time.monotonic() + 120
        while True:
            new = workers(self.s)[1]
            if new["pid"] not in (pid, 0) and new["state"] == "idle":
                break
            self.assertLess(time.monotonic(), end, new)
            time.sleep(0.05)
        self.assertEqual(new["cpus"], str(self.cpus[1]))
        self.assertEqual(proc_field(new["pid"], "PPid"), str(self.s.proc.pid))
        self.assertEqual(workers(self.s)[0]["pid"], w[0]["pid"])
        self.assertIn("the worker (PID %d) died of signal 9; starting another" % pid,
                      self.s.stderr())
        self.assertEqual(self.s.wait(self.s.submit(prompt="after", seconds=5, seed=2)["id"])
                         ["state"], "done")

    def test_cancel_reaches_the_worker_that_runs_the_job(self):
        a = self.s.submit(prompt="first", seconds=30, seed=1)["id"]
        b = self.s.submit(prompt="second", seconds=30, seed=2)["id"]
        at = self.both_running(a, b)
        on_second = a if at[0] == 1 else b
        other = b if on_second == a else a
        self.s.wait_sampling(on_second)
        self.assertEqual(self.s.request("DELETE", "/v1/clips/" + on_second).status, 200)
        j = self.s.wait(on_second)
        self.assertEqual((j["state"], j["error"]), ("cancelled", "cancelled"))
        # The other worker's job was not stopped.
        self.assertEqual(self.s.wait(other)["state"], "done")
        self.assertEqual(len({x["pid"] for x in workers(self.s)}), 2)


if __name__ == "__main__":
    H.main()
