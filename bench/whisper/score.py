#!/usr/bin/env python3
"""The word error rate of whisper_files' or whisper_session_files' JSON lines against the set's
references, per language and condition (clean, noisy), and what the confidence gate does to them:

    bench/whisper/score.py SET_FOLDER RUN.jsonl [RUN2.jsonl ...] [--threshold T]

A whisper_files line is scored on its "text" (and its "confidence" against T, the threshold to
try, else the file's own model's); a whisper_session_files line on "shown", the finals the gate let
through, joined (its finals keep their own confidences and verdicts). Prints per run and condition
the WER, the files, the lines gated, and the gated lines that were heard right (at most one word
in five wrong): those the threshold should not drop. Not run by CI.
"""
import argparse
import collections
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from wer import errors as word_errors  # noqa: E402


def references(folder):
    refs = {}
    for line in (folder / "references.tsv").read_text(encoding="utf-8").splitlines():
        path, language, voice, condition, text = line.split("\t")[:5]
        refs[path] = (language, voice, condition, text)
    return refs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("set", type=pathlib.Path)
    ap.add_argument("runs", nargs="+", type=pathlib.Path)
    ap.add_argument("--threshold", type=float)
    args = ap.parse_args()
    refs = references(args.set)
    print("| run | condition | WER | files | gated | gated but heard right (confidence) |")
    print("| --- | --- | --- | --- | --- | --- |")
    for run in args.runs:
        rows = collections.defaultdict(lambda: [0, 0, 0, 0, []])
        for line in run.read_text(encoding="utf-8").splitlines():
            item = json.loads(line)
            if item.get("total") or item.get("file") not in refs:
                continue
            language, voice, condition, text = refs[item["file"]]
            if "finals" in item:  # whisper_session_files
                heard = " ".join(f["text"] for f in item["finals"])
                gated = [f["confidence"] for f in item["finals"] if f["gated"]]
                shown = item["shown"]
            else:
                heard = item["text"]
                threshold = args.threshold if args.threshold is not None else item.get("threshold", 0.0)
                # A reference decoder's lines carry no confidence: nothing of theirs is gated.
                confidence = item.get("confidence")
                gated = [confidence] if confidence is not None and confidence < threshold else []
                shown = "" if gated else heard
            wrong, words = word_errors(text, shown, language)
            right = word_errors(text, heard, language)[0] <= words / 5
            for key in (f"{language} {voice} {condition}", f"{language} all", "all"):
                row = rows[key]
                row[0] += wrong
                row[1] += words
                row[2] += 1
                row[3] += len(gated) > 0
                if gated and right:
                    row[4].append(min(gated))
        for key in sorted(rows, key=lambda k: (k == "all", k)):
            wrong, words, files, gated, right = rows[key]
            print(f"| {run.stem} | {key} | {100 * wrong / max(words, 1):.1f} % | {files} | {gated} "
                  f"| {len(right)}{' (' + ', '.join(f'{c:.2f}' for c in sorted(right)) + ')' if right else ''} |")


if __name__ == "__main__":
    main()
