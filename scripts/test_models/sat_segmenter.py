"""A SaT sentence segmenter: model.onnx and a small Unigram tokenizer.json.

input_ids (1, n) int64 and attention_mask (1, n) float16 give logits (1, n, 2)
float16 from a lookup table; class 0 is high for sentence marks and for the word
"then", low for every other token, so boundaries are predictable in tests.
"""
import json
import os

import numpy as np
from onnx import TensorProto, helper

from _onnx_util import INT64, save, value, weight

SPECIALS = ["<s>", "<pad>", "</s>", "<unk>"]
WORDS = ["we", "will", "wait", "here", "until", "the", "others", "arrive", "then", "cross",
         "bridge", "hello", "world", "this", "is", "a", "test", "good", "morning"]
CHARS = list("abcdefghijklmnopqrstuvwxyz0123456789.,?!'")
BOUNDARY_PIECES = {".", "?", "!", "\u2581then"}
SAT_VARIANT = "synthetic-test"


def vocabulary():
    pieces = [(p, 0.0) for p in SPECIALS]
    pieces += [("\u2581" + w, -2.0) for w in WORDS]
    pieces += [("\u2581", -3.0)]
    pieces += [(c, -5.0) for c in CHARS]
    return pieces


def tokenizer_json(pieces):
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": p, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True} for i, p in enumerate(SPECIALS)],
        "normalizer": None,
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True,
                          "prepend_scheme": "always"},
        "post_processor": None,
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True,
                    "prepend_scheme": "always"},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": [[p, s] for p, s in pieces],
                  "byte_fallback": False},
    }


def generate(out_dir):
    pieces = vocabulary()
    table = np.full((len(pieces), 2), -5.0, np.float32)
    for i, (piece, _) in enumerate(pieces):
        if piece in BOUNDARY_PIECES:
            table[i, 0] = 5.0
    # Keep the weights well above the file checks' minimum size.
    padding = np.zeros((256,), np.float16)
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["raw"]),
        # Computed in float32 (the CPU provider has few float16 kernels), returned as float16.
        helper.make_node("Cast", ["attention_mask"], ["mask32"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask32", "last_axis"], ["mask"]),
        helper.make_node("Mul", ["raw", "mask"], ["logits32"]),
        helper.make_node("Cast", ["logits32"], ["logits"], to=TensorProto.FLOAT16),
        helper.make_node("Identity", ["padding"], ["unused_padding"]),
    ]
    save(os.path.join(out_dir, "model.onnx"), nodes,
         [value("input_ids", INT64, [1, "n"]), value("attention_mask", TensorProto.FLOAT16, [1, "n"])],
         [value("logits", TensorProto.FLOAT16, [1, "n", 2]),
          value("unused_padding", TensorProto.FLOAT16, [256])],
         [weight("table", table), weight("last_axis", np.array([2], np.int64)),
          weight("padding", padding)],
         {"kavrel.sat_variant": SAT_VARIANT})
    with open(os.path.join(out_dir, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(pieces), f, ensure_ascii=False, indent=1)
