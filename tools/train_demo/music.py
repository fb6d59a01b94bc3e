"""The data set we make: seeded MIDI pieces, their captions, their renders.

    clip_piece(rng, family)       one piece's parameters, drawn from rng
    write_midi(piece, path)       the piece as a standard MIDI file (mido)
    captions(piece, rng, k)       k captions in the training phrasings
    render(midi, wav)            fluidsynth with the General MIDI soundfont
    load_clip(wav)               [2, SAMPLES] floats, levelled

FAMILIES lists the instrument families with their General MIDI programs
(0-based; None is the drum kit on channel 10) and the words captions use.
Everything is a function of the rng it is given, so a seed fixes the set.
"""

import os
import subprocess
import wave

import numpy as np

SR = 44100
SAMPLES = 645 * 2048  # what the decoder writes per channel, about 30 s
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"

# name: (programs, caption words)
FAMILIES = {
    "piano": ([0, 1, 2], ["piano", "grand piano", "acoustic piano", "solo piano"]),
    "organ": ([16, 17, 19], ["organ", "church organ", "drawbar organ", "pipe organ"]),
    "guitar": ([24, 25, 27], ["guitar", "acoustic guitar", "nylon guitar", "clean electric guitar"]),
    "bass": ([32, 33, 34, 38], ["bass", "bass guitar", "electric bass", "synth bass"]),
    "strings": ([48, 49, 40, 42], ["strings", "string ensemble", "violin", "cello", "orchestral strings"]),
    "brass": ([56, 57, 61, 60], ["brass", "trumpet", "trombone", "brass section", "french horn"]),
    "reed": ([65, 68, 71, 73], ["saxophone", "clarinet", "oboe", "flute", "woodwinds"]),
    "lead": ([80, 81, 84], ["synth lead", "lead synth", "square lead", "saw lead"]),
    "pad": ([88, 89, 90, 91], ["synth pad", "warm pad", "ambient pad", "analog pads"]),
    "drums": ([None], ["drums", "drum kit", "percussion", "drum beat"]),
}
FAMILY_NAMES = list(FAMILIES)

PATTERNS = {  # name: caption words
    "chords": ["sustained chords", "slow chords", "held chords", "chords"],
    "arpeggio": ["arpeggios", "arpeggiated chords", "broken chords"],
    "melody": ["a melody", "a simple melody", "a lead line", "a tune"],
    "stabs": ["rhythmic chords", "chord stabs", "a rhythmic pattern"],
    "bassline": ["a bassline", "a walking bass line", "a groove"],
    "beat": ["a steady beat", "a groove", "a rock beat"],
    "four": ["four on the floor", "a dance beat", "a club beat"],
    "break": ["a breakbeat", "a busy groove", "syncopated drums"],
}
FAMILY_PATTERNS = {
    "bass": ["bassline", "melody", "arpeggio"],
    "drums": ["beat", "four", "break"],
    "lead": ["melody", "arpeggio", "stabs"],
    "pad": ["chords", "chords", "arpeggio"],
    "strings": ["chords", "melody", "arpeggio"],
    "organ": ["chords", "stabs", "melody"],
}
DEFAULT_PATTERNS = ["chords", "arpeggio", "melody", "stabs"]

TEMPO_WORDS = {"slow": ["slow", "gentle", "calm"], "medium": ["medium tempo", "moderate", "steady"],
               "fast": ["fast", "upbeat", "lively", "energetic"]}
DYN_WORDS = {"soft": ["soft", "quiet", "delicate"], "loud": ["loud", "powerful", "bold"]}
PAN_WORDS = {"left": ["panned left", "on the left"], "center": ["centered", "in the middle"],
             "right": ["panned right", "on the right"]}
REGISTER_WORDS = {"low": ["low", "deep"], "mid": ["", "mid range"], "high": ["high", "bright"]}

MAJOR = [0, 2, 4, 5, 7, 9, 11]
MINOR = [0, 2, 3, 5, 7, 8, 10]
PROGRESSIONS = [[0, 4, 5, 3], [0, 5, 3, 4], [0, 3, 0, 4], [5, 3, 0, 4], [0, 0, 3, 4]]
REGISTER_BASE = {"low": 36, "mid": 48, "high": 60}


