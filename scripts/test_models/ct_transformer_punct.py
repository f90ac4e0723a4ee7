"""A CT-Transformer punctuation model: model.onnx (vocabulary in its metadata) and tokens.txt.

Token ids (N, T) int32 and their lengths give (N, T, punctuations) logits from an
embedding table, so every word gets some punctuation class.

Negative fixtures beside it, each of which sherpa-onnx 1.13.8 ends the process on:
model_no_punctuations.onnx (metadata key missing) and model_no_pause.onnx (the
punctuation list lacks the pause mark it looks up by name).
"""
import os

import numpy as np
import onnx
from onnx import helper

from _onnx_util import FLOAT, INT32, rng, save, value, weight

PUNCTUATIONS = ["<unk>", "_", "\uff0c", "\u3002", "\uff1f", "\u3001"]
TOKENS = ["<blank>", "<s>", "</s>", "<unk>", "hello", "world", "this", "is", "a", "test",
          "\u4f60", "\u597d", "\u4e16", "\u754c"]


def generate(out_dir):
    r = rng(6)
    nodes = [
        helper.make_node("Cast", ["inputs"], ["ids"], to=7),  # int64 for Gather
        helper.make_node("Gather", ["embedding", "ids"], ["logits"]),
        helper.make_node("Identity", ["text_lengths"], ["unused_lengths"]),
    ]
    save(os.path.join(out_dir, "model.onnx"), nodes,
         [value("inputs", INT32, ["N", "T"]), value("text_lengths", INT32, ["N"])],
         [value("logits", FLOAT, ["N", "T", len(PUNCTUATIONS)]),
          value("unused_lengths", INT32, ["N"])],
         [weight("embedding", r.standard_normal((len(TOKENS), len(PUNCTUATIONS))).astype(np.float32))],
         {"model_type": "ct_transformer", "version": "1", "model_author": "kavrel-test-models",
          "vocab_size": len(TOKENS), "unk_symbol": "<unk>",
          "tokens": "|".join(TOKENS), "punctuations": "|".join(PUNCTUATIONS)})
    with open(os.path.join(out_dir, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, tok in enumerate(TOKENS):
            f.write(f"{tok} {i}\n")
    _write_negatives(out_dir)


def _with_metadata(source, target, **changes):
    model = onnx.load(source)
    kept = [(e.key, e.value) for e in model.metadata_props if e.key not in changes or changes[e.key] is not None]
    del model.metadata_props[:]
    for key, val in kept:
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = changes.get(key) or val
    onnx.save(model, target)


def _write_negatives(out_dir):
    source = os.path.join(out_dir, "model.onnx")
    _with_metadata(source, os.path.join(out_dir, "model_no_punctuations.onnx"), punctuations=None)
    _with_metadata(source, os.path.join(out_dir, "model_no_pause.onnx"),
                   punctuations="|".join(PUNCTUATIONS[:-1] + ["x"]))
