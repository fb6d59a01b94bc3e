"""The Containerfile, checked where no container engine runs: its build
stage's tools/install_release.sh, run as written into /usr/local (a tmpfs of
a mount namespace of its own, so the machine's stays as it is) with a build
tree of its own; then, with that build tree gone as it is in the image, the
image's own check command; and every library the installed programs load
from outside /usr/local is in a package the image installs (or one those
depend on, or one of apt's, which every Debian image has), or is the file the
image copies from the build stage.

    image_test.py --source-dir SRC [--chroot]

--chroot (by hand, not in the suite: about a minute more, and Debian's
mirror) also builds the image's last stage on a Debian 12 minbase tree made
by debootstrap, which stands in for debian:12-slim: its COPY lines copied
from this namespace, its RUN lines run in the tree as its USER in its
WORKDIR, the image's check among them.

Exits 77 (skipped) where no mount namespace can be made (not root), or with
--chroot where debootstrap is missing.
"""
import argparse
import fnmatch
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
BUILD_SECONDS = 900  # hang guard for the build and install


def instructions(path):
    """[(stage name, keyword, text)] of a Containerfile, continuations joined."""
    with open(path) as f:
        text = re.sub(r"\\\n", " ", f.read())
    out, stage = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        keyword, _, rest = line.partition(" ")
        if keyword == "FROM":
            m = re.fullmatch(r"(\S+)(?: AS (\S+))?", rest.strip())
            stage = m.group(2) or m.group(1)
        out.append((stage, keyword, rest.strip()))
    return out


def packages_of(path):
    """The Debian packages that hold a library file."""
    r = subprocess.run(["dpkg", "-S", "*/x86_64-linux-gnu/" + os.path.basename(path)],
                       capture_output=True, text=True)
    return {line.split(":", 1)[0] for line in r.stdout.splitlines() if ":" in line}


def closure(packages):
    """The packages and everything they depend on, as this machine's apt knows them."""
    r = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                        "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *packages],
                       capture_output=True, text=True, check=True)
    return {line.strip().split(":", 1)[0] for line in r.stdout.splitlines()
            if line and not line[0].isspace() and not line.startswith("<")}


def final_stage(final, root):
    """The image's stage after its FROM as shell commands on the tree root."""
    q = shlex.quote
    # The base image's PATH; HOME and the user's name come from runuser.
    lines = ["mount -t proc proc %s/proc" % q(root)]
    user, workdir = "root", "/"
    for keyword, text in final:
        if keyword == "COPY":
            words = shlex.split(text)
            assert words[0] == "--from=build", "a COPY not from the build stage: %s" % text
            *sources, dest = words[1:]
            if dest.endswith("/"):  # files into a directory; a glob expands here
                lines.append("cp -a %s %s" % (" ".join(sources), q(root + dest)))
            else:  # a directory's contents into another
                (source,) = sources
                lines.append("mkdir -p %s && cp -a %s/. %s/" % (q(root + dest), q(source), q(root + dest)))
        elif keyword == "USER":
            user = text
        elif keyword == "WORKDIR":
            workdir = text
            lines.append("mkdir -p %s" % q(root + workdir))
        elif keyword == "RUN":
            lines.append("env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "
                         "chroot %s runuser -u %s -- sh -c %s" % (q(root), q(user), q("cd %s && %s" % (workdir, text))))
        else:
            raise AssertionError("the image's %s is not emulated here: %s" % (keyword, text))
    return lines


