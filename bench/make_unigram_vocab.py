#!/usr/bin/python3
"""Makes the benchmark's 32,000-piece vocabulary from text on this machine.

Gathers the licence, copyright, README and changelog texts and the manual
pages under /usr/share (sorted file order, groff requests dropped, each line
once, up to about 12 MB), trains a sentencepiece
Unigram model on it with the options of tools/spm_vocab.py and exports it.
Output directory: unigram.model, tokenizer.json and corpus.txt. Nothing of
it is committed; the figures depend on the machine's installed documents.

Usage: make_unigram_vocab.py OUT_DIR [--vocab-size N]
"""

import argparse
import glob
import gzip
import re
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

import spm_vocab  # noqa: E402

LIMIT_BYTES = 12 * 1024 * 1024
PATTERNS = [
    "/usr/share/common-licenses/*",
    "/usr/share/doc/*/copyright",
    "/usr/share/doc/*/README*",
    "/usr/share/doc/*/*.txt",
    "/usr/share/doc/*/*.md",
    "/usr/share/doc/*/changelog*.gz",
    "/usr/share/man/man*/*.gz",
]
GROFF_ESCAPE = re.compile(r"\\(\(..|f.|s[-+]?\d|[-&e|^])")


def lines_of(name):
    opener = gzip.open if name.endswith(".gz") else open
    try:
        with opener(name, "rt", encoding="utf-8", errors="ignore") as f:
            for line in f:
                if line.startswith((".", "'\\\"")):
                    continue
                yield GROFF_ESCAPE.sub("", line)
    except (OSError, EOFError):
        return


def gather(out_path):
    seen = set()
    size = 0
    files = sorted({f for p in PATTERNS for f in glob.glob(p) if os.path.isfile(f)})
    with open(out_path, "w", encoding="utf-8") as out:
        for name in files:
            for line in lines_of(name):
                line = " ".join(line.split())
                if len(line) < 20 or line in seen:
                    continue
                seen.add(line)
                out.write(line + "\n")
                size += len(line) + 1
                if size >= LIMIT_BYTES:
                    return size
    return size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--vocab-size", type=int, default=32000)
    a = ap.parse_args()
    os.makedirs(a.out_dir, exist_ok=True)
    corpus = os.path.join(a.out_dir, "corpus.txt")
    size = gather(corpus)
    print("corpus: %d bytes" % size)
    model = spm_vocab.train_unigram(corpus, os.path.join(a.out_dir, "unigram"), a.vocab_size,
                                    num_threads=os.cpu_count() or 1)
    spm_vocab.export_tokenizer_json(model, os.path.join(a.out_dir, "tokenizer.json"))
    pieces, _ = spm_vocab.vocab_entries(model)
    print("vocabulary: %d pieces" % len(pieces))
    return 0


if __name__ == "__main__":
    sys.exit(main())
