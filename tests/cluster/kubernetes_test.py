"""deploy/kubernetes/'s manifests, checked for what can be checked without a
cluster: they parse as YAML with the fields docs/batch.md and docs/server.md
name (and the commands those pages show), and their containers' commands, run here as a kubelet would run them
(each volume a directory, the environment as declared), do what the
documentation says: every index of the Indexed Job together makes one
unsharded run's clips, and the service's command serves, with its probes
answered, in a network namespace of its own (its port is the manifest's).

    kubernetes_test.py --tool TOOL --demo MODELS --manifests deploy/kubernetes [unittest names]
"""
import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import yaml

from common import output_files, require_same, run_whole, split_shard, tool_env, write_jobs

ARGS = None
RUN_SECONDS = 120  # hang guard for each command


def documents(name):
    with open(os.path.join(ARGS.manifests, name)) as f:
        return {doc["kind"]: doc for doc in yaml.safe_load_all(f)}


def doc_text(name):
    with open(os.path.join(ARGS.manifests, "..", "..", "docs", name)) as f:
        return f.read()


def container(pod_spec):
    """The pod's one container, whose user must be the image's."""
    with open(os.path.join(ARGS.manifests, "..", "..", "Containerfile")) as f:
        uid = int(re.search(r"useradd .*--uid (\d+)", f.read()).group(1))
    assert pod_spec["securityContext"]["runAsUser"] == uid, "the pod's user is not the image's %d" % uid
    assert pod_spec["securityContext"]["fsGroup"] == uid, "the volumes are not writable to %d" % uid
    (c,) = pod_spec["containers"]
    return c


