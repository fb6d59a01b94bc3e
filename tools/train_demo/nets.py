"""The trained networks, in torch, in the shapes they are exported in.

    AutoEncoder     frame of log amplitudes [736] <-> latent frame [64],
                    each side optionally seeing its neighbouring frames
    Decoder         latents [1, 64, 645] -> waveform [1, 2, 1320960]
    TextEncoder     token ids and mask -> one 1024-wide row per token
    Flow            the velocity of the latents, 15 frames per token, the
                    tokens' seams joined by a convolution over frames

Everything is written with plain ops (no fused attention) so that
torch.onnx.export at opset 17 gives graphs ONNX Runtime runs as they are.
"""

import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

import synth as S

HIDDEN = 1024
CHANNELS = 64
FRAMES = 645
FEAT = 2 * S.KNOTS_PER_FRAME * S.BANDS  # one frame of log amplitudes, both channels


class Residual(nn.Module):
    """A linear map plus an MLP whose output starts at zero: trained from a
    principal-component start, it can only improve on it."""

    def __init__(self, n_in, n_out, width):
        super().__init__()
        self.lin = nn.Linear(n_in, n_out)
        self.mlp = nn.Sequential(nn.Linear(n_in, width), nn.GELU(), nn.Linear(width, width), nn.GELU(),
                                 nn.Linear(width, n_out))
        nn.init.zeros_(self.mlp[-1].weight)
        nn.init.zeros_(self.mlp[-1].bias)

    def forward(self, x):
        return self.lin(x) + self.mlp(x)


def neighbours(x, context):
    """[..., frames, n] -> [..., frames, (2 context + 1) n]: each frame beside
    the context frames before and after it, the clip's ends repeated."""
    if context == 0:
        return x
    t = x.shape[-2]
    xp = torch.cat([x[..., :1, :]] * context + [x] + [x[..., -1:, :]] * context, dim=-2)
    return torch.cat([xp[..., i:i + t, :] for i in range(2 * context + 1)], dim=-1)


def mix_frames(x):
    """[..., frames + 2, n] -> [..., frames, n]: each inner frame mixed 1 2 1
    with its neighbours, over 4."""
    return 0.25 * x[..., :-2, :] + 0.5 * x[..., 1:-1, :] + 0.25 * x[..., 2:, :]


def smooth_frames(x):
    """[frames, n] -> the same after a [1 2 1] / 4 filter over frames, the
    clip's ends held. Sampled latents jitter from one frame to the next where
    real ones glide; decoded, that is a flicker of the quiet partials (twice
    the renders' log-mel flux). The filter takes it out and blurs an onset by
    one frame."""
    return mix_frames(torch.cat([x[:1], x, x[-1:]]))


