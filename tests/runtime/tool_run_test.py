"""The built tool on the real runtime, as a user runs it.

A load, a generation and an unload leave nothing but out_<seed>.wav in the
current directory and start no process: HOME and TMPDIR point at empty
directories that must stay empty, and every file the process or any of its
threads creates, opens for writing, renames or removes is taken from a
system-call trace, so other programs writing /tmp at the same time do not
matter. Where it can (as root), the run hides /etc/machine-id in a private
mount namespace, as on a minimal system, which is where a runtime's telemetry
falls back to running a shell.

The same build, with another release of the runtime swapped in through
LD_LIBRARY_PATH, writes the same clip byte for byte.

The test methods are named on the command line, one per ctest entry.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest

ARGS = None
SEED = 5
PROMPT = ["rain", "on", "a", "tin", "roof"]

PROCESS_CALLS = ("execve", "execveat", "fork", "vfork", "clone", "clone3")
# name: (indices of the path arguments, indices of their directory descriptors or None)
PATH_CALLS = {
    "open": ((0,), (None,)), "creat": ((0,), (None,)), "truncate": ((0,), (None,)),
    "mkdir": ((0,), (None,)), "mknod": ((0,), (None,)), "rmdir": ((0,), (None,)),
    "unlink": ((0,), (None,)), "rename": ((0, 1), (None, None)),
    "link": ((1,), (None,)), "symlink": ((1,), (None,)),
    "openat": ((1,), (0,)), "openat2": ((1,), (0,)), "mkdirat": ((1,), (0,)),
    "mknodat": ((1,), (0,)), "unlinkat": ((1,), (0,)),
    "renameat": ((1, 3), (0, 2)), "renameat2": ((1, 3), (0, 2)),
    "linkat": ((3,), (2,)), "symlinkat": ((2,), (1,)),
}
OPEN_FLAGS = {"open": 1, "openat": 2, "openat2": 2}
WRITE_FLAGS = re.compile(r"\bO_(?:WRONLY|RDWR|CREAT|TRUNC|TMPFILE)\b")
TRACED = PROCESS_CALLS + tuple(PATH_CALLS) + ("chdir", "fchdir")


def split_args(text):
    """The top-level arguments of one traced call."""
    args, depth, quoted, cur, i = [], 0, False, "", 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                cur += text[i:i + 2]
                i += 2
                continue
            quoted = c != '"'
        elif c == '"':
            quoted = True
        elif c in "{[<":
            depth += 1
        elif c in "}]>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(cur.strip())
            cur = ""
            i += 1
            continue
        cur += c
        i += 1
    if cur.strip():
        args.append(cur.strip())
    return args


def unquote(arg):
    m = re.match(r'^"(.*)"(?:\.\.\.)?$', arg, re.S)
    if not m:
        return None
    return m.group(1).encode("latin-1").decode("unicode_escape")


def fd_dir(arg):
    """The directory strace -y printed for a descriptor argument: AT_FDCWD</dir>, 3</dir>."""
    m = re.match(r"^(?:AT_FDCWD|\d+)<(.*)>$", arg or "")
    return m.group(1) if m else None


def read_trace(trace_dir):
    """[(call, args, result)] of every traced call of every thread (strace -ff: a file each)."""
    calls = []
    for name in sorted(os.listdir(trace_dir)):
        with open(os.path.join(trace_dir, name), encoding="latin-1") as f:
            for line in f:
                m = re.match(r"^(\w+)\((.*)\)\s+= (.*)$", line.rstrip("\n"))
                if m and m.group(1) in TRACED:
                    calls.append((m.group(1), split_args(m.group(2)), m.group(3)))
    return calls


def violations(calls, run_dir):
    """What the traced process did beyond writing into run_dir, one text each."""
    found, execs = [], 0

    def inside(path):
        return os.path.normpath(path).startswith(run_dir + os.sep)

    def in_run(path):
        return path == run_dir or inside(path)

    for call, args, result in calls:
        shown = "%s(%s) = %s" % (call, ", ".join(args), result)
        if call in ("execve", "execveat"):
            execs += 1
            if execs > 1:
                found.append("ran a program: " + shown)
        elif call in ("fork", "vfork") or (call.startswith("clone") and "CLONE_THREAD" not in shown):
            found.append("started a process: " + shown)
        # The tool makes each clip in a scratch directory inside the run's.
        elif call == "chdir" and not in_run(os.path.normpath(unquote(args[0]) or "")):
            found.append("changed directory: " + shown)
        elif call == "fchdir" and not in_run(fd_dir(args[0]) or ""):
            found.append("changed directory: " + shown)
        elif call in PATH_CALLS:
            if call in OPEN_FLAGS and not WRITE_FLAGS.search(", ".join(args[OPEN_FLAGS[call]:])):
                continue
            paths, dirs = PATH_CALLS[call]
            for p, d in zip(paths, dirs):
                path = unquote(args[p]) if p < len(args) else None
                if path is None:
                    found.append("unreadable path: " + shown)
                    continue
                base = fd_dir(args[d]) if d is not None else run_dir
                if not inside(os.path.join(base or "/", path)):
                    found.append("wrote outside the current directory: " + shown)
                    break
    if execs == 0:
        found.append("the trace holds no execve of the tool")
    return found


def listing(path):
    out = []
    for dirpath, dirnames, filenames in os.walk(path):
        out += [os.path.relpath(os.path.join(dirpath, n), path) for n in dirnames + filenames]
    return sorted(out)


def tool_env(home, tmp, runtime_dir):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
    env.update(HOME=home, TMPDIR=tmp)
    if runtime_dir:
        env["LD_LIBRARY_PATH"] = runtime_dir
    return env


def generate_cmd():
    return [ARGS.tool, "--models", ARGS.models, "--seed", str(SEED), "-s", "5", "-q"] + PROMPT


def machine_id_hidden(cmd, work):
    """cmd run with /etc/machine-id empty in a mount namespace of its own, where that can be had."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not os.path.exists("/etc/machine-id"):
        return cmd, False
    empty = os.path.join(work, "machine-id")
    open(empty, "w").close()
    probe = subprocess.run(["unshare", "-m", "mount", "--bind", empty, "/etc/machine-id"],
                           capture_output=True)
    if probe.returncode != 0:
        return cmd, False
    return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/machine-id && exec "$@"', empty] + cmd, True


