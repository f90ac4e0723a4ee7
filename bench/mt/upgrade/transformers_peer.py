#!/usr/bin/python3
"""SmolLM3-3B's published bf16 weights through Hugging Face transformers (PyTorch, CPU): the peer the
upgrader's GGUF form is measured against.

    transformers_peer.py [--model DIR] [--venv DIR] [--threads N] [--limit N] [--directions LIST]
                         [--prompt template|upgrader] [--show]

The same sentences and directions as upgrade_bench.py (its --limit and --directions, and its chrF),
each translated once by the model in bfloat16 on the processor, greedy, stopped where the
upgrader stops (the end of the first line that holds something, the end of the turn, or 160 new
tokens) and cut to the answer's line as the upgrader cuts it. The prompt is the upgrader's
instruction in the system turn and the player's line in the user turn, written by the tokenizer's
own chat template with the thinking mode off (--prompt template, the default), or the text the
upgrader writes itself (--prompt upgrader). Before the first sentence the script says whether the
two texts are the same and prints both where they are not.

--model: the model's folder (config.json, the safetensors, the tokenizer), by default the one
scripts/fetch-models keeps at the revision scripts/models.lock.json pins. --venv: the virtual
environment this script makes on first use and then runs in, with the pinned packages below, by
default beside the hub client's in the model cache's tools folder (about 6 GB: PyPI's torch for
Linux is its CUDA build, whose libraries it loads even on a processor alone). --threads: PyTorch's
threads, by default the processors this process may run on (run it under taskset). --show prints
each sentence's line, its reference and its time.

Prints a line a direction as it ends, then a table (one row a direction: sentences, chrF, the
median and 95th-percentile time a sentence in seconds, from the prompt's text to the answer's), a
JSON line a direction, and a last JSON line: chrf (the mean over the directions), median_s and
p95_s (over every sentence), rss_mb (the process's peak resident memory, the model's included),
the prompt's form, whether it matched the upgrader's, the threads and the torch and transformers
versions. One model is loaded at a time: run it while no stand-in holds the upgrader, on a machine
with about 8 GB free.
"""
import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent.parent
REPOSITORY = "HuggingFaceTB/SmolLM3-3B"

# The environment's packages, pinned. PyPI's torch for Linux comes with its CUDA libraries (its
# shared objects need them to load); the model runs on the processor all the same.
PACKAGES = ("torch==2.16.0", "transformers==5.27.1", "tokenizers==0.23.3", "safetensors==0.8.0",
            "huggingface_hub==2.9.0", "numpy==2.4.6", "jinja2==3.1.6")

# As devcloud/upgrader.h bounds an answer.
MAX_NEW_TOKENS = 160

LANGUAGE_NAMES = {"en": "English", "fr": "French", "es": "Spanish", "de": "German", "it": "Italian",
                  "pt": "Portuguese"}


def log(message):
    print(f"[peer] {message}", file=sys.stderr, flush=True)


