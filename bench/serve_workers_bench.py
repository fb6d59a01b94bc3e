#!/usr/bin/python3
"""The throughput of `ovtune serve --workers N` and of `ovtune -i FILE --jobs N`
on the same CPUs, for each N.

    bench/serve_workers_bench.py [--build DIR] [--models DIR] [--workers 1,2,3]
                                 [--modes serve,jobs] [--clips 60 | --clips-per-worker K]
                                 [--seconds 5] [--rounds 3] [--warmup 3] [--cpus 10-13]
                                 [--baseline TOOL] [--auto]

Each round runs, for each N in turn (the order alternating between rounds),
held to --cpus:
- serve: one `ovtune serve --workers N`, makes --warmup clips, then posts
  the clips at once (the queue holds them all) and times from the first POST
  to the last job's end, as the job list shows it; the start, until the
  service listens, is the models' load. Memory: each worker's resident set
  after the clips and its peak (the service's own process for N = 1).
- jobs: one `ovtune -i FILE --jobs N` of the clips, timed whole as a user
  sees it, the load included; memory: each worker's peak resident set.
The clips are --clips, or --clips-per-worker times N.
--baseline TOOL: instead, the service of --build's tool with --workers 1
against TOOL's (an older build, without the option), in alternating rounds.
--auto: also starts `ovtune serve --workers auto` once, for what its rule
picks from the CPUs and the memory (its note says what a worker's load took).
Prints one JSON object of medians (and every run) on stdout.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def status_mib(pid, key):
    """A kB figure of /proc/PID/status (VmRSS, VmHWM), in MiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no %s for %d" % (key, pid))


def rss_mib(pid):
    return status_mib(pid, "VmRSS")


def hwm_mib(pid):
    return status_mib(pid, "VmHWM")


