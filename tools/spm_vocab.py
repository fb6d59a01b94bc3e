#!/usr/bin/python3
"""Train a sentencepiece Unigram model and export it as "tokenizer.json".

ovtune reads only {"model": {"vocab": [[piece, score], ...], "unk_id": N}}
from tokenizer.json, with ids equal to array positions.  This module makes
such a file from a corpus, through sentencepiece, so that ovtune's encoder
and sentencepiece's EncodeAsIds agree id for id on ordinary text.

Training is fixed and deterministic: identity normalisation, no whitespace
clean-up, a dummy "\u2581" prefix, T5-style ids (pad 0, eos 1, unk 2, no
bos), one thread, every input sentence in file order, a fixed seed.
vocab_size is a soft limit (hard_vocab_limit=false), so a small corpus
yields fewer pieces instead of failing.

Control and unknown symbols ("<pad>", "</s>", "<unk>", and any other piece
that is not NORMAL or USER_DEFINED) are exported as the empty string "" with
their score.  They keep their id, so the ids of all other pieces stay those
of the model, but ovtune never adds an empty piece to its search, so a prompt
that literally contains "</s>" is split into ordinary pieces, as
sentencepiece does.  Their scores (0 in a trained model) are above every
normal piece's score, so they do not change the lowest score either.

Python API (used by tools/make_models.py):
    train_unigram(corpus_path, model_prefix, vocab_size) -> path of .model
    export_tokenizer_json(model_path, json_path)

CLI:
    spm_vocab.py train  --corpus C --prefix P [--vocab-size N]
    spm_vocab.py export --model M --json J
    spm_vocab.py build  --corpus C --json J [--vocab-size N] [--prefix P]
"""

import argparse
import json
import os
import sys
import tempfile

import sentencepiece as spm

DEFAULT_VOCAB_SIZE = 1000

# Everything that decides the trained model; keep it stable, the demo model
# and the conformance tests depend on it.
TRAIN_OPTIONS = {
    "model_type": "unigram",
    "normalization_rule_name": "identity",
    "remove_extra_whitespaces": False,
    "add_dummy_prefix": True,
    "pad_id": 0,
    "eos_id": 1,
    "unk_id": 2,
    "bos_id": -1,
    "byte_fallback": False,
    "character_coverage": 1.0,
    "hard_vocab_limit": False,
    "num_threads": 1,
    "input_sentence_size": 0,
    "shuffle_input_sentence": False,
    "minloglevel": 2,
}
RANDOM_SEED = 20240601


def train_unigram(corpus_path, model_prefix, vocab_size=DEFAULT_VOCAB_SIZE,
                  **overrides):
    """Trains a Unigram model on corpus_path; returns "<model_prefix>.model".

    overrides replace entries of TRAIN_OPTIONS (for larger test vocabularies
    only; the demo model uses the defaults)."""
    opts = dict(TRAIN_OPTIONS)
    opts.update(overrides)
    prefix_dir = os.path.dirname(os.path.abspath(model_prefix))
    os.makedirs(prefix_dir, exist_ok=True)
    spm.set_random_generator_seed(RANDOM_SEED)
    spm.SentencePieceTrainer.train(
        input=corpus_path, model_prefix=model_prefix,
        vocab_size=int(vocab_size), **opts)
    return model_prefix + ".model"


def vocab_entries(model_path):
    """[(piece, score), ...] by id, control and unknown symbols as ""."""
    sp = spm.SentencePieceProcessor(model_file=model_path)
    entries = []
    for i in range(sp.get_piece_size()):
        keep = not (sp.is_control(i) or sp.is_unknown(i) or sp.is_unused(i))
        entries.append((sp.id_to_piece(i) if keep else "", float(sp.get_score(i))))
    return entries, sp.unk_id()


def export_tokenizer_json(model_path, json_path):
    """Writes the vocabulary of model_path as tokenizer.json at json_path."""
    entries, unk_id = vocab_entries(model_path)
    doc = {"model": {"type": "Unigram", "unk_id": unk_id,
                     "vocab": [[p, s] for p, s in entries]}}
    out_dir = os.path.dirname(os.path.abspath(json_path))
    os.makedirs(out_dir, exist_ok=True)
    tmp = json_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")
    os.replace(tmp, json_path)
    return json_path


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("train", help="train a .model")
    t.add_argument("--corpus", required=True)
    t.add_argument("--prefix", required=True)
    t.add_argument("--vocab-size", type=int, default=DEFAULT_VOCAB_SIZE)
    e = sub.add_parser("export", help="write tokenizer.json from a .model")
    e.add_argument("--model", required=True)
    e.add_argument("--json", required=True)
    b = sub.add_parser("build", help="train, then export")
    b.add_argument("--corpus", required=True)
    b.add_argument("--json", required=True)
    b.add_argument("--vocab-size", type=int, default=DEFAULT_VOCAB_SIZE)
    b.add_argument("--prefix", help="keep the .model under this prefix")
    a = ap.parse_args(argv)

    if a.cmd == "train":
        print(train_unigram(a.corpus, a.prefix, a.vocab_size))
    elif a.cmd == "export":
        print(export_tokenizer_json(a.model, a.json))
    else:
        with tempfile.TemporaryDirectory() as tmp:
            prefix = a.prefix or os.path.join(tmp, "unigram")
            model = train_unigram(a.corpus, prefix, a.vocab_size)
            print(export_tokenizer_json(model, a.json))
    return 0


if __name__ == "__main__":
    sys.exit(main())