def cache_root():
    if os.environ.get("KAVREL_MODEL_CACHE"):
        return pathlib.Path(os.environ["KAVREL_MODEL_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base) / "kavrel" / "models"


def default_model():
    lock = json.loads((ROOT / "scripts" / "models.lock.json").read_text(encoding="utf-8"))
    revision = lock["repositories"][REPOSITORY]["revision"]
    return cache_root() / "hub" / REPOSITORY.replace("/", "--") / revision


def default_venv():
    return cache_root() / "tools" / ("transformers-peer-" + hashlib.sha256("\n".join(PACKAGES).encode()).hexdigest()[:12])


def ensure_venv(venv):
    """The environment's interpreter, made (once) with PACKAGES."""
    python = venv / "bin" / "python3"
    stamp = venv / ".ready"
    if stamp.is_file() and stamp.read_text(encoding="utf-8") == "\n".join(PACKAGES) + "\n":
        return python
    log(f"installing {' '.join(PACKAGES)} into {venv}")
    subprocess.run([sys.executable, "-m", "venv", "--clear", str(venv)], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", *PACKAGES], check=True)
    stamp.write_text("\n".join(PACKAGES) + "\n", encoding="utf-8")
    return python


def instruction(source, target):
    """The upgrader's instruction for a pair (devcloud/upgrader.cpp's prompt(); the benchmark's requests
    name the game "general", which adds no sentence)."""
    return (f"You are a translator for people who play video games together. Translate the player's chat line "
            f"from {LANGUAGE_NAMES[source]} into {LANGUAGE_NAMES[target]}. Keep names, numbers and game terms as "
            f"players say them. Answer with the translation alone, on one line.")


def upgrader_prompt(text, source, target):
    """The text the upgrader feeds the model, as devcloud/upgrader.cpp writes it."""
    return ("<|im_start|>system\n## Metadata\n\nReasoning Mode: /no_think\n\n## Custom Instructions\n\n"
            + instruction(source, target) + "\n\n<|im_start|>user\n" + text.strip()
            + "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n")


def template_prompt(tokenizer, text, source, target):
    return tokenizer.apply_chat_template([{"role": "system", "content": instruction(source, target)},
                                          {"role": "user", "content": text.strip()}],
                                         tokenize=False, add_generation_prompt=True, enable_thinking=False)


def answer_line(generated):
    """The answer's line, cut as devcloud/upgrader.cpp's answer_line() cuts it."""
    s = generated.lstrip("\n\r ")
    s = s.split("\n", 1)[0].strip(" \t\r\n")
    if len(s) >= 2 and s[0] == s[-1] and s[0] in "\"'" and s[0] not in s[1:-1]:
        s = s[1:-1].strip(" \t\r\n")
    return s


def run(args):
    import resource
    import statistics
    import time

    import torch
    import transformers

    sys.path.insert(0, str(HERE))
    import upgrade_bench as bench

    torch.set_num_threads(args.threads)
    log(f"torch {torch.__version__} ({torch.backends.cpu.get_cpu_capability()}), transformers "
        f"{transformers.__version__}, {args.threads} threads, model {args.model}")
    tokenizer = transformers.AutoTokenizer.from_pretrained(args.model)
    began = time.monotonic()
    model = transformers.AutoModelForCausalLM.from_pretrained(args.model, dtype=torch.bfloat16)
    model.eval()
    log(f"model loaded in {time.monotonic() - began:.1f} s")

    sample = "Der Scharfschütze ist oben"
    ours, theirs = upgrader_prompt(sample, "de", "en"), template_prompt(tokenizer, sample, "de", "en")
    matches = ours == theirs
    if matches:
        log("the chat template writes the upgrader's prompt text")
    else:
        log(f"the chat template's prompt differs from the upgrader's:\n--- upgrader\n{ours}\n--- template\n{theirs}\n---")

    class EndOfLine(transformers.StoppingCriteria):
        """Stops at the end of the first line that holds something, as the upgrader does."""

        def __init__(self, start):
            self.start = start

        def __call__(self, input_ids, scores, **kwargs):
            out = tokenizer.decode(input_ids[0, self.start:], skip_special_tokens=True,
                                   clean_up_tokenization_spaces=False)
            nl = out.find("\n")
            return nl >= 0 and out[:nl].strip() != ""

    def translate(text, source, target):
        prompt = (template_prompt(tokenizer, text, source, target) if args.prompt == "template"
                  else upgrader_prompt(text, source, target))
        ids = tokenizer(prompt, return_tensors="pt", add_special_tokens=False)
        start = ids["input_ids"].shape[1]
        with torch.inference_mode():
            out = model.generate(**ids, do_sample=False, temperature=None, top_p=None, top_k=None,
                                 max_new_tokens=MAX_NEW_TOKENS,
                                 stopping_criteria=transformers.StoppingCriteriaList([EndOfLine(start)]),
                                 pad_token_id=tokenizer.pad_token_id)
        return answer_line(tokenizer.decode(out[0, start:], skip_special_tokens=True,
                                            clean_up_tokenization_spaces=False))

    only = [n.strip() for n in args.directions.split(",") if n.strip()] if args.directions else None
    results, times = [], []
    for name, source, target, rows in bench.directions(args.limit or None, only):
        counts, took = bench.chrf_counts(), []
        for text, reference in rows:
            t0 = time.monotonic()
            line = translate(text, source, target)
            took.append(time.monotonic() - t0)
            bench.add_sentence(counts, line, reference)
            if args.show:
                print(f"  {name}: {text!r}\n    peer    {line!r}\n    ref     {reference!r}\n"
                      f"    took    {took[-1]:.2f} s", file=sys.stderr, flush=True)
        times += took
        results.append({"direction": name, "sentences": len(rows), "chrf": round(bench.chrf(counts), 1),
                        "median_s": round(statistics.median(took), 2) if took else None,
                        "p95_s": round(bench.percentile(took, 95), 2) if took else None})
        log(f"{name} done: {json.dumps(results[-1])}")

    print("| direction | sentences | peer chrF | median s | p95 s |")
    print("| --- | --- | --- | --- | --- |")
    for r in results:
        print(f"| {r['direction']} | {r['sentences']} | {r['chrf']} | {r['median_s']} | {r['p95_s']} |")
    for r in results:
        print(json.dumps(r))
    return {"chrf": round(statistics.mean(r["chrf"] for r in results), 1) if results else None,
            "median_s": round(statistics.median(times), 2) if times else None,
            "p95_s": round(bench.percentile(times, 95), 2) if times else None,
            "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024,
            "prompt": args.prompt, "prompt_matches_upgrader": matches, "threads": args.threads,
            "torch": torch.__version__, "transformers": transformers.__version__}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", type=pathlib.Path, default=None)
    parser.add_argument("--venv", type=pathlib.Path, default=None)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--limit", type=int, default=30)
    parser.add_argument("--directions", default=None)
    parser.add_argument("--prompt", choices=("template", "upgrader"), default="template")
    parser.add_argument("--show", action="store_true")
    parser.add_argument("--in-venv", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.model is None:
        args.model = default_model()
    if not (args.model / "config.json").is_file():
        raise SystemExit(f"{args.model}: no model folder (scripts/fetch-models fetch smollm3-3b fetches it)")
    if not args.in_venv:
        python = ensure_venv((args.venv or default_venv()).resolve())
        forwarded = [a for a in sys.argv[1:]]
        os.execv(str(python), [str(python), str(pathlib.Path(__file__).resolve()), *forwarded, "--in-venv",
                               "--model", str(args.model), "--threads", str(args.threads)])
    print(json.dumps(run(args)))


if __name__ == "__main__":
    main()
