#!/usr/bin/python3
"""The stand-in's first translation and its upgrade, over HTTP as the engine asks for them.

    upgrade_bench.py BASE_URL [--limit N] [--directions LIST] [--timeout S] [--show]

BASE_URL: a running kavrel-devcloud (bench/mt/upgrade/run.sh starts it). For each direction of
the sets (gamer_talk.json: every ordered pair of the upgrader's six languages, English, German,
French, Spanish, Italian and Portuguese; heard_talk.json: each sentence's German, French or
Spanish into English) and each of its first N sentences (--limit, 30 by default; 0 for all),
one request on the main route with "accepts_llm_upgrade", as the engine sends a final; then,
where the answer holds a ticket, the upgrade of that ticket, as the engine's upgrade task asks
for it right after. A pair no T5 model serves is answered by the upgrader itself on the main
route: that answer is both its first translation and its upgrade. An upgrade answered 204
(none) leaves the first translation. --directions keeps only the directions named, comma
separated: "de-en" is the gamer-talk one, "heard de-en" a heard-talk one. --timeout is a
request's longest wait in seconds (120 by default; an emulated processor needs far more).

Prints a table (one row a direction: sentences, chrF of the first translation and of the upgrade,
the upgrade's median and 95th-percentile time from its request, in seconds) and then one JSON line
a direction and a last JSON line with first_chrf and upgrade_chrf (the means over the directions
whose first translation is a T5 model's and whose upgrade is the upgrader's), upgrade_median_s and
upgrade_p95_s (over every upgrade), and the directions the upgrader alone serves.

chrF is sacrebleu's default chrF2 (character 6-grams, beta 2, white space left out, counts summed
over the direction), as tests/support/mt/chrf.h computes it. Only the standard library is used.
"""
import argparse
import json
import pathlib
import statistics
import sys
import time
import urllib.error
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
SETS = HERE.parent
ORDER = 6
BETA = 2.0
# The upgrader's languages, in the order of the table; gamer_talk.json holds each sentence in
# all of them (its "languages" list names those the T5 benchmarks read).
LANGUAGES = ("en", "de", "fr", "es", "it", "pt")
DEFAULT_LIMIT = 30


def chrf_counts():
    return {"hyp": [0.0] * ORDER, "ref": [0.0] * ORDER, "match": [0.0] * ORDER}


def add_sentence(counts, hypothesis, reference):
    h = "".join(c for c in hypothesis if c not in " \t\n\r")
    r = "".join(c for c in reference if c not in " \t\n\r")
    for n in range(1, ORDER + 1):
        hc, rc = {}, {}
        for i in range(len(h) - n + 1):
            hc[h[i:i + n]] = hc.get(h[i:i + n], 0) + 1
        for i in range(len(r) - n + 1):
            rc[r[i:i + n]] = rc.get(r[i:i + n], 0) + 1
        counts["match"][n - 1] += sum(min(c, rc.get(g, 0)) for g, c in hc.items())
        counts["hyp"][n - 1] += max(len(h) - n + 1, 0)
        counts["ref"][n - 1] += max(len(r) - n + 1, 0)


def chrf(counts):
    eps, factor = 1e-16, BETA * BETA
    score, effective = 0.0, 0
    for i in range(ORDER):
        hyp, ref, match = counts["hyp"][i], counts["ref"][i], counts["match"][i]
        if hyp > 0 and ref > 0:
            effective += 1
        prec = match / hyp if hyp > 0 else eps
        rec = match / ref if ref > 0 else eps
        denom = factor * prec + rec
        score += (1 + factor) * prec * rec / denom if denom > 0 else eps
    return 100.0 * score / effective if effective else 0.0


