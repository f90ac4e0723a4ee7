#!/usr/bin/env python3
"""The vocabulary's speech set: sixteen sentences a player says with the names of one game in them
(ten names, seventeen occurrences), spoken by the three Piper voices, clean and with game noise, the
same way as render_set.py's set; and the game's vocabulary file, one name a line.

    vocabulary_set.py OUT_FOLDER [--snr 10]

Writes OUT_FOLDER/en/<voice>/<clean|noisy>/NN.wav, OUT_FOLDER/references.tsv (render_set.py's
columns) and OUT_FOLDER/vocabulary.txt. The names are made up, so that no model knows their
spelling without the vocabulary. Needs what render_set.py needs.
"""
import argparse
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from render_set import RATE, clips, noise_beds, spoken, write_wav  # noqa: E402

NAMES = ["Zephyra", "Korvath", "Ironvale", "Skarn", "Nyxara", "Bramblefort", "Quillon", "Vexhollow", "Tarrek",
         "Mordane"]
SENTENCES = [
    "Zephyra is flanking from the left",
    "push into Ironvale with me",
    "Korvath has his ultimate ready",
    "watch out for the Skarn behind the rocks",
    "Nyxara needs a heal right now",
    "we hold Bramblefort until the timer ends",
    "buy the Quillon before the next round",
    "Vexhollow is open, rotate now",
    "Tarrek is down, revive him",
    "Mordane took the high ground",
    "I will play Zephyra this match",
    "the enemy Korvath is very low",
    "meet me at the gate of Ironvale",
    "Skarn drops are near the river",
    "Nyxara and Tarrek are pushing mid",
    "nobody is guarding Vexhollow",
]
VOICES = ("piper-ljspeech", "piper-john", "piper-cori")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out")
    ap.add_argument("--snr", type=float, default=10.0)
    args = ap.parse_args()
    out = pathlib.Path(args.out)
    lines = []
    with tempfile.TemporaryDirectory() as tmp:
        beds = noise_beds(tmp)
        for voice in VOICES:
            for n, (sentence, speech) in enumerate(zip(SENTENCES, spoken(voice, SENTENCES, tmp)), 1):
                for condition, samples in clips(speech, n, beds, args.snr):
                    path = out / "en" / voice / condition / f"{n:02d}.wav"
                    path.parent.mkdir(parents=True, exist_ok=True)
                    write_wav(path, samples.astype('float32'), RATE)
                    lines.append(f"{path.relative_to(out)}\ten\t{voice}\t{condition}\t{sentence}\n")
            print(f"{voice}: {len(SENTENCES)} sentences", file=sys.stderr)
    (out / "references.tsv").write_text("".join(lines), encoding="utf-8")
    (out / "vocabulary.txt").write_text("".join(name + "\n" for name in NAMES), encoding="utf-8")
    print(out / "references.tsv")
    return 0


if __name__ == "__main__":
    sys.exit(main())
