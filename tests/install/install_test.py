"""The installed tree: layout, RUNPATH, and programs built against it; and
the library built inside another project.

`--setup` installs the build into a scratch prefix; the InstalledTree methods
(named on the command line, one per ctest entry) then use that prefix. The
Subproject methods configure, build and install projects of their own.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = None

# Variables that would let a program find the library without the install's
# own paths; every program here runs without them.
SCRUB = ("LD_LIBRARY_PATH", "LD_PRELOAD", "PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR",
         "CMAKE_PREFIX_PATH", "OVTUNE_LIBRARY", "PYTHONPATH")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in SCRUB}
    env.update(extra)
    return env


def run(cmd, env=None, cwd=None):
    p = subprocess.run(cmd, env=env or clean_env(), cwd=cwd, capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(cmd), p.returncode, p.stdout, p.stderr))
    return p.stdout


def prefix(*parts):
    return os.path.join(ARGS.work, "prefix", *parts)


def ldd(path, env=None):
    """{soname: resolved path or 'not found'} for `path`, by default without LD_LIBRARY_PATH."""
    out = run(["ldd", path], env)
    deps = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (.+?)(?: \(0x[0-9a-f]+\))?$", line)
        if m:
            deps[m.group(1)] = m.group(2)
    return deps


def dynamic(path):
    """The dynamic section of `path` as {tag: [values]}."""
    out = run(["readelf", "-d", path])
    tags = {}
    for m in re.finditer(r"\((\w+)\)\s+(?:[\w ]+: \[(.*)\]|.*)$", out, re.M):
        tags.setdefault(m.group(1), []).append(m.group(2))
    return tags


def same(a, b):
    return os.path.realpath(a) == os.path.realpath(b)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def unsafe_search_paths(root, skip=()):
    """Every ELF file under `root` whose RPATH or RUNPATH has an entry the
    loader would resolve against the current directory (an empty or relative
    one; $ORIGIN is the file's own directory), as "file: TAG [value]"."""
    found = []
    skip = {os.path.abspath(s) for s in skip}
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.abspath(os.path.join(top, d)) not in skip]
        for name in files:
            path = os.path.join(top, name)
            if os.path.islink(path) or not is_elf(path):
                continue
            tags = dynamic(path)
            for tag in ("RPATH", "RUNPATH"):
                for value in tags.get(tag, []):
                    if any(not (e.startswith("/") or re.match(r"(\$ORIGIN|\$\{ORIGIN\})(/|$)", e))
                           for e in value.split(":")):
                        found.append("%s: %s [%s]" % (os.path.relpath(path, root), tag, value))
    return sorted(found)


