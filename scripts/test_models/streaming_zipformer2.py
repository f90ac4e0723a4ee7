"""A one-layer streaming Zipformer2 transducer (encoder, decoder, joiner, tokens.txt).

The encoder carries the metadata a streaming Zipformer2 reader needs and one
layer's cached states with their geometry; it passes every state through and
projects every second frame of the chunk to the joiner dimension.
"""
import os

import numpy as np
from onnx import helper

from _onnx_util import FLOAT, INT64, TRANSDUCER_SYMBOLS, rng, save, value, weight, write_tokens
from _transducer import write_decoder_joiner

FEATURE_DIM = 80
DECODE_CHUNK_LEN = 32
T = DECODE_CHUNK_LEN + 7  # frames per call, with the convolutional front end's look-ahead
ENCODER_DIM = 32
NUM_HEADS = 2
QUERY_HEAD_DIM = 4
VALUE_HEAD_DIM = 4
CNN_KERNEL = 3
LEFT_CONTEXT = 8
JOINER_DIM = ENCODER_DIM


def state_geometry():
    key_dim = QUERY_HEAD_DIM * NUM_HEADS
    value_dim = VALUE_HEAD_DIM * NUM_HEADS
    nonlin = 3 * ENCODER_DIM // 4
    return [
        ("cached_key_0", FLOAT, [LEFT_CONTEXT, "N", key_dim]),
        ("cached_nonlin_attn_0", FLOAT, [1, "N", LEFT_CONTEXT, nonlin]),
        ("cached_val1_0", FLOAT, [LEFT_CONTEXT, "N", value_dim]),
        ("cached_val2_0", FLOAT, [LEFT_CONTEXT, "N", value_dim]),
        ("cached_conv1_0", FLOAT, ["N", ENCODER_DIM, CNN_KERNEL // 2]),
        ("cached_conv2_0", FLOAT, ["N", ENCODER_DIM, CNN_KERNEL // 2]),
        ("embed_states", FLOAT, ["N", 128, 3, 19]),
        ("processed_lens", INT64, ["N"]),
    ]


def generate(out_dir):
    r = rng(1)
    vocab = len(TRANSDUCER_SYMBOLS)
    states = state_geometry()
    nodes = [
        helper.make_node("Slice", ["x", "starts", "ends", "axes", "steps"], ["frames"]),
        helper.make_node("MatMul", ["frames", "proj"], ["encoder_out"]),
    ]
    outputs = [value("encoder_out", FLOAT, ["N", DECODE_CHUNK_LEN // 2, JOINER_DIM])]
    for name, elem, shape in states:
        if name == "processed_lens":
            nodes.append(helper.make_node("Add", [name, "chunk"], ["new_" + name]))
        else:
            nodes.append(helper.make_node("Identity", [name], ["new_" + name]))
        outputs.append(value("new_" + name, elem, shape))
    metadata = {
        "model_type": "zipformer2",
        "version": "1",
        "model_author": "kavrel-test-models",
        "comment": "synthetic streaming zipformer2",
        "decode_chunk_len": DECODE_CHUNK_LEN,
        "T": T,
        "num_encoder_layers": "1",
        "encoder_dims": str(ENCODER_DIM),
        "cnn_module_kernels": str(CNN_KERNEL),
        "left_context_len": str(LEFT_CONTEXT),
        "query_head_dims": str(QUERY_HEAD_DIM),
        "value_head_dims": str(VALUE_HEAD_DIM),
        "num_heads": str(NUM_HEADS),
    }
    save(os.path.join(out_dir, "encoder.onnx"), nodes,
         [value("x", FLOAT, ["N", T, FEATURE_DIM])] + [value(n, e, s) for n, e, s in states],
         outputs,
         [weight("proj", (0.05 * r.standard_normal((FEATURE_DIM, JOINER_DIM))).astype(np.float32)),
          weight("starts", np.array([0], np.int64)),
          weight("ends", np.array([DECODE_CHUNK_LEN], np.int64)),
          weight("axes", np.array([1], np.int64)),
          weight("steps", np.array([2], np.int64)),
          weight("chunk", np.array([DECODE_CHUNK_LEN], np.int64))],
         metadata)
    write_decoder_joiner(out_dir, JOINER_DIM, vocab, seed=2)
    write_tokens(out_dir, TRANSDUCER_SYMBOLS)
