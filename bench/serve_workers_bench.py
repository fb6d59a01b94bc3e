#!/usr/bin/python3
"""The throughput of `ovtune serve --workers N` on the same CPUs, for each N.

    bench/serve_workers_bench.py [--build DIR] [--models DIR] [--workers 1,2,3]
                                 [--clips 60] [--seconds 5] [--rounds 3] [--cpus 10-13]

Each round starts, for each N in turn (the order alternating between rounds),
one `ovtune serve --workers N` held to --cpus, makes 3 warm-up clips, then
posts --clips jobs at once (the queue holds them all) and times from the
first POST to the last job's end, as the job list shows it. Memory: the
resident set of each worker after the clips (the service's own process for
N = 1). Prints one JSON object of medians (and every run) on stdout.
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


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS for %d" % pid)


def cpu_set(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


class Service:
    def __init__(self, tool, models, workers, cpus):
        self.data = tempfile.mkdtemp(prefix="ovtune-workers-bench-")
        self.proc = subprocess.Popen(
            [tool, "serve", "-m", models, "--port", "0", "--data", self.data, "--keep", "0",
             "--max-disk", "0", "--queue", "100000", "--workers", str(workers)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            raise SystemExit("ovtune serve did not start: " + line)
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
        shutil.rmtree(self.data, ignore_errors=True)


def one_run(args, workers, cpus):
    s = Service(args.tool, args.models, workers, cpus)
    try:
        s.run(range(100000, 100003), args.seconds)
        t = time.perf_counter()
        s.run(range(1, args.clips + 1), args.seconds)
        took = time.perf_counter() - t
        pids = [w["pid"] for w in s.call("GET", "/v1/health")["workers"]]
        return {"took_s": round(took, 3), "clips_per_s": round(args.clips / took, 2),
                "worker_rss_mib": [round(rss_mib(p), 1) for p in pids]}
    finally:
        s.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--models", default="")
    p.add_argument("--workers", default="1,2,3")
    p.add_argument("--clips", type=int, default=60)
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cpus", default=",".join(map(str, sorted(os.sched_getaffinity(0)))))
    args = p.parse_args()
    args.tool = os.path.join(args.build, "cli", "ovtune")
    args.models = args.models or os.path.join(args.build, "models", "demo")
    cpus = cpu_set(args.cpus)
    counts = [int(n) for n in args.workers.split(",")]
    runs = {n: [] for n in counts}
    for r in range(args.rounds):
        for n in (counts if r % 2 == 0 else counts[::-1]):
            runs[n].append(one_run(args, n, cpus))
            print("round %d, %d workers: %s" % (r + 1, n, runs[n][-1]), file=sys.stderr)
    out = {"cpus": args.cpus, "clips": args.clips, "seconds": args.seconds, "workers": {}}
    for n in counts:
        out["workers"][n] = {
            "clips_per_s": statistics.median(x["clips_per_s"] for x in runs[n]),
            "worker_rss_mib": runs[n][-1]["worker_rss_mib"], "runs": runs[n]}
    base = out["workers"][counts[0]]["clips_per_s"]
    for n in counts:
        out["workers"][n]["vs_first"] = round(out["workers"][n]["clips_per_s"] / base, 2)
    json.dump(out, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