def cpu_set(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except OSError:
                pass
    return out


class Refused(Exception):
    """N workers that the memory does not hold, as the tool said."""


def refusal(text):
    for line in text.splitlines():
        if "does not fit in the memory" in line:
            return line
    return None


class Service:
    def __init__(self, tool, models, workers, cpus):
        """workers: None leaves the option out (a build from before it)."""
        self.data = tempfile.mkdtemp(prefix="ovtune-workers-bench-")
        self.err = tempfile.TemporaryFile(mode="w+")
        t = time.perf_counter()
        self.proc = subprocess.Popen(
            [tool, "serve", "-m", models, "--port", "0", "--data", self.data, "--keep", "0",
             "--max-disk", "0", "--queue", "100000"] +
            ([] if workers is None else ["--workers", str(workers)]),
            stdout=subprocess.PIPE, stderr=self.err, text=True,
            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        line = self.proc.stdout.readline()
        self.load_s = time.perf_counter() - t
        if "listening on" not in line:
            self.proc.wait(120)
            self.err.seek(0)
            text = self.err.read()
            shutil.rmtree(self.data, ignore_errors=True)
            if refusal(text):
                raise Refused(refusal(text))
            raise SystemExit("ovtune serve did not start: " + line + text)
        self.base = line.split("listening on ", 1)[1].strip().rstrip("/")

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.loads(r.read())

    def run(self, seeds, seconds):
        ids = {self.call("POST", "/v1/clips", {"prompt": "rain on a tin roof", "seconds": seconds,
                                                "seed": s})["id"] for s in seeds}
        while True:
            clips = self.call("GET", "/v1/clips?limit=100")["clips"]
            states = [c["state"] for c in clips if c["id"] in ids]
            if "failed" in states or "cancelled" in states:
                raise SystemExit("a job did not finish: %s" % clips)
            if len(ids) <= 100 and states.count("done") == len(ids):
                return
            if len(ids) > 100:
                raise SystemExit("at most 100 clips a run")
            time.sleep(0.01)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(120)
        self.proc.stdout.close()
        self.err.seek(0)
        text = self.err.read()
        self.err.close()
        shutil.rmtree(self.data, ignore_errors=True)
        return text


def clips_of(args, workers):
    return args.clips_per_worker * workers if args.clips_per_worker else args.clips


def one_run(args, workers, cpus, tool=None):
    s = Service(tool or args.tool, args.models, workers, cpus)
    clips = clips_of(args, workers or 1)
    try:
        s.run(range(100000, 100000 + args.warmup), args.seconds)
        t = time.perf_counter()
        s.run(range(1, clips + 1), args.seconds)
        took = time.perf_counter() - t
        pids = [w["pid"] for w in s.call("GET", "/v1/health").get("workers", [])] or [s.proc.pid]
        return {"took_s": round(took, 3), "clips": clips, "clips_per_s": round(clips / took, 4),
                "load_s": round(s.load_s, 2),
                "worker_rss_mib": [round(rss_mib(p), 1) for p in pids],
                "worker_peak_mib": [round(hwm_mib(p), 1) for p in pids]}
    finally:
        s.stop()


def one_batch(args, workers, cpus):
    """One `ovtune -i FILE --jobs N`, timed whole; each worker's peak memory,
    sampled while it runs."""
    out = tempfile.mkdtemp(prefix="ovtune-jobs-bench-")
    clips = clips_of(args, workers)
    try:
        jobs = os.path.join(out, "jobs.txt")
        with open(jobs, "w") as f:
            f.write("rain on a tin roof\n" * clips)
        err_file = tempfile.TemporaryFile(mode="w+")
        t = time.perf_counter()
        p = subprocess.Popen([args.tool, "-m", args.models, "-i", jobs, "--seed", "1", "-s",
                              str(args.seconds), "--jobs", str(workers), "--output-dir",
                              os.path.join(out, "clips"), "-q"], stdout=subprocess.DEVNULL,
                             stderr=err_file, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        peak = {}
        while p.poll() is None:
            for c in children(p.pid) or ([p.pid] if workers == 1 else []):
                try:
                    peak[c] = max(peak.get(c, 0), hwm_mib(c))
                except (OSError, RuntimeError):
                    pass
            time.sleep(0.2)
        took = time.perf_counter() - t
        err_file.seek(0)
        err = err_file.read()
        err_file.close()
        if p.returncode != 0 and refusal(err):
            raise Refused(refusal(err))
        if p.returncode != 0:
            raise SystemExit("ovtune -i --jobs %d failed with status %d: %s"
                             % (workers, p.returncode, err))
        return {"took_s": round(took, 3), "clips": clips, "clips_per_s": round(clips / took, 4),
                "worker_peak_mib": [round(v, 1) for v in peak.values()]}
    finally:
        shutil.rmtree(out, ignore_errors=True)


def summary(runs, counts):
    out = {}
    for n in counts:
        if any("refused" in x for x in runs[n]):
            out[n] = {"refused": next(x["refused"] for x in runs[n] if "refused" in x)}
            continue
        out[n] = {"clips_per_s": statistics.median(x["clips_per_s"] for x in runs[n]),
                  "runs": runs[n]}
        for key in ("worker_rss_mib", "worker_peak_mib", "load_s"):
            if key in runs[n][-1]:
                out[n][key] = runs[n][-1][key]
    base = out[counts[0]]["clips_per_s"]
    for n in counts:
        if "clips_per_s" in out[n]:
            out[n]["vs_first"] = round(out[n]["clips_per_s"] / base, 2)
    return out


def auto_note(args, cpus):
    """What --workers auto picks here, from its note."""
    s = Service(args.tool, args.models, "auto", cpus)
    text = s.stop()
    return [l for l in text.splitlines() if "--workers auto:" in l]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--models", default="")
    p.add_argument("--workers", default="1,2,3")
    p.add_argument("--clips", type=int, default=60)
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cpus", default=",".join(map(str, sorted(os.sched_getaffinity(0)))))
    p.add_argument("--modes", default="serve", help="serve, jobs or both (serve,jobs)")
    p.add_argument("--clips-per-worker", type=int, default=0)
    p.add_argument("--warmup", type=int, default=3, help="service clips before the timing")
    p.add_argument("--baseline", default="", help="an older tool's service to set --workers 1 against")
    p.add_argument("--auto", action="store_true")
    args = p.parse_args()
    args.tool = os.path.join(args.build, "cli", "ovtune")
    args.models = args.models or os.path.join(args.build, "models", "demo")
    cpus = cpu_set(args.cpus)
    out = {"cpus": args.cpus, "clips": args.clips, "clips_per_worker": args.clips_per_worker,
           "seconds": args.seconds, "warmup": args.warmup, "models": args.models}
    if args.baseline:
        runs = {"workers_1": [], "baseline": []}
        for r in range(args.rounds):
            for name in (["workers_1", "baseline"] if r % 2 == 0 else ["baseline", "workers_1"]):
                runs[name].append(one_run(args, 1 if name == "workers_1" else None, cpus,
                                          args.baseline if name == "baseline" else None))
                print("round %d, %s: %s" % (r + 1, name, runs[name][-1]), file=sys.stderr)
        out["baseline"] = summary(runs, ["baseline", "workers_1"])
        json.dump(out, sys.stdout, indent=1)
        print()
        return
    counts = [int(n) for n in args.workers.split(",")]
    for mode in args.modes.split(","):
        runs = {n: [] for n in counts}
        for r in range(args.rounds):
            for n in (counts if r % 2 == 0 else counts[::-1]):
                try:
                    runs[n].append(one_run(args, n, cpus) if mode == "serve" else
                                   one_batch(args, n, cpus))
                except Refused as why:
                    # Where the memory stops it: the tool's own words.
                    runs[n].append({"refused": str(why)})
                print("round %d, %s, %d workers: %s" % (r + 1, mode, n, runs[n][-1]),
                      file=sys.stderr)
        out["workers" if mode == "serve" else "jobs"] = summary(runs, counts)
    if args.auto:
        out["auto"] = auto_note(args, cpus)
    json.dump(out, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