def setup():
    shutil.rmtree(prefix(), ignore_errors=True)
    os.makedirs(ARGS.work, exist_ok=True)
    run([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", prefix()])


def configure(src, build, *defs):
    shutil.rmtree(build, ignore_errors=True)
    cmd = [ARGS.cmake, "-S", src, "-B", build, "-G", ARGS.generator] + list(defs)
    if ARGS.make_program:
        cmd.append("-DCMAKE_MAKE_PROGRAM=" + ARGS.make_program)
    return run(cmd)


# The clip the consumer host makes: its arguments after the model directory.
CLIP_ARGS = ["5", "7", "rain on a tin roof"]
CLIP = "out_7.wav"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_clip(cmd, where, env=None):
    """Runs `cmd` in `where`, made afresh; its output and the bytes of its clip."""
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    out = run(cmd, env=env, cwd=where)
    return out, read(os.path.join(where, CLIP))


def reference_clip(where):
    """The same clip from the build tree's own library."""
    code = ("import ctypes, sys\n"
            "lib = ctypes.CDLL(sys.argv[1])\n"
            "lib.ovtune_last_error.restype = lib.ovtune_generate.restype = ctypes.c_char_p\n"
            "ok = (lib.ovtune_load(sys.argv[2].encode()) == 0 and\n"
            "      lib.ovtune_generate(sys.argv[5].encode(), int(sys.argv[3]), int(sys.argv[4])))\n"
            "sys.exit(0 if ok else lib.ovtune_last_error().decode())\n")
    return make_clip([ARGS.python, "-c", code, ARGS.lib, ARGS.models] + CLIP_ARGS, where)[1]


class Consumer:
    """A test case that runs the consumer host."""

    def check_consumer(self, exe, libovtune, runtime_dir, env=None):
        """exe runs on libovtune and the runtime of runtime_dir, and makes the
        build tree's clip, byte for byte."""
        clips = os.path.join(ARGS.work, "clips", self._testMethodName)
        out, clip = make_clip([exe, ARGS.models] + CLIP_ARGS, os.path.join(clips, "consumer"), env)
        self.assertEqual(out.strip(), "ok %s" % ARGS.version)
        self.assertTrue(clip == reference_clip(os.path.join(clips, "reference")),
                        "the clip differs from the build tree's")
        deps = ldd(exe, env)
        self.assertTrue(same(deps["libovtune.so.1"], libovtune), deps)
        self.assertTrue(same(os.path.dirname(deps["libonnxruntime.so.1"]), runtime_dir), deps)


class InstalledTree(Consumer, unittest.TestCase):
    def libdir(self, *parts):
        return prefix(ARGS.libdir, *parts)

    def expected_runtime_dir(self):
        return self.libdir() if ARGS.bundled else ARGS.ort_lib_dir

    def test_layout_and_soname_links(self):
        with open(prefix(ARGS.includedir, "ovtune.h"), "rb") as got, \
             open(os.path.join(ARGS.source_dir, "include", "ovtune.h"), "rb") as src:
            self.assertEqual(got.read(), src.read())
        real = self.libdir("libovtune.so.%s" % ARGS.version)
        self.assertTrue(os.path.isfile(real) and not os.path.islink(real), real)
        for link, target in (("libovtune.so.1", "libovtune.so.%s" % ARGS.version),
                             ("libovtune.so", "libovtune.so.1")):
            with self.subTest(link=link):
                self.assertEqual(os.readlink(self.libdir(link)), target)
        self.assertEqual(dynamic(real)["SONAME"], ["libovtune.so.1"])
        for f in ("ovtuneConfig.cmake", "ovtuneConfigVersion.cmake", "ovtuneTargets.cmake"):
            self.assertTrue(os.path.isfile(prefix(ARGS.cmakedir, f)), f)
        self.assertTrue(os.path.isfile(prefix(ARGS.pkgconfigdir, "ovtune.pc")))

    def test_library_finds_the_runtime_through_its_runpath(self):
        real = self.libdir("libovtune.so.%s" % ARGS.version)
        tags = dynamic(real)
        self.assertNotIn("RPATH", tags)  # RUNPATH: LD_LIBRARY_PATH may still override
        if ARGS.bundled:
            self.assertEqual(tags["RUNPATH"], ["$ORIGIN"])
            self.assertTrue(os.path.isfile(self.libdir("libonnxruntime.so.1")))
            # no development link that would shadow another runtime at link time
            self.assertFalse(os.path.lexists(self.libdir("libonnxruntime.so")))
        else:
            self.assertFalse(os.path.lexists(self.libdir("libonnxruntime.so.1")))
        deps = ldd(real)
        self.assertNotIn("not found", deps.values(), deps)
        self.assertTrue(same(os.path.dirname(deps["libonnxruntime.so.1"]),
                             self.expected_runtime_dir()), deps)

    def test_tool_runs_from_the_tree(self):
        tool = prefix(ARGS.bindir, "ovtune")
        if not ARGS.tool:
            self.assertFalse(os.path.exists(tool))
            self.skipTest("no ovtune_cli target in this build")
        deps = ldd(tool)
        self.assertNotIn("not found", deps.values(), deps)
        self.assertTrue(same(deps["libovtune.so.1"], self.libdir("libovtune.so.1")), deps)
        self.assertTrue(same(os.path.dirname(deps["libonnxruntime.so.1"]),
                             self.expected_runtime_dir()), deps)

    def test_tool_documentation_is_installed(self):
        # Where man(1) and bash-completion look under a prefix.
        page = prefix(ARGS.mandir, "man1", "ovtune.1")
        completion = prefix(ARGS.datadir, "bash-completion", "completions", "ovtune")
        if not ARGS.tool:
            self.assertFalse(os.path.exists(page) or os.path.exists(completion))
            self.skipTest("no ovtune_cli target in this build")
        for got, source in ((page, "ovtune.1"), (completion, "ovtune.bash")):
            with open(got, "rb") as g, open(os.path.join(ARGS.source_dir, "cli", source), "rb") as s:
                self.assertEqual(g.read(), s.read(), got)
        found = run(["man", "-w", "ovtune"], env=dict(clean_env(), MANPATH=prefix(ARGS.mandir)))
        self.assertEqual(found.strip(), page)

    def configure(self, src, build, *defs):
        return configure(src, build, "-DCMAKE_PREFIX_PATH=" + prefix(), *defs)

    def test_find_package_consumer(self):
        build = os.path.join(ARGS.work, "consumer-cmake")
        self.configure(os.path.join(HERE, "consumer"), build, "-DCMAKE_C_COMPILER=" + ARGS.cc)
        run([ARGS.cmake, "--build", build])
        self.check_consumer(os.path.join(build, "bin", "consumer"), self.libdir("libovtune.so.1"),
                            self.expected_runtime_dir())

    def test_find_package_accepts_the_same_major_version(self):
        major = ARGS.version.split(".")[0]
        cases = [("", True), (major, True), (ARGS.version + " EXACT", True),
                 ("%s.0...<%d" % (major, int(major) + 1), True),
                 ("%d" % (int(major) + 1), False), ("%d.0" % (int(major) - 1), False),
                 ("%s.99" % major, False), ("0.9 EXACT", False)]
        for want, accepted in cases:
            with self.subTest(want=want):
                out = self.configure(os.path.join(HERE, "version_probe"),
                                     os.path.join(ARGS.work, "version-probe"), "-DWANT=" + want)
                self.assertIn("probe: found %s" % ARGS.version if accepted else "probe: not found",
                              out)

    def test_pkg_config_consumer(self):
        env = clean_env(PKG_CONFIG_PATH=prefix(ARGS.pkgconfigdir))
        pc = ["pkg-config"]
        self.assertEqual(run(pc + ["--modversion", "ovtune"], env).strip(), ARGS.version)
        self.assertTrue(same(run(pc + ["--variable=libdir", "ovtune"], env).strip(),
                             self.libdir()))
        flags = run(pc + ["--cflags", "--libs", "ovtune"], env).split()
        self.assertIn("-lovtune", flags)
        exe = os.path.join(ARGS.work, "consumer-pkg-config")
        run([ARGS.cc, "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror",
             os.path.join(HERE, "consumer", "consumer.c"), "-o", exe] + flags +
            ["-Wl,-rpath," + self.libdir()])
        self.check_consumer(exe, self.libdir("libovtune.so.1"), self.expected_runtime_dir())

    def test_header_is_strict_c99(self):
        compilers = [c for c in ("gcc", "clang-14") if shutil.which(c)]
        self.assertIn("gcc", compilers)
        for cc in compilers:
            with self.subTest(cc=cc):
                run([cc, "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror",
                     "-Wstrict-prototypes", "-Wmissing-prototypes", "-fsyntax-only",
                     "-I", prefix(ARGS.includedir), os.path.join(HERE, "header_c99.c")])

    def test_no_file_searches_the_current_directory(self):
        self.assertEqual(unsafe_search_paths(prefix()), [])

    def test_installed_python_package_finds_the_installed_library(self):
        if not ARGS.pythondir:
            self.skipTest("the Python package is not installed by this build")
        code = ("import os, ovtune, ovtune._native as n\n"
                "print(ovtune.version(), os.path.realpath(n.library_path()), ovtune.__file__)\n")
        out = run([ARGS.python, "-c", code],
                  env=clean_env(PYTHONPATH=prefix(ARGS.pythondir), PYTHONDONTWRITEBYTECODE="1"),
                  cwd=ARGS.work).split()
        self.assertEqual(out[0], ARGS.version)
        self.assertTrue(same(out[1], self.libdir("libovtune.so.%s" % ARGS.version)), out)
        self.assertTrue(out[2].startswith(prefix(ARGS.pythondir)), out)


class Subproject(Consumer, unittest.TestCase):
    """The library built by a host project that takes in the source tree, and
    installed with it."""

    def check_subproject(self, via):
        build = os.path.join(ARGS.work, "consumer-" + via)
        configure(os.path.join(HERE, "consumer"), build, "-DOVTUNE_VIA=" + via,
                  "-DOVTUNE_SOURCE_DIR=" + ARGS.source_dir, "-DONNXRUNTIME_ROOT=" + ARGS.ort_root,
                  "-DCMAKE_C_COMPILER=" + ARGS.cc, "-DCMAKE_CXX_COMPILER=" + ARGS.cxx,
                  "-DOVTUNE_INSTALL_RUNTIME=ON")
        run([ARGS.cmake, "--build", build])
        libovtune = os.path.join(build, "lib", "libovtune.so.1")
        self.check_consumer(os.path.join(build, "bin", "consumer"), libovtune, ARGS.ort_lib_dir)
        self.assertEqual(unsafe_search_paths(build), [])

        # Installed with the host's own files: the library beside the real
        # runtime, never the stub it was linked against.
        installed = build + "-prefix"
        shutil.rmtree(installed, ignore_errors=True)
        run([ARGS.cmake, "--install", build, "--prefix", installed])
        self.assertEqual(unsafe_search_paths(installed), [])
        libs = {}
        for top, _, files in os.walk(installed):
            for name in files:
                libs.setdefault(name, []).append(os.path.join(top, name))
        self.assertEqual(len(libs.get("libovtune.so.1", [])), 1, libs)
        libdir = os.path.dirname(libs["libovtune.so.1"][0])
        runtimes = [p for name, paths in libs.items() if name.startswith("libonnxruntime")
                    for p in paths]
        self.assertIn(os.path.join(libdir, "libonnxruntime.so.1"), runtimes)
        real = read(os.path.join(ARGS.ort_lib_dir, "libonnxruntime.so.1"))
        for path in runtimes:
            self.assertTrue(read(path) == real, "%s is not the runtime %s" % (path, ARGS.ort_lib_dir))
        # Off when included: the tool, its models, the Python package.
        self.assertNotIn("ovtune", libs)
        self.assertFalse([n for n in libs if n.endswith(".py") or n == "tokenizer.json"], libs)
        self.check_consumer(os.path.join(build, "bin", "consumer"), os.path.join(libdir, "libovtune.so.1"),
                            libdir, clean_env(LD_LIBRARY_PATH=libdir))

    def test_add_subdirectory_consumer(self):
        self.check_subproject("add_subdirectory")

    def test_fetchcontent_consumer(self):
        self.check_subproject("fetchcontent")


class BuildTree(unittest.TestCase):
    # The programs and libraries are run from the build tree too; the install
    # tests' own scratch tree is theirs to check.
    def test_no_file_searches_the_current_directory(self):
        self.assertEqual(unsafe_search_paths(ARGS.build_dir, skip=(ARGS.work,)), [])


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--setup", action="store_true", help="install into the scratch prefix")
    for name in ("build-dir", "source-dir", "work", "cmake", "generator", "cc"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--cxx", help="C++ compiler of the Subproject builds")
    ap.add_argument("--ort-root", help="ONNXRUNTIME_ROOT of the Subproject builds")
    ap.add_argument("--lib", help="the build tree's libovtune, for the reference clip")
    ap.add_argument("--models", help="model directory of the consumers' clips")
    ap.add_argument("--make-program", default="")
    ap.add_argument("--python", default=sys.executable)
    ARGS, rest = ap.parse_known_args()
    # The programs run in directories of their own.
    for key in ("build_dir", "source_dir", "work", "lib", "models"):
        if getattr(ARGS, key):
            setattr(ARGS, key, os.path.abspath(getattr(ARGS, key)))
    # The layout the build's install rules chose, written by them at configure time.
    with open(os.path.join(ARGS.build_dir, "ovtune-install", "layout.json")) as f:
        layout = json.load(f)
    for key in ("version", "libdir", "includedir", "bindir", "cmakedir", "pkgconfigdir",
                "pythondir", "mandir", "datadir", "tool"):
        setattr(ARGS, key, layout[key])
    ARGS.bundled = layout["bundled_runtime"]
    ARGS.ort_lib_dir = layout["runtime_dir"]
    if ARGS.setup:
        setup()
        return
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