class Volumes:
    """Each volume of a pod as a directory here; /models is the demo directory."""

    def __init__(self, test, pod_spec):
        self.root = tempfile.mkdtemp(prefix="ovtune-kube-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.mounts = {}
        for m in container(pod_spec)["volumeMounts"]:
            self.mounts[m["mountPath"]] = ARGS.demo if m["mountPath"] == "/models" \
                else os.path.join(self.root, m["name"])
            os.makedirs(self.mounts[m["mountPath"]], exist_ok=True)

    def path(self, value):
        for mount, here in self.mounts.items():
            if value == mount or value.startswith(mount + "/"):
                return here + value[len(mount):]
        return value

    def env(self, c, **extra):
        declared = {e["name"]: self.path(e["value"]) for e in c.get("env", []) if "value" in e}
        return tool_env(ARGS.tool, **declared, **extra)


class Manifests(unittest.TestCase):
    def test_volumes_are_the_claims_mounted(self):
        with open(os.path.join(ARGS.manifests, "volumes.yaml")) as f:
            claims = {d["metadata"]["name"]: d for d in yaml.safe_load_all(f)}
        self.assertTrue(all(d["kind"] == "PersistentVolumeClaim" for d in claims.values()))
        modes = {name: d["spec"]["accessModes"] for name, d in claims.items()}
        # All pods of the Job write the one work volume at once; the service's
        # data directory is one process's.
        self.assertEqual(modes, {"ovtune-models": ["ReadOnlyMany"], "ovtune-work": ["ReadWriteMany"],
                                 "ovtune-data": ["ReadWriteOnce"]})
        used = set()
        for name, kind in (("batch-job.yaml", "Job"), ("service.yaml", "Deployment")):
            for v in documents(name)[kind]["spec"]["template"]["spec"]["volumes"]:
                used.add(v["persistentVolumeClaim"]["claimName"])
        self.assertEqual(used, set(claims))

    def test_indexed_job_indices_make_the_unsharded_run(self):
        job = documents("batch-job.yaml")["Job"]
        self.assertEqual(job["apiVersion"], "batch/v1")
        body = job["spec"]
        self.assertEqual(body["completionMode"], "Indexed")
        self.assertEqual(body["parallelism"], body["completions"])
        self.assertEqual(body["backoffLimitPerIndex"], 2)
        pod = body["template"]["spec"]
        self.assertEqual(pod["restartPolicy"], "Never")
        c = container(pod)
        self.assertEqual(c["resources"]["limits"]["cpu"], "8")
        self.assertEqual(c["command"], ["sh", "-c"])
        (script,) = c["args"]
        words = shlex.split(script)
        self.assertEqual(words[:2], ["exec", "ovtune"])
        argv, shard = split_shard(words[2:])
        n = body["completions"]
        self.assertEqual(shard, "${JOB_COMPLETION_INDEX}/%d" % n, "N of --shard is the completions")

        # The command docs/batch.md shows is this one.
        section = doc_text("batch.md").split("### Kubernetes Indexed Job", 1)[1]
        shown = yaml.safe_load(re.search(r"```yaml\n(.*?)```", section, re.S).group(1))
        self.assertEqual(shown, {"command": c["command"], "args": c["args"]})

        vol = Volumes(self, pod)
        work = vol.path(c["workingDir"])
        self.assertEqual(work, vol.path("/work"), "the pods run in the shared volume")
        write_jobs(work)
        want = run_whole(argv, os.path.join(vol.root, "whole"), vol.env(c), RUN_SECONDS)
        # Every index at once, as parallelism lets them run.
        pods = [subprocess.Popen(c["command"] + c["args"], cwd=work, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True,
                                 env=vol.env(c, JOB_COMPLETION_INDEX=str(k))) for k in range(n)]
        for k, p in enumerate(pods):
            out = p.communicate(timeout=RUN_SECONDS)[0]
            self.assertEqual(p.returncode, 0, "index %d: %s" % (k, out))
        require_same(output_files(work), want)

    def test_service_serves_and_answers_its_probes(self):
        docs = documents("service.yaml")
        dep, svc = docs["Deployment"], docs["Service"]
        self.assertEqual(dep["apiVersion"], "apps/v1")
        self.assertEqual(dep["spec"]["replicas"], 1)
        self.assertEqual(dep["spec"]["strategy"]["type"], "Recreate")
        pod = dep["spec"]["template"]["spec"]
        c = container(pod)
        self.assertEqual(c["resources"]["limits"]["cpu"], "8")
        token_env = [e for e in c["env"] if e["name"] == "OVTUNE_TOKEN"]
        self.assertEqual(token_env[0]["valueFrom"]["secretKeyRef"]["name"], "ovtune-token",
                         "the token comes from a Secret, not the manifest")
        argv = c["command"] + c["args"]
        self.assertEqual(argv[:2], ["ovtune", "serve"])
        port = int(argv[argv.index("--port") + 1])
        (cport,) = c["ports"]
        self.assertEqual(cport["containerPort"], port)
        self.assertEqual(svc["spec"]["ports"][0]["targetPort"], cport["name"])
        self.assertEqual(svc["spec"]["selector"], dep["spec"]["template"]["metadata"]["labels"])
        self.assertEqual(dep["spec"]["selector"]["matchLabels"], svc["spec"]["selector"])
        self.assertIn("`%s`" % " ".join(argv), doc_text("server.md"), "docs/server.md shows another command")
        data_arg = argv[argv.index("--data") + 1]
        self.assertIn(data_arg, [m["mountPath"] for m in c["volumeMounts"]], "--data is a volume")

        if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
            self.skipTest("no network namespace can be made here (unshare --net needs root)")
        vol = Volumes(self, pod)
        token = "t0k3n-" + os.urandom(8).hex()
        env = vol.env(c, OVTUNE_TOKEN=token)
        # Its own network namespace, holding only loopback: the manifest's
        # address and port, 0.0.0.0:8765, are free there whatever runs here.
        proc = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                                 *[vol.path(a) for a in argv]],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is not None or (proc.kill(), proc.wait()))
        line = proc.stdout.readline()
        self.assertIn("listening on http://0.0.0.0:%d/" % port, line, proc.stderr.read() if not line else "")

        def inside(command, **extra):
            return subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % proc.pid, "--", *command],
                                  env=dict(env, **extra), capture_output=True, text=True, timeout=30)

        for probe in ("startupProbe", "livenessProbe"):
            r = inside(c[probe]["exec"]["command"])
            self.assertEqual(r.returncode, 0, "%s: %s" % (probe, r.stderr))
            self.assertEqual(json.loads(r.stdout)["status"], "ok", probe)
        # --workers auto: a worker for each two of the CPUs it has here, the
        # service's own process below four.
        self.assertEqual(argv[argv.index("--workers") + 1], "auto")
        cpus = len(os.sched_getaffinity(0))
        workers = json.loads(r.stdout)["workers"]
        self.assertEqual(len(workers), 1 if cpus < 4 else cpus // 2, workers)
        self.assertEqual(workers[0]["pid"] == proc.pid, cpus < 4, workers)
        r = inside(c["livenessProbe"]["exec"]["command"], OVTUNE_TOKEN="wrong")
        self.assertNotEqual(r.returncode, 0, "the probe passes with a wrong token: " + r.stdout)

        # A clip asked for over HTTP lands in the data volume.
        base = "http://127.0.0.1:%d/v1/clips" % port
        auth = ["-H", "Authorization: Bearer " + token]
        r = inside(["curl", "-fsS", *auth, "-H", "Content-Type: application/json",
                    "-d", '{"prompt": "rain", "seconds": 5, "seed": 3}', base])
        self.assertEqual(r.returncode, 0, r.stderr)
        clip = json.loads(r.stdout)["id"]
        deadline = time.monotonic() + RUN_SECONDS
        while True:
            job = json.loads(inside(["curl", "-fsS", *auth, base + "/" + clip]).stdout)
            if job["state"] in ("done", "failed", "cancelled"):
                break
            self.assertLess(time.monotonic(), deadline, "the clip was not done in time")
            time.sleep(0.1)
        self.assertEqual(job["state"], "done", job)
        self.assertTrue(os.path.isfile(os.path.join(vol.path(data_arg), "clips", clip, "manifest.json")))

        proc.send_signal(signal.SIGTERM)  # as the kubelet stops a pod
        self.assertEqual(proc.wait(RUN_SECONDS), 0, proc.stderr.read())


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--demo", required=True)
    ap.add_argument("--manifests", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
