#!/usr/bin/env python3
"""Renders the callout set: thirty short callouts per language (callout_set.py) in English, German,
French and Spanish, and beside them the first fifteen medium sentences of each language of the
Whisper speech set (../whisper/set_sentences.py), each clean and at --snr dB over game noise.

    render_callouts.py OUT_FOLDER [--snr 10] [--medium 15]

Voices: espeak-ng in each language speaks every callout and sentence; the Piper voices en_US
ljspeech, en_US john and en_GB cori speak the English ones in turn (the first by ljspeech, the
second by john, ...), so English has twice the files of the others. Piper serves no German, French
or Spanish voice here. The comma set (callout_set.py's COMMA_SENTENCES: English sentences with a
comma) is spoken by each of the three Piper voices, clean, each sentence as the voice says it
("natural") and with its two clauses said apart, 0.6 s of silence at the comma ("pause"). Levels,
silence around the speech (0.3 s before, 0.5 s after) and the noise
beds (music, gunfire, rumble in turn) are render_set.py's.

Writes OUT_FOLDER/<set>/<language>/<voice>/<clean|noisy>/NN.wav (16 kHz mono 16-bit) and
OUT_FOLDER/<set>.tsv (set: callouts, medium or comma), one line per file:

    <path relative to OUT_FOLDER><TAB><language><TAB><voice><TAB><condition><TAB><speech seconds><TAB><text>

where the speech seconds are the active part's (20 ms frames within 35 dB of the loudest); and
OUT_FOLDER/noise/NN.wav, --noise-clips clips of the noise beds without speech (render_set.py's:
music, gunfire, rumble and all three, 2 to 6 s, at -33 or -23 dBFS), listed in noise.tsv once for
each language with no text: whatever the engine shows for one is made up. Needs
espeak-ng, sox, numpy and onnxruntime (the sherpa-onnx venv of ../whisper/side_by_side.py has both).
"""
import argparse
import pathlib
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "whisper"))
from callout_set import CALLOUTS, COMMA_SENTENCES  # noqa: E402
from render_set import RATE, clips, level, noise_beds, noise_clips, spoken  # noqa: E402
from render_sentences import write_wav  # noqa: E402
from set_sentences import SENTENCES  # noqa: E402

ESPEAK = {"en": "espeak-en", "de": "espeak-de", "fr": "espeak-fr", "es": "espeak-es"}
PIPER = ("piper-ljspeech", "piper-john", "piper-cori")


def speech_seconds(x):
    frames = x[: len(x) // 320 * 320].reshape(-1, 320)
    power = (frames.astype(np.float64) ** 2).mean(axis=1)
    active = np.nonzero(power >= power.max() * 10 ** -3.5)[0]
    return (active[-1] - active[0] + 1) * 0.02


COMMA_PAUSE = 0.6  # seconds: the longest pause a speaker takes at a comma


def words_only(x):
    """The samples from the first to the last one of at least 1 % of the peak."""
    loud = np.nonzero(np.abs(x) >= np.abs(x).max() / 100)[0]
    return x[loud[0]:loud[-1] + 1]


def render_comma(out, sentences, voices, tmp):
    """The comma set: each sentence as the voice says it ("natural"), and its two clauses said one
    after the other with COMMA_PAUSE seconds of silence at the comma ("pause"), clean."""
    lines = []
    for voice in voices:
        whole = spoken(voice, sentences, tmp)
        clauses = spoken(voice, [c.strip() for s in sentences for c in s.split(",", 1)], tmp)
        for n, sentence in enumerate(sentences, 1):
            first, second = (words_only(c.astype(np.float64)) for c in clauses[2 * n - 2:2 * n])
            paused = np.concatenate([first, np.zeros(int(COMMA_PAUSE * RATE)), second])
            for condition, speech in (("natural", whole[n - 1]), ("pause", paused)):
                seconds = speech_seconds(speech)
                clip = np.concatenate([np.zeros(int(0.3 * RATE)), level(speech.astype(np.float64)),
                                       np.zeros(int(0.5 * RATE))])
                path = out / "comma" / "en" / voice / condition / f"{n:02d}.wav"
                path.parent.mkdir(parents=True, exist_ok=True)
                write_wav(path, clip.astype(np.float32), RATE)
                lines.append(f"{path.relative_to(out)}\ten\t{voice}\t{condition}\t{seconds:.2f}\t{sentence}\n")
        print(f"comma {voice}: {len(sentences)}", file=sys.stderr)
    (out / "comma.tsv").write_text("".join(lines), encoding="utf-8")


def render(out, name, texts, beds, snr, tmp):
    lines = []
    for language, sentences in texts.items():
        parts = [(ESPEAK[language], list(enumerate(sentences, 1)))]
        if language == "en":
            parts += [(voice, [(n, s) for n, s in enumerate(sentences, 1) if (n - 1) % len(PIPER) == k])
                      for k, voice in enumerate(PIPER)]
        for voice, items in parts:
            raw = spoken(voice, [s for _, s in items], tmp)
            for (n, sentence), speech in zip(items, raw):
                seconds = speech_seconds(speech)
                for condition, samples in clips(speech, n, beds, snr):
                    path = out / name / language / voice / condition / f"{n:02d}.wav"
                    path.parent.mkdir(parents=True, exist_ok=True)
                    write_wav(path, samples.astype(np.float32), RATE)
                    lines.append(f"{path.relative_to(out)}\t{language}\t{voice}\t{condition}\t{seconds:.2f}\t{sentence}\n")
            print(f"{name} {voice}: {len(items)}", file=sys.stderr)
    (out / f"{name}.tsv").write_text("".join(lines), encoding="utf-8")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out")
    ap.add_argument("--snr", type=float, default=10.0)
    ap.add_argument("--medium", type=int, default=15, help="how many of each language's medium sentences")
    ap.add_argument("--noise-clips", type=int, default=20, help="how many clips of game noise without speech")
    args = ap.parse_args()
    out = pathlib.Path(args.out)
    with tempfile.TemporaryDirectory() as tmp:
        beds = noise_beds(tmp)
        render(out, "callouts", CALLOUTS, beds, args.snr, tmp)
        render(out, "medium", {k: SENTENCES[k][: args.medium] for k in CALLOUTS}, beds, args.snr, tmp)
        render_comma(out, COMMA_SENTENCES, PIPER, tmp)
        lines = []
        for name, kind, dbfs, samples in noise_clips(beds, args.noise_clips):
            path = out / "noise" / f"{name}.wav"
            path.parent.mkdir(parents=True, exist_ok=True)
            write_wav(path, samples.astype(np.float32), RATE)
            lines += [f"{path.relative_to(out)}\t{language}\tnoise\t{kind} {dbfs:.0f} dBFS\t0\t\n" for language in CALLOUTS]
        (out / "noise.tsv").write_text("".join(lines), encoding="utf-8")
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
