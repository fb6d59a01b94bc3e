"""The tool's examples as a reader runs them: the README's and docs/*.md's
console transcripts ("$ command" lines, then what it printed) and the man
page's EXAMPLES, each command run literally by bash in a directory of the
reader's, with the build tree as build/ and the tool as `ovtune` on PATH.

A transcript right below a line `<!-- not run here: REASON -->` (a cluster's
or a container engine's commands) is left out. A transcript's `$ cat FILE` gives FILE's text when the directory has none:
that is how the reader makes it. A command must end with status 0, or with
the status its `echo "exit $?"` shows; what the transcript shows of `ls`,
and each line of the tool's own ("ovtune: ...", "Try ..."), must be in what
it prints, with the transcript's home (/tmp/tr, /home/me) as the reader's
directory. Each document's examples run in order in a fresh directory, and
all documents together in one directory in reverse order: none relies on
another one's files, or trips over them.

    examples_test.py --source-dir DIR --build-dir DIR [unittest args]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
HOMES = ("/tmp/tr", "/home/me")


class Example:
    """One transcript: (command, the lines it printed) pairs, in order."""

    def __init__(self, where):
        self.where = where
        self.steps = []


def transcripts(path):
    """The fenced blocks of a Markdown file that hold "$ " commands."""
    with open(path) as f:
        text = f.read()
    out = []
    for n, found in enumerate(re.finditer(r"^```[a-z]*\n(.*?)^```", text, re.S | re.M)):
        lines = found.group(1).splitlines()
        if not any(l.startswith("$ ") for l in lines):
            continue
        # A transcript of a cluster or an engine that this machine has not
        # says so right above it, with the test that runs what can be run.
        before = text[:found.start()].rstrip().splitlines()
        if before and re.fullmatch(r"<!-- not run here: .+ -->", before[-1]):
            continue
        ex = Example("%s, block %d" % (os.path.basename(path), n + 1))
        for line in lines:
            if line.startswith("$ "):
                ex.steps.append([line[2:], []])
            elif ex.steps and ex.steps[-1][0].rstrip().endswith(("|", "\\")) and not ex.steps[-1][1]:
                ex.steps[-1][0] += "\n" + line  # a command continued on the next line
            elif ex.steps:
                ex.steps[-1][1].append(line)
        out.append(ex)
    return out


def man_examples(path):
    """The .EX blocks of the man page's EXAMPLES, unescaped, as commands."""
    with open(path) as f:
        text = f.read()
    section = text[text.index(".SH EXAMPLES"):]
    section = section[:section.index("\n.SH ", 1)]
    out = []
    for n, block in enumerate(re.findall(r"^\.EX\n(.*?)^\.EE", section, re.S | re.M)):
        ex = Example("ovtune.1, example %d" % (n + 1))
        for line in block.splitlines():
            ex.steps.append([line.replace("\\-", "-").replace("\\(aq", "'"), []])
        out.append(ex)
    return out


def all_examples():
    """Each source's documents, each a list of examples that a reader runs in
    order (a later one may use a file an earlier one showed)."""
    docs = os.path.join(ARGS.source_dir, "docs")
    return {"readme": [transcripts(os.path.join(ARGS.source_dir, "README.md"))],
            "docs": [transcripts(os.path.join(docs, name)) for name in sorted(os.listdir(docs))
                     if name.endswith(".md") and transcripts(os.path.join(docs, name))],
            "man": [man_examples(os.path.join(ARGS.source_dir, "cli", "ovtune.1"))]}


class Reader:
    """A reader's directory: the build tree as build/, `ovtune` on PATH."""

    def __init__(self, root):
        self.dir = tempfile.mkdtemp(prefix="reader-", dir=root)
        bin_dir = tempfile.mkdtemp(prefix="bin-", dir=root)
        os.symlink(ARGS.build_dir, os.path.join(self.dir, "build"))
        os.symlink(os.path.join(ARGS.build_dir, "cli", "ovtune"), os.path.join(bin_dir, "ovtune"))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("OVTUNE_")}
        self.env["PATH"] = bin_dir + os.pathsep + self.env.get("PATH", "/usr/bin:/bin")

    def run(self, test, ex):
        for command, shown in ex.steps:
            with test.subTest(example=ex.where, command=command):
                self.step(test, command, shown)

    def step(self, test, command, shown):
        cat = re.fullmatch(r"cat (\S+)", command)
        if cat and not os.path.exists(os.path.join(self.dir, cat.group(1))):
            with open(os.path.join(self.dir, cat.group(1)), "w") as f:
                f.write("".join(l + "\n" for l in shown))
        p = subprocess.run(["bash", "-c", command], cwd=self.dir, env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        said = p.stdout + p.stderr
        wanted = [re.fullmatch(r"exit (\d+)", l) for l in shown]
        status = next((int(m.group(1)) for m in wanted if m), None)
        if status is None:
            test.assertEqual(p.returncode, 0, said)
        else:
            test.assertIn("exit %d" % status, said.splitlines())
        interrupted = "^C" in shown or "..." in shown
        for line in shown:
            for home in HOMES:
                line = line.replace(home, self.dir)
            if command.startswith("ls "):
                test.assertLessEqual(set(line.split()), set(said.split()), said)
            elif not interrupted and line.startswith(("ovtune: ", "Try '")):
                test.assertIn(line, said.splitlines())


class Examples(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="examples-", dir=os.environ.get("TMPDIR", "/tmp"))
        self.addCleanup(shutil.rmtree, self.root, True)

    def run_alone(self, source):
        documents = all_examples()[source]
        self.assertTrue(documents and all(documents), "no examples in " + source)
        for examples in documents:
            reader = Reader(self.root)
            for ex in examples:
                reader.run(self, ex)
        return documents

    def test_readme(self):
        self.run_alone("readme")

    def test_docs(self):
        self.run_alone("docs")

    def test_man(self):
        self.run_alone("man")
        # What the page says its second example makes: three clips and manifests.
        reader = Reader(self.root)
        reader.run(self, all_examples()["man"][0][1])
        clips = sorted(os.listdir(os.path.join(reader.dir, "clips")))
        self.assertEqual(clips, ["out_%d.%s" % (s, e) for s in (7, 8, 9) for e in ("json", "wav")])

    def test_any_order(self):
        found = all_examples()
        reader = Reader(self.root)
        for examples in reversed(found["readme"] + found["docs"] + found["man"]):
            for ex in examples:
                reader.run(self, ex)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--build-dir", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.source_dir = os.path.abspath(ARGS.source_dir)
    ARGS.build_dir = os.path.abspath(ARGS.build_dir)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