class AutoEncoder(nn.Module):
    """One latent frame per frame of log amplitudes. With context, the encoder
    reads that many frames either side and the decoder that many latent
    frames: tried for bass, whose low partials one frame resolves poorly (with
    one frame either side it lost more through the latents, so it is off)."""

    def __init__(self, width=512, context=0):
        super().__init__()
        self.context = context
        self.enc = Residual(FEAT * (2 * context + 1), CHANNELS, width)
        self.dec = Residual(CHANNELS * (2 * context + 1), FEAT, width)

    @classmethod
    def load(cls, path):
        state = torch.load(path)
        ae = cls(width=state["enc.mlp.0.weight"].shape[0], context=state["enc.lin.weight"].shape[1] // FEAT // 2)
        ae.load_state_dict(state)
        return ae

    def encode(self, frames):
        return self.enc(neighbours(frames, self.context))

    def decode(self, latents):
        return self.dec(neighbours(latents, self.context))

    def init_pca(self, frames):
        """Both linear maps from the first 64 principal components of frames,
        scaled so that each latent channel starts with unit variance; the
        neighbours' weights start at zero."""
        mean = frames.mean(0)
        _, s, vt = np.linalg.svd(frames - mean, full_matrices=False)
        comps = vt[:CHANNELS]
        sd = s[:CHANNELS] / np.sqrt(len(frames))
        c = self.context
        with torch.no_grad():
            self.enc.lin.weight.zero_()
            self.dec.lin.weight.zero_()
            self.enc.lin.weight[:, c * FEAT:(c + 1) * FEAT] = torch.tensor(comps / sd[:, None])
            self.enc.lin.bias.copy_(torch.tensor(-(comps @ mean) / sd, dtype=torch.float32))
            self.dec.lin.weight[:, c * CHANNELS:(c + 1) * CHANNELS] = torch.tensor((comps * sd[:, None]).T)
            self.dec.lin.bias.copy_(torch.tensor(mean, dtype=torch.float32))


class Decoder(nn.Module):
    """Standardised latents, smoothed over frames -> log amplitudes (the
    auto-encoder's decoder) -> amplitudes -> the oscillator and noise
    synthesis of synth.basis(), less its slow part -> a soft limit towards
    ±0.99, and the slow part that left taken out again (every sample within
    ±0.999)."""

    LATENT_LIMIT = 5.0  # in standard deviations of the training latents
    KNEE = 0.7  # samples beyond this are bent softly towards ±0.99
    LEVEL = 0.1  # RMS of the output, -20 dBFS like the training clips

    def __init__(self, ae, mean, std, zmax):
        super().__init__()
        self.dec = ae.dec
        self.context = ae.context
        self.register_buffer("mean", torch.tensor(mean, dtype=torch.float32))
        self.register_buffer("std", torch.tensor(std, dtype=torch.float32))
        # The loudest log amplitude of each band and knot in the training data:
        # latents the sampler pushed outside what it learned stay this loud.
        self.register_buffer("zmax", torch.tensor(zmax, dtype=torch.float32))
        table, rot = S.basis()
        # The table's sines are made at run time from their frequencies, so
        # the file holds 84 frequencies instead of 1680 rows of samples.
        self.register_buffer("w", torch.tensor(2 * np.pi * S.FREQS / S.SR, dtype=torch.float32)[:, None])
        self.register_buffer("s", torch.arange(S.FRAME, dtype=torch.float32)[None, :])
        self.register_buffer("hats", torch.tensor(S.hats(), dtype=torch.float32))
        nt = S.noise_table().reshape(S.NOISE, S.NOISE_PERIOD, S.FRAME)
        self.register_buffer("noise", torch.tensor(nt, dtype=torch.float32))
        self.register_buffer("rot", torch.tensor(rot, dtype=torch.float32))  # [f, k, 2]
        sel = np.zeros((FRAMES, S.NOISE_PERIOD), np.float32)
        sel[np.arange(FRAMES), np.arange(FRAMES) % S.NOISE_PERIOD] = 1.0
        self.register_buffer("sel", torch.tensor(sel))
        self.register_buffer("centre_offset", (torch.arange(S.FRAME, dtype=torch.float32) + 0.5) / S.FRAME - 0.5)

    def table(self):
        ws = self.w * self.s  # [k, s]
        h = self.hats  # [j, s]
        osc = torch.stack([h[None] * torch.sin(ws)[:, None], h[None] * torch.cos(ws)[:, None]], dim=2)
        noise = h[None, :, None, :] * self.noise[:, None, :, :]
        return torch.cat([osc.reshape(-1, S.FRAME), noise.reshape(-1, S.FRAME)], dim=0)

    def slow_part(self, y):
        """The frame means, joined linearly between frame centres: the DC and
        the slow drift that amplitude changes of the low oscillators leave."""
        m = y.mean(dim=2, keepdim=True)  # [2, f, 1]
        prev = torch.cat([m[:, :1], m[:, :-1]], dim=1)
        nxt = torch.cat([m[:, 1:], m[:, -1:]], dim=1)
        t = self.centre_offset  # [2048], -0.5 .. 0.5
        return m + torch.where(t < 0, (m - prev) * t, (nxt - m) * t)

    def forward(self, latents):
        lim = self.LATENT_LIMIT
        lat = smooth_frames(latents[0].transpose(0, 1))  # [645, 64]
        x = torch.clamp(lat, -lim, lim) * self.std + self.mean
        z = torch.minimum(self.dec(neighbours(x, self.context)), self.zmax).reshape(FRAMES, 2, S.KNOTS_PER_FRAME, S.BANDS)
        amp = torch.relu(torch.exp(z) - S.EPS)
        nxt = torch.cat([amp[1:, :, :1], amp[-1:, :, :1]], dim=0)
        a = torch.cat([amp, nxt], dim=2).permute(1, 0, 3, 2)  # [2, f, bands, 5]
        osc = a[:, :, :S.OSC, :, None] * self.rot[None, :, :, None, :]  # [2, f, k, 5, 2]
        noise = a[:, :, S.OSC:, :, None] * self.sel[None, :, None, None, :]  # [2, f, b, 5, p]
        c = torch.cat([osc.reshape(2, FRAMES, -1), noise.reshape(2, FRAMES, -1)], dim=2)
        y = torch.matmul(c, self.table())  # [2, f, 2048]
        y = (y - self.slow_part(y)).reshape(1, 2, FRAMES * S.FRAME)
        # The training clips were all levelled to the same RMS; so is the
        # output, however far guidance pushed its amplitudes (but a nearly
        # silent clip is raised by 12 dB at most).
        rms = torch.sqrt(torch.mean(y * y))
        y = y * (self.LEVEL / torch.clamp(rms, min=self.LEVEL / 4))
        k = self.KNEE
        over = torch.abs(y) - k
        bent = torch.sign(y) * (k + (0.99 - k) * torch.tanh(over / (0.99 - k)))
        y = torch.where(over > 0, bent, y).reshape(2, FRAMES, S.FRAME)
        # Bending a lopsided wave (a loud bass on one side) leaves a DC offset
        # of its own: the slow part goes once more, which moves no sample by
        # more than a few thousandths.
        y = (y - self.slow_part(y)).reshape(1, 2, FRAMES * S.FRAME)
        return torch.clamp(y, -0.999, 0.999)


class Block(nn.Module):
    """Pre-norm self-attention and MLP; mod gives adaptive shift, scale, gate."""

    def __init__(self, width, heads):
        super().__init__()
        self.heads = heads
        self.n1 = nn.LayerNorm(width)
        self.n2 = nn.LayerNorm(width)
        self.qkv = nn.Linear(width, 3 * width)
        self.proj = nn.Linear(width, width)
        self.mlp = nn.Sequential(nn.Linear(width, 4 * width), nn.GELU(), nn.Linear(4 * width, width))

    def attend(self, x, bias):
        b, t, w = x.shape
        h = self.heads
        q, k, v = self.qkv(x).reshape(b, t, 3, h, w // h).permute(2, 0, 3, 1, 4)
        att = torch.matmul(q, k.transpose(-1, -2)) * (1.0 / math.sqrt(w // h))
        if bias is not None:
            att = att + bias
        out = torch.matmul(torch.softmax(att, dim=-1), v)
        return self.proj(out.permute(0, 2, 1, 3).reshape(b, t, w))

    def forward(self, x, mod=None, bias=None):
        if mod is None:
            x = x + self.attend(self.n1(x), bias)
            return x + self.mlp(self.n2(x))
        sh1, sc1, g1, sh2, sc2, g2 = mod.chunk(6, dim=-1)
        x = x + g1 * self.attend(self.n1(x) * (1 + sc1) + sh1, bias)
        return x + g2 * self.mlp(self.n2(x) * (1 + sc2) + sh2)


class TextEncoder(nn.Module):
    def __init__(self, vocab, width=128, layers=2, heads=4, max_tokens=64):
        super().__init__()
        self.tok = nn.Embedding(vocab, width)
        self.pos = nn.Parameter(torch.randn(max_tokens, width) * 0.02)
        self.blocks = nn.ModuleList([Block(width, heads) for _ in range(layers)])
        self.norm = nn.LayerNorm(width)
        self.out = nn.Linear(width, HIDDEN)

    def forward(self, input_ids, attention_mask):
        n = input_ids.shape[1]
        x = self.tok(input_ids) + self.pos[:n][None]
        m = attention_mask.to(torch.float32)
        bias = ((1.0 - m) * -1e4)[:, None, None, :]  # masked keys are never attended to
        for blk in self.blocks:
            x = blk(x, bias=bias)
        return self.out(self.norm(x))


def masked_pool(hidden, mask):
    m = mask.to(torch.float32)[..., None]
    return (hidden * m).sum(1) / m.sum(1).clamp(min=1.0)


class Flow(nn.Module):
    PATCH = 15  # 43 tokens of 0.7 s: what CPU training affords
    SEAM = 9  # frames the output convolution sees

    def __init__(self, width=192, layers=4, heads=4, patch=PATCH):
        super().__init__()
        self.width = width
        self.PATCH = patch
        tokens = FRAMES // self.PATCH
        self.inp = nn.Linear(CHANNELS * self.PATCH, width)
        self.register_buffer("pos_freq", torch.exp(torch.linspace(0, math.log(1000.0), 32))[None, None, :] / 645.0)
        self.register_buffer("t_freq", torch.exp(torch.linspace(0, math.log(500.0), 64)))
        self.pos = nn.Linear(64, width)
        self.cond_text = nn.Linear(HIDDEN, width)
        self.cond_dur = nn.Linear(HIDDEN, width)
        self.cond_ids = nn.Linear(1, width)
        self.cond_t = nn.Sequential(nn.Linear(128, width), nn.SiLU(), nn.Linear(width, width))
        self.blocks = nn.ModuleList([Block(width, heads) for _ in range(layers)])
        self.mods = nn.ModuleList([nn.Linear(width, 6 * width) for _ in range(layers)])
        self.final_mod = nn.Linear(width, 2 * width)
        self.norm = nn.LayerNorm(width)
        self.out = nn.Linear(width, CHANNELS * self.PATCH)
        # Each token writes its 15 frames on its own; a convolution over
        # frames, from that output and the noisy input, joins neighbouring
        # tokens, whose seams were heard as a tremolo.
        self.seam = nn.Conv1d(2 * CHANNELS, CHANNELS, self.SEAM, padding=self.SEAM // 2)
        for m in list(self.mods) + [self.final_mod, self.out, self.seam]:
            nn.init.zeros_(m.weight)
            nn.init.zeros_(m.bias)
        self.tokens = tokens

    def forward(self, hidden_states, timestep, pooled_projections, encoder_hidden_states, txt_ids, img_ids):
        b = hidden_states.shape[0]
        x = self.inp(hidden_states.reshape(b, self.tokens, CHANNELS * self.PATCH))
        p = img_ids[:, ::self.PATCH, 0:1].to(torch.float32)  # [b, tokens, 1] frame of each token
        ang = p * self.pos_freq
        x = x + self.pos(torch.cat([torch.sin(ang), torch.cos(ang)], dim=-1))
        ta = timestep.reshape(-1, 1) * self.t_freq[None, :]
        temb = self.cond_t(torch.cat([torch.sin(ta), torch.cos(ta)], dim=-1))  # [1 or b, w]
        dur = encoder_hidden_states[:, -1, :]
        ids = txt_ids.sum(dim=(1, 2))[:, None]
        c = F.silu(self.cond_text(pooled_projections) + temb + self.cond_dur(dur) + self.cond_ids(ids))
        c = c[:, None, :]
        for blk, mod in zip(self.blocks, self.mods):
            x = blk(x, mod(c))
        sh, sc = self.final_mod(c).chunk(2, dim=-1)
        y = self.out(self.norm(x) * (1 + sc) + sh).reshape(b, FRAMES, CHANNELS)
        both = torch.cat([y, hidden_states], dim=2).transpose(1, 2)
        return y + self.seam(both).transpose(1, 2)
