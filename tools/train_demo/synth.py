"""The synthesizer the decoder ends in, and the analysis that feeds it.

A clip is described by amplitude envelopes sampled every KNOT_HOP samples
(4 knots per latent frame of 2048 samples), for each stereo channel:

- OSC oscillators on the semitone grid from MIDI note LOW_NOTE up (41 Hz to
  5 kHz), each a sine of fixed frequency and fixed starting phase;
- NOISE bands of noise from 5.1 kHz to 22 kHz, cut from a periodic noise
  table NOISE_PERIOD frames long.

Amplitudes are linear between knots. analyse() turns a waveform into these
envelopes (spectral peaks assigned to their nearest oscillator, each octave of
them following a shorter window's energy so that attacks stay sharp; band
energies for the noise); synthesize() is the reference of what the exported decoder
computes: per frame one matrix product of coefficients with a table of
windowed sines, cosines and noise (see basis()).
"""

import numpy as np

SR = 44100
FRAME = 2048
FRAMES = 645
KNOTS_PER_FRAME = 4
KNOT_HOP = FRAME // KNOTS_PER_FRAME
KNOTS = FRAMES * KNOTS_PER_FRAME  # the frame-end knot is the next frame's first
LOW_NOTE = 28
OSC = 84
NOISE = 8
NOISE_LOW_HZ = 440.0 * 2 ** ((LOW_NOTE + OSC - 0.5 - 69) / 12.0)
NOISE_EDGES = NOISE_LOW_HZ * (SR / 2 / NOISE_LOW_HZ) ** (np.arange(NOISE + 1) / NOISE)
NOISE_PERIOD = 8
BANDS = OSC + NOISE
EPS = 3e-4  # floor of the log amplitudes, about -70 dB

FREQS = 440.0 * 2 ** ((LOW_NOTE + np.arange(OSC) - 69) / 12.0)


def phases(seed=1234):
    return np.random.RandomState(seed).uniform(0, 2 * np.pi, OSC)


