"""Decoder and joiner shared by the streaming and offline transducers."""
import os

import numpy as np
from onnx import helper

from _onnx_util import FLOAT, INT64, rng, save, value, weight

CONTEXT_SIZE = 2


def write_decoder_joiner(out_dir, dim, vocab, seed):
    r = rng(seed)
    # decoder: y (N, context) int64 -> mean of the context's embeddings (N, dim)
    save(os.path.join(out_dir, "decoder.onnx"),
         [helper.make_node("Gather", ["embedding", "y"], ["emb"]),
          helper.make_node("ReduceMean", ["emb"], ["decoder_out"], axes=[1], keepdims=0)],
         [value("y", INT64, ["N", CONTEXT_SIZE])],
         [value("decoder_out", FLOAT, ["N", dim])],
         [weight("embedding", r.standard_normal((vocab, dim)).astype(np.float32))],
         {"context_size": CONTEXT_SIZE, "vocab_size": vocab})
    # joiner: tanh(encoder + decoder) @ W -> logits (N, vocab)
    save(os.path.join(out_dir, "joiner.onnx"),
         [helper.make_node("Add", ["encoder_out", "decoder_out"], ["sum"]),
          helper.make_node("Tanh", ["sum"], ["act"]),
          helper.make_node("MatMul", ["act", "output_linear"], ["logit"])],
         [value("encoder_out", FLOAT, ["N", dim]), value("decoder_out", FLOAT, ["N", dim])],
         [value("logit", FLOAT, ["N", vocab])],
         [weight("output_linear", r.standard_normal((dim, vocab)).astype(np.float32))],
         {"joiner_dim": dim})
