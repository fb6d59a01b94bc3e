#!/usr/bin/python3
"""Conformance of ovtune's Unigram encoder with sentencepiece.

Trains Unigram models on tools/data/corpus.txt with tools/spm_vocab.py,
exports them as tokenizer.json, encodes a few hundred prompts with the C++
encoder (through encode_tool) and checks:

  * every prompt of the main set gives sentencepiece's EncodeAsIds plus the
    closing 1;
  * every prompt of DIFFERENCES, where the two encoders are meant to differ,
    gives what ovtune's rules require (computed by reference_encode below,
    a direct transcription of those rules), and still differs from
    sentencepiece, so that the table stays true;
  * every main prompt also gives reference_encode's ids.

One class of difference depends on the vocabulary rather than the prompt:
two segmentations whose totals are exactly equal (the same pieces in another
order) are told apart by rounding, and ovtune adds doubles in text order
while sentencepiece adds floats. Such a mismatch is listed as a tie, not
counted as a failure, when the exact totals are equal and ovtune's ids are
the reference's. The trained test vocabularies have none.

Usage: conformance.py --tool PATH/unigram_encode_tool --work DIR [--model-dir D]
--model-dir also checks an existing directory holding unigram.model and its
tokenizer.json (e.g. the benchmark's 32,000-piece vocabulary).
"""

import argparse
import fractions
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import sentencepiece as spm  # noqa: E402
import spm_vocab  # noqa: E402

CORPUS = os.path.join(ROOT, "tools", "data", "corpus.txt")
MARK = "\u2581".encode()
END_ID = 1
NORM_CAP = 8200

# (prompt bytes, why sentencepiece gives other ids)
DIFFERENCES = [
    (MARK + b"abc", "leading U+2581: ovtune adds no second mark, sentencepiece does"),
    (MARK, "the mark alone: no prefix in ovtune, two marks in sentencepiece"),
    (MARK + b" quiet rain", "leading U+2581 before a space"),
    ("\u2581\u2581drums".encode(), "leading U+2581 twice"),
    (b"abc\x80def", "stray continuation byte: ovtune's unknown spans 4 bytes, "
                    "sentencepiece replaces the byte with U+FFFD"),
    (b"bass \xbf\xbf drums", "two stray bytes"),
    (b"\xf8\x88\x80\x80\x80 loud", "five-byte form (0xF8 lead)"),
    (b"caf\xc3 noir", "two-byte lead before a space: ovtune's unknown swallows the mark's "
                      "first byte"),
    (b"\xe6\x97 rain", "truncated three-byte character"),
    (b"\xf0\x9f\x8e music", "truncated four-byte character"),
    (b"soft rain " * 900, "normalised text above 8200 bytes: ovtune refuses it"),
]


# Invalid UTF-8 where the ids still agree: both encoders give one unknown id
# for the bad bytes, and since runs of unknowns merge, the different widths
# (a lead-byte span here, one U+FFFD per byte there) do not show.
INVALID_AGREEING = [
    b"\x80", b"piano\xff", b"caf\xc3", b"\xc0\x80 overlong", b"\xed\xa0\x80 surrogate",
    b"\xf4\x90\x80\x80 beyond", b"\xe2\x96", b"\xe2", b"\xff\xfe\xfd", b"end \x80\x80\x80\x80",
]


