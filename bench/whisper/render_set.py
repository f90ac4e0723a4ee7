#!/usr/bin/env python3
"""Renders the Whisper speech set: thirty gaming sentences per language, spoken by the served Piper
voices (English) and espeak-ng (English, Spanish, German, French, Russian), each clean and mixed
with synthesised game noise.

    render_set.py OUT_FOLDER [--snr 10] [--voices piper-ljspeech,espeak-es,...]

Writes OUT_FOLDER/<language>/<voice>/<clean|noisy>/NN.wav (16 kHz mono 16-bit) and
OUT_FOLDER/references.tsv, one line per file:

    <path relative to OUT_FOLDER><TAB><language><TAB><voice><TAB><clean|noisy><TAB><sentence>

The same command writes the same files: espeak-ng and sox are deterministic (sox runs with -R),
the Piper voices run with ONNX Runtime's random seed fixed and their sentences in a fixed order.

Every clip is 0.3 s of silence, the speech, 0.5 s of silence; the speech is brought to -23 dBFS
over its active part (frames within 35 dB of the loudest), with peaks at most -1 dBFS. The noisy
copy adds, in turn by sentence, music (plucked chords over a square bass), gunfire (bursts of
decaying noise) or rumble (low-passed brown noise with a slow tremolo), over the whole clip, at
--snr dB below the speech's active level.

Utterances longer than a short encoder window: OUT_FOLDER/<language>/<voice>/long/NN.wav, runs of
2, 3, 4, 5 and 7 of a voice's sentences in turn (from the first), each leveled as above, 0.4 s
apart, clean, 5 to 19 s; listed in OUT_FOLDER/long.tsv as references.tsv lists the set (condition
"long", the sentences joined by blanks).

Beside the speech, OUT_FOLDER/noise/NN.wav: --noise-clips (default 20) clips of the same noise
beds without speech, 2 to 6 s each, in turn music, gunfire, rumble and all three together, at the
noisy clips' noise level (-33 dBFS) or as loud as the speech (-23 dBFS), listed in
OUT_FOLDER/noise.tsv ("<path><TAB>noise<TAB><bed><TAB><level>"). No sentence is said in them:
whatever a recognizer writes for one is made up.

Needs espeak-ng and sox, numpy, and onnxruntime for the Piper voices (the folder of
sherpa_reference.py's venv has both). The Piper voices come through scripts/fetch-models
(piper-en-us-ljspeech, piper-en-us-john, piper-en-gb-cori, pinned in scripts/models.lock.json).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from render_sentences import piper_voice, write_wav  # noqa: E402
from set_sentences import SENTENCES  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
RATE = 16000
SEED = 7243

# name -> (language, lock model for a Piper voice | espeak-ng voice)
VOICES = {
    "piper-ljspeech": ("en", "piper-en-us-ljspeech"),
    "piper-john": ("en", "piper-en-us-john"),
    "piper-cori": ("en", "piper-en-gb-cori"),
    "espeak-en": ("en", "en-us"),
    "espeak-es": ("es", "es"),
    "espeak-de": ("de", "de"),
    "espeak-fr": ("fr", "fr-fr"),
    "espeak-ru": ("ru", "ru"),
}
NOISES = ("music", "gunfire", "rumble")


def piper_model(model):
    """The voice's .onnx in the model cache, fetched at the lock's revision if needed."""
    subprocess.run([str(ROOT / "scripts" / "fetch-models"), "fetch", model], check=True)
    lock = json.loads((ROOT / "scripts" / "models.lock.json").read_text(encoding="utf-8"))
    spec = lock["models"][model]
    revision = lock["repositories"][spec["repository"]]["revision"]
    cache = os.environ.get("KAVREL_MODEL_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "kavrel", "models")
    name = next(f for f in spec["files"] if f.endswith(".onnx"))
    return pathlib.Path(cache) / "hub" / spec["repository"].replace("/", "--") / revision / name


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1 and w.getframerate() == RATE, path
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def sox(*args):
    subprocess.run(["sox", "-R", *map(str, args)], check=True)


def active_rms(x):
    """RMS over the 20 ms frames within 35 dB of the loudest frame."""
    frames = x[: len(x) // 320 * 320].reshape(-1, 320)
    power = (frames ** 2).mean(axis=1)
    active = power[power >= power.max() * 10 ** -3.5]
    return float(np.sqrt(active.mean()))


def level(speech):
    """-23 dBFS over the active part, peaks at most -1 dBFS."""
    speech = speech * (10 ** (-23 / 20) / active_rms(speech))
    peak = float(np.abs(speech).max())
    return speech * min(1.0, 10 ** (-1 / 20) / peak)


def noise_beds(tmp, seconds=30):
    """The three noise beds, `seconds` long each, at an RMS of 1."""
    tmp = pathlib.Path(tmp)
    chords = [("C3", "E3", "G3", "C2"), ("A2", "C3", "E3", "A1"), ("F2", "A2", "C3", "F1"), ("G2", "B2", "D3", "G1")]
    parts = []
    for i, (a, b, c, bass) in enumerate(chords):
        part = tmp / f"chord{i}.wav"
        # sox plucks only at 44.1-48 kHz
        sox("-r", 48000, "-c", 4, "-n", "-b", 16, "-c", 1, part, "synth", 0.5, "pluck", a, "pluck", b, "pluck", c,
            "square", bass, "remix", "1v0.3,2v0.3,3v0.3,4v0.12", "rate", RATE)
        parts.append(part)
    loop = tmp / "loop.wav"
    sox(*parts, loop)
    sox(loop, tmp / "music.wav", "repeat", int(seconds / 2) + 1, "trim", 0, seconds)

    shot = tmp / "shot.wav"
    sox("-n", "-r", RATE, "-b", 16, "-c", 1, shot, "synth", 0.25, "whitenoise", "lowpass", 2500, "fade", "l", 0.001, 0.25, 0.24)
    gaps = [0.05, 0.05, 0.6, 0.1, 0.1, 0.1, 1.1, 0.3, 0.05, 1.6, 0.2, 0.2]
    pieces = []
    for i, gap in enumerate(gaps):
        pause = tmp / f"gap{i}.wav"
        sox("-n", "-r", RATE, "-b", 16, "-c", 1, pause, "trim", 0, gap)
        pieces += [shot, pause]
    burst = tmp / "burst.wav"
    sox(*pieces, burst)
    sox(burst, tmp / "gunfire.wav", "repeat", int(seconds / 3) + 1, "trim", 0, seconds)

    sox("-n", "-r", RATE, "-b", 16, "-c", 1, tmp / "rumble.wav", "synth", seconds, "brownnoise",
        "lowpass", 160, "tremolo", 0.4, 60)
    beds = {}
    for name in NOISES:
        x = read_wav(tmp / f"{name}.wav").astype(np.float64)
        beds[name] = x / np.sqrt((x ** 2).mean())
    return beds


def spoken(voice, sentences, tmp):
    """The raw float samples at 16 kHz of each sentence."""
    language, source = VOICES[voice]
    out = []
    if voice.startswith("piper-"):
        import onnxruntime as ort
        ort.set_seed(SEED)
        speak = piper_voice(piper_model(source))
        for n, sentence in enumerate(sentences, 1):
            raw, resampled = pathlib.Path(tmp) / f"{voice}-{n}.wav", pathlib.Path(tmp) / f"{voice}-{n}.16k.wav"
            write_wav(raw, *speak(sentence))
            sox(raw, "-r", RATE, "-c", 1, "-b", 16, resampled)
            out.append(read_wav(resampled))
    else:
        for n, sentence in enumerate(sentences, 1):
            raw, resampled = pathlib.Path(tmp) / f"{voice}-{n}.wav", pathlib.Path(tmp) / f"{voice}-{n}.16k.wav"
            subprocess.run(["espeak-ng", "-v", source, "-s", "150", "-w", str(raw), sentence], check=True)
            sox(raw, "-r", RATE, "-c", 1, "-b", 16, resampled)
            out.append(read_wav(resampled))
    return out


def clips(speech, n, beds, snr):
    """The clean and the noisy clip of the n-th sentence's raw samples: leveled, with the silence
    around it, and over the noise bed of its turn at `snr` dB below it."""
    speech = level(speech.astype(np.float64))
    clip = np.concatenate([np.zeros(int(0.3 * RATE)), speech, np.zeros(int(0.5 * RATE))])
    bed = beds[NOISES[(n - 1) % len(NOISES)]]
    start = int((n * 1.37 * RATE) % (len(bed) - len(clip)))
    noise = bed[start:start + len(clip)] * active_rms(speech) * 10 ** (-snr / 20)
    noisy = clip + noise
    noisy *= min(1.0, 0.99 / float(np.abs(noisy).max()))
    return ("clean", clip), ("noisy", noisy)


LONG_RUNS = (2, 3, 4, 5, 7)


def long_clips(sentences, speech):
    """(sentence, samples) of the runs of LONG_RUNS sentences in turn, 0.4 s apart, with the clips'
    silence around them."""
    out, at = [], 0
    gap = np.zeros(int(0.4 * RATE))
    for run in LONG_RUNS:
        if at + run > len(sentences):
            break
        parts = []
        for x in speech[at:at + run]:
            parts += [level(x.astype(np.float64)), gap]
        samples = np.concatenate([np.zeros(int(0.3 * RATE)), *parts[:-1], np.zeros(int(0.5 * RATE))])
        out.append((" ".join(sentences[at:at + run]), samples))
        at += run
    return out


def noise_clips(beds, count):
    """(name, bed, dBFS, samples) of `count` clips of the noise beds without speech: in turn each
    bed and the three mixed, 2 to 6 s long, every other one at the speech's own level."""
    kinds = (*NOISES, "mixed")
    out = []
    for n in range(1, count + 1):
        kind = kinds[(n - 1) % len(kinds)]
        seconds = 2.0 + (n * 0.7) % 4.0
        length = int(seconds * RATE)
        start = int((n * 2.11 * RATE) % (30 * RATE - length))
        names = NOISES if kind == "mixed" else (kind,)
        x = sum(beds[name][start:start + length] for name in names)
        dbfs = -23.0 if ((n - 1) // len(kinds)) % 2 else -33.0
        x = x * (10 ** (dbfs / 20) / float(np.sqrt((x ** 2).mean())))
        x *= min(1.0, 0.99 / float(np.abs(x).max()))
        out.append((f"{n:02d}", kind, dbfs, x))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out")
    ap.add_argument("--snr", type=float, default=10.0)
    ap.add_argument("--voices", default=",".join(VOICES), help="a comma-separated subset of " + ", ".join(VOICES))
    ap.add_argument("--noise-clips", type=int, default=20, help="how many clips of noise without speech")
    args = ap.parse_args()
    out = pathlib.Path(args.out)
    lines, long_lines = [], []
    with tempfile.TemporaryDirectory() as tmp:
        beds = noise_beds(tmp)
        noise = []
        for name, kind, dbfs, samples in noise_clips(beds, args.noise_clips):
            path = out / "noise" / f"{name}.wav"
            path.parent.mkdir(parents=True, exist_ok=True)
            write_wav(path, samples.astype(np.float32), RATE)
            noise.append(f"{path.relative_to(out)}\tnoise\t{kind}\t{dbfs:.0f}\n")
        (out / "noise.tsv").write_text("".join(noise), encoding="utf-8")
        for voice in args.voices.split(","):
            language = VOICES[voice][0]
            sentences = SENTENCES[language]
            raw = spoken(voice, sentences, tmp)
            for n, (sentence, speech) in enumerate(zip(sentences, raw), 1):
                for condition, samples in clips(speech, n, beds, args.snr):
                    path = out / language / voice / condition / f"{n:02d}.wav"
                    path.parent.mkdir(parents=True, exist_ok=True)
                    write_wav(path, samples.astype(np.float32), RATE)
                    lines.append(f"{path.relative_to(out)}\t{language}\t{voice}\t{condition}\t{sentence}\n")
            for n, (sentence, samples) in enumerate(long_clips(sentences, raw), 1):
                path = out / language / voice / "long" / f"{n:02d}.wav"
                path.parent.mkdir(parents=True, exist_ok=True)
                write_wav(path, samples.astype(np.float32), RATE)
                long_lines.append(f"{path.relative_to(out)}\t{language}\t{voice}\tlong\t{sentence}\n")
            print(f"{voice}: {len(sentences)} sentences", file=sys.stderr)
    (out / "references.tsv").write_text("".join(lines), encoding="utf-8")
    (out / "long.tsv").write_text("".join(long_lines), encoding="utf-8")
    print(out / "references.tsv")
    return 0


if __name__ == "__main__":
    sys.exit(main())