def clip_piece(rng, family):
    progs, _ = FAMILIES[family]
    pattern = str(rng.choice(FAMILY_PATTERNS.get(family, DEFAULT_PATTERNS)))
    tempo_word = str(rng.choice(list(TEMPO_WORDS)))
    bpm = {"slow": rng.uniform(60, 80), "medium": rng.uniform(90, 115), "fast": rng.uniform(125, 160)}[tempo_word]
    if family == "bass":
        register = "low"
    elif family in ("lead", "reed") or pattern == "melody":
        register = str(rng.choice(["mid", "high"]))
    else:
        register = str(rng.choice(["low", "mid", "high"], p=[0.25, 0.5, 0.25]))
    return {
        "family": family,
        "program": progs[int(rng.randint(len(progs)))],
        "pattern": pattern,
        "tempo": tempo_word, "bpm": float(bpm),
        "dynamics": str(rng.choice(["soft", "loud"])),
        "pan": str(rng.choice(["left", "center", "right"], p=[0.2, 0.6, 0.2])),
        "register": register,
        "key": int(rng.randint(12)),
        "minor": bool(rng.rand() < 0.5),
        "progression": PROGRESSIONS[int(rng.randint(len(PROGRESSIONS)))],
        "seed": int(rng.randint(2 ** 31)),
    }


def _chord(piece, degree, base):
    scale = MINOR if piece["minor"] else MAJOR
    notes = []
    for step in (0, 2, 4, 7 if degree % 2 else 6):
        octave, idx = divmod(degree + step, 7)
        notes.append(base + piece["key"] + scale[idx] + 12 * octave)
    return notes[:4] if piece["register"] != "low" else notes[:3]


