#!/usr/bin/env python3
"""Scores what callout_session recorded and what sherpa_reference.py decoded on the same files.

    score_callouts.py RUN_FOLDER [--sherpa FOLDER] [--files] [--held] [--json]

RUN_FOLDER holds engine-<set>-<language>.jsonl (callout_session's), the sherpa folder (default
RUN_FOLDER/../sherpa) sherpa-<set>-<language>-<model>.jsonl (sherpa_reference.py's on the model the
engine's lane loaded), as run.sh writes them. Per file, from the host's events:

  words     a final "asr-result" of the desktop stream with words in it, or a final
            "translation-result" held back ("translationError": "held_back") with the words heard
            (a live line that ends as heard, untranslated)
  notice    the utterance closed with a line saying speech was heard but not made out: a final
            "translation-result" held back without words, a final "asr-result" marked so (any of
            its flags "unclear", "not_made_out", "unsure", "held_back", "notice" true, or one
            without words), or a "finalize-current-messages" with "held_back" after a live line
            (the page turns that line into the notice)
  line      words or notice: what the page shows for the utterance
  toast     no line, only a "system-notification" "asr_unsure" (dismissed by itself)
  nothing   neither a line nor a toast
  gated     the confidence gate's log line ("[CONF-GATE] Gated final") during the file; with --held
            the text it held back (the utterance record's "conf_gated_text", where the session
            asked for records) and whether it was the reference's words
  live      an interim ("Partial") before the end
  lines     the lines the page shows for the file: its finals, or the final "translation-result"
            lines of its own ids where a final's text was cut into more than one ("more than one
            line": a sentence shown in pieces)
and the end of speech to the first final (words or notice, "asr-result" or held-back line). WER: word-level Levenshtein distance
over normalised words (../whisper/wer.py), summed over the files and divided by their reference
words; a file without words counts as every word dropped, which is what the player sees ("WER in
words": the same over the files shown in words alone, what the words shown are worth). The
sherpa-onnx column is its offline decoder's text of the whole file; its time is the decode alone.

Prints one row per set, language, voice family and condition, and a total per set and language;
JSON of the same with --json.
"""
import argparse
import json
import pathlib
import re
import statistics
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "whisper"))
from wer import errors as word_errors  # noqa: E402

NOTICE_FLAGS = ("unclear", "not_made_out", "unsure", "held_back", "notice", "heard_unclear")


def finals(record):
    out = []
    for e in record["events"]:
        if e["name"] != "asr-result" or not isinstance(e["payload"], dict):
            continue
        final = e["payload"].get("Final")
        if isinstance(final, dict) and final.get("stream_id", 1) == 1:
            out.append((e["ms"], final))
    return out


def translation_finals(record):
    """(ms, message) of the final "translation-result" lines of the desktop stream."""
    out = []
    for e in record["events"]:
        if e["name"] != "translation-result" or not isinstance(e["payload"], dict):
            continue
        m = e["payload"].get("message")
        if isinstance(m, dict) and m.get("isFinal") and m.get("source", "desktop") == "desktop":
            out.append((e["ms"], m))
    return out


