"""Small helpers shared by the synthetic model modules."""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64
INT32 = TensorProto.INT32

# Files stay loadable by ONNX Runtime 1.17 and newer.
OPSET = 13
IR_VERSION = 8


def rng(seed):
    return np.random.default_rng(seed)


def weight(name, array):
    return numpy_helper.from_array(np.asarray(array), name=name)


def value(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def save(path, nodes, inputs, outputs, initializers, metadata=None, name="synthetic"):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="kavrel-test-models")
    model.ir_version = IR_VERSION
    for key, val in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(val)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def write_tokens(out_dir, symbols, name="tokens.txt"):
    with open(os.path.join(out_dir, name), "w", encoding="utf-8") as f:
        for i, sym in enumerate(symbols):
            f.write(f"{sym} {i}\n")


# Blank first, then a few word pieces: enough for a decoder to print something.
TRANSDUCER_SYMBOLS = ["<blk>", "<sos/eos>", "<unk>"] + [
    "\u2581" + c for c in "ABCDEFGHIJKLMNOP"] + list("QRSTUVWXYZ") + ["'", "\u2581"]


def subsample(frames_in, frames_out, lens_in, lens_out, factor, prefix):
    """Keeps every `factor`-th frame along axis 1; lengths become ceil(len / factor).

    Returns (nodes, initializers)."""
    names = {k: f"{prefix}_{k}" for k in ("starts", "ends", "axes", "steps", "minus_one", "factor", "plus")}
    nodes = [
        helper.make_node("Slice", [frames_in, names["starts"], names["ends"], names["axes"], names["steps"]],
                         [frames_out]),
        helper.make_node("Add", [lens_in, names["minus_one"]], [names["plus"]]),
        helper.make_node("Div", [names["plus"], names["factor"]], [lens_out]),
    ]
    initializers = [
        weight(names["starts"], np.array([0], np.int64)),
        weight(names["ends"], np.array([2**62], np.int64)),
        weight(names["axes"], np.array([1], np.int64)),
        weight(names["steps"], np.array([factor], np.int64)),
        weight(names["minus_one"], np.array(factor - 1, np.int64)),
        weight(names["factor"], np.array(factor, np.int64)),
    ]
    return nodes, initializers
