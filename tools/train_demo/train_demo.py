#!/usr/bin/python3
"""Makes the trained demo model directory from data it renders itself.

    bash tools/train_demo/run.sh [DIR] [SEED]      (sets up, then runs this)
    /usr/bin/python3 tools/train_demo/train_demo.py --out DIR [--seed 0] [--work W]

Stages, each kept in the work directory so that a stopped run resumes:

1. data: CLIPS pieces written as MIDI, rendered by fluidsynth with the
   General MIDI soundfont, analysed into oscillator and noise amplitudes
   (synth.py), with eight captions each;
2. vocab: a sentencepiece Unigram vocabulary trained on the captions;
3. autoencoder: one latent frame of 64 values per 2048 samples, started from
   the principal components of the log amplitudes and trained on them
   through the decoder's latent filter; every clip is then encoded and the
   latents standardised;
4. flow: text encoder, pooled projection and flow transformer, trained
   together for the library's sampler (velocity noise - data at noise level
   sigma, its error and that error's change from frame to frame; the empty
   prompt as the unconditional branch);
5. export: the five files, MADE_BY and SHA256SUMS.
"""

import argparse
import json
import multiprocessing
import os
import shutil
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import music  # noqa: E402
import synth as S  # noqa: E402

CAPTIONS_PER_CLIP = 8
SIGMAS = np.array([1.0 - (i / 24.0) * 0.96 for i in range(25)])