def judge(record):
    fs = finals(record)
    lines = translation_finals(record)
    words = [(ms, f) for ms, f in fs if f.get("text", "").strip() and not any(f.get(k) for k in NOTICE_FLAGS)]
    notice_finals = [(ms, f) for ms, f in fs if (ms, f) not in words]
    # A final held back after its live line ends as heard, untranslated: the page keeps its words.
    held_words = [(ms, m) for ms, m in lines if m.get("translationError") == "held_back" and m.get("originalText", "").strip()]
    unheard = [(ms, m) for ms, m in lines if m.get("translationError") == "held_back" and not m.get("originalText", "").strip()]
    live = any(e["name"] == "asr-result" and isinstance(e["payload"], dict) and "Partial" in e["payload"]
               for e in record["events"])
    held_back = any(e["name"] == "finalize-current-messages" and isinstance(e["payload"], dict)
                    and e["payload"].get("held_back") for e in record["events"])
    toast = any(e["name"] == "system-notification" and isinstance(e["payload"], dict)
                and "unsure" in json.dumps(e["payload"]) for e in record["events"])
    gated = any("[CONF-GATE] Gated final" in line["message"] for line in record["logs"])
    if words:
        text = " ".join(f.get("text", "") for _, f in words).strip()
    else:
        text = " ".join(m["originalText"] for _, m in held_words).strip()
    notice = bool(notice_finals) or bool(unheard) or (held_back and live and not held_words)
    kind = "words" if text else "notice" if notice else "toast" if toast else "nothing"
    first = min([ms for ms, _ in fs] + [ms for ms, _ in held_words + unheard], default=None)
    # The lines the page shows for the file: one a final, or more where a final's text was cut into
    # lines of their own (each a final "translation-result" with an id of its own).
    shown = len({m.get("id") for _, m in lines if m.get("id")})
    # What the confidence gate held back, where the host asked for the utterance records
    # (callout_session --records): their "conf_gated_text".
    held = [e["payload"]["diagnostics"]["conf_gated_text"] for e in record["events"]
            if e["name"] == "utterance-record" and isinstance(e["payload"], dict)
            and isinstance(e["payload"].get("diagnostics"), dict) and "conf_gated_text" in e["payload"]["diagnostics"]]
    return {"kind": kind, "text": text, "live": live, "gated": gated, "final_ms": first, "finals": len(fs),
            "lines": max(len(fs), shown), "held": " ".join(held) if held else None}


def percentile(values, q):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def family(voice):
    return "piper" if voice.startswith("piper") else "noise" if voice == "noise" else "espeak"


def read_jsonl(path):
    if not path.is_file():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]


def summarise(rows):
    n = len(rows)
    errors = sum(r["errors"] for r in rows)
    words = sum(r["words"] for r in rows)
    s_errors = sum(r["sherpa_errors"] for r in rows if r["sherpa_errors"] is not None)
    s_words = sum(r["words"] for r in rows if r["sherpa_errors"] is not None)
    final_ms = [r["final_ms"] for r in rows if r["final_ms"] is not None]
    sherpa_s = [r["sherpa_seconds"] for r in rows if r["sherpa_seconds"] is not None]
    count = lambda k: sum(1 for r in rows if r["kind"] == k)  # noqa: E731
    return {
        "files": n, "line": count("words") + count("notice"), "words": count("words"), "notice": count("notice"),
        "toast": count("toast"), "nothing": count("nothing"), "gated": sum(1 for r in rows if r["gated"]),
        "live": sum(1 for r in rows if r["live"]),
        "split": sum(1 for r in rows if r["lines"] > 1),
        "wer": 100.0 * errors / max(words, 1),
        "wer_shown": 100.0 * sum(r["errors"] for r in rows if r["kind"] == "words")
        / max(sum(r["words"] for r in rows if r["kind"] == "words"), 1),
        "sherpa_files": sum(1 for r in rows if r["sherpa_errors"] is not None),
        "sherpa_text": sum(1 for r in rows if r["sherpa_text"]),
        "sherpa_wer": 100.0 * s_errors / max(s_words, 1) if s_words else None,
        "final_median_ms": statistics.median(final_ms) if final_ms else None,
        "final_p95_ms": percentile(final_ms, 0.95),
        "sherpa_median_s": statistics.median(sherpa_s) if sherpa_s else None,
        "sherpa_p95_s": percentile(sherpa_s, 0.95),
    }


def lane_model(setup):
    """The Whisper model the lane loaded last, from the engine's log in the run's first line."""
    names = re.findall(r"whisper[_-](tiny|base|small|large[_-]v3[_-]turbo)", " ".join(setup.get("model_log", [])))
    return "whisper-" + names[-1].replace("_", "-") if names else None


def load(run, sherpa_dir):
    rows, setups = [], {}
    for path in sorted(run.glob("engine-*.jsonl")):
        _, set_name, language = path.stem.split("-", 2)
        records = read_jsonl(path)
        setup = next((r for r in records if r.get("setup")), {})
        setups[f"{set_name}-{language}"] = {**setup, "model": lane_model(setup)}
        peer_file = sherpa_dir / f"sherpa-{set_name}-{language}-{lane_model(setup)}.jsonl"
        sherpa = {r["file"]: r for r in read_jsonl(peer_file) if "file" in r}
        for record in records:
            if record.get("setup"):
                continue
            verdict = judge(record)
            errors, words = word_errors(record["reference"], verdict["text"], language)
            peer = sherpa.get(record["file"])
            s_errors = word_errors(record["reference"], peer["text"], language)[0] if peer else None
            rows.append({**verdict, "set": set_name, "language": language, "family": family(record["voice"]),
                         "condition": record["condition"], "file": record["file"], "reference": record["reference"],
                         "errors": errors, "words": words, "sherpa_errors": s_errors,
                         "sherpa_text": peer["text"] if peer else None,
                         "sherpa_seconds": peer["decode_seconds"] if peer else None})
    return rows, setups


