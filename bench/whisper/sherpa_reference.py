#!/usr/bin/env python3
"""Decodes WAV files with sherpa-onnx's own Python package and a converted Whisper model, as the
reference the engine's Whisper recognition is compared with.

    sherpa_reference.py MODEL_FOLDER WAV... [--threads N] [--language en] [--task transcribe]
                        [--references FILE] [--warmup 1]
    sherpa_reference.py MODEL_FOLDER --list LIST [--threads N] [--warmup 1]

MODEL_FOLDER is what `scripts/fetch-models path whisper-tiny-sherpa` (or whisper-base-sherpa) prints:
encoder.onnx, decoder.onnx, tokens.txt in sherpa-onnx's own layout (the engine's layout, of
`fetch-models path whisper-tiny`, splits the cross keys and values per layer, which sherpa-onnx
does not read). Each WAV is 16-bit (or 32-bit) PCM, any rate and channel count (channels are
averaged; sherpa-onnx resamples to 16 kHz). With --list, the files are those of LIST's lines
"PATH<TAB>LANGUAGE[<TAB>...]" (render_set.py's references.tsv; PATH relative to LIST's folder), each
decoded in its language (language by language, one recognizer at a time). Prints JSON lines on stdout: one per file

    {"file", "language", "text", "audio_seconds", "decode_seconds", "rtf"}

(decode_seconds: from feeding the samples to the stream to the finished decode, so feature
extraction, encoder and greedy decoder; rtf = decode_seconds / audio_seconds), then one with
"total": true and the sums, the overall rtf, the load time, the thread count and the versions.
--warmup N decodes each language's first file N times untimed first (default 1), so the first timed
file does not pay for ONNX Runtime's first-run allocations.

With --references FILE (lines "WAV_NAME<TAB>reference text"; WAV_NAME is the file's name or path as
given), each line also gets "reference", "errors", "words" and "wer", and the total the corpus WER
(wer.py: word-level Levenshtein distance over normalised words).

Tested with sherpa-onnx 1.13.8 from PyPI (the version of the engine's bundled sherpa-onnx), in a
throwaway virtual environment:
    python3 -m venv /tmp/sherpa-venv && /tmp/sherpa-venv/bin/pip install sherpa-onnx==1.13.8
    /tmp/sherpa-venv/bin/python bench/whisper/sherpa_reference.py "$(scripts/fetch-models path whisper-tiny-sherpa)" a.wav
"""
import argparse
import json
import pathlib
import sys
import time
import wave

import numpy as np
import sherpa_onnx

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from wer import errors as word_errors  # noqa: E402

PINNED = "1.13.8"


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
        raw = w.readframes(w.getnframes())
    if width == 2:
        samples = np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0
    elif width == 4:
        samples = np.frombuffer(raw, dtype="<i4").astype(np.float32) / 2147483648.0
    else:
        raise SystemExit(f"{path}: {8 * width}-bit PCM is not supported (16 or 32)")
    if channels > 1:
        samples = samples.reshape(-1, channels).mean(axis=1)
    return np.ascontiguousarray(samples, dtype=np.float32), rate


def load_references(path):
    refs = {}
    for line in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.startswith("#"):
            name, _, text = line.partition("\t")
            refs[name.strip()] = text.strip()
    return refs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("model", help="folder with encoder.onnx, decoder.onnx, tokens.txt")
    ap.add_argument("wavs", nargs="*")
    ap.add_argument("--list", help='lines "PATH<TAB>LANGUAGE[<TAB>...]" (PATH relative to the list\'s folder), '
                                   "instead of WAVs on the command line: each file decoded in its language")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--language", default="en", help='a language code, or "" to detect it')
    ap.add_argument("--task", default="transcribe", choices=["transcribe", "translate"])
    ap.add_argument("--references", help='lines "WAV_NAME<TAB>text": adds the word error rate')
    ap.add_argument("--warmup", type=int, default=1)
    args = ap.parse_args()
    if bool(args.wavs) == bool(args.list):
        ap.error("give WAV files or --list, not both")

    if sherpa_onnx.__version__ != PINNED:
        print(f"note: sherpa-onnx {sherpa_onnx.__version__}, tested with {PINNED}", file=sys.stderr)
    model = pathlib.Path(args.model)
    refs = load_references(args.references) if args.references else None
    if args.list:
        folder = pathlib.Path(args.list).parent
        audio = []
        for line in pathlib.Path(args.list).read_text(encoding="utf-8").splitlines():
            if line.strip() and not line.startswith("#"):
                name, language = line.split("\t")[:2]
                audio.append((name, language, *read_wav(folder / name)))
    else:
        audio = [(path, args.language, *read_wav(path)) for path in args.wavs]

    load_seconds = total_audio = total_decode = 0.0
    total_errors = total_words = 0
    # One language at a time, its recognizer dropped before the next one's is made: the model is in
    # memory once.
    for language in dict.fromkeys(item[1] for item in audio):
        start = time.perf_counter()
        recognizer = sherpa_onnx.OfflineRecognizer.from_whisper(
            encoder=str(model / "encoder.onnx"), decoder=str(model / "decoder.onnx"),
            tokens=str(model / "tokens.txt"), language=language, task=args.task,
            num_threads=args.threads)
        load_seconds += time.perf_counter() - start

        def decode(samples, rate):
            stream = recognizer.create_stream()
            t0 = time.perf_counter()
            stream.accept_waveform(rate, samples)
            recognizer.decode_stream(stream)
            return stream.result.text, time.perf_counter() - t0

        files = [item for item in audio if item[1] == language]
        for _ in range(args.warmup):
            decode(files[0][2], files[0][3])
        for path, _, samples, rate in files:
            text, seconds = decode(samples, rate)
            duration = len(samples) / rate
            total_audio += duration
            total_decode += seconds
            line = {"file": path, "language": language, "text": text.strip(), "audio_seconds": round(duration, 3),
                    "decode_seconds": round(seconds, 4), "rtf": round(seconds / duration, 4)}
            if refs is not None:
                ref = refs.get(path, refs.get(pathlib.Path(path).name))
                if ref is None:
                    raise SystemExit(f"{args.references}: no reference for {path}")
                errors, words = word_errors(ref, text, language)
                total_errors += errors
                total_words += words
                line.update(reference=ref, errors=errors, words=words, wer=round(errors / max(words, 1), 4))
            print(json.dumps(line, ensure_ascii=False), flush=True)
        del recognizer

    total = {"total": True, "files": len(audio), "audio_seconds": round(total_audio, 3),
             "decode_seconds": round(total_decode, 4), "rtf": round(total_decode / total_audio, 4),
             "load_seconds": round(load_seconds, 3), "threads": args.threads, "model": str(model),
             "sherpa_onnx": sherpa_onnx.__version__}
    if refs is not None:
        total.update(errors=total_errors, words=total_words, wer=round(total_errors / max(total_words, 1), 4))
    print(json.dumps(total, ensure_ascii=False), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