def _notes(piece):
    """[(start_beat, length_beats, pitch, velocity)] filling about 32 s."""
    rng = np.random.RandomState(piece["seed"])
    beats = int(np.ceil(32.0 * piece["bpm"] / 60.0))
    vel = 50 if piece["dynamics"] == "soft" else 100
    base = REGISTER_BASE[piece["register"]]
    prog = piece["progression"]
    scale = MINOR if piece["minor"] else MAJOR
    out = []
    pat = piece["pattern"]
    for bar in range(0, beats, 4):
        chord = _chord(piece, prog[(bar // 4) % len(prog)], base)
        v = lambda: int(np.clip(vel + rng.randint(-10, 11), 1, 127))  # noqa: E731
        if pat == "chords":
            length = 4
            for p in chord:
                out.append((bar, length * 0.98, p, v()))
        elif pat == "arpeggio":
            step = 0.5
            seq = chord + chord[1:-1][::-1]
            for i in range(int(4 / step)):
                out.append((bar + i * step, step * 1.5, seq[i % len(seq)] + 12 * (piece["register"] == "low"), v()))
        elif pat == "stabs":
            rhythm = [0, 1.5, 2, 3.5] if rng.rand() < 0.5 else [0, 0.5, 1.5, 2.5, 3]
            for t in rhythm:
                for p in chord:
                    out.append((bar + t, 0.35, p, v()))
        elif pat == "melody":
            t = 0.0
            deg = int(rng.randint(7))
            while t < 4:
                length = float(rng.choice([0.5, 1.0, 1.0, 1.5, 2.0]))
                deg = int(np.clip(deg + rng.randint(-2, 3), 0, 13))
                if rng.rand() > 0.1:
                    octave, idx = divmod(deg, 7)
                    pitch = base + 12 + piece["key"] + scale[idx] + 12 * octave
                    out.append((bar + t, min(length, 4 - t) * 0.95, pitch, v()))
                t += length
        elif pat == "bassline":
            root = chord[0] - 12 if chord[0] >= 40 else chord[0]
            step = 1.0 if piece["tempo"] == "slow" else 0.5
            for i in range(int(4 / step)):
                p = root + (12 if (i % 4 == 2 and rng.rand() < 0.5) else 0) + (7 if i % 4 == 3 else 0)
                out.append((bar + i * step, step * 0.9, p, v()))
    return out


DRUMS = {"kick": 36, "snare": 38, "hat": 42, "open": 46, "ride": 51, "crash": 49, "tom": 45}


def _drum_notes(piece):
    rng = np.random.RandomState(piece["seed"])
    beats = int(np.ceil(32.0 * piece["bpm"] / 60.0))
    vel = 60 if piece["dynamics"] == "soft" else 110
    out = []
    for bar in range(0, beats, 4):
        v = lambda: int(np.clip(vel + rng.randint(-12, 13), 1, 127))  # noqa: E731
        hat = DRUMS["ride"] if piece["seed"] % 3 == 0 else DRUMS["hat"]
        for i in range(8):
            out.append((bar + i * 0.5, 0.25, hat, v() - 15 * (i % 2)))
        if piece["pattern"] == "four":
            for i in range(4):
                out.append((bar + i, 0.25, DRUMS["kick"], v()))
            for i in (1, 3):
                out.append((bar + i, 0.25, DRUMS["snare"], v()))
            for i in range(4):
                out.append((bar + i + 0.5, 0.25, DRUMS["open"], v() - 20))
        elif piece["pattern"] == "beat":
            for t in (0, 2.5) if rng.rand() < 0.5 else (0, 2, 2.5):
                out.append((bar + t, 0.25, DRUMS["kick"], v()))
            for t in (1, 3):
                out.append((bar + t, 0.25, DRUMS["snare"], v()))
        else:
            for t in (0, 0.75, 2.5, 2.75):
                out.append((bar + t, 0.25, DRUMS["kick"], v()))
            for t in (1, 1.75, 3, 3.5):
                out.append((bar + t, 0.25, DRUMS["snare"], v() - (20 if t % 1 else 0)))
        if bar % 16 == 12:
            out.append((bar + 3.5, 0.25, DRUMS["tom"], v()))
        if bar % 16 == 0:
            out.append((bar, 1.0, DRUMS["crash"], v()))
    return out


PAN_CC = {"left": 20, "center": 64, "right": 108}


def write_midi(piece, path):
    import mido
    tpb = 480
    mid = mido.MidiFile(ticks_per_beat=tpb)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    drums = piece["program"] is None
    ch = 9 if drums else 0
    events = [(0, mido.MetaMessage("set_tempo", tempo=int(60e6 / piece["bpm"])))]
    events.append((0, mido.Message("control_change", channel=ch, control=10, value=PAN_CC[piece["pan"]])))
    events.append((0, mido.Message("control_change", channel=ch, control=7, value=110)))
    if not drums:
        events.append((0, mido.Message("program_change", channel=ch, program=piece["program"])))
    notes = _drum_notes(piece) if drums else _notes(piece)
    for start, length, pitch, vel in notes:
        on = int(round(start * tpb))
        off = int(round((start + length) * tpb))
        events.append((on, mido.Message("note_on", channel=ch, note=int(pitch), velocity=int(vel))))
        events.append((off, mido.Message("note_off", channel=ch, note=int(pitch), velocity=0)))
    events.sort(key=lambda e: (e[0], e[1].type == "note_on"))
    now = 0
    for t, msg in events:
        track.append(msg.copy(time=t - now))
        now = t
    mid.save(path)


def _pick(rng, words):
    return words[int(rng.randint(len(words)))]


# Training phrasings; the benchmark asks in others.
TEMPLATES = [
    "{inst}, {tempo} {pattern}",
    "{tempo} {inst} playing {pattern}",
    "{inst} playing {pattern}, {tempo}, {dyn}",
    "{dyn} {register} {inst} {pattern}",
    "{pattern} on {inst}, {tempo}",
    "{inst}",
    "{tempo} {inst}",
    "{inst} with {pattern}, {pan}",
    "{dyn} {inst}, {tempo} tempo",
    "a {tempo} piece for {inst}",
]


def captions(piece, rng, k):
    out = []
    for _ in range(k):
        words = {
            "inst": _pick(rng, FAMILIES[piece["family"]][1]),
            "pattern": _pick(rng, PATTERNS[piece["pattern"]]),
            "tempo": _pick(rng, TEMPO_WORDS[piece["tempo"]]),
            "dyn": _pick(rng, DYN_WORDS[piece["dynamics"]]),
            "pan": _pick(rng, PAN_WORDS[piece["pan"]]),
            "register": _pick(rng, REGISTER_WORDS[piece["register"]]),
        }
        text = _pick(rng, TEMPLATES).format(**words)
        out.append(" ".join(text.split()))
    return out


def render(midi_path, wav_path):
    subprocess.run(["fluidsynth", "-q", "-n", "-i", "-r", str(SR), "-g", "0.5",
                    "-F", wav_path, "-T", "wav", "-O", "s16", SOUNDFONT, midi_path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def load_clip(wav_path, level_db=-20.0):
    """The render as [2, SAMPLES] float32, cut or padded, RMS at level_db."""
    with wave.open(wav_path, "rb") as w:
        assert w.getnchannels() == 2 and w.getframerate() == SR and w.getsampwidth() == 2
        raw = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    x = raw.reshape(-1, 2).T.astype(np.float32) / 32768.0
    out = np.zeros((2, SAMPLES), np.float32)
    n = min(SAMPLES, x.shape[1])
    out[:, :n] = x[:, :n]
    rms = np.sqrt(np.mean(out ** 2)) + 1e-9
    out *= (10 ** (level_db / 20.0)) / rms
    peak = np.abs(out).max()
    if peak > 0.9:
        out *= 0.9 / peak
    return out


def make_clip(piece, work, name):
    """Writes, renders and loads one clip; the files are removed afterwards."""
    midi = os.path.join(work, name + ".mid")
    wav = os.path.join(work, name + ".wav")
    write_midi(piece, midi)
    render(midi, wav)
    try:
        return load_clip(wav)
    finally:
        os.remove(midi)
        os.remove(wav)
