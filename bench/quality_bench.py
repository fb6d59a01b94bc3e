#!/usr/bin/python3
"""How much the trained demo model's clips sound like their prompts.

    /usr/bin/python3 bench/quality_bench.py --tool build/cli/ovtune \
        --models models/demo-trained [--work DIR] [--markdown FILE] \
        [--autoencoder models/demo-trained.work/ae.pt] [--probes-only] [--seed 11]

1. Renders held-out clips of every instrument family (the training data's
   generator with seeds training never used) and trains a classifier on their
   log-mel statistics alone. Further held-out renders, as they are, analysed
   and resynthesized by the decoder's synthesizer, and (with --autoencoder,
   the training's auto-encoder) passed through the latents too, say per
   family how much of the gap is the decoder's design rather than the
   sampler's.
   --probes-only stops there.
2. Generates, with the real tool, 4 prompts per family in phrasings the
   training captions never used, 4 seeds each (11 to 14, or from --seed),
   10 seconds, and asks the classifier which family each clip is.
3. Measures what says a clip is not noise or broken: spectral flatness
   (white noise's beside it), peak, integrated loudness and DC offset as the
   tool reports them, and log-mel distances between families against those
   between the seeds of one prompt.
4. Times 30-second clips.

Needs fluidsynth, fluid-soundfont-gm and python3-mido (what
tools/train_demo/run.sh installs); not part of the test suite.
"""

import argparse
import hashlib
import json
import multiprocessing
import os
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "train_demo"))
import music  # noqa: E402
from wavfile import read_float_wav as read_wav  # noqa: E402

SR = 44100
SECONDS = 10
HELD_OUT_SEED = 9001  # training draws its clips from seed 0
# A classifier learns from this many renders a family. With 16 it named 69%
# of the renders it was not fitted on (4-fold), with 48 85%, with 96 89%;
# on clips outside what it learned, fewer renders made it the lenient judge.
RENDERS_PER_FAMILY = 96
PROBES_PER_FAMILY = 8
SEEDS = 4  # per prompt, consecutive from --seed: one run of the tool makes them

# Phrasings the training captions never used (music.TEMPLATES).
PROMPTS = ["some {inst} music", "a recording of {inst}, {pattern}",
           "{pattern} played by {inst}", "listen to this {tempo} {inst} solo"]


def prompts(family):
    words = music.FAMILIES[family][1]
    pattern = music.PATTERNS[music.FAMILY_PATTERNS.get(family, music.DEFAULT_PATTERNS)[0]][0]
    tempos = ["slow", "fast", "calm", "lively"]
    return [t.format(inst=words[i % len(words)], pattern=pattern, tempo=tempos[i])
            for i, t in enumerate(PROMPTS)]


def mel_bank(n_fft=2048, bands=64, fmin=30.0, fmax=16000.0):
    mel = lambda f: 2595 * np.log10(1 + f / 700.0)  # noqa: E731
    imel = lambda m: 700 * (10 ** (m / 2595.0) - 1)  # noqa: E731
    edges = imel(np.linspace(mel(fmin), mel(fmax), bands + 2))
    f = np.fft.rfftfreq(n_fft, 1.0 / SR)
    bank = np.zeros((bands, len(f)))
    for b in range(bands):
        lo, mid, hi = edges[b:b + 3]
        bank[b] = np.clip(np.minimum((f - lo) / (mid - lo), (hi - f) / (hi - mid)), 0, None)
    return bank


BANK = mel_bank()


def power_frames(x, n_fft=2048, hop=512):
    mono = x.mean(axis=0)
    frames = np.lib.stride_tricks.sliding_window_view(mono, n_fft)[::hop]
    spectrum = np.fft.rfft(frames * np.hanning(n_fft), axis=1)
    return spectrum.real ** 2 + spectrum.imag ** 2


def features(x):
    """Log-mel mean and spread over time, and the spread of its frame-to-frame change."""
    lm = np.log(power_frames(x) @ BANK.T + 1e-8)
    flux = np.abs(np.diff(lm, axis=0)).mean(axis=1)
    return np.concatenate([lm.mean(0), lm.std(0), [flux.mean(), flux.std()]])


