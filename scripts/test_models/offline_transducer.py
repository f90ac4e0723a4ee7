"""A tiny offline transducer (encoder, decoder, joiner) in the shape sherpa-onnx
reads: encoder (x [N,T,80], x_lens [N]) -> (encoder_out [N,T',C], encoder_out_lens [N]),
decoder (y [N,2]) -> decoder_out [N,C] with context_size/vocab_size metadata,
joiner (encoder_out [N,C], decoder_out [N,C]) -> logit [N,V].

The weights are random but fixed: quiet frames give the blank token, louder
frames give some other token, so speech yields (nonsense) text and silence none."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEATURE_DIM = 80
JOINER_DIM = 16
VOCAB = 64
CONTEXT_SIZE = 2
SUBSAMPLING = 4
OPSET = 13
# Log-mel energies of digital silence sit near -16 (log of the floor); speech lies
# well above. Frames whose mean is below this give a winning blank.
QUIET_MEAN = -10.0


def tokens_text(vocab=VOCAB):
    lines = ["<blk> 0", "<sos/eos> 1", "<unk> 2"]
    for i in range(3, vocab):
        lines.append("\u2581%s %d" % (chr(ord("a") + (i - 3) % 26) * (1 + (i - 3) // 26), i))
    return "\n".join(lines) + "\n"


def save(model, path, meta):
    for key, value in meta.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def frame_projection(rng, prefix):
    """Nodes mapping frames [N,T,80] to [N,T,C]: column 0 carries the blank score
    (high for quiet frames), the other columns random projections."""
    w = rng.normal(0.0, 0.3, size=(FEATURE_DIM, JOINER_DIM)).astype(np.float32)
    w[:, 0] = 0.0
    inits = [
        numpy_helper.from_array(w, prefix + "w"),
        numpy_helper.from_array(np.array([-2.0], np.float32), prefix + "k"),
        numpy_helper.from_array(np.array([-QUIET_MEAN], np.float32), prefix + "b"),
        numpy_helper.from_array(np.eye(JOINER_DIM, dtype=np.float32)[0:1], prefix + "e0"),
    ]
    nodes = [
        helper.make_node("MatMul", ["frames", prefix + "w"], [prefix + "proj"]),
        helper.make_node("ReduceMean", ["frames"], [prefix + "mean"], axes=[2], keepdims=1),
        helper.make_node("Add", [prefix + "mean", prefix + "b"], [prefix + "shift"]),
        helper.make_node("Mul", [prefix + "shift", prefix + "k"], [prefix + "blank"]),
        helper.make_node("Mul", [prefix + "blank", prefix + "e0"], [prefix + "blank_col"]),
        helper.make_node("Add", [prefix + "proj", prefix + "blank_col"], ["encoder_out"]),
    ]
    return nodes, inits


def decoder_model(rng):
    emb = rng.normal(0.0, 0.1, size=(VOCAB, JOINER_DIM)).astype(np.float32)
    emb[:, 0] = 0.0
    graph = helper.make_graph(
        [
            helper.make_node("Gather", ["emb", "y"], ["e"], axis=0),
            helper.make_node("ReduceMean", ["e"], ["decoder_out"], axes=[1], keepdims=0),
        ],
        "decoder",
        [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", CONTEXT_SIZE])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", JOINER_DIM])],
        [numpy_helper.from_array(emb, "emb")],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def joiner_model(rng):
    w = rng.normal(0.0, 1.0, size=(JOINER_DIM, VOCAB)).astype(np.float32)
    w[0, :] = 0.0
    w[0, 0] = 1.0
    w[:, 0][1:] = 0.0
    graph = helper.make_graph(
        [
            helper.make_node("Add", ["encoder_out", "decoder_out"], ["s"]),
            helper.make_node("MatMul", ["s", "w"], ["logit"]),
        ],
        "joiner",
        [
            helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", JOINER_DIM]),
            helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", JOINER_DIM]),
        ],
        [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", VOCAB])],
        [numpy_helper.from_array(w, "w")],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def decoder_meta():
    return {"context_size": CONTEXT_SIZE, "vocab_size": VOCAB, "joiner_dim": JOINER_DIM}


def subsampling_inits(factor):
    """Constants for keeping every `factor`-th frame (Slice start/end/axis/step)
    and for the matching length ((len + factor - 1) / factor)."""
    return [
        numpy_helper.from_array(np.array([0], np.int64), "start"),
        numpy_helper.from_array(np.array([1 << 30], np.int64), "end"),
        numpy_helper.from_array(np.array([1], np.int64), "axis"),
        numpy_helper.from_array(np.array([factor], np.int64), "step"),
        numpy_helper.from_array(np.array(factor - 1, np.int64), "round"),
        numpy_helper.from_array(np.array(factor, np.int64), "div"),
    ]


def encoder_model(rng):
    nodes, inits = frame_projection(rng, "p_")
    inits += subsampling_inits(SUBSAMPLING)
    nodes = [helper.make_node("Slice", ["x", "start", "end", "axis", "step"], ["frames"])] + nodes
    nodes += [
        helper.make_node("Add", ["x_lens", "round"], ["lens_r"]),
        helper.make_node("Div", ["lens_r", "div"], ["encoder_out_lens"]),
    ]
    graph = helper.make_graph(
        nodes,
        "encoder",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", FEATURE_DIM]),
            helper.make_tensor_value_info("x_lens", TensorProto.INT64, ["N"]),
        ],
        [
            helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", "T2", JOINER_DIM]),
            helper.make_tensor_value_info("encoder_out_lens", TensorProto.INT64, ["N"]),
        ],
        inits,
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def generate(out_dir):
    # The driver (scripts/gen-test-models) hands over the family's own folder.
    folder = out_dir
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20240901)
    save(encoder_model(rng), os.path.join(folder, "encoder.int8.onnx"), {"model_type": "zipformer"})
    save(decoder_model(rng), os.path.join(folder, "decoder.int8.onnx"), decoder_meta())
    save(joiner_model(rng), os.path.join(folder, "joiner.int8.onnx"), decoder_meta())
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write(tokens_text())


if __name__ == "__main__":
    # Run alone: <root> gets the family folder "offline_transducer", as the driver would write it.
    import sys

    generate(os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "offline_transducer"))