def reference_encode(vocab, unk_id, data, max_ids=16384):
    """ovtune's encoding rules, written out plainly; [] stands for -1."""
    if len(data) == 0:
        return [END_ID] if max_ids > 0 else []
    if max_ids <= 1:
        return []
    buf = b"" if data.startswith(MARK) else MARK
    buf += data.replace(b" ", MARK)
    if len(buf) > NORM_CAP:
        return []
    pieces = {}
    min_score = 1e30
    for i, (p, s) in enumerate(vocab):
        b = p.encode()
        if s < min_score:
            min_score = s
        if b:
            pieces[b] = i  # a later duplicate takes over
    scores = [s for _, s in vocab]
    longest = max((len(b) for b in pieces), default=0)
    unk_score = min_score - 10.0
    n = len(buf)
    best = [None] * (n + 1)  # (total, start, id)
    best[0] = (0.0, 0, -1)

    def offer(end, start, pid, total):
        if best[end] is None or total > best[end][0]:
            best[end] = (total, start, pid)

    for j in range(n):
        if best[j] is None:
            continue
        b = buf[j]
        clen = 1 if b < 0x80 else 2 if b & 0xE0 == 0xC0 else 3 if b & 0xF0 == 0xE0 else 4
        clen = min(clen, n - j)
        covered = False
        for k in range(1, min(longest, n - j) + 1):
            pid = pieces.get(buf[j:j + k])
            if pid is not None:
                offer(j + k, j, pid, best[j][0] + scores[pid])
                covered = covered or k == clen
        if not covered and unk_id >= 0:
            offer(j + clen, j, unk_id, best[j][0] + unk_score)
    if best[n] is None:
        return []
    ids = []
    pos = n
    while True:
        _, start, pid = best[pos]
        if not (pid == unk_id and ids and ids[-1] == unk_id):
            ids.append(pid)
        if start <= 0:
            break
        pos = start
    if len(ids) > max_ids - 1:
        return []
    return ids[::-1] + [END_ID]


def exact_tie(vocab, unk_id, a, b):
    """True when id lists a and b, free of unknowns, have equal exact totals."""
    if unk_id in a or unk_id in b:
        return False
    total = lambda ids: sum(fractions.Fraction(vocab[i][1]) for i in ids[:-1])
    return a != b and total(a) == total(b)


def hand_prompts():
    return [
        "", " ", "  ", "   ", "a", "A", ".", "!", "?",
        "soft piano", "Soft Piano", "SOFT PIANO",
        "  two leading spaces", "trailing spaces   ", "many     inner      spaces",
        "tab\tseparated\twords", "\tleading tab", "new\nline", "\n", "\r\n", "crlf\r\nend",
        "mixed \t \n whitespace", " \t ",
        "120 BPM", "0", "1234567890", "3.14159", "-6 dB", "44,100 Hz", "4:32", "100%", "#1",
        "a, b; c: d! e? f.", "\"quoted\"", "'single'", "(parens) [brackets] {braces}",
        "rock & roll", "email@example.com", "a/b\\c", "~`^*_+=|<>",
        "...", "!!!", "---", "a-b-c", "well-known", "it's", "don't stop",
        "café", "Café au lait", "naïve rêverie", "señor", "Über", "Ålesund", "Dvořák",
        "crème brûlée", "façade", "smörgåsbord", "żywa", "ÀÉÎÕÜ", "ßẞ",
        "日本の音楽", "太鼓", "音楽", "雨", "二胡", "古琴", "음악", "风铃",
        "音楽 and rain", "piano 钢琴 violin 小提琴",
        "🎵", "🎵🎶", "drums 🥁 and bass 🎸", "🎹 piano", "smile 😀😀😀 loud",
        "👍🏽", "🏳️‍🌈", "❤️", "\u00a0nbsp", "zero\u200bwidth", "a\u2581b", "end\u2581",
        "\u3000ideographic space", "Ωμέγα", "Привет музыка", "مرحبا", "שלום", "नमस्ते",
        "x" * 200, "la " * 60, "ab" * 100,
        "</s>", "<unk>", "<pad>", "a</s>b", "<s>", "\u2047",
        "Ж", "ÿ", "\u0080", "\u07ff", "\u0800", "\uffff", "\U00010000", "\U0010ffff",
        "middle \u2581 mark",
    ]


def corpus_prompts():
    with open(CORPUS, encoding="utf-8") as f:
        lines = [ln.rstrip("\n") for ln in f]
    return lines[::3]