def log(msg):
    print("%s %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


def timed(work, stage, seconds=None):
    """The minutes each stage took when it ran, kept in the work directory so
    that a resumed run still reports the whole training."""
    path = os.path.join(work, "timings.json")
    times = json.load(open(path)) if os.path.exists(path) else {}
    if seconds is not None:
        times[stage] = seconds
        with open(path, "w") as f:
            json.dump(times, f)
    return times


def clip_rng(seed, i):
    return np.random.RandomState(np.random.SeedSequence([seed, i]).generate_state(4))


def one_clip(job):
    seed, i, work = job
    rng = clip_rng(seed, i)
    family = music.FAMILY_NAMES[i % len(music.FAMILY_NAMES)]
    piece = music.clip_piece(rng, family)
    caps = music.captions(piece, rng, CAPTIONS_PER_CLIP)
    wave = music.make_clip(piece, work, "clip%05d" % i)
    feat = S.to_log(S.analyse(wave)).astype(np.float16)
    return i, piece, caps, feat


def stage_data(args, work):
    path = os.path.join(work, "data.npy")
    meta = os.path.join(work, "data.json")
    if os.path.exists(meta):
        return np.load(path, mmap_mode="r"), json.load(open(meta))
    tmp = tempfile.mkdtemp(prefix="ovtune-render-")
    feats = np.lib.format.open_memmap(path + ".tmp", mode="w+", dtype=np.float16,
                                      shape=(args.clips, 2, S.KNOTS + 1, S.BANDS))
    pieces, caps = [None] * args.clips, [None] * args.clips
    with multiprocessing.Pool(args.procs) as pool:
        for n, (i, piece, c, f) in enumerate(pool.imap_unordered(
                one_clip, [(args.seed, i, tmp) for i in range(args.clips)])):
            feats[i], pieces[i], caps[i] = f, piece, c
            if n % 100 == 0:
                log("data: %d of %d clips" % (n, args.clips))
    shutil.rmtree(tmp, ignore_errors=True)
    feats.flush()
    del feats
    os.replace(path + ".tmp", path)
    with open(meta, "w") as f:
        json.dump({"pieces": pieces, "captions": caps}, f)
    return np.load(path, mmap_mode="r"), json.load(open(meta))


def stage_vocab(args, work, meta):
    import spm_vocab
    out = os.path.join(work, "tokenizer.json")
    model = os.path.join(work, "unigram.model")
    if not os.path.exists(out):
        corpus = os.path.join(work, "captions.txt")
        with open(corpus, "w") as f:
            for caps in meta["captions"]:
                f.write("\n".join(caps) + "\n")
        spm_vocab.train_unigram(corpus, os.path.join(work, "unigram"), args.vocab)
        spm_vocab.export_tokenizer_json(model, out)
    return out, model


def schedule(torch, opt, steps):
    """A short linear warm-up, then a cosine down to a tenth."""
    warm = max(1, steps // 20)
    return torch.optim.lr_scheduler.LambdaLR(opt, lambda i: min(1.0, (i + 1) / warm) * (
        0.55 + 0.45 * np.cos(np.pi * min(1.0, i / steps))))


def frames_of(feats):
    """[clips, 2, knots+1, bands] -> [clips, 645, 736], the frame-end knot dropped."""
    x = np.asarray(feats[:, :, :S.KNOTS])
    x = x.reshape(x.shape[0], 2, S.FRAMES, S.KNOTS_PER_FRAME, S.BANDS).transpose(0, 2, 1, 3, 4)
    return x.reshape(x.shape[0], S.FRAMES, -1)


def stage_autoencoder(args, work, feats):
    import torch
    import nets
    path = os.path.join(work, "ae.pt")
    frames = frames_of(feats)  # float16
    flat = frames.reshape(-1, frames.shape[-1])
    if os.path.exists(path):
        ae = nets.AutoEncoder.load(path)
    else:
        torch.manual_seed(args.seed)  # before the layers draw their first weights
        ae = nets.AutoEncoder(width=args.ae_width, context=args.ae_context)
        rng = np.random.RandomState(args.seed)
        ae.init_pca(flat[rng.randint(0, len(flat), 40000)].astype(np.float64))
        opt = torch.optim.AdamW(ae.parameters(), lr=5e-4, weight_decay=1e-4)
        sched = schedule(torch, opt, args.ae_steps)
        mel = torch.from_numpy(S.mel_weights().astype(np.float32))

        def mel_log(v):
            # What the ear groups: band energies on the mel scale, in log amplitude.
            p = torch.clamp(torch.exp(v) - S.EPS, min=0.0) ** 2
            return 0.5 * torch.log(p.reshape(len(v), 2, S.KNOTS_PER_FRAME, S.BANDS) @ mel + 1e-8)
        c = ae.context
        near = np.arange(-c, c + 1)
        # With the filter, each latent frame the decoder reads is the
        # exported decoder's [1 2 1] mix of three encoded ones, so the
        # auto-encoder learns to keep attacks through it.
        f = 1 if args.ae_filter else 0
        for step in range(args.ae_steps):
            ci, t = np.divmod(rng.randint(0, len(flat), 512), S.FRAMES)
            # The frames each latent frame is encoded from.
            zt = np.clip(t[:, None] + np.arange(-c - f, c + f + 1), 0, S.FRAMES - 1)
            ft = np.clip(zt[:, :, None] + near, 0, S.FRAMES - 1)
            x = torch.from_numpy(frames[ci[:, None, None], ft].astype(np.float32))
            z = ae.enc(x.reshape(len(ci), 2 * (c + f) + 1, -1))
            zn = z + 0.05 * torch.randn_like(z)
            if f:
                zn = nets.mix_frames(zn)
            y = ae.dec(zn.reshape(len(ci), -1))
            x = x[:, c + f, c]
            # Loud partials count more than the floor under them.
            weight = 0.25 + torch.sigmoid(2.0 * (x - np.log(3e-3)))
            loss = ((y - x).abs() * weight).mean() + 1e-3 * (z ** 2).mean()
            if args.ae_mel:
                loss = loss + args.ae_mel * (mel_log(y) - mel_log(x)).abs().mean()
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            if step % 500 == 0 or step == args.ae_steps - 1:
                log("autoencoder: step %d loss %.4f" % (step, loss.item()))
        torch.save(ae.state_dict(), path)
    with torch.no_grad():
        lat = np.concatenate([ae.encode(torch.from_numpy(frames[i:i + 16].astype(np.float32))).numpy()
                              for i in range(0, len(frames), 16)])
        err = np.mean([np.abs(ae.decode(torch.from_numpy(lat[i])).numpy() - frames[i].astype(np.float32)).mean()
                       for i in range(0, len(frames), max(1, len(frames) // 50))])
    log("autoencoder: reconstruction L1 %.4f (log amplitude)" % err)
    mean = lat.reshape(-1, nets.CHANNELS).mean(0)
    std = lat.reshape(-1, nets.CHANNELS).std(0) + 1e-6
    zmax = frames.reshape(-1, frames.shape[-1]).max(axis=0).astype(np.float32)
    return ae, (lat - mean) / std, mean, std, zmax


def tokenize(sp, text):
    return sp.encode(text) + [1]


def pad_batch(seqs):
    n = max(len(s) for s in seqs)
    ids = np.zeros((len(seqs), n), np.int64)
    mask = np.zeros((len(seqs), n), np.int64)
    for i, s in enumerate(seqs):
        ids[i, :len(s)] = s
        mask[i, :len(s)] = 1
    return ids, mask


class Conditioner:
    """Text encoder plus the pooled projection, as the library chains them."""

    def __init__(self, vocab):
        import torch.nn as nn
        import nets
        self.text = nets.TextEncoder(vocab)
        self.fc = nn.Linear(nets.HIDDEN, nets.HIDDEN)

    def parameters(self):
        return list(self.text.parameters()) + list(self.fc.parameters())

    def __call__(self, ids, mask):
        import torch
        import nets
        h = self.text(ids, mask)
        return torch.relu(self.fc(nets.masked_pool(h, mask)))


class CaptionNoise:
    """A caption as training sees it: words other than the instrument's left
    out now and then, and now and then a few pieces of the vocabulary put in
    at random places. Prompts bring words the captions never had; with this
    the text encoder learns to hear the instrument through them."""

    def __init__(self, sp, word_drop, token_noise, rng):
        self.sp, self.word_drop, self.token_noise, self.rng = sp, word_drop, token_noise, rng
        inst = {w for _, words in music.FAMILIES.values() for phrase in words for w in phrase.split()}
        self.keep = inst
        # Pieces of no instrument's words: noise that says nothing of the family.
        named = {t for w in inst for t in sp.encode(w)} | {t for w in inst for t in sp.encode(" " + w)}
        self.pieces = np.array([i for i in range(3, sp.get_piece_size()) if i not in named])

    def __call__(self, captions, tokens, k):
        if self.word_drop <= 0 and self.token_noise <= 0:
            return tokens[k]
        rng = self.rng
        words = captions[k].split()
        if self.word_drop > 0:
            words = [w for w in words if w.strip(",") in self.keep or rng.rand() >= self.word_drop]
        ids = self.sp.encode(" ".join(words)) if words else []
        if rng.rand() < self.token_noise:
            for _ in range(rng.randint(1, 4)):
                ids.insert(rng.randint(len(ids) + 1), int(self.pieces[rng.randint(len(self.pieces))]))
        return ids + [1]


def stage_flow(args, work, lat, meta, sp_model):
    import copy
    import torch
    import sentencepiece as spm
    import nets
    sp = spm.SentencePieceProcessor(model_file=sp_model)
    path = os.path.join(work, "flow.pt")
    torch.manual_seed(args.seed)
    cond = Conditioner(sp.get_piece_size())
    flow = nets.Flow(width=args.flow_width, layers=args.flow_layers, patch=args.flow_patch)
    mods = torch.nn.ModuleDict({"text": cond.text, "fc": cond.fc, "flow": flow})
    if os.path.exists(path):
        mods.load_state_dict(torch.load(path))
        return mods
    ema = copy.deepcopy(mods)
    tokens = [[tokenize(sp, c) for c in caps] for caps in meta["captions"]]
    rng = np.random.RandomState(args.seed + 1)
    vary = CaptionNoise(sp, args.word_drop, args.token_noise, np.random.RandomState(args.seed + 2))
    params = list(mods.parameters())
    opt = torch.optim.AdamW(params, lr=args.lr, weight_decay=0.01)
    sched = schedule(torch, opt, args.flow_steps)
    b = args.batch
    img_ids = torch.arange(nets.FRAMES)[None, :, None].expand(b, nets.FRAMES, 3).contiguous()
    ehs = torch.zeros(b, 1, nets.HIDDEN)
    txt = torch.zeros(b, 1, 3)
    lat_t = torch.from_numpy(np.ascontiguousarray(lat, dtype=np.float32))
    t0 = time.time()
    for step in range(args.flow_steps):
        idx = rng.randint(0, len(lat_t), b)
        x0 = lat_t[idx]
        seqs = [[1] if rng.rand() < args.uncond else vary(meta["captions"][i], tokens[i], rng.randint(len(tokens[i])))
                for i in idx]
        ids, mask = pad_batch(seqs)
        sig = np.where(rng.rand(b) < 0.5, SIGMAS[rng.randint(0, 25, b)], rng.rand(b))
        sig_t = torch.tensor(sig, dtype=torch.float32)[:, None, None]
        eps = torch.randn_like(x0)
        xt = (1 - sig_t) * x0 + sig_t * eps
        pooled = cond(torch.from_numpy(ids), torch.from_numpy(mask))
        # The library gives one timestep for both branches; in training every
        # example has its own, which the same broadcasting serves.
        v = flow(xt, sig_t.reshape(b), pooled, ehs, txt, img_ids)
        err = v - (eps - x0)
        # The change from frame to frame counts again: sampled latents that
        # jump where real ones glide are heard as flutter.
        loss = (err ** 2).mean() + args.smooth * ((err[:, 1:] - err[:, :-1]) ** 2).mean()
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        sched.step()
        with torch.no_grad():
            d = min(args.ema, (1 + step) / (10 + step))
            for pe, pm in zip(ema.parameters(), mods.parameters()):
                pe.mul_(d).add_(pm.detach(), alpha=1 - d)
        if step % 100 == 0 or step == args.flow_steps - 1:
            log("flow: step %d loss %.4f (%.2f s/step)" % (step, loss.item(), (time.time() - t0) / (step + 1)))
        if step % 1000 == 999:  # an export of a stopped run can start from here
            torch.save(ema.state_dict(), path + ".partial")
    torch.save(ema.state_dict(), path)
    return ema


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, help="model directory to write")
    ap.add_argument("--work", default=None, help="work directory (default: OUT.work)")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--clips", type=int, default=2400)
    ap.add_argument("--vocab", type=int, default=400)
    ap.add_argument("--ae-steps", type=int, default=6000)
    ap.add_argument("--ae-width", type=int, default=512, help="the auto-encoder's hidden width")
    ap.add_argument("--ae-mel", type=float, default=0.0,
                    help="weight of the auto-encoder's error in mel-band energies (tried; off)")
    ap.add_argument("--ae-context", type=int, default=0,
                    help="frames either side the auto-encoder's encoder and decoder see")
    ap.add_argument("--ae-filter", type=int, choices=(0, 1), default=1,
                    help="1: train the auto-encoder through the decoder's latent filter")
    ap.add_argument("--flow-steps", type=int, default=10000)
    ap.add_argument("--flow-width", type=int, default=192, help="the flow transformer's width")
    ap.add_argument("--flow-layers", type=int, default=4, help="the flow transformer's blocks")
    ap.add_argument("--flow-patch", type=int, default=15, help="latent frames per flow token (a divisor of 645)")
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=4e-4)
    ap.add_argument("--ema", type=float, default=0.999)
    ap.add_argument("--smooth", type=float, default=0.5,
                    help="weight of the frame-to-frame change of the flow's error")
    ap.add_argument("--uncond", type=float, default=0.15, help="share of empty prompts in training")
    ap.add_argument("--word-drop", type=float, default=0.3,
                    help="chance that a caption's word other than the instrument's is left out in training")
    ap.add_argument("--token-noise", type=float, default=0.5,
                    help="chance that a training caption gets 1 to 3 random vocabulary pieces put in")
    ap.add_argument("--guidance", type=float, default=8.0,
                    help="guidance scale the exported model works at (the library's is 4.5)")
    ap.add_argument("--threads", type=int, default=3,
                    help="torch threads (their number changes the sums, so the weights)")
    ap.add_argument("--procs", type=int, default=5, help="processes rendering the data")
    args = ap.parse_args(argv)

    import torch
    torch.set_num_threads(args.threads)
    work = args.work or args.out.rstrip("/") + ".work"
    os.makedirs(work, exist_ok=True)
    start = time.time()

    def stage(name, marker, run):
        ran = not os.path.exists(os.path.join(work, marker))
        t = time.time()
        result = run()
        if ran:
            timed(work, name, time.time() - t)
        return result

    feats, meta = stage("data", "data.json", lambda: stage_data(args, work))
    log("data: %d clips ready" % len(feats))
    tok_json, sp_model = stage("vocab", "tokenizer.json", lambda: stage_vocab(args, work, meta))
    ae, lat, mean, std, zmax = stage("autoencoder", "ae.pt", lambda: stage_autoencoder(args, work, feats))
    mods = stage("flow", "flow.pt", lambda: stage_flow(args, work, lat, meta, sp_model))
    import export
    t = time.time()
    export.write_dir(args, mods, ae, mean, std, zmax, tok_json, sum(timed(work, "export", 0).values()))
    total = sum(timed(work, "export", time.time() - t).values())
    log("done in %.1f min (%.1f min this run): %s" % (total / 60, (time.time() - start) / 60, args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
