"""Runs a real `ovtune serve` on a free loopback port for the service's tests,
and talks to it with urllib. Paths come from the command line (see main)."""
import argparse
import hashlib
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

PATHS = argparse.Namespace()
TERMINAL = ("done", "failed", "cancelled")


def tempdir():
    return tempfile.mkdtemp(prefix="ovtune-serve-")


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


class Server:
    """One `ovtune serve` process; stop() checks that it ended cleanly."""

    def __init__(self, models=None, data=None, args=(), env=None, one_cpu=False, cpus=None):
        """one_cpu: the service on one CPU, so that the slow models are slow on
        a machine of any size (the library sizes its threads to the CPUs);
        cpus: the service on these CPUs."""
        if one_cpu:
            cpus = {min(os.sched_getaffinity(0))}
        self.own_data = data is None
        self.data = data or tempdir()
        self.models = models or PATHS.demo
        environ = dict(os.environ)
        environ.pop("OVTUNE_TOKEN", None)
        environ.update(env or {})
        self.err_path = os.path.join(tempfile.gettempdir(), "ovtune-serve-%d.err" % id(self))
        self.err = open(self.err_path, "w+")
        self.proc = subprocess.Popen(
            [PATHS.tool, "serve", "-m", self.models, "--port", "0", "--data", self.data, *args],
            stdout=subprocess.PIPE, stderr=self.err, env=environ, text=True,
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            self.proc.wait(30)
            raise AssertionError("ovtune serve did not start (status %s): %s%s"
                                 % (self.proc.returncode, line, self.stderr()))
        self.base = line.split("listening on ", 1)[1].strip().rstrip("/")
        self.token = None

    @property
    def port(self):
        return int(self.base.rsplit(":", 1)[1])

    def stderr(self):
        self.err.flush()
        with open(self.err_path) as f:
            return f.read()

    def request(self, method, path, body=None, headers=None, raw=None):
        h = dict(headers or {})
        if self.token and "Authorization" not in h:
            h["Authorization"] = "Bearer " + self.token
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if data is not None:
            h.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return Response(r.status, r.headers, r.read())
        except urllib.error.HTTPError as e:
            return Response(e.code, e.headers, e.read())

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, body, **kw):
        return self.request("POST", "/v1/clips", body=body, **kw)

    def submit(self, **fields):
        r = self.post(fields)
        assert r.status == 202, (r.status, r.body)
        return r.json()

    def job(self, jid):
        r = self.get("/v1/clips/" + jid)
        assert r.status == 200, (r.status, r.body)
        return r.json()

    def wait(self, jid, until=lambda j: j["state"] in TERMINAL, limit=120):
        end = time.monotonic() + limit
        while True:
            j = self.job(jid)
            if until(j):
                return j
            if time.monotonic() > end:
                raise AssertionError("job %s never got there: %s" % (jid, j))
            time.sleep(0.02)

    def wait_sampling(self, jid):
        return self.wait(jid, lambda j: j["stage"] == "sampling" or j["state"] in TERMINAL)

    def events(self, jid, limit=120, first=None):
        """Every event of the job's stream, until the service closes it; sets the
        threading.Event `first`, if given, once the first event is in."""
        host, port = self.base[len("http://"):].rsplit(":", 1)
        c = http.client.HTTPConnection(host, int(port), timeout=limit)
        h = {"Authorization": "Bearer " + self.token} if self.token else {}
        c.request("GET", "/v1/clips/%s/events" % jid, headers=h)
        r = c.getresponse()
        assert r.status == 200, (r.status, r.read())
        assert r.getheader("Content-Type").startswith("text/event-stream")
        out, name = [], None
        for raw in r:
            line = raw.decode().rstrip("\n")
            if line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: "):
                out.append((name, json.loads(line[6:])))
                if first:
                    first.set()
        c.close()
        return out

    def send(self, sig):
        self.proc.send_signal(sig)
        return self.proc.wait(60)

    def stop(self, sig=signal.SIGTERM, expect=0):
        """Stops the service and checks its exit; sanitizer reports fail it too."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = self.proc.wait(60)
        self.proc.stdout.close()
        err = self.stderr()
        self.err.close()
        os.unlink(self.err_path)
        assert "Sanitizer" not in err, err
        if expect is not None:
            assert status == expect, "ovtune serve ended with %s:\n%s" % (status, err)
        return err

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.err.closed:
            self.err.close()
            os.unlink(self.err_path)
        if self.own_data:
            shutil.rmtree(self.data, ignore_errors=True)


def tool_clip(prompt, seconds, seed, count=1, fmt="wav"):
    """The clips `ovtune generate` writes for the same request, by seed (untagged,
    as the service's are)."""
    d = tempdir()
    try:
        subprocess.run([PATHS.tool, "generate", "-m", PATHS.demo, "-q", "-s", str(seconds),
                        "--seed", str(seed), "--count", str(count), "--format", fmt, "--output-dir", d,
                        "--no-tags", "-p", prompt],
                       check=True, stdout=subprocess.DEVNULL)
        out = {}
        for k in range(count):
            name = next(n for n in os.listdir(d) if n.startswith("out_%d." % (seed + k)))
            with open(os.path.join(d, name), "rb") as f:
                out[seed + k] = f.read()
        return out
    finally:
        shutil.rmtree(d)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--demo", required=True)
    p.add_argument("--slow", default="")
    p.add_argument("--web", default="")
    p.add_argument("--docs", default="")
    p.add_argument("--node-modules", default="")
    args, rest = p.parse_known_args()
    vars(PATHS).update(vars(args))
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