def describe(x):
    """What one would listen for: brightness (median spectral centroid, Hz),
    attacks per second (frames 6 dB louder than the one before) and the
    spread of loudness (90th minus 10th percentile of frame level, dB)."""
    p = power_frames(x)
    f = np.fft.rfftfreq(2048, 1.0 / SR)
    e = p.sum(axis=1) + 1e-12
    db = 10 * np.log10(e)
    loud = db > db.max() - 50
    centroid = float(np.median(((p * f).sum(axis=1) / e)[loud]))
    onsets = float(np.sum(np.diff(db) > 6.0)) / (x.shape[1] / SR)
    return np.array([centroid, onsets, np.percentile(db, 90) - np.percentile(db, 10)])


def flatness(x):
    p = power_frames(x) + 1e-12
    loud = p.sum(axis=1) > 1e-6 * p.sum(axis=1).max()
    p = p[loud]
    return float(np.mean(np.exp(np.log(p).mean(axis=1)) / p.mean(axis=1)))


AUTOENCODER = None  # the auto-encoder of --autoencoder, in each worker


def load_autoencoder(path):
    global AUTOENCODER
    if path:
        import torch
        import nets
        torch.set_num_threads(1)
        AUTOENCODER = nets.AutoEncoder.load(path)
        AUTOENCODER.eval()


def through_autoencoder(log_amp):
    """[2, KNOTS + 1, BANDS] log amplitudes, each frame encoded, the latents
    smoothed as the decoder smooths them, and decoded."""
    import torch
    import nets
    import synth
    import train_demo
    frames = train_demo.frames_of(log_amp.astype(np.float16)[None])[0].astype(np.float32)
    with torch.no_grad():
        z = AUTOENCODER.decode(nets.smooth_frames(AUTOENCODER.encode(torch.from_numpy(frames)))).numpy()
    z = z.reshape(synth.FRAMES, 2, synth.KNOTS_PER_FRAME, synth.BANDS).transpose(1, 0, 2, 3)
    z = z.reshape(2, synth.KNOTS, synth.BANDS)
    return np.concatenate([z, z[:, -1:]], axis=1)  # the last frame's end knot held


def render(job):
    """(family, features of a held-out render, and its description or the
    features of its resynthesis [and of its trip through the latents])."""
    family, i, resynth = job
    rng = np.random.RandomState(np.random.SeedSequence([HELD_OUT_SEED, i]).generate_state(4))
    piece = music.clip_piece(rng, family)
    with tempfile.TemporaryDirectory() as tmp:
        x = music.make_clip(piece, tmp, "held")
    if not resynth:
        return family, features(x[:, :SECONDS * SR]), describe(x[:, :SECONDS * SR])
    import synth
    log_amp = synth.to_log(synth.analyse(x))
    out = [family, features(x[:, :SECONDS * SR])]
    for z in [log_amp] + ([through_autoencoder(log_amp)] if AUTOENCODER is not None else []):
        out.append(features(synth.synthesize(synth.from_log(z))[:, :SECONDS * SR]))
    return tuple(out)


class Softmax:
    """Multinomial logistic regression on standardised features."""

    def fit(self, x, y, classes, steps=3000, lr=0.5, l2=1e-3):
        self.mu, self.sd = x.mean(0), x.std(0) + 1e-6
        z = (x - self.mu) / self.sd
        k = len(classes)
        self.w = np.zeros((z.shape[1], k))
        self.b = np.zeros(k)
        onehot = np.eye(k)[y]
        for _ in range(steps):
            logits = z @ self.w + self.b
            p = np.exp(logits - logits.max(1, keepdims=True))
            p /= p.sum(1, keepdims=True)
            g = (p - onehot) / len(z)
            self.w -= lr * (z.T @ g + l2 * self.w)
            self.b -= lr * g.sum(0)
        return self

    def predict(self, x):
        return np.argmax(((x - self.mu) / self.sd) @ self.w + self.b, axis=1)


