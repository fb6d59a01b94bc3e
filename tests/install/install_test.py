"""The installed tree: layout, RUNPATH, and programs built against it; the
library built inside another project; and the README's examples and install
commands, run as written.

`--setup` installs the build into a scratch prefix; the InstalledTree and
Readme methods (named on the command line, one per ctest entry) then use that
prefix. The Subproject methods configure, build and install projects of their
own; the Readme methods that install do so where the README says, /usr/local
inside a mount namespace of their own.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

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
        return prefix(ARGS.runtimedir) if ARGS.bundled else ARGS.ort_lib_dir

    def test_layout_and_soname_links(self):
        for header in ("ovtune.h", "ovtune.hpp"):
            with self.subTest(header=header):
                self.assertEqual(read(prefix(ARGS.includedir, header)),
                                 read(os.path.join(ARGS.source_dir, "include", header)))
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
        # Never in libdir itself, where ldconfig would offer it to every program.
        self.assertEqual([n for n in os.listdir(self.libdir()) if n.startswith("libonnxruntime")], [])
        if ARGS.bundled:
            self.assertEqual(tags["RUNPATH"], ["$ORIGIN/" + os.path.relpath(ARGS.runtimedir, ARGS.libdir)])
            self.assertTrue(os.path.isfile(prefix(ARGS.runtimedir, "libonnxruntime.so.1")))
            # no development link that would shadow another runtime at link time
            self.assertEqual(os.listdir(prefix(ARGS.runtimedir)), ["libonnxruntime.so.1"])
        else:
            self.assertFalse(os.path.lexists(prefix(ARGS.runtimedir)))
        deps = ldd(real)
        self.assertNotIn("not found", deps.values(), deps)
        self.assertTrue(same(os.path.dirname(deps["libonnxruntime.so.1"]),
                             self.expected_runtime_dir()), deps)

    def test_demo_models_trained_by_default(self):
        # The package files name the trained model; the untrained one, which
        # the tests rely on, is installed beside it.
        if not ARGS.modelsdir:
            self.skipTest("no demo models in this build")
        installed = prefix(ARGS.modelsdir)
        untrained = os.path.join(os.path.dirname(installed), "demo-untrained")
        trained = os.path.join(ARGS.source_dir, "models", "demo-trained")
        for name in ("onnx_text_encoder.onnx", "onnx_transformer.onnx", "onnx_vae_decode.onnx",
                     "ovtune_small.bin", "tokenizer.json"):
            with self.subTest(name=name):
                self.assertTrue(read(os.path.join(installed, name)) == read(os.path.join(trained, name)))
                self.assertTrue(read(os.path.join(untrained, name)) == read(os.path.join(ARGS.models, name)))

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
        zsh = prefix(ARGS.datadir, "zsh", "vendor-completions", "_ovtune")
        fish = prefix(ARGS.datadir, "fish", "vendor_completions.d", "ovtune.fish")
        if not ARGS.tool:
            self.assertFalse(os.path.exists(page) or os.path.exists(completion))
            self.skipTest("no ovtune_cli target in this build")
        for got, source in ((page, "ovtune.1"), (completion, "ovtune.bash"), (zsh, "ovtune.zsh"),
                            (fish, "ovtune.fish")):
            with open(got, "rb") as g, open(os.path.join(ARGS.source_dir, "cli", source), "rb") as s:
                self.assertEqual(g.read(), s.read(), got)
        found = run(["man", "-w", "ovtune"], env=dict(clean_env(), MANPATH=prefix(ARGS.mandir)))
        self.assertEqual(found.strip(), page)
        # The documents the help names, where the installed tool's help names them.
        docs = sorted(n for n in os.listdir(os.path.join(ARGS.source_dir, "docs")) if n.endswith(".md"))
        self.assertIn("batch.md", docs)
        for name in docs:
            self.assertEqual(read(prefix(ARGS.docdir, name)),
                             read(os.path.join(ARGS.source_dir, "docs", name)), name)
        tool = prefix(ARGS.bindir, "ovtune")
        helps = run([tool, "--help"]) + run([tool, "serve", "--help"])
        for name in ("batch.md", "server.md"):
            self.assertIn(prefix(ARGS.docdir, name), helps)
        self.assertNotIn(os.path.join(ARGS.source_dir, "docs"), helps)

    def configure(self, src, build, *defs):
        return configure(src, build, "-DCMAKE_PREFIX_PATH=" + prefix(), *defs)

    def test_licence_and_notices(self):
        for name in ("LICENSE", "THIRD-PARTY-NOTICES"):
            with self.subTest(name=name):
                self.assertEqual(read(prefix(ARGS.docdir, name)),
                                 read(os.path.join(ARGS.source_dir, name)))
        self.assertIn(b"Copyright (c) 2026 the ovtune authors", read(prefix(ARGS.docdir, "LICENSE")))
        runtime_notices = prefix(ARGS.docdir, "onnxruntime", "copyright")
        if ARGS.bundled:
            self.assertIn(b"Upstream-Name: ONNX Runtime", read(runtime_notices))
        else:
            self.assertFalse(os.path.exists(runtime_notices))

    def test_find_package_consumer(self):
        build = os.path.join(ARGS.work, "consumer-cmake")
        out = self.configure(os.path.join(HERE, "consumer"), build, "-DCMAKE_C_COMPILER=" + ARGS.cc)
        models = re.search(r"^-- consumer: OVTUNE_MODELS_DIR=(.*)$", out, re.M).group(1)
        if ARGS.modelsdir:
            self.assertTrue(same(models, prefix(ARGS.modelsdir)), models)
            self.assertTrue(os.path.isfile(os.path.join(models, "tokenizer.json")), models)
        else:
            self.assertEqual(models, "")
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
        models = run(pc + ["--variable=modelsdir", "ovtune"], env).strip()
        self.assertTrue(same(models, prefix(ARGS.modelsdir)), models)
        self.assertTrue(os.path.isfile(os.path.join(models, "tokenizer.json")), models)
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

    def test_header_is_warning_free_cxx17(self):
        compilers = [c for c in ("g++", "clang++-14") if shutil.which(c)]
        self.assertIn("g++", compilers)
        source = os.path.join(ARGS.work, "header_cxx17.cpp")
        with open(source, "w") as f:
            f.write("#include <ovtune.hpp>\nint main() { return ovtune::version().empty(); }\n")
        for cxx in compilers:
            with self.subTest(cxx=cxx):
                run([cxx, "-std=c++17", "-pedantic", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
                     "-I", prefix(ARGS.includedir), source])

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
        self.assertEqual(runtimes, [os.path.join(libdir, "ovtune", "libonnxruntime.so.1")])
        real = read(os.path.join(ARGS.ort_lib_dir, "libonnxruntime.so.1"))
        for path in runtimes:
            self.assertTrue(read(path) == real, "%s is not the runtime %s" % (path, ARGS.ort_lib_dir))
        # Off when included: the tool, its models, the Python package.
        self.assertNotIn("ovtune", libs)
        self.assertFalse([n for n in libs if n.endswith(".py") or n == "tokenizer.json"], libs)
        self.check_consumer(os.path.join(build, "bin", "consumer"), os.path.join(libdir, "libovtune.so.1"),
                            os.path.join(libdir, "ovtune"), clean_env(LD_LIBRARY_PATH=libdir))

    def test_add_subdirectory_consumer(self):
        self.check_subproject("add_subdirectory")

    def test_fetchcontent_consumer(self):
        self.check_subproject("fetchcontent")


def readme_blocks(title, lang):
    """The ```lang blocks of the README's section `title`, in order."""
    with open(os.path.join(ARGS.source_dir, "README.md")) as f:
        text = f.read()
    start = text.index("\n## %s\n" % title)
    end = text.find("\n## ", start + 1)
    return re.findall(r"```%s\n(.*?)```" % re.escape(lang), text[start:end if end > 0 else None], re.S)


def readme_block(title, lang, containing):
    found = [b for b in readme_blocks(title, lang) if containing in b]
    if len(found) != 1:
        raise AssertionError("README, %s: %d %s blocks with %r" % (title, len(found), lang, containing))
    return found[0]


def can_sandbox():
    """Root with mount namespaces: /usr/local and /etc can be made private."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


class Readme(unittest.TestCase):
    """The README's examples and commands, as a reader would use them: in a
    directory of the reader's with the build tree as build/, the sources'
    models/, the C example as
    host.c, a home of its own, and no variable that finds the library."""

    def setUp(self):
        self.dir = os.path.join(ARGS.work, "readme", self._testMethodName)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.src = os.path.join(self.dir, "src")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.src)
        os.makedirs(self.home)
        os.symlink(ARGS.build_dir, os.path.join(self.src, "build"))
        os.symlink(os.path.join(ARGS.source_dir, "models"), os.path.join(self.src, "models"))
        with open(os.path.join(self.src, "host.c"), "w") as f:
            f.write(readme_blocks("The C API", "c")[0])
        self.env = clean_env(HOME=self.home)

    def sh(self, script, check=True):
        p = subprocess.run(["bash", "-euo", "pipefail", "-c", script], env=self.env, cwd=self.src,
                           capture_output=True, text=True)
        if check and p.returncode != 0:
            raise AssertionError("%s\nfailed (%d):\n%s%s" % (script, p.returncode, p.stdout, p.stderr))
        return p

    def sandboxed(self, script, check=True):
        """script with /usr/local empty and /etc (so the loader's cache) a
        private copy, for this process and its children only."""
        if not can_sandbox():
            self.skipTest("an install into /usr/local is tried only as root with mount namespaces")
        etc = tempfile.mkdtemp(prefix="etc-", dir=self.dir)
        # The overlay's own directories on a tmpfs: an overlay cannot rest on
        # an overlay, which the build tree may well be on.
        setup = ("mount --make-rprivate / && mount -t tmpfs tmpfs /usr/local && "
                 "mount -t tmpfs tmpfs {etc} && mkdir {etc}/upper {etc}/work && "
                 "mount -t overlay overlay -o lowerdir=/etc,upperdir={etc}/upper,workdir={etc}/work /etc && "
                 "ldconfig".format(etc=shlex.quote(etc)))  # a cache that knows nothing of ovtune yet
        return self.sh("unshare -m bash -euo pipefail -c %s" %
                       shlex.quote(setup + "\n" + script), check)

    def check_host(self, p):
        """The C host ran and made its clip."""
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stdout, r'\{"wav":"out_42.wav","seconds":10,"seed":42,"took_s":')
        self.assertTrue(is_wav(os.path.join(self.src, "out_42.wav")))
        os.remove(os.path.join(self.src, "out_42.wav"))

    def test_installing_into_usr_local(self):
        block = readme_block("Installing", "sh", "--prefix /usr/local")
        self.assertIn("\nldconfig\n", block)
        p = self.sandboxed(block.replace("\nldconfig\n", "\n"), check=False)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("libovtune.so.1: cannot open shared object file", p.stderr)
        self.check_host(self.sandboxed(block))

    def test_package_files_after_installing_into_usr_local(self):
        cmake = readme_block("Installing", "cmake", "find_package")
        pkg_config = readme_block("Installing", "sh", "--variable=modelsdir")
        with open(os.path.join(self.src, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.21)\nproject(myhost C)\n"
                    "add_executable(myhost host.c)\n" + cmake)
        models = "/usr/local/" + ARGS.modelsdir
        said = re.search(r"# (\S+)", pkg_config).group(1)  # what the README says it prints
        self.assertEqual(os.path.normpath(said), models)
        p = self.sandboxed(readme_block("Installing", "sh", "--prefix /usr/local") +
                           "rm host out_42.wav\n" + pkg_config +
                           "cmake -S . -B myhost-build -G %s -DCMAKE_MAKE_PROGRAM=%s >&2\n"
                           "cmake --build myhost-build >&2\nmyhost-build/myhost\n"
                           "ls -d %s/tokenizer.json\n" % (shlex.quote(ARGS.generator),
                                                          shlex.quote(ARGS.make_program), models))
        lines = p.stdout.splitlines()
        self.assertIn(said, lines)
        self.assertEqual(lines[-1], models + "/tokenizer.json")
        self.check_host(p)

    def test_installing_into_another_prefix(self):
        where = os.path.join(self.home, ".local", "ovtune")
        for containing in ('--prefix "$HOME/.local/ovtune"', "PKG_CONFIG_PATH"):
            with self.subTest(block=containing):
                self.check_host(self.sh(readme_block("Installing", "sh", containing)))
                deps = ldd(os.path.join(self.src, "host"), self.env)
                self.assertTrue(same(deps["libovtune.so.1"],
                                     os.path.join(where, ARGS.libdir, "libovtune.so.1")), deps)

    def test_python_package_through_pip(self):
        python = readme_blocks("Python", "sh")
        self.assertEqual(len(python), 1)
        shutil.copytree(os.path.join(ARGS.source_dir, "python"), os.path.join(self.src, "python"),
                        ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
        p = self.sandboxed(readme_block("Installing", "sh", "--prefix /usr/local") + python[0])
        self.assertEqual(p.stdout.splitlines()[-1], ARGS.version)

    def build_against_prefix(self, source, name, compiler, *flags):
        exe = os.path.join(self.src, name)
        run([compiler, source, "-o", exe, "-Wall", "-Wextra", "-Werror", "-pedantic",
             "-I", prefix(ARGS.includedir), "-L", prefix(ARGS.libdir),
             "-Wl,-rpath," + prefix(ARGS.libdir)] + list(flags) + ["-lovtune", "-lpthread"])
        return exe

    def test_cpp_example(self):
        source = os.path.join(self.src, "host.cpp")
        with open(source, "w") as f:
            f.write(readme_blocks("C++", "cpp")[0])
        exe = self.build_against_prefix(source, "host", ARGS.cxx or "c++", "-std=c++17")
        # As the Quick start leaves it: the example runs after it as well.
        os.makedirs(os.path.join(self.src, "out"))
        with open(os.path.join(self.src, "out", "out_42.wav"), "wb") as f:
            f.write(b"the Quick start's clip")
        out = run([exe], env=self.env, cwd=self.src).splitlines()
        self.assertEqual(out, [os.path.join(self.src, "out", "out_42.wav") + " seed 42",
                               "44100 Hz, 2 channels, 441000 frames", "220500 frames in memory",
                               "seconds must be 5..30"])
        self.assertEqual(sorted(os.listdir(self.src)),
                         ["build", "host", "host.c", "host.cpp", "models", "out"])
        self.assertEqual(os.listdir(os.path.join(self.src, "out")), ["out_42.wav"])
        self.assertTrue(is_wav(os.path.join(self.src, "out", "out_42.wav")))

    def test_service_command(self):
        """The one command that starts the service: it listens where it says,
        serves the page and the API, and a SIGTERM ends it with status 0."""
        words = shlex.split(readme_block("Service and page", "sh", "ovtune serve"), comments=True)
        # Something else listening there would answer instead (a bind test would
        # also trip over the last run's connections in TIME-WAIT).
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", 8765)) == 0:
                self.skipTest("port 8765, which the README command uses, is taken")
        p = subprocess.Popen(words, cwd=self.src, env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(p.stdout.readline(), "ovtune serve: listening on http://127.0.0.1:8765/\n")
            with urllib.request.urlopen("http://127.0.0.1:8765/", timeout=30) as r:
                self.assertEqual(r.status, 200)
                self.assertIn("text/html", r.headers["Content-Type"])
            with urllib.request.urlopen("http://127.0.0.1:8765/v1/health", timeout=30) as r:
                self.assertEqual(r.status, 200)
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, err)
        # Its data went to the default per-user directory, under this test's home.
        self.assertTrue(os.path.isdir(os.path.join(self.home, ".local", "share", "ovtune")), err)

    def test_affinity_example(self):
        if len(os.sched_getaffinity(0)) < 3:
            self.skipTest("needs 3 CPUs, to tell two of them from all")
        with open(os.path.join(self.src, "load_on_cpus.c"), "w") as f:
            f.write(readme_block("The C API", "c", "load_on_cpus"))
        exe = self.build_against_prefix(os.path.join(HERE, "affinity_check.c"), "affinity_check",
                                        ARGS.cc, "-I", self.src)
        lines = run([exe, ARGS.models], env=self.env, cwd=self.src).splitlines()
        pinned = {int(c) for c in lines[0].split()[1:]}
        caller = lines[1].split()[1]
        self.assertEqual(len(pinned), 2, lines)
        stages = {}
        for line in lines[2:]:
            if not line.startswith("thread "):
                stage = stages.setdefault(line, {})
                continue
            _, tid, cpus = line.split(None, 2)
            stage[tid] = cpu_list(cpus)
        for when in ("loaded", "generated"):
            with self.subTest(when=when):
                threads = stages[when]
                self.assertEqual(threads.pop(caller), os.sched_getaffinity(0))
                # One thread of each of the three pools besides the caller of a run.
                self.assertEqual(len(threads), 3, stages)
                for tid, cpus in threads.items():
                    self.assertEqual(cpus, pinned, tid)


def cpu_list(text):
    """{0, 1, 2, 5} for "0-2,5"."""
    cpus = set()
    for part in text.strip().split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def is_wav(path):
    return os.path.isfile(path) and read(path)[:4] == b"RIFF"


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
                "pythondir", "tool", "runtimedir", "modelsdir", "docdir", "mandir", "datadir"):
        setattr(ARGS, key, layout[key])
    ARGS.bundled = layout["bundled_runtime"]
    ARGS.ort_lib_dir = layout["runtime_dir"]
    if ARGS.setup:
        setup()
        return
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
