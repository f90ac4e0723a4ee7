#!/usr/bin/env python3
"""Renders the English test sentences of the Whisper check as 16 kHz mono WAV files.

    render_sentences.py OUT_FOLDER [--speed 150] [--voice en]
    render_sentences.py OUT_FOLDER --piper VOICE.onnx

Writes OUT_FOLDER/NN.wav (16 kHz mono 16-bit, through sox) and OUT_FOLDER/references.tsv
("NN.wav<TAB>sentence"), the file sherpa_reference.py --references reads. Needs espeak-ng and sox
(Debian packages of the same names).

By default espeak-ng speaks (-s SPEED -v VOICE): robotic, so its figures are a floor. With --piper,
a Piper VITS voice does (e.g. the model cache's rhasspy--piper-voices/<rev>/en/en_US/ljspeech/medium/
en_US-ljspeech-medium.onnx, with its .onnx.json beside it), run with onnxruntime (imported only
then) on espeak-ng's IPA phonemes mapped through the voice's phoneme_id_map, as Piper does.
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

SENTENCES = [
    "enemy team is pushing the middle lane",
    "we need a healer now",
    "the match starts in two minutes",
    "fall back to the base and wait for backup",
    "there is a sniper on the roof",
    "grab the flag and run to the bridge",
    "my shield is down, cover me",
    "the boss is almost dead, attack now",
    "open the map and mark the target",
    "good game everyone, see you next round",
]


def piper_voice(onnx_path):
    """A function sentence -> (float32 samples, sample rate) for a Piper voice."""
    import numpy as np
    import onnxruntime as ort

    config = json.loads(pathlib.Path(str(onnx_path) + ".json").read_text(encoding="utf-8"))
    ids, inference = config["phoneme_id_map"], config.get("inference", {})
    session = ort.InferenceSession(str(onnx_path), providers=["CPUExecutionProvider"])
    scales = np.array([inference.get("noise_scale", 0.667), inference.get("length_scale", 1.0),
                       inference.get("noise_w", 0.8)], dtype=np.float32)

    def speak(sentence):
        ipa = subprocess.run(["espeak-ng", "-q", "--ipa", "-v", config["espeak"]["voice"], sentence + "."],
                             check=True, capture_output=True, text=True).stdout
        phonemes = " ".join(ipa.split())
        seq = ids["^"] + ids["_"]
        for ch in phonemes:
            if ch in ids:
                seq += ids[ch] + ids["_"]
        seq += ids["$"]
        inputs = {"input": np.array([seq], dtype=np.int64),
                  "input_lengths": np.array([len(seq)], dtype=np.int64), "scales": scales}
        if "sid" in [i.name for i in session.get_inputs()]:
            inputs["sid"] = np.array([0], dtype=np.int64)
        audio = session.run(None, inputs)[0].reshape(-1)
        return audio.astype(np.float32), config["audio"]["sample_rate"]

    return speak


def write_wav(path, samples, rate):
    import wave

    import numpy as np
    pcm = (np.clip(samples, -1.0, 1.0) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out")
    ap.add_argument("--speed", type=int, default=150)
    ap.add_argument("--voice", default="en")
    ap.add_argument("--piper", help="a Piper voice's .onnx (its .onnx.json beside it)")
    args = ap.parse_args()
    speak = piper_voice(args.piper) if args.piper else None
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    lines = []
    with tempfile.TemporaryDirectory() as tmp:
        for n, sentence in enumerate(SENTENCES, 1):
            raw, wav = pathlib.Path(tmp) / f"{n:02d}.wav", out / f"{n:02d}.wav"
            if speak:
                write_wav(raw, *speak(sentence))
            else:
                subprocess.run(["espeak-ng", "-v", args.voice, "-s", str(args.speed), "-w", str(raw), sentence],
                               check=True)
            subprocess.run(["sox", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(wav)], check=True)
            lines.append(f"{wav.name}\t{sentence}\n")
    (out / "references.tsv").write_text("".join(lines), encoding="utf-8")
    print(out / "references.tsv")
    return 0


if __name__ == "__main__":
    sys.exit(main())