def fmt(v, digits=1):
    return "–" if v is None else f"{v:.{digits}f}" if isinstance(v, float) else str(v)


def table(rows):
    groups = {}
    for r in rows:
        if r["family"] != "noise":
            groups.setdefault((r["set"], r["language"], r["family"], r["condition"]), []).append(r)
        groups.setdefault((r["set"], r["language"], "all", "all"), []).append(r)
    head = ("| set | language | voices | condition | files | with a line | in words | notice | toast only | nothing "
            "| gated | live line | more than one line | WER engine | WER in words | WER sherpa-onnx | sherpa-onnx with text | end of speech → final, "
            "median / p95 ms | sherpa-onnx decode, median / p95 s |")
    out = [head, "|" + "|".join(["---"] * (head.count("|") - 1)) + "|"]
    order = {"callouts": 0, "medium": 1, "comma": 2, "noise": 3}
    langs = {"en": 0, "de": 1, "fr": 2, "es": 3}
    for key in sorted(groups, key=lambda k: (order.get(k[0], 9), langs.get(k[1], 9), k[2] == "all", k[2], k[3])):
        s = summarise(groups[key])
        set_name, language, fam, condition = key
        bold = (lambda t: f"**{t}**") if fam == "all" else (lambda t: t)
        out.append("| " + " | ".join([
            set_name, language, fam, condition, str(s["files"]),
            bold(f"{s['line']} ({100.0 * s['line'] / s['files']:.0f} %)"),
            bold(f"{s['words']} ({100.0 * s['words'] / s['files']:.0f} %)"),
            str(s["notice"]), str(s["toast"]), str(s["nothing"]), str(s["gated"]), str(s["live"]), str(s["split"]),
            bold(fmt(s["wer"])), fmt(s["wer_shown"]), fmt(s["sherpa_wer"]), f"{s['sherpa_text']} of {s['sherpa_files']}",
            f"{fmt(s['final_median_ms'], 0)} / {fmt(s['final_p95_ms'], 0)}",
            f"{fmt(s['sherpa_median_s'], 2)} / {fmt(s['sherpa_p95_s'], 2)}",
        ]) + " |")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("run")
    ap.add_argument("--sherpa", help="the folder of sherpa-onnx's JSON lines (default RUN_FOLDER/../sherpa)")
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--files", action="store_true", help="also list every file that gave no words")
    ap.add_argument("--held", action="store_true",
                    help="also list every file the confidence gate held back, with the text it held where recorded")
    args = ap.parse_args()
    run = pathlib.Path(args.run)
    rows, setups = load(run, pathlib.Path(args.sherpa) if args.sherpa else run.parent / "sherpa")
    if not rows:
        raise SystemExit(f"nothing recorded in {args.run}")
    if args.json:
        print(json.dumps({"rows": rows, "setups": setups}, ensure_ascii=False, indent=1))
        return 0
    for key, setup in sorted(setups.items()):
        print(f"- {key}: {setup['model']} on CPUs {setup.get('processors')}")
    print()
    print(table(rows))
    if args.held:
        print()
        for r in rows:
            if r["gated"]:
                right = r["held"] is not None and word_errors(r["reference"], r["held"], r["language"])[0] == 0
                held = "not recorded" if r["held"] is None else f"\"{r['held']}\" ({'right' if right else 'wrong'})"
                print(f"- {r['file']}: \"{r['reference']}\" held back as {held}")
    if args.files:
        print()
        for r in rows:
            if r["kind"] != "words":
                print(f"- {r['file']} ({r['kind']}{', gated' if r['gated'] else ''}{', live' if r['live'] else ''}): "
                      f"\"{r['reference']}\"; sherpa-onnx \"{r['sherpa_text'] or ''}\"")
    return 0


if __name__ == "__main__":
    sys.exit(main())