def check(args, tmp):
    steps = instructions(os.path.join(args.source_dir, "Containerfile"))
    stages = [s for s, k, _ in steps if k == "FROM"]
    assert len(stages) == 2 and stages[0] == "build", "stages: %s" % stages
    image = stages[1]
    runs = [t for s, k, t in steps if k == "RUN" and s == "build"]
    install = [t for t in runs if "tools/install_release.sh" in t]
    assert len(install) == 1, "no one RUN of install_release.sh in the build stage: %s" % runs
    words = shlex.split(install[0].split("&&")[-1])
    assert words[:2] == ["bash", "/src/tools/install_release.sh"], words
    prefix = words[2]
    assert prefix == "/usr/local", "the image installs into %s" % prefix
    final = [(k, t) for s, k, t in steps if s == image]
    assert final[-1][0] == "RUN", "the image ends with %s, not its check" % final[-1][0]
    image_check = final[-1][1]
    copied = [t.split()[1] for k, t in final if k == "COPY" and t.startswith("--from=build")]
    assert "/usr/local" in copied, "the image does not copy the installed tree: %s" % copied
    apt = next(t for k, t in final if k == "RUN" and "apt-get install" in t)
    wanted = [w for w in shlex.split(apt.split("apt-get install", 1)[1].split("&&")[0]) if not w.startswith("-")]

    build = os.path.join(tmp, "build-release")
    work = os.path.join(tmp, "work")
    ldd = os.path.join(tmp, "ldd.txt")
    os.makedirs(work)
    installed = ["/usr/local/bin/ovtune", "/usr/local/lib/libovtune.so.1",
                 "/usr/local/lib/ovtune/libonnxruntime.so.1"]
    script = "\n".join([
        "mount --make-rprivate / && mount -t tmpfs tmpfs /usr/local",
        "bash %s %s %s" % (shlex.quote(os.path.join(args.source_dir, "tools/install_release.sh")),
                           prefix, shlex.quote(build)),
        "rm -rf %s" % shlex.quote(build),
        "ldd %s > %s" % (" ".join(installed), shlex.quote(ldd)),
        "cd %s" % shlex.quote(work),
        "export PATH=/usr/local/bin:$PATH",
        image_check])
    if args.chroot:
        root = os.path.join(tmp, "image")
        r = subprocess.run(["debootstrap", "--variant=minbase", "bookworm", root, "http://deb.debian.org/debian"],
                           capture_output=True, text=True, timeout=BUILD_SECONDS)
        assert r.returncode == 0, "debootstrap failed: %s" % r.stdout[-2000:]
        script += "\n" + "\n".join(final_stage(final[1:], root))
    r = subprocess.run(["unshare", "-m", "bash", "-euo", "pipefail", "-c", script],
                       capture_output=True, text=True, timeout=BUILD_SECONDS)
    assert r.returncode == 0, "the image's steps failed (%d):\n%s%s" % (r.returncode, r.stdout, r.stderr)
    assert "made a clip from /usr/local/share/ovtune/models/demo" in r.stderr, r.stderr
    assert os.listdir(work) == [], "the image's check left %s" % os.listdir(work)

    with open(ldd) as f:
        loaded = set(re.findall(r"=> (/\S+)", f.read()))
    outside = sorted(p for p in loaded if not p.startswith(prefix + "/"))
    assert outside, "ldd found no system library at all"
    have = closure(wanted + ["apt"])
    globs = [c for c in copied if c != "/usr/local"]
    missing = []
    for path in outside:
        merged = path if path.startswith("/usr/") else "/usr" + path  # /lib is /usr/lib
        if any(fnmatch.fnmatchcase(merged, g) for g in globs):
            continue
        owners = packages_of(path)
        if not owners & have:
            missing.append("%s (%s)" % (path, ", ".join(sorted(owners)) or "no package"))
    assert not missing, "the image lacks the packages of: %s" % "; ".join(missing)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--chroot", action="store_true", help="also build the image's last stage in a chroot")
    args = ap.parse_args()
    if args.chroot and not shutil.which("debootstrap"):
        print("skipped: --chroot needs debootstrap (tools/bootstrap.sh installs it)")
        return SKIP
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        print("skipped: no mount namespace can be made here (unshare -m needs root)")
        return SKIP
    tmp = tempfile.mkdtemp(prefix="ovtune-image-")
    try:
        check(args, tmp)
    except AssertionError as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("the Containerfile's install steps and its check ran, and its packages cover the libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