class ToolRun(unittest.TestCase):
    def scratch(self, name):
        work = os.path.realpath(os.path.join(ARGS.work, name))
        shutil.rmtree(work, ignore_errors=True)
        dirs = [os.path.join(work, d) for d in ("home", "tmp", "run", "trace")]
        for d in dirs:
            os.makedirs(d)
        return work, dirs

    def test_leaves_nothing_behind(self):
        strace = shutil.which("strace")
        self.assertIsNotNone(strace, "strace is needed (tools/bootstrap.sh installs it)")
        work, (home, tmp, run, trace) = self.scratch("nothing-behind")
        cmd = [strace, "-ff", "-qq", "-y", "-s", "4096", "--seccomp-bpf", "-o", os.path.join(trace, "t"),
               "-e", "trace=" + ",".join(TRACED)] + generate_cmd()
        cmd, hidden = machine_id_hidden(cmd, work)
        # OVTUNE_TEST_RUNTIME_DIR swaps in another release, to look at it before adopting it.
        env = tool_env(home, tmp, os.environ.get("OVTUNE_TEST_RUNTIME_DIR"))
        p = subprocess.run(cmd, cwd=run, env=env, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, "the traced run failed:\n" + p.stdout + p.stderr)
        if not hidden:
            print("note: /etc/machine-id stays visible (needs root and unshare)")

        calls = read_trace(trace)
        self.assertTrue(any(c == "openat" for c, _, _ in calls), "the trace is empty: " + trace)
        found = violations(calls, run)
        if found:
            self.fail("%d calls beyond the clip:\n%s" % (len(found), "\n".join(found[:40])))
        self.assertEqual(listing(run), ["out_%d.wav" % SEED])
        self.assertGreater(os.path.getsize(os.path.join(run, "out_%d.wav" % SEED)), 44)
        self.assertEqual(listing(home), [], "HOME was written")
        self.assertEqual(listing(tmp), [], "TMPDIR was written")

    def runtime_version(self, env):
        p = subprocess.run([ARGS.tool, "--version"], env=env, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        m = re.search(r"ONNX Runtime (\S+)", p.stdout)
        self.assertIsNotNone(m, p.stdout)
        return m.group(1)

    def clip(self, name, runtime_dir):
        work, (home, tmp, run, _) = self.scratch(name)
        env = tool_env(home, tmp, runtime_dir)
        version = self.runtime_version(env)
        p = subprocess.run(generate_cmd(), cwd=run, env=env, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, "%s on ONNX Runtime %s:\n%s%s" % (name, version, p.stdout, p.stderr))
        with open(os.path.join(run, "out_%d.wav" % SEED), "rb") as f:
            return version, f.read()

    def test_same_clip_on_another_release(self):
        lib = os.path.join(ARGS.other_runtime, "libonnxruntime.so.1")
        self.assertTrue(os.path.exists(lib), "no second release at %s (tools/bootstrap.sh puts one there)" % lib)
        v1, wav1 = self.clip("own-release", None)
        v2, wav2 = self.clip("other-release", ARGS.other_runtime)
        self.assertNotEqual(v1, v2, "both runs used ONNX Runtime %s" % v1)
        self.assertEqual(len(wav1), len(wav2), "clip lengths on %s and %s" % (v1, v2))
        diff = next((i for i, (a, b) in enumerate(zip(wav1, wav2)) if a != b), None)
        self.assertIsNone(diff, "the clips on %s and %s differ from byte %s on" % (v1, v2, diff))


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--models", required=True)
    ap.add_argument("--other-runtime", required=True, help="directory of another release's libonnxruntime.so.1")
    ap.add_argument("--work", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
