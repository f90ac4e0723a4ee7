"""A NeMo CTC (Fast Conformer) model: model.onnx and tokens.txt.

Input features are (N, 80, T) like NeMo's; every fourth frame is projected to
log-probabilities over the vocabulary, whose last symbol is the blank.
"""
import os

import numpy as np
from onnx import helper

from _onnx_util import FLOAT, INT64, rng, save, subsample, value, weight, write_tokens

FEATURE_DIM = 80
SUBSAMPLING = 4
SYMBOLS = ["<unk>"] + ["\u2581" + c for c in "abcdefghijklm"] + list("nopqrstuvwxyz") + ["'", "<blk>"]


def generate(out_dir):
    r = rng(5)
    vocab = len(SYMBOLS)
    sub_nodes, sub_weights = subsample("frames_first", "frames", "length", "encoded_lengths", SUBSAMPLING, "sub")
    nodes = [helper.make_node("Transpose", ["audio_signal"], ["frames_first"], perm=[0, 2, 1])] + sub_nodes + [
        helper.make_node("MatMul", ["frames", "proj"], ["logits"]),
        helper.make_node("LogSoftmax", ["logits"], ["logprobs"], axis=-1),
    ]
    save(os.path.join(out_dir, "model.onnx"), nodes,
         [value("audio_signal", FLOAT, ["N", FEATURE_DIM, "T"]), value("length", INT64, ["N"])],
         [value("logprobs", FLOAT, ["N", "T2", vocab]), value("encoded_lengths", INT64, ["N"])],
         [weight("proj", (0.05 * r.standard_normal((FEATURE_DIM, vocab))).astype(np.float32))] + sub_weights,
         {"model_type": "EncDecCTCModelBPE", "vocab_size": vocab,
          "subsampling_factor": SUBSAMPLING, "normalize_type": "per_feature",
          "feat_dim": FEATURE_DIM, "version": "1", "model_author": "kavrel-test-models",
          "comment": "synthetic fast conformer ctc"})
    write_tokens(out_dir, SYMBOLS)
