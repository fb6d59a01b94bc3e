#!/usr/bin/python3
"""The cost of `ovtune serve` over calling ovtune_generate directly, on the
demo models, measured side by side.

    bench/serve_bench.py [--build DIR] [--clips 100] [--rounds 3] [--cpus 0-7]

Each round runs, in alternating order:
  direct   one process (this one, through ctypes) that loads the library and
           makes --clips back-to-back 5-second clips, seeds 1..N;
  service  one `ovtune serve` that gets the same --clips jobs at once (the
           queue holds them all) and makes them; timed from the first POST
           to the end of the last job's event stream, as a page sees it.
Both start after a warm-up of 3 clips. Memory: the service's resident set
after each round's clips are finished and kept, against before them.
Requests: after the clips, the time of a small GET on a kept-alive
connection against one on a new connection each (--requests-only measures
only that, on a service with no clips).
Prints one JSON object of medians (and every run) on stdout.
"""
import argparse
import ctypes
import http.client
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
PROMPT = b"rain on a tin roof"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def direct_child(lib, models, clips):
    """Run in a child so that its threads never share a process with the service's."""
    ov = ctypes.CDLL(lib)
    ov.ovtune_generate.restype = ctypes.c_char_p
    ov.ovtune_last_error.restype = ctypes.c_char_p
    if ov.ovtune_load(models.encode()) != 0:
        raise SystemExit("load: " + ov.ovtune_last_error().decode())
    for seed in range(3):
        ov.ovtune_generate(PROMPT, 5, 100000 + seed)
    own, took = [], 0.0
    t = time.perf_counter()
    for seed in range(1, clips + 1):
        t1 = time.perf_counter()
        rec = ov.ovtune_generate(PROMPT, 5, seed)
        if not rec:
            raise SystemExit("generate: " + ov.ovtune_last_error().decode())
        took += json.loads(rec)["took_s"]
        own.append(time.perf_counter() - t1 - json.loads(rec)["took_s"])
    print(json.dumps({"total_s": time.perf_counter() - t,
                      "call_own_ms": statistics.median(own) * 1000, "library_s": took}))


def run_direct(args, cpus):
    d = tempfile.mkdtemp(prefix="serve-bench-")
    try:
        out = subprocess.run(cpus + [sys.executable, __file__, "--child", "--build", args.build,
                                     "--clips", str(args.clips)],
                             cwd=d, check=True, capture_output=True, text=True).stdout
        return json.loads(out)
    finally:
        shutil.rmtree(d)