def random_prompts(count, seed):
    with open(CORPUS, encoding="utf-8") as f:
        words = sorted({w for ln in f for w in ln.split()})
    extras = ["é", "ü", "ñ", "ø", "日本", "音", "🎵", "🥁", "😀", "\t", "\n", "  ", "   ",
              "42", "3", "2024", ",", ".", "!", "?", ";", ":", "-", "'", "\"", "(", ")",
              "&", "%", "#", "Ω", "ж", "\u00a0"]
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(1, 14)):
            parts.append(rng.choice(words) if rng.random() < 0.7 else rng.choice(extras))
            parts.append(rng.choice([" ", " ", " ", "", "  ", "\t", "\n", ", "]))
        out.append("".join(parts)[: rng.randint(1, 300)])
    return out


def run_tool(tool, model_dir, prompts):
    data = "".join(p.hex() + "\n" for p in prompts)
    res = subprocess.run([tool, model_dir], input=data.encode(), stdout=subprocess.PIPE,
                         check=True)
    lines = res.stdout.decode().splitlines()
    if len(lines) != len(prompts):
        raise SystemExit("encode_tool gave %d lines for %d prompts" % (len(lines), len(prompts)))
    return [[] if ln == "-1" else [int(x) for x in ln.split()] for ln in lines]


def train(work, vocab_size):
    model_dir = os.path.join(work, "v%d" % vocab_size)
    model = spm_vocab.train_unigram(CORPUS, os.path.join(model_dir, "unigram"), vocab_size)
    spm_vocab.export_tokenizer_json(model, os.path.join(model_dir, "tokenizer.json"))
    return model_dir


def check_model(tool, model_dir):
    model = os.path.join(model_dir, "unigram.model")
    json_path = os.path.join(model_dir, "tokenizer.json")
    sp = spm.SentencePieceProcessor(model_file=model)
    vocab, unk_id = spm_vocab.vocab_entries(model)
    print("vocabulary of %d pieces at %s" % (len(vocab), json_path))

    main = [p.encode() for p in hand_prompts() + corpus_prompts() + random_prompts(200, 7)]
    diff_rows = list(DIFFERENCES)
    if any(p == "\ufffd" for p, _ in vocab):
        why = "U+FFFD is a piece: sentencepiece's replacement characters become pieces"
        diff_rows += [(t, why) for t in INVALID_AGREEING]
    else:
        main += INVALID_AGREEING
    ours = run_tool(tool, model_dir, main + [d for d, _ in diff_rows])
    failures = 0
    ties = 0

    for text, got in zip(main, ours[: len(main)]):
        want = sp.encode(text) + [END_ID]
        ref = reference_encode(vocab, unk_id, text)
        if got != ref:
            failures += 1
            print("REFERENCE MISMATCH %r\n  ovtune    %s\n  reference %s" % (text, got, ref))
        elif got != want and exact_tie(vocab, unk_id, got, want):
            ties += 1
            print("tie decided by rounding: %r" % text[:60])
        elif got != want:
            failures += 1
            print("MISMATCH %r\n  ovtune        %s\n  sentencepiece %s" % (text, got, want))

    for (text, why), got in zip(diff_rows, ours[len(main):]):
        want = reference_encode(vocab, unk_id, text)
        spm_ids = sp.encode(text) + [END_ID]
        if got != want:
            failures += 1
            print("DIFFERENCE ROW WRONG %r (%s)\n  ovtune   %s\n  expected %s"
                  % (text[:40], why, got, want))
        if got == spm_ids:
            failures += 1
            print("DIFFERENCE ROW AGREES WITH SENTENCEPIECE, move it: %r (%s)" % (text[:40], why))
    print("%d main prompts, %d documented differences, %d rounding ties, %d failures"
          % (len(main), len(diff_rows), ties, failures))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--model-dir", action="append", default=[])
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    # The demo's size, and the largest this corpus yields.
    dirs = [train(a.work, size) for size in (1000, 2000)] + a.model_dir
    failures = sum(check_model(a.tool, d) for d in dirs)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
