#!/usr/bin/python3
"""`ovtune -i FILE --jobs N`: N worker processes make the clips of a batch at
once, each on its share of the CPUs. The records, the lines and the manifests
come in job order; the clips equal those of `--jobs 1` on as many CPUs as
each worker has; resume (-n --manifest) and --shard work as with one; a
killed worker fails its job with the reason and another takes its place; a
signal cancels every clip and leaves no worker behind; a wrong --jobs is a
usage error.

    jobs_test.py --tool OVTUNE --demo DIR --slow DIR [Class[.test]]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = argparse.Namespace()
# Seconds, seeds and names of their own, so that the clips differ in length
# and finish in any order.
JOBS = [{"prompt": "rain on a tin roof", "seconds": 12, "seed": 42},
        {"prompt": "low hum", "seconds": 5, "seed": 7, "file": "hum.flac"},
        {"prompt": "birds at dawn", "seed": -3},
        {"prompt": "a bell", "seconds": 20},
        {"prompt": "wind in the pines", "seconds": 30, "seed": 99},
        {"prompt": "the sea", "seconds": 6},
        {"prompt": "a train far off", "seconds": 7, "file": "train_{n}.ogg"},
        {"prompt": "crickets", "seconds": 9, "seed": 5}]


def cpus(n):
    have = sorted(os.sched_getaffinity(0))
    return set(have[:n]) if len(have) >= n else None


def children(pid):
    """The processes whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(entry))
    return out


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ovtune-jobs-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.input = os.path.join(self.dir, "jobs.jsonl")
        with open(self.input, "w") as f:
            f.write("# a batch of eight\n" + "".join(json.dumps(j) + "\n" for j in JOBS))

    def run_tool(self, args, on, models=None, check=True):
        r = subprocess.run([ARGS.tool, "-m", models or ARGS.demo, *args], capture_output=True,
                           text=True, timeout=600, cwd=self.dir,
                           preexec_fn=lambda: os.sched_setaffinity(0, on))
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def start_tool(self, args, on, models):
        err = open(os.path.join(self.dir, "stderr"), "w+")
        self.addCleanup(err.close)
        p = subprocess.Popen([ARGS.tool, "-m", models, *args], stdout=subprocess.PIPE,
                             stderr=err, text=True, cwd=self.dir,
                             preexec_fn=lambda: os.sched_setaffinity(0, on))
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p, err

    def wait_for(self, what, err, proc, limit=120):
        """Waits for a line of the tool's stderr to match what (a hang guard only)."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            err.seek(0)
            text = err.read()
            if re.search(what, text):
                return text
            self.assertIsNone(proc.poll(), text)
            time.sleep(0.05)
        self.fail("no %r in: %s" % (what, text))

    def outputs(self, out):
        """Every file the run left in out, by name: its hash, or for a
        manifest its content less the time taken."""
        found = {}
        for name in sorted(os.listdir(os.path.join(self.dir, out))):
            path = os.path.join(self.dir, out, name)
            if name.endswith(".json"):
                with open(path) as f:
                    m = json.load(f)
                m.pop("took_s", None)
                found[name] = m
            else:
                found[name] = sha(path)
        return found


class Jobs(Case):
    """The demo models; three workers on one CPU each against one process on one."""

    def setUp(self):
        super().setUp()
        self.three = cpus(3)
        if not self.three:
            self.skipTest("three workers need three CPUs; this test may use fewer")
        self.one = {min(self.three)}

    def test_order_and_clips_equal_one_job(self):
        common = ["-i", self.input, "--seed", "1000", "--manifest"]
        one = self.run_tool(common + ["--json", "--output-dir", "one"], self.one)
        three = self.run_tool(common + ["--json", "--output-dir", "three", "--jobs", "3"],
                              self.three)
        records = [[json.loads(l) for l in r.stdout.splitlines()] for r in (one, three)]
        self.assertEqual(len(records[1]), len(JOBS))
        # In job order, the same records but for the times and the directory.
        seeds = [j.get("seed", 1000 + i) for i, j in enumerate(JOBS)]
        for got in records:
            self.assertEqual([r["seed"] for r in got], seeds)
        for a, b in zip(*records):
            self.assertEqual(a["file"].replace("/one/", "/three/"), b["file"])
            self.assertEqual((a["seconds"], a["format"], a["analysis"]),
                             (b["seconds"], b["format"], b["analysis"]))
        made = self.outputs("three")
        self.assertEqual(len(made), 2 * len(JOBS))
        self.assertEqual(self.outputs("one"), made)
        self.assertIn("ovtune: 8 jobs: 8 done, 0 skipped, 0 failed", three.stderr)
        # A stream (a pipe, read as the jobs need it) likewise.
        with open(self.input) as f:
            piped = subprocess.run([ARGS.tool, "-m", ARGS.demo, "-i", "-", "--seed", "1000",
                                    "--manifest", "--json", "--output-dir", "piped", "--jobs", "3"],
                                   input=f.read(), capture_output=True, text=True, timeout=300,
                                   cwd=self.dir, preexec_fn=lambda: os.sched_setaffinity(0, self.three))
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual([json.loads(l)["seed"] for l in piped.stdout.splitlines()], seeds)
        self.assertEqual(self.outputs("piped"), made)
        # The lines of a run without --json come in job order too.
        lines = self.run_tool(["-i", self.input, "--seed", "1000", "--output-dir", "lines",
                               "--jobs", "3"], self.three)
        wrote = re.findall(r"^wrote \S+/lines/(\S+) \(\d+ s, seed (-?\d+)", lines.stdout, re.M)
        self.assertEqual([int(s) for _, s in wrote], seeds)
        self.assertEqual(wrote[1][0], "hum.flac")

    def test_resume_and_shards(self):
        common = ["-i", self.input, "--seed", "1000", "--manifest", "--jobs", "3"]
        self.run_tool(common + ["--output-dir", "all"], self.three)
        whole = self.outputs("all")
        # A clip lost since, with its manifest: -n makes it alone, the others
        # proven done by theirs.
        for name in ("out_1003.wav", "out_1003.json"):
            os.unlink(os.path.join(self.dir, "all", name))
        r = self.run_tool(common + ["--output-dir", "all", "-n"], self.three)
        self.assertIn("ovtune: 8 jobs: 1 done, 7 skipped, 0 failed", r.stderr)
        self.assertEqual(len(re.findall(r"^wrote ", r.stdout, re.M)), 2)  # the clip, its manifest
        self.assertEqual(self.outputs("all"), whole)
        # Two shards of two workers each make the whole run between them.
        for k in (0, 1):
            self.run_tool(common[:-1] + ["2", "--output-dir", "shards", "--shard", "%d/2" % k],
                          cpus(2) or self.three)
        self.assertEqual(self.outputs("shards"), whole)

    def test_records_that_cannot_be_written_stop_the_run_as_with_one(self):
        summaries = []
        for jobs, on in (("1", self.one), ("3", self.three)):
            with open("/dev/full", "w") as full:
                r = subprocess.run([ARGS.tool, "-m", ARGS.demo, "-i", self.input, "--seed", "1",
                                    "--json", "--jobs", jobs, "--output-dir", "full" + jobs],
                                   stdout=full, stderr=subprocess.PIPE, text=True, timeout=300,
                                   cwd=self.dir, preexec_fn=lambda: os.sched_setaffinity(0, on))
            self.assertEqual(r.returncode, 1, r.stderr)
            summaries.append(r.stderr[r.stderr.index("ovtune: 8 jobs:"):])
        self.assertEqual(summaries[0], summaries[1])
        self.assertIn("7 not run", summaries[1])

    def test_auto_and_usage_errors(self):
        two = cpus(2)
        # auto on two CPUs: this process alone, as --jobs 1.
        r = self.run_tool(["-i", self.input, "--seed", "1", "--output-dir", "auto",
                           "--jobs", "auto"], two)
        self.assertNotIn("--jobs auto", r.stderr)
        self.assertEqual(len(os.listdir(os.path.join(self.dir, "auto"))), len(JOBS))
        four = cpus(4)
        if four:
            r = self.run_tool(["-i", self.input, "--seed", "1", "--output-dir", "auto4",
                               "--jobs", "auto"], four)
            self.assertRegex(r.stderr, r"ovtune: --jobs auto: 2 \(4 CPUs; a worker's load took "
                                       r"\d+ MiB, \d+ MiB available of \d+ MiB\)")
            # No more workers than the jobs to make: one is this process.
            one = os.path.join(self.dir, "one.txt")
            with open(one, "w") as f:
                f.write("rain\n")
            r = self.run_tool(["-i", one, "--seed", "1", "--output-dir", "auto1", "--jobs", "auto"],
                              four)
            self.assertNotIn("--jobs auto", r.stderr)
            self.assertIn("ovtune: 1 job: 1 done", r.stderr)
        for value, why in (("0", "--jobs expects a whole number from 1 to 1024 or 'auto', got '0'"),
                           ("two", "got 'two'"), ("", "got ''"), ("1025", "got '1025'")):
            with self.subTest(value):
                r = self.run_tool(["-i", self.input, "--jobs", value], two, check=False)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(why, r.stderr)
        r = self.run_tool(["-i", self.input, "--jobs", "3", "--output-dir", "none"], two,
                          check=False)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--jobs 3 needs a CPU for each worker; this run may use 2", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "none")))


class JobsSlow(Case):
    """The slow models, two workers on one CPU each, so that clips are still
    being made when the test acts."""

    def setUp(self):
        super().setUp()
        self.two = cpus(2)
        if not self.two:
            self.skipTest("two workers need two CPUs; this test may use one")
        with open(self.input, "w") as f:
            f.write("".join("%s\n" % p for p in ("first", "second", "third", "fourth")))

    def test_killed_worker_fails_its_job_and_is_replaced(self):
        p, err = self.start_tool(["-i", self.input, "--seed", "1", "-s", "5", "--json",
                                  "--manifest", "--output-dir", "out", "--jobs", "2"], self.two,
                                 ARGS.slow)
        self.wait_for(r"clip 1/4 seed 1: sampling", err, p)
        workers = children(p.pid)
        self.assertEqual(len(workers), 2)
        os.kill(workers[0], signal.SIGKILL)
        out, _ = p.communicate(timeout=300)
        err.seek(0)
        text = err.read()
        self.assertEqual(p.returncode, 1, text)
        self.assertIn("ovtune: 4 jobs: 3 done, 0 skipped, 1 failed", text)
        reason = "the worker (PID %d) died of signal 9 while making this clip" % workers[0]
        records = [json.loads(l) for l in out.splitlines()]
        failed = [r for r in records if "error" in r]
        self.assertEqual(len(failed), 1, records)
        self.assertEqual(failed[0]["error"], "generation failed: " + reason)
        # In job order, the failed one among them.
        self.assertEqual([r["seed"] for r in records], [1, 2, 3, 4])
        self.assertIn("starting another", text)
        # The one killed was replaced: a third worker made clips after it.
        made = sorted(os.listdir(os.path.join(self.dir, "out")))
        self.assertEqual(len(made), 6, made)
        self.assertNotIn("out_%d.wav" % failed[0]["seed"], made)
        # -n makes the failed one alone.
        r = self.run_tool(["-i", self.input, "--seed", "1", "-s", "5", "--manifest",
                           "--output-dir", "out", "--jobs", "2", "-n"], self.two,
                          models=ARGS.slow)
        self.assertIn("ovtune: 4 jobs: 1 done, 3 skipped, 0 failed", r.stderr)

    def test_signal_cancels_every_clip_and_leaves_no_worker(self):
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(sig.name):
                out = "out_" + sig.name
                p, err = self.start_tool(["-i", self.input, "--seed", "1", "-s", "5",
                                          "--output-dir", out, "--jobs", "2"], self.two,
                                         ARGS.slow)
                self.wait_for(r"clip 1/4 seed 1: sampling", err, p)
                workers = children(p.pid)
                self.assertEqual(len(workers), 2)
                p.send_signal(sig)
                p.communicate(timeout=120)
                err.seek(0)
                text = err.read()
                self.assertEqual(p.returncode, status, text)
                self.assertIn("ovtune: cancelled; 0 of 4 clips written", text)
                self.assertIn("ovtune: 4 jobs: 0 done, 0 skipped, 0 failed, 4 not run", text)
                for w in workers:
                    self.assertFalse(alive(w), w)
                # Neither a clip nor a scratch directory is left.
                self.assertEqual(os.listdir(os.path.join(self.dir, out)), [])
                err.truncate(0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--demo", required=True)
    p.add_argument("--slow", required=True)
    args, rest = p.parse_known_args()
    ARGS.__dict__.update(vars(args))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
