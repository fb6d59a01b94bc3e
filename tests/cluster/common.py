"""What the scale-out tests share: the batch they split, the unsharded
command line of a shard's, and the files of an output directory compared
between runs."""
import json
import os
import subprocess

# Six jobs: of four shards, 0 and 1 get two each, 2 and 3 one; one job has its
# own seed, one its own length.
JOBS = ['{"prompt": "rain on a tin roof"}',
        '{"prompt": "distant thunder", "seconds": 6}',
        '{"prompt": "wind in pines"}',
        '{"prompt": "bells", "seed": 900}',
        '{"prompt": "surf"}',
        '{"prompt": "crickets at night"}']


def write_jobs(directory):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "jobs.jsonl"), "w") as f:
        f.write("\n".join(JOBS) + "\n")


def split_shard(argv):
    """argv less --shard and its value, and that value as written."""
    if "--shard" not in argv:
        raise AssertionError("no --shard in %s" % argv)
    k = argv.index("--shard")
    return argv[:k] + argv[k + 2:], argv[k + 1]


def run_whole(argv, directory, env, timeout):
    """The unsharded run of a shard's ovtune arguments, in directory."""
    write_jobs(directory)
    r = subprocess.run(["ovtune", *argv], cwd=directory, env=env, capture_output=True, text=True,
                       timeout=timeout)
    if r.returncode != 0:
        raise AssertionError("the unsharded run failed (%d): %s" % (r.returncode, r.stderr))
    files = output_files(directory)
    if len(files) != 2 * len(JOBS) + 1:  # clips, manifests, the input
        raise AssertionError("the unsharded run made %s" % sorted(files))
    return files


def output_files(directory, leave_out=()):
    """File name -> bytes; a manifest's measured time is left out, being the one
    thing that differs between two runs."""
    got = {}
    for name in sorted(os.listdir(directory)):
        if name in leave_out:
            continue
        path = os.path.join(directory, name)
        if not os.path.isfile(path):
            raise AssertionError("%s is not a regular file" % path)
        with open(path, "rb") as f:
            data = f.read()
        if name.endswith(".json"):
            record = json.loads(data)
            record.pop("took_s", None)
            data = json.dumps(record, sort_keys=True).encode()
        got[name] = data
    return got


def require_same(got, want):
    if sorted(got) != sorted(want):
        raise AssertionError("file names differ: shards %s, one run %s" % (sorted(got), sorted(want)))
    differ = [name for name in want if got[name] != want[name]]
    if differ:
        raise AssertionError("these differ from the unsharded run's: %s" % differ)


def tool_env(tool, **extra):
    """The environment with the tool first on PATH, as installed in an image."""
    env = dict(os.environ, **extra)
    env["PATH"] = os.path.dirname(os.path.abspath(tool)) + os.pathsep + env["PATH"]
    return env