def call(base, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(req, timeout=120) as r:
        return json.loads(r.read())


def request_times(base, count=200):
    """Milliseconds of GET /v1/health: the median on one kept-alive connection
    (after its first request) and on a new connection each."""
    host, port = base[len("http://"):].rsplit(":", 1)

    def one(c):
        t = time.perf_counter()
        c.request("GET", "/v1/health")
        r = c.getresponse()
        r.read()
        if r.status != 200:
            raise SystemExit("GET /v1/health: %d" % r.status)
        return (time.perf_counter() - t) * 1000

    c = http.client.HTTPConnection(host, int(port), timeout=60)
    kept = [one(c) for _ in range(count + 1)][1:]
    c.close()
    fresh = []
    for _ in range(count):
        c = http.client.HTTPConnection(host, int(port), timeout=60)
        fresh.append(one(c))
        c.close()
    return {"kept_alive_ms": statistics.median(kept), "new_connection_ms": statistics.median(fresh)}


def run_service(args, cpus, tool, models):
    data = tempfile.mkdtemp(prefix="serve-bench-")
    proc = subprocess.Popen(cpus + [tool, "serve", "-m", models, "--port", "0", "--data", data,
                                    "--queue", str(args.clips + 10)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        base = proc.stdout.readline().split("listening on ", 1)[1].strip().rstrip("/")

        def batch(seeds):
            """The seconds from the first POST to the end of the last job's
            event stream (as a page waits: it ends with the final state), and
            the jobs' states, read after the clock stopped."""
            t = time.perf_counter()
            ids = [call(base, "POST", "/v1/clips",
                        {"prompt": PROMPT.decode(), "seconds": 5, "seed": s})["id"] for s in seeds]
            with urllib.request.urlopen(base + "/v1/clips/%s/events" % ids[-1], timeout=600) as r:
                for _ in r:
                    pass
            total = time.perf_counter() - t
            return total, [call(base, "GET", "/v1/clips/" + i) for i in ids]

        if args.requests_only:
            return request_times(base)
        batch([100000, 100001, 100002])
        rss0 = rss_kib(proc.pid)
        total, jobs = batch(range(1, args.clips + 1))
        rss1 = rss_kib(proc.pid)
        if any(j["state"] != "done" for j in jobs):
            raise SystemExit("a job did not finish: %s" % [j for j in jobs if j["state"] != "done"][0])
        # The worker's own time around each call: elapsed minus the library's took_s.
        own = [j["elapsed_s"] - j["record"]["took_s"] for j in jobs]
        return {"total_s": total, "kib_per_clip": (rss1 - rss0) / args.clips,
                **request_times(base),
                "library_s": sum(j["record"]["took_s"] for j in jobs),
                "worker_own_ms": statistics.median(own) * 1000}
    finally:
        proc.terminate()
        proc.wait(60)
        shutil.rmtree(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--clips", type=int, default=100)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cpus", default="", help="taskset CPU list for both sides")
    p.add_argument("--requests-only", action="store_true",
                   help="only the request times, on a service without clips")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    # The direct side runs in a directory of its own.
    args.build = os.path.abspath(args.build)
    lib = os.path.join(args.build, "libovtune.so.1")
    models = os.path.join(args.build, "models", "demo")
    if args.child:
        return direct_child(lib, models, args.clips)
    tool = os.path.join(args.build, "cli", "ovtune")
    cpus = ["taskset", "-c", args.cpus] if args.cpus else []
    if args.requests_only:
        runs = [run_service(args, cpus, tool, models) for _ in range(args.rounds)]
        print(json.dumps({k: statistics.median(r[k] for r in runs) for k in runs[0]}, indent=2))
        return
    direct, service = [], []
    for r in range(args.rounds):
        order = ("direct", "service") if r % 2 == 0 else ("service", "direct")
        for side in order:
            # The last side's clips are written back now, not in the middle of this one.
            os.sync()
            if side == "direct":
                direct.append(run_direct(args, cpus))
            else:
                service.append(run_service(args, cpus, tool, models))
    d = statistics.median(x["total_s"] for x in direct)
    s = statistics.median(x["total_s"] for x in service)
    print(json.dumps({
        "clips": args.clips,
        "direct_total_s": d,
        "service_total_s": s,
        "overhead_ms_per_clip": (s - d) / args.clips * 1000,
        "throughput_ratio": d / s,
        # The library's own took_s summed over the clips, on each side.
        "direct_library_s": statistics.median(x["library_s"] for x in direct),
        "service_library_s": statistics.median(x["library_s"] for x in service),
        # Around each library call: wall time minus its took_s, in the service's
        # worker (scratch directory, hashing, manifest, records) and directly.
        "worker_own_ms_per_clip": statistics.median(x["worker_own_ms"] for x in service),
        "direct_call_own_ms_per_clip": statistics.median(x["call_own_ms"] for x in direct),
        "kib_per_kept_clip": statistics.median(x["kib_per_clip"] for x in service),
        # GET /v1/health: kept alive (once two sends and no TCP_NODELAY made
        # it wait for the client's delayed acknowledgement) and on new connections.
        "kept_alive_request_ms": statistics.median(x["kept_alive_ms"] for x in service),
        "new_connection_request_ms": statistics.median(x["new_connection_ms"] for x in service),
        "runs": {"direct": direct, "service": service},
    }, indent=2))


if __name__ == "__main__":
    main()
