"""An offline transducer (encoder, decoder, joiner, tokens.txt).

The encoder keeps every fourth frame and projects it to the joiner dimension;
its lengths follow the same rule.
"""
import os

import numpy as np
from onnx import helper

from _onnx_util import (FLOAT, INT64, TRANSDUCER_SYMBOLS, rng, save, subsample, value, weight,
                        write_tokens)
from _transducer import write_decoder_joiner

FEATURE_DIM = 80
DIM = 32
SUBSAMPLING = 4


def generate(out_dir):
    r = rng(3)
    vocab = len(TRANSDUCER_SYMBOLS)
    sub_nodes, sub_weights = subsample("x", "frames", "x_lens", "encoder_out_lens", SUBSAMPLING, "sub")
    nodes = sub_nodes + [helper.make_node("MatMul", ["frames", "proj"], ["encoder_out"])]
    save(os.path.join(out_dir, "encoder.onnx"), nodes,
         [value("x", FLOAT, ["N", "T", FEATURE_DIM]), value("x_lens", INT64, ["N"])],
         [value("encoder_out", FLOAT, ["N", "T2", DIM]), value("encoder_out_lens", INT64, ["N"])],
         [weight("proj", (0.05 * r.standard_normal((FEATURE_DIM, DIM))).astype(np.float32))] + sub_weights,
         {"model_type": "zipformer", "version": "1", "model_author": "kavrel-test-models",
          "comment": "synthetic offline transducer"})
    write_decoder_joiner(out_dir, DIM, vocab, seed=4)
    write_tokens(out_dir, TRANSDUCER_SYMBOLS)