def post(base, path, body, timeout):
    request = urllib.request.Request(base + path, data=json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer bench", "Content-Type": "application/json"})
    began = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            raw = reply.read()
            return reply.status, json.loads(raw) if raw else None, time.monotonic() - began
    except urllib.error.HTTPError as e:
        return e.code, None, time.monotonic() - began


def directions(limit, only=None):
    """(name, source, target, rows) for every direction, into English first, then out of it, then
    the rest; only the names in `only` when it is given."""
    gamer = json.loads((SETS / "gamer_talk.json").read_text(encoding="utf-8"))["sentences"]
    heard = json.loads((SETS / "heard_talk.json").read_text(encoding="utf-8"))["sentences"]
    others = [l for l in LANGUAGES if l != "en"]
    pairs = [(l, "en") for l in others] + [("en", l) for l in others]
    pairs += [(a, b) for a in others for b in others if a != b]
    out = []
    for source, target in pairs:
        rows = [(s[source], s[target]) for s in gamer if s.get(source) and s.get(target)]
        out.append((f"gamer {source}-{target}", source, target, rows[:limit]))
    for language in sorted({s["language"] for s in heard}):
        rows = [(s["text"], s["en"]) for s in heard if s["language"] == language]
        out.append((f"heard {language}-en", language, "en", rows[:limit]))
    if only is not None:
        wanted = {n if " " in n else f"gamer {n}" for n in only}
        unknown = wanted - {name for name, *_ in out}
        if unknown:
            raise SystemExit(f"no such direction: {', '.join(sorted(unknown))}")
        out = [d for d in out if d[0] in wanted]
    return out


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return 0.0
    k = max(0, min(len(ordered) - 1, round(p / 100.0 * len(ordered) + 0.5) - 1))
    return ordered[k]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("--limit", type=int, default=DEFAULT_LIMIT)
    parser.add_argument("--directions", default=None)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--show", action="store_true")
    args = parser.parse_args()
    only = [n.strip() for n in args.directions.split(",") if n.strip()] if args.directions else None
    results, times = [], []
    for name, source, target, rows in directions(args.limit or None, only):
        first, upgraded = chrf_counts(), chrf_counts()
        upgrade_times, first_by, failed = [], set(), 0
        for text, reference in rows:
            status, answer, took = post(args.base, "/api/v1/translate",
                                        {"text": text, "source_lang": source, "target_lang": target,
                                         "accepts_llm_upgrade": True, "is_final": True,
                                         "domain": {"category": "gaming", "context": "general"}}, args.timeout)
            if status != 200 or not answer:
                failed += 1
                add_sentence(first, "", reference)
                add_sentence(upgraded, "", reference)
                continue
            first_text = answer.get("translated_text", "")
            first_by.add(answer.get("processing_mode", ""))
            better = first_text
            if answer.get("llm_pending"):
                status, up, took = post(args.base, "/api/v1/translate/upgrade", {"ticket": answer["llm_pending"]},
                                      args.timeout)
                if status == 200 and up:
                    better = up.get("translated_text", first_text)
                upgrade_times.append(took)
            elif answer.get("processing_mode") == "llm":
                upgrade_times.append(took)
            add_sentence(first, first_text, reference)
            add_sentence(upgraded, better, reference)
            if args.show:
                print(f"  {name}: {text!r}\n    first   {first_text!r}\n    upgrade {better!r}\n    ref     {reference!r}",
                      file=sys.stderr, flush=True)
        times += upgrade_times
        results.append({"direction": name, "sentences": len(rows), "failed": failed,
                        "first_by": sorted(first_by), "first_chrf": round(chrf(first), 1),
                        "upgrade_chrf": round(chrf(upgraded), 1),
                        "upgrade_median_s": round(statistics.median(upgrade_times), 2) if upgrade_times else None,
                        "upgrade_p95_s": round(percentile(upgrade_times, 95), 2) if upgrade_times else None})
        print(f"[upgrade] {name} done: {json.dumps(results[-1])}", file=sys.stderr, flush=True)

    print(f"| direction | sentences | first by | first chrF | upgrade chrF | upgrade median s | upgrade p95 s |")
    print(f"| --- | --- | --- | --- | --- | --- | --- |")
    for r in results:
        print(f"| {r['direction']} | {r['sentences']} | {', '.join(r['first_by']) or '-'} | {r['first_chrf']} | "
              f"{r['upgrade_chrf']} | {r['upgrade_median_s']} | {r['upgrade_p95_s']} |")
    for r in results:
        print(json.dumps(r))
    both = [r for r in results if r["first_by"] == ["nmt"]]
    alone = [r["direction"] for r in results if r["first_by"] == ["llm"]]
    summary = {"first_chrf": round(statistics.mean(r["first_chrf"] for r in both), 1) if both else None,
               "upgrade_chrf": round(statistics.mean(r["upgrade_chrf"] for r in both), 1) if both else None,
               "upgrade_median_s": round(statistics.median(times), 2) if times else None,
               "upgrade_p95_s": round(percentile(times, 95), 2) if times else None,
               "upgrader_alone": alone}
    return summary


if __name__ == "__main__":
    print(json.dumps(main()))
