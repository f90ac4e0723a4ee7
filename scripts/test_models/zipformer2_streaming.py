"""A one-layer streaming Zipformer2 transducer in the shape sherpa-onnx reads:
the encoder's metadata (model_type "zipformer2", per-stack dims, chunk sizes)
and its cached states (key, non-linear attention, two values, two convolutions
per layer, the embedding cache and processed lengths), each passed through
unchanged; decoder and joiner as in offline_transducer."""

import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import offline_transducer as base  # noqa: E402

ENCODER_DIM = 32
QUERY_HEAD_DIM = 8
VALUE_HEAD_DIM = 4
NUM_HEADS = 2
CNN_KERNEL = 31
LEFT_CONTEXT = 64
DECODE_CHUNK = 32  # feature frames consumed per chunk
T = DECODE_CHUNK + 13  # frames given per chunk (with the right context)


def state_shapes():
    key_dim = QUERY_HEAD_DIM * NUM_HEADS
    value_dim = VALUE_HEAD_DIM * NUM_HEADS
    nonlin = 3 * ENCODER_DIM // 4
    embed = (((base.FEATURE_DIM - 1) // 2) - 1) // 2
    return [
        ("cached_key_0", TensorProto.FLOAT, [LEFT_CONTEXT, "N", key_dim]),
        ("cached_nonlin_attn_0", TensorProto.FLOAT, [1, "N", LEFT_CONTEXT, nonlin]),
        ("cached_val1_0", TensorProto.FLOAT, [LEFT_CONTEXT, "N", value_dim]),
        ("cached_val2_0", TensorProto.FLOAT, [LEFT_CONTEXT, "N", value_dim]),
        ("cached_conv1_0", TensorProto.FLOAT, ["N", ENCODER_DIM, CNN_KERNEL // 2]),
        ("cached_conv2_0", TensorProto.FLOAT, ["N", ENCODER_DIM, CNN_KERNEL // 2]),
        ("embed_states", TensorProto.FLOAT, ["N", 128, 3, embed]),
        ("processed_lens", TensorProto.INT64, ["N"]),
    ]


def chunk_inits():
    """Constants for keeping every second frame of a chunk ("frames" by Slice of
    "x") and for the processed-length step of one chunk ("advance")."""
    return [
        numpy_helper.from_array(np.array([0], np.int64), "start"),
        numpy_helper.from_array(np.array([DECODE_CHUNK], np.int64), "end"),
        numpy_helper.from_array(np.array([1], np.int64), "axis"),
        numpy_helper.from_array(np.array([2], np.int64), "step"),
        numpy_helper.from_array(np.array([DECODE_CHUNK // 2], np.int64), "advance"),
    ]


def pass_states(nodes, inputs, outputs):
    """Adds every cached state as an input and its new value as an output:
    passed through unchanged, the processed lengths advanced by one chunk."""
    for name, dtype, shape in state_shapes():
        inputs.append(helper.make_tensor_value_info(name, dtype, shape))
        outputs.append(helper.make_tensor_value_info("new_" + name, dtype, shape))
        if name == "processed_lens":
            nodes.append(helper.make_node("Add", [name, "advance"], ["new_" + name]))
        else:
            nodes.append(helper.make_node("Identity", [name], ["new_" + name]))


def encoder_model(rng):
    nodes, inits = base.frame_projection(rng, "p_")
    inits += chunk_inits()
    nodes = [helper.make_node("Slice", ["x", "start", "end", "axis", "step"], ["frames"])] + nodes
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", T, base.FEATURE_DIM])]
    outputs = [
        helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", DECODE_CHUNK // 2, base.JOINER_DIM])
    ]
    pass_states(nodes, inputs, outputs)
    graph = helper.make_graph(nodes, "encoder", inputs, outputs, inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", base.OPSET)])


def encoder_meta():
    return {
        "model_type": "zipformer2",
        "version": "1",
        "encoder_dims": str(ENCODER_DIM),
        "query_head_dims": str(QUERY_HEAD_DIM),
        "value_head_dims": str(VALUE_HEAD_DIM),
        "num_heads": str(NUM_HEADS),
        "num_encoder_layers": "1",
        "cnn_module_kernels": str(CNN_KERNEL),
        "left_context_len": str(LEFT_CONTEXT),
        "T": str(T),
        "decode_chunk_len": str(DECODE_CHUNK),
    }


def generate(out_dir):
    # The driver (scripts/gen-test-models) hands over the family's own folder.
    folder = out_dir
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20240902)
    base.save(encoder_model(rng), os.path.join(folder, "encoder.int8.onnx"), encoder_meta())
    base.save(base.decoder_model(rng), os.path.join(folder, "decoder.int8.onnx"), base.decoder_meta())
    base.save(base.joiner_model(rng), os.path.join(folder, "joiner.int8.onnx"), base.decoder_meta())
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write(base.tokens_text())


if __name__ == "__main__":
    # Run alone: <root> gets the family folder "zipformer2_streaming", as the driver would write it.
    import sys

    generate(os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "zipformer2_streaming"))
