"""docs/batch.md's Slurm job array, run on a Slurm cluster of one node started
here: munged, slurmctld and slurmd on loopback, with a configuration, a
MUNGE key, state and spool directories of their own under a temporary
directory, all stopped and removed at the end however the test ends.

The array script is taken from the documentation as it stands, submitted
with sbatch from a shared directory, and the clips its four shards write
there must be those of one unsharded run of the same command. Then one
task's clip is lost, and resubmitting that index alone must make it again
and leave the task's proven clip as it was.

    slurm_test.py --tool TOOL --demo MODELS --docs docs/batch.md

Exits 77 (skipped) with the reason when the daemons are not installed or
cannot start here.
"""
import argparse
import ctypes
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from common import JOBS, output_files, require_same, run_whole, split_shard, tool_env, write_jobs

SKIP = 77
START_SECONDS = 60   # for each daemon to come up, on a loaded machine too
RUN_SECONDS = 240    # hang guard for the whole array


class Skip(Exception):
    pass


def free_ports(n):
    """n distinct free loopback ports: all held until all are chosen."""
    socks = [socket.socket() for _ in range(n)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def die_with_parent():
    # A daemon must not outlive a test that was killed before its clean-up.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def doc_script(docs):
    """The first fenced block under the "### Slurm job array" heading."""
    with open(docs) as f:
        text = f.read()
    m = re.search(r"^### Slurm job array[^\n]*\n", text, re.M)
    if not m:
        raise AssertionError("%s: no section '### Slurm job array'" % docs)
    block = re.compile(r"^```[a-z]*\n(.*?)^```", re.S | re.M).search(text, m.end())
    if not block or re.search(r"^##", text[m.end():block.start()], re.M) \
            or not block.group(1).startswith("#!/bin/bash\n"):
        raise AssertionError("%s: the Slurm section opens with no #!/bin/bash block" % docs)
    return block.group(1)


def tool_args(script):
    """The ovtune arguments of the script's srun line, less --shard and its value,
    and the shard's value as written."""
    joined = script.replace("\\\n", " ")
    lines = [l for l in joined.splitlines() if l.split()[:2] == ["srun", "ovtune"]]
    if len(lines) != 1:
        raise AssertionError("the script has %d 'srun ovtune' lines, not one:\n%s" % (len(lines), script))
    return split_shard(shlex.split(lines[0])[2:])


class Cluster:
    """munged, slurmctld and slurmd as children of this process, in the foreground."""

    def __init__(self, root):
        self.root = root
        self.procs = {}
        for d in ("munge", "key", "state", "spool", "log"):
            os.makedirs(os.path.join(root, d))
        os.chmod(os.path.join(root, "key"), 0o700)
        self.key = os.path.join(root, "key", "munge.key")
        with open(self.key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(self.key, 0o400)
        self.socket = os.path.join(root, "munge", "munge.socket")
        self.conf = os.path.join(root, "slurm.conf")
        self.env = dict(os.environ, SLURM_CONF=self.conf)

    def start(self, name, argv):
        log = open(os.path.join(self.root, "log", name + ".out"), "w")
        self.procs[name] = (subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                             env=self.env, preexec_fn=die_with_parent), log)

    def output(self, name):
        with open(os.path.join(self.root, "log", name + ".out")) as f:
            return f.read()

    def wait_for(self, name, ready, what):
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.procs[name][0].poll() is not None:
                raise Skip("%s exited with status %d before %s:\n%s"
                           % (name, self.procs[name][0].returncode, what, self.output(name)))
            if ready():
                return
            time.sleep(0.2)
        raise Skip("%s: no %s within %d s:\n%s" % (name, what, START_SECONDS, self.output(name)))

    def query(self, *argv):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30)
        return r.stdout if r.returncode == 0 else ""

    def up(self):
        r = self.root
        # --force: the test's temporary directory may be private to its user,
        # which munged otherwise refuses for its socket.
        self.start("munged", ["munged", "--foreground", "--force", "--socket=" + self.socket,
                              "--key-file=" + self.key, "--log-file=" + r + "/log/munged.log",
                              "--pid-file=" + r + "/munge/munged.pid",
                              "--seed-file=" + r + "/munge/munged.seed"])
        self.wait_for("munged", lambda: os.path.exists(self.socket), "socket")
        with open(self.conf, "w") as f:
            f.write(self.config())
        open(os.path.join(r, "plugstack.conf"), "w").close()
        self.start("slurmctld", ["slurmctld", "-D", "-i"])
        self.wait_for("slurmctld", lambda: "UP" in self.query("scontrol", "ping"), "answer to scontrol ping")
        self.start("slurmd", ["slurmd", "-D", "-N", "node0"])
        self.wait_for("slurmd", lambda: self.query("sinfo", "-h", "-N", "-o", "%T").strip() == "idle",
                      "idle node in sinfo")

    def config(self):
        r = self.root
        ctld_port, d_port = free_ports(2)
        # One node of 8 CPUs whatever the machine has (config_overrides), so
        # that the four tasks of 2 CPUs run at once; no cgroups, no accounting.
        return "\n".join([
            "ClusterName=ovtunetest",
            "SlurmctldHost=localhost(127.0.0.1)",
            "SlurmctldPort=%d" % ctld_port,
            "SlurmdPort=%d" % d_port,
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=" + self.socket,
            "SlurmUser=root",
            "SlurmdUser=root",
            "StateSaveLocation=" + r + "/state",
            "SlurmdSpoolDir=" + r + "/spool",
            "SlurmctldPidFile=" + r + "/log/slurmctld.pid",
            "SlurmdPidFile=" + r + "/log/slurmd.pid",
            "SlurmctldLogFile=" + r + "/log/slurmctld.log",
            "SlurmdLogFile=" + r + "/log/slurmd.log",
            "PlugStackConfig=" + r + "/plugstack.conf",
            "MailProg=/bin/true",
            "SlurmdParameters=config_overrides",
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "MpiDefault=none",
            "SwitchType=switch/none",
            "ReturnToService=2",
            "NodeName=node0 NodeAddr=127.0.0.1 CPUs=8 State=UNKNOWN",
            "PartitionName=test Nodes=node0 Default=YES MaxTime=INFINITE State=UP",
            ""])

    def logs(self):
        out = []
        for name in ("slurmctld", "slurmd"):
            path = os.path.join(self.root, "log", name + ".log")
            if os.path.exists(path):
                with open(path) as f:
                    out.append("--- %s\n%s" % (name, "".join(f.readlines()[-30:])))
        return "\n".join(out)

    def down(self):
        if "slurmctld" in self.procs:
            try:
                subprocess.run(["scancel", "--full", "--user=" + str(os.getuid())], env=self.env,
                               capture_output=True, timeout=30)
            except subprocess.TimeoutExpired:
                pass  # the daemons are stopped below all the same
        for name in ("slurmd", "slurmctld", "munged"):
            if name not in self.procs:
                continue
            proc, log = self.procs.pop(name)
            proc.terminate()
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            log.close()
        # What the jobs left running (slurmstepd and the steps it started are
        # no children of slurmd): every process whose environment names this
        # cluster's configuration.
        mark = ("SLURM_CONF=" + self.conf).encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark in f.read().split(b"\0") and int(pid) != os.getpid():
                        os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass


def submit(cluster, shared, env, indices, *options):
    """sbatch --wait from the shared directory, as the documentation says;
    --wait returns when every task has ended, with the highest status. The
    tasks' logs by index."""
    try:
        sub = subprocess.run(["sbatch", "--wait", *options, "../batch.sh"], cwd=shared, env=env,
                             capture_output=True, text=True, timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        raise AssertionError("the array did not end within %d s:\n%s\n%s"
                             % (RUN_SECONDS, cluster.query("squeue"), cluster.logs()))
    m = re.search(r"Submitted batch job (\d+)", sub.stdout)
    assert m, "sbatch: %s%s" % (sub.stdout, sub.stderr)
    logs = {}
    for k in indices:
        path = os.path.join(shared, "ovtune-batch-%s_%d.log" % (m.group(1), k))
        assert os.path.exists(path), "no log %s of its array task: %s" % (path, sorted(os.listdir(shared)))
        with open(path) as f:
            logs[k] = f.read()
    shown = "".join("--- task %d\n%s" % item for item in logs.items())
    assert sub.returncode == 0, "the array failed (sbatch --wait: %d):\n%s%s\n%s" % (
        sub.returncode, sub.stderr, shown, cluster.logs())
    return logs


def clips_made(shared):
    return output_files(shared, leave_out=[n for n in os.listdir(shared) if re.fullmatch(r"ovtune-batch-.*\.log", n)])


def run(args, cluster):
    script = doc_script(args.docs)
    assert "#SBATCH --array=0-3\n" in script, "the documented array is not 0-3:\n" + script
    argv, shard = tool_args(script)
    assert shard == "${SLURM_ARRAY_TASK_ID}/4", "the shard is %r, not the array index of 4" % shard

    env = tool_env(args.tool, SLURM_CONF=cluster.conf, OVTUNE_MODELS=args.demo)
    want = run_whole(argv, os.path.join(cluster.root, "whole"), env, RUN_SECONDS)
    shared = os.path.join(cluster.root, "shared")
    write_jobs(shared)
    with open(os.path.join(cluster.root, "batch.sh"), "w") as f:
        f.write(script)

    cluster.up()
    logs = submit(cluster, shared, env, range(4))
    require_same(clips_made(shared), want)
    # Each clip was made by one task only: its log, and only its, names it.
    made = {}
    for name in want:
        if name.endswith(".wav"):
            owners = [k for k, text in logs.items() if re.search(r"\b%s\b" % re.escape(name), text)]
            assert len(owners) == 1, "%s was made by task %s:\n%s" % (name, owners or "none", logs)
            made.setdefault(owners[0], []).append(name)

    # A task's clip lost: resubmitting that index alone makes it again, and
    # leaves the task's other, proven clip as it was.
    lost, kept = sorted(made[1])
    for name in (lost, lost[:-len(".wav")] + ".json"):
        os.remove(os.path.join(shared, name))
    before = os.stat(os.path.join(shared, kept))
    submit(cluster, shared, env, [1], "--array=1")
    require_same(clips_made(shared), want)
    after = os.stat(os.path.join(shared, kept))
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns), \
        "the resubmitted task made %s again" % kept


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--demo", required=True)
    ap.add_argument("--docs", required=True)
    args = ap.parse_args()

    missing = [p for p in ("munged", "slurmctld", "slurmd", "sbatch", "scontrol", "sinfo", "scancel")
               if not shutil.which(p)]
    if missing:
        print("skipped: %s not installed (tools/bootstrap.sh installs slurm-wlm and munge)" % ", ".join(missing))
        return SKIP
    if os.geteuid() != 0:
        print("skipped: slurmd runs jobs as their users, which needs root")
        return SKIP

    # SIGTERM (a ctest timeout, Ctrl-C's cousin) still runs the clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    root = tempfile.mkdtemp(prefix="ovtune-slurm-")
    cluster = Cluster(root)
    start = time.monotonic()
    try:
        run(args, cluster)
    except Skip as e:
        print("skipped: the Slurm daemons cannot start here: %s" % e)
        return SKIP
    except AssertionError as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        cluster.down()
        shutil.rmtree(root, ignore_errors=True)
    print("the four shards under Slurm made the unsharded run's %d clips, and a resubmitted index its lost one (%.1f s)"
          % (len(JOBS), time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