def generate(tool, models, prompt, seed, seconds, out_dir, name, count=1):
    """count clips of seeds seed, seed+1, ... in one run of the tool; their records."""
    cmd = [tool, "-m", models, "-s", str(seconds), "--seed", str(seed), "-c", str(count), "--output-dir", out_dir,
           "-o", name, "-y", "--json", "-q", "-p", prompt]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "cli", "ovtune"))
    ap.add_argument("--models", default=os.path.join(ROOT, "models", "demo-trained"))
    ap.add_argument("--work", default=None, help="clips and the held-out renders' features (kept)")
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--renders", type=int, default=RENDERS_PER_FAMILY, help="held-out renders per family")
    ap.add_argument("--markdown", help="write the tables here as well")
    ap.add_argument("--autoencoder", help="the training's ae.pt: also measure renders through the latents")
    ap.add_argument("--probes-only", action="store_true",
                    help="stop after the further renders' table: what the decoder's design loses, in minutes")
    ap.add_argument("--seed", type=int, default=11, help="the first of each prompt's %d seeds" % SEEDS)
    args = ap.parse_args(argv)
    work = args.work or tempfile.mkdtemp(prefix="ovtune-quality-")
    os.makedirs(work, exist_ok=True)
    fams = music.FAMILY_NAMES

    t0 = time.time()
    n = len(fams)
    jobs = [(f, i * n + k, False) for k, f in enumerate(fams) for i in range(args.renders)]
    # Renders the classifier never saw, as they are and through the
    # synthesizer's analysis and resynthesis: the best a decoder of this
    # design could be named with perfect latents.
    probes = [(f, (args.renders + i) * n + k, True) for k, f in enumerate(fams) for i in range(PROBES_PER_FAMILY)]
    # The renders depend on nothing but their seeds; the probes' resynthesis
    # on the analysis too (kept with its source's digest), and their trip
    # through the latents on the auto-encoder, which is therefore never kept.
    cache = os.path.join(work, "renders-%d-%d.pickle" % (args.renders, PROBES_PER_FAMILY))
    with open(os.path.join(ROOT, "tools", "train_demo", "synth.py"), "rb") as f:
        analysis = hashlib.sha256(f.read()).hexdigest()
    held = probed = None
    if os.path.exists(cache):
        with open(cache, "rb") as f:
            kept = pickle.load(f)
        held = kept[0]
        if kept[2:] == (analysis,):
            probed = kept[1]
    if held is None or probed is None or args.autoencoder:
        with multiprocessing.Pool(args.procs, load_autoencoder, (args.autoencoder,)) as pool:
            held = held or pool.map(render, jobs)
            probed = pool.map(render, probes)
        with open(cache, "wb") as f:
            pickle.dump((held, [p[:3] for p in probed], analysis), f)
    x_train = np.array([h[1] for h in held])
    y_train = np.array([fams.index(h[0]) for h in held])
    clf = Softmax().fit(x_train, y_train, fams)
    y_probe = np.array([fams.index(p[0]) for p in probed])
    # Per probe: named right as rendered, resynthesized[, through the latents].
    probe_right = np.array([clf.predict(np.array([p[j] for p in probed])) == y_probe
                            for j in range(1, len(probed[0]))])
    probe_raw, probe_resynth = float(probe_right[0].mean()), float(probe_right[1].mean())
    print("classifier: %d held-out renders; on %d others %.1f%%, on their resynthesis %.1f%%%s (%.0f s)"
          % (len(held), len(probed), 100 * probe_raw, 100 * probe_resynth,
             ", through the latents %.1f%%" % (100 * probe_right[2].mean()) if len(probe_right) > 2 else "",
             time.time() - t0), flush=True)
    ways = ["as rendered", "resynthesized", "through the latents"][:len(probe_right)]
    probe_lines = ["", "| Family | Other renders named right (of %d): %s |" % (PROBES_PER_FAMILY, " / ".join(ways)),
                   "|---|---|"]
    for k, fam in enumerate(fams):
        probe_lines.append("| %s | %s |" % (fam, " / ".join(str(int(r[y_probe == k].sum())) for r in probe_right)))
    if args.probes_only:
        print("\n".join(probe_lines[1:]))
        return 0

    clips = []  # (family, prompt index, seed, features, flatness, record, peak)
    for fam in fams:
        for pi, prompt in enumerate(prompts(fam)):
            recs = generate(args.tool, args.models, prompt, args.seed, SECONDS, work,
                            "%s-%d-{seed}.wav" % (fam, pi), SEEDS)
            for seed, rec in zip(range(args.seed, args.seed + SEEDS), recs):
                x = read_wav(rec["wav"])
                clips.append((fam, pi, seed, features(x), flatness(x), rec, float(np.abs(x).max()),
                              float(np.abs(x.mean(axis=1)).max()), describe(x)))
        print("generated %s" % fam, flush=True)

    feats = np.array([c[3] for c in clips])
    pred = clf.predict(feats)
    truth = np.array([fams.index(c[0]) for c in clips])
    lm = feats[:, :64]  # the log-mel means
    between_family, between_seed = [], []
    for i in range(len(clips)):
        for j in range(i + 1, len(clips)):
            d = float(np.sqrt(np.mean((lm[i] - lm[j]) ** 2)))
            if clips[i][0] != clips[j][0]:
                between_family.append(d)
            elif clips[i][1] == clips[j][1]:
                between_seed.append(d)
    noise = np.random.RandomState(0).normal(0, 0.1, (2, SECONDS * SR))
    white = flatness(noise)

    lines = ["| Family | Named right (of %d) | Named most often | Spectral flatness | Loudness, LUFS | Peak | Max DC |"
             % (SEEDS * len(PROMPTS)), "|---|---|---|---|---|---|---|"]
    for k, fam in enumerate(fams):
        sel = truth == k
        got = pred[sel]
        most = fams[np.bincount(got, minlength=len(fams)).argmax()]
        cl = [c for c in clips if c[0] == fam]
        lufs = [c[5]["analysis"]["loudness_lufs"] for c in cl]
        lines.append("| %s | %d | %s | %.3f | %.1f to %.1f | %.3f | %.1e |" % (
            fam, int(np.sum(got == k)), most, np.mean([c[4] for c in cl]), min(lufs), max(lufs),
            max(c[6] for c in cl), max(c[7] for c in cl)))
    lines += ["", "| Family | Centroid, Hz: clips / renders | Attacks per s: clips / renders | "
              "Level spread, dB: clips / renders |", "|---|---|---|---|"]
    for fam in fams:
        got = np.median([c[8] for c in clips if c[0] == fam], axis=0)
        ref = np.median([h[2] for h in held if h[0] == fam], axis=0)
        lines.append("| %s | %.0f / %.0f | %.1f / %.1f | %.0f / %.0f |" % (
            fam, got[0], ref[0], got[1], ref[1], got[2], ref[2]))
    lines += probe_lines
    lines += ["", "| Phrasing | Named right (of %d) |" % (SEEDS * len(fams)), "|---|---|"]
    for pi, form in enumerate(PROMPTS):
        sel = np.array([c[1] == pi for c in clips])
        lines.append("| \"%s\" | %d |" % (form, int(np.sum(pred[sel] == truth[sel]))))
    acc = float(np.mean(pred == truth))
    ratio = np.mean(between_family) / np.mean(between_seed)
    summary = [
        "Accuracy over all families: **%.1f%%** (%d of %d; chance %.0f%%)" % (
            100 * acc, int(np.sum(pred == truth)), len(truth), 100.0 / len(fams)),
        "Log-mel distance (RMS of the mean log-mel difference): between families %.3f, between the seeds of "
        "one prompt %.3f: ratio **%.2f**" % (np.mean(between_family), np.mean(between_seed), ratio),
        "The classifier (trained on %d held-out renders) names %.0f%% of %d other renders, and %.0f%% of "
        "the same renders analysed and resynthesized by the decoder's synthesizer%s" % (
            len(held), 100 * probe_raw, len(probed), 100 * probe_resynth,
            ", %.0f%% through the latents" % (100 * probe_right[2].mean()) if len(probe_right) > 2 else ""),
        "Spectral flatness of white noise on the same measure: %.3f" % white,
        "Samples beyond ±1: %d" % sum(1 for c in clips if c[6] > 1.0),
    ]
    took = []
    for seed in (1, 2, 3):
        rec = generate(args.tool, args.models, "solo piano, slow chords", seed, 30, work, "t%d.wav" % seed)
        took.append(rec[0]["took_s"])
    summary.append("30-second clip: %.2f s (median of 3: %s)" % (
        float(np.median(took)), ", ".join("%.2f" % t for t in took)))
    text = "\n".join(lines) + "\n\n" + "\n".join("- " + s for s in summary) + "\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
