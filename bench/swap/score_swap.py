#!/usr/bin/env python3
"""Scores bench/swap/run.sh's runs: for every sentence said after a language change (swap-FROM-TO-MS.jsonl)
and with none (noswap-LANG.jsonl), the text of the finals of the game lane, its word error rate
against the sentence (the Whisper benchmarks' own, ../whisper/wer.py), and whether the change left it short of all but one of the words the run
with no change heard.

    score_swap.py RUN_FOLDER

Prints one JSON line a case (change, lead, sentence, what was heard with and without the change,
WER, short) and a last line with swap_sentences, swap_wer, noswap_wer (percent, the errors over the
references' words) and swap_short; then a table of each change and lead on stderr.
"""
import collections
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "whisper"))
from wer import edit_distance as edits, normalise  # noqa: E402


def words(text, language):
    return normalise(text, language)


def shared(reference, heard):
    left = collections.Counter(heard)
    n = 0
    for w in reference:
        if left[w] > 0:
            left[w] -= 1
            n += 1
    return n


def heard(line):
    texts = []
    for e in line.get("events", []):
        if e["name"] != "asr-result" or not isinstance(e["payload"], dict):
            continue
        final = e["payload"].get("Final")
        if final and final.get("stream_id") == 1 and final.get("text"):
            texts.append(final["text"])
    return " ".join(texts)


def lines(path):
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = json.loads(raw)
            if not line.get("setup"):
                yield line


def main():
    run = pathlib.Path(sys.argv[1])
    plain = {}
    noswap_err = noswap_words = 0
    for path in sorted(run.glob("noswap-*.jsonl")):
        for line in lines(path):
            text = heard(line)
            plain[line["file"]] = text
            ref = words(line["reference"], line["language"])
            noswap_err += edits(ref, words(text, line["language"]))
            noswap_words += len(ref)
    swap_err = swap_words = sentences = short = 0
    table = collections.defaultdict(lambda: [0, 0, 0, 0])  # errors, words, sentences, short
    for path in sorted(run.glob("swap-*.jsonl")):
        for line in lines(path):
            text = heard(line)
            language = line["language"]
            ref = words(line["reference"], language)
            err = edits(ref, words(text, language))
            # The sentence's words the run with no change heard: the change may cost one of them.
            without = list((collections.Counter(ref) & collections.Counter(words(plain.get(line["file"], ""), language))).elements())
            is_short = shared(without, words(text, language)) + 1 < len(without)
            case = f'{line["change_from"]}>{line["language"]}'
            print(json.dumps({"change": case, "lead_ms": line["change_ms"], "file": line["file"],
                              "reference": line["reference"], "heard": text, "heard_without_change": plain.get(line["file"]),
                              "wer": round(100.0 * err / max(1, len(ref)), 1), "short": is_short}, ensure_ascii=False))
            swap_err += err
            swap_words += len(ref)
            sentences += 1
            short += is_short
            t = table[(case, line["change_ms"])]
            t[0] += err
            t[1] += len(ref)
            t[2] += 1
            t[3] += is_short
    print("| change | lead | sentences | WER | short |", file=sys.stderr)
    print("|---|---|---|---|---|", file=sys.stderr)
    for (case, lead), (err, n, count, s) in sorted(table.items()):
        print(f"| {case} | {lead / 1000:.1f} s | {count} | {100.0 * err / max(1, n):.1f} % | {s} |", file=sys.stderr)
    print(json.dumps({"swap_sentences": sentences, "swap_wer": round(100.0 * swap_err / max(1, swap_words), 1),
                      "noswap_wer": round(100.0 * noswap_err / max(1, noswap_words), 1), "swap_short": short}))


if __name__ == "__main__":
    main()