def noise_table(seed=4321):
    """[NOISE, NOISE_PERIOD * FRAME] band noise of unit RMS, periodic."""
    n = NOISE_PERIOD * FRAME
    rng = np.random.RandomState(seed)
    spectrum = rng.normal(size=n // 2 + 1) + 1j * rng.normal(size=n // 2 + 1)
    f = np.fft.rfftfreq(n, 1.0 / SR)
    out = np.zeros((NOISE, n))
    for b in range(NOISE):
        band = (f >= NOISE_EDGES[b]) & (f < NOISE_EDGES[b + 1])
        x = np.fft.irfft(np.where(band, spectrum, 0), n)
        out[b] = x / np.sqrt(np.mean(x ** 2))
    return out


def hats():
    """[KNOTS_PER_FRAME + 1, FRAME]: linear interpolation weights of the knots."""
    s = np.arange(FRAME) / KNOT_HOP
    j = np.arange(KNOTS_PER_FRAME + 1)[:, None]
    return np.maximum(0.0, 1.0 - np.abs(s[None, :] - j))


def basis():
    """The decoder's table [ROWS, FRAME] and the per-frame phase rotations.

    Rows are (oscillator k, knot j, quadrature q) then (band b, knot j,
    table part p). A sine of frequency w started at phase phi, in frame f, is
    sin(w s + theta_f) with theta_f = w * FRAME * f + phi, which is
    cos(theta_f) sin(w s) + sin(theta_f) cos(w s): so one table serves every
    frame and the frame's coefficients carry cos and sin of theta_f.
    """
    h = hats()
    w = 2 * np.pi * FREQS / SR
    s = np.arange(FRAME)
    sin_t = np.sin(w[:, None] * s[None, :])
    cos_t = np.cos(w[:, None] * s[None, :])
    osc = np.stack([h[None, :, :] * sin_t[:, None, :], h[None, :, :] * cos_t[:, None, :]], axis=2)
    nt = noise_table().reshape(NOISE, NOISE_PERIOD, FRAME)
    noise = h[None, :, None, :] * nt[:, None, :, :]  # [b, j, p, s]
    table = np.concatenate([osc.reshape(-1, FRAME), noise.reshape(-1, FRAME)], axis=0)
    theta = w[None, :] * FRAME * np.arange(FRAMES)[:, None] + phases()[None, :]
    rot = np.stack([np.cos(theta), np.sin(theta)], axis=-1)  # [f, k, 2]
    return table, rot


def coefficients(amp, rot):
    """amp [2, KNOTS + 1, BANDS] -> coefficient rows [2, FRAMES, ROWS]."""
    K1 = KNOTS_PER_FRAME + 1
    idx = np.arange(FRAMES)[:, None] * KNOTS_PER_FRAME + np.arange(K1)[None, :]
    a = amp[:, idx, :]  # [2, f, j, bands]
    osc = a[..., :OSC].transpose(0, 1, 3, 2)[..., None] * rot[None, :, :, None, :]  # [2,f,k,j,q]
    sel = np.zeros((FRAMES, NOISE_PERIOD))
    sel[np.arange(FRAMES), np.arange(FRAMES) % NOISE_PERIOD] = 1.0
    noise = a[..., OSC:].transpose(0, 1, 3, 2)[..., None] * sel[None, :, None, None, :]  # [2,f,b,j,p]
    return np.concatenate([osc.reshape(2, FRAMES, -1), noise.reshape(2, FRAMES, -1)], axis=2)


def synthesize(amp):
    """amp [2, KNOTS + 1, BANDS] linear amplitudes -> waveform [2, FRAMES * FRAME]."""
    table, rot = basis()
    c = coefficients(amp, rot)
    return (c @ table).reshape(2, -1)


def _stft_power(x, n):
    pad = np.pad(x, (n // 2, n // 2 + KNOT_HOP))
    frames = np.lib.stride_tricks.sliding_window_view(pad, n)[::KNOT_HOP][:KNOTS + 1]
    win = np.hanning(n + 1)[:-1].astype(np.float32)
    spectrum = np.fft.rfft(frames * win, axis=1)
    return (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float64), float(np.sum(win ** 2))


def _peak_energy(x, n, fmin, fmax, energy):
    """Adds the energy of each spectral peak between fmin and fmax to the
    oscillator nearest its (interpolated) frequency."""
    p, wsum = _stft_power(x, n)
    lp = np.log(p + 1e-20)
    mid = lp[:, 1:-1]
    is_peak = (mid > lp[:, :-2]) & (mid >= lp[:, 2:])
    is_peak &= p[:, 1:-1] > 1e-12 * n * wsum
    t, b = np.nonzero(is_peak)
    b = b + 1
    a, c, m = lp[t, b - 1], lp[t, b + 1], lp[t, b]
    den = a - 2 * m + c
    delta = np.where(den < 0, 0.5 * (a - c) / np.where(den < 0, den, -1), 0.0)
    f = (b + np.clip(delta, -0.5, 0.5)) * SR / n
    keep = (f >= fmin) & (f < fmax)
    t, b, f = t[keep], b[keep], f[keep]
    e = sum(p[t, np.clip(b + d, 0, p.shape[1] - 1)] for d in (-2, -1, 0, 1, 2))
    k = np.rint(12 * np.log2(f / 440.0) + 69 - LOW_NOTE).astype(int)
    ok = (k >= 0) & (k < OSC)
    np.add.at(energy, (t[ok], k[ok]), 4.0 * e[ok] / (n * wsum))


# (window, lowest Hz, highest Hz, the shorter window whose envelope those
# partials follow)
PEAK_WINDOWS = [(4096, 0.0, 480.0, 1024), (2048, 480.0, NOISE_LOW_HZ, 512)]
ONSET_GAIN_MAX = 4.0  # in energy


def _onset_gain(x, n, m, ks):
    """[KNOTS + 1, len(ks)] energy gains for the oscillators ks. A window long
    enough to tell low partials apart spreads an attack over its length
    (plucked bass came out bowed); so in each octave of ks the partials follow
    the m-point window's band energy, over that energy as the n-point window
    would have smoothed it."""
    p, _ = _stft_power(x, m)
    f = np.fft.rfftfreq(m, 1.0 / SR)
    lo = np.arange(ks[0], ks[-1] + 1, 12)
    hi = np.minimum(lo + 12, ks[-1] + 1)
    semi = 2 ** (1 / 24.0)
    e = np.stack([p[:, (f >= FREQS[a] / semi) & (f < FREQS[b - 1] * semi)].sum(axis=1) for a, b in zip(lo, hi)], 1)
    k = (np.hanning(n + 1)[:-1] ** 2)[::KNOT_HOP]
    k /= k.sum()
    smooth = np.stack([np.convolve(e[:, j], k, mode="same") for j in range(e.shape[1])], 1)
    gain = np.clip(e / np.maximum(smooth, 1e-12), 0.0, ONSET_GAIN_MAX)
    return np.repeat(gain, hi - lo, axis=1)


def analyse(wave):
    """wave [2, samples] -> linear amplitudes [2, KNOTS + 1, BANDS]."""
    out = np.zeros((2, KNOTS + 1, BANDS))
    for ch in range(2):
        x = wave[ch].astype(np.float32)
        energy = np.zeros((KNOTS + 1, OSC))
        for n, fmin, fmax, _ in PEAK_WINDOWS:
            _peak_energy(x, n, fmin, fmax, energy)
        for n, fmin, fmax, m in PEAK_WINDOWS:
            ks = np.nonzero((FREQS >= fmin) & (FREQS < fmax))[0]
            energy[:, ks] *= _onset_gain(x, n, m, ks)
        out[ch, :, :OSC] = np.sqrt(energy)
        p, wsum = _stft_power(x, 512)
        f = np.fft.rfftfreq(512, 1.0 / SR)
        for b in range(NOISE):
            band = (f >= NOISE_EDGES[b]) & (f < NOISE_EDGES[b + 1])
            out[ch, :, OSC + b] = np.sqrt(2.0 * p[:, band].sum(axis=1) / (512 * wsum))
    return out


def mel_weights(bands=64, fmin=30.0, fmax=16000.0):
    """[BANDS, bands]: how much of each oscillator's and noise band's energy
    falls in each triangle of a mel-scale filter bank."""
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)  # noqa: E731
    edges = 700.0 * (10 ** (np.linspace(mel(fmin), mel(fmax), bands + 2) / 2595.0) - 1.0)

    def tri(f):
        lo, mid, hi = edges[:-2], edges[1:-1], edges[2:]
        f = np.asarray(f, dtype=np.float64)[..., None]
        return np.maximum(0.0, np.minimum((f - lo) / (mid - lo), (hi - f) / (hi - mid)))
    w = np.zeros((BANDS, bands))
    w[:OSC] = tri(FREQS)
    for b in range(NOISE):
        w[OSC + b] = tri(np.linspace(NOISE_EDGES[b], NOISE_EDGES[b + 1], 33)).mean(axis=0)
    return w


def to_log(amp):
    return np.log(amp + EPS)


def from_log(z):
    return np.maximum(np.exp(z) - EPS, 0.0)
