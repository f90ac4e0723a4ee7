#!/usr/bin/env python3
"""Decodes a list of WAV files with the checkpoint's own reference implementation (the transformers
package on PyTorch), the peer for a checkpoint the hub serves no ONNX export of (large-v3-turbo):

    PYTHON transformers_py_reference.py LIST --model openai/whisper-large-v3-turbo [--revision R]
                                        [--threads N] [--warmup N] [--languages es,de,fr]

LIST as whisper_files reads it: lines "PATH<TAB>LANGUAGE[<TAB>...]", PATH relative to LIST's folder,
16-bit mono PCM at 16 kHz; --languages keeps only the files of those languages. Each file is decoded
with its language and the transcribe task given, greedily, in Whisper's whole 30 s window, float32
weights (the checkpoint's float16 widened), without timestamps. Prints the same JSON lines as
whisper_files: one per file {"file", "language", "text", "audio_seconds", "decode_seconds"}, then
{"total": true, "resident_mb"}; decode_seconds is the features, the encoder and the greedy decoder.
--revision defaults to the one scripts/models.lock.json pins for the repository.

PYTHON is an interpreter that has torch, transformers and numpy; none of them is the product's:
install them into a virtual environment outside the checkout (python3 -m venv DIR; DIR/bin/pip
install torch transformers numpy). The model comes from the hub by name into the hub client's
cache. Not run by CI.
"""
import argparse
import json
import pathlib
import resource
import sys
import time
import wave

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1 or w.getframerate() != 16000:
            raise SystemExit(f"{path}: not 16-bit mono PCM at 16 kHz")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def pinned_revision(repository):
    lock = json.loads((ROOT / "scripts" / "models.lock.json").read_text(encoding="utf-8"))
    entry = lock["repositories"].get(repository)
    return entry["revision"] if entry else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("list", type=pathlib.Path)
    ap.add_argument("--model", default="openai/whisper-large-v3-turbo")
    ap.add_argument("--revision")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--languages", default="")
    args = ap.parse_args()

    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor

    torch.set_num_threads(args.threads)
    revision = args.revision or pinned_revision(args.model)
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    processor = WhisperProcessor.from_pretrained(args.model, revision=revision)
    model = WhisperForConditionalGeneration.from_pretrained(args.model, revision=revision,
                                                            torch_dtype=torch.float32).eval()
    wanted = set(filter(None, args.languages.split(",")))
    items = []
    for line in args.list.read_text(encoding="utf-8").splitlines():
        parts = line.split("\t")
        if len(parts) >= 2 and (not wanted or parts[1] in wanted):
            items.append((parts[0], parts[1]))

    def decode(samples, language):
        features = processor(samples, sampling_rate=16000, return_tensors="pt").input_features
        with torch.inference_mode():
            ids = model.generate(features, language=language, task="transcribe", do_sample=False, num_beams=1,
                                 return_timestamps=False)
        return processor.batch_decode(ids, skip_special_tokens=True)[0].strip()

    warm = set()
    total_audio = total_decode = 0.0
    for path, language in items:
        samples = read_wav(args.list.parent / path)
        if language not in warm:
            for _ in range(args.warmup):
                decode(samples, language)
            warm.add(language)
        start = time.monotonic()
        text = decode(samples, language)
        seconds = time.monotonic() - start
        audio = len(samples) / 16000
        total_audio += audio
        total_decode += seconds
        print(json.dumps({"file": path, "language": language, "text": text, "audio_seconds": audio,
                          "decode_seconds": seconds}, ensure_ascii=False), flush=True)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss_before
    print(json.dumps({"total": True, "files": len(items), "audio_seconds": total_audio,
                      "decode_seconds": total_decode, "resident_mb": round(grown / 1024)}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
