#!/usr/bin/python3
"""Synthetic voice-quality estimators with the real model's input, "input_1"
f32 [1, 144160], and a first output whose first three values are the raw
SIG, BAK and OVRL scores:

  gather.onnx          scores = input_1[0][[1, 96001, 144159]]       [1, 3]
  raw_<s>_<b>_<o>.onnx scores = [s, b, o] + 0 x input_1[0][0..3)     [1, 3]
                       (see CONSTANT_MODELS)
  int_scores.onnx      the gathered scores cast to int64
  two_scores.onnx      input_1[0][0..2)                               [1, 2]
  wrong_input.onnx     the gather model with its input named "audio"

Usage: voice_quality_models.py OUT_DIR
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import cosy_acoustic_models

SAMPLES = 144160
GATHERED = [1, 96001, SAMPLES - 1]
CONSTANT_MODELS = [(4.5, 4.5, 4.5), (2.0, 2.0, 2.0), (4.5, 2.0, 4.5)]


def const(name, values, dtype):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name=name)


def save(path, nodes, inits, input_name="input_1", out_type=TensorProto.FLOAT):
    inputs = [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, SAMPLES])]
    outputs = [helper.make_tensor_value_info("scores", out_type, [1, "k"])]
    cosy_acoustic_models.save(path, nodes, inputs, outputs, inits)


def gather(path, input_name="input_1", cast=False):
    out = "gathered" if cast else "scores"
    nodes = [helper.make_node("Gather", [input_name, "idx"], [out], axis=1)]
    if cast:
        nodes.append(helper.make_node("Cast", ["gathered"], ["scores"], to=TensorProto.INT64))
    save(path, nodes, [const("idx", GATHERED, np.int64)], input_name,
         TensorProto.INT64 if cast else TensorProto.FLOAT)


def first(path, count, added=None):
    inits = [const("starts", [0], np.int64), const("ends", [count], np.int64), const("axes", [1], np.int64)]
    nodes = [helper.make_node("Slice", ["input_1", "starts", "ends", "axes"], ["head" if added else "scores"])]
    if added:
        inits += [const("zero", [0.0], np.float32), const("raw", [list(added)], np.float32)]
        nodes += [helper.make_node("Mul", ["head", "zero"], ["none"]),
                  helper.make_node("Add", ["none", "raw"], ["scores"])]
    save(path, nodes, inits)


def raw_name(raw):
    return "raw_" + "_".join(f"{v:g}" for v in raw) + ".onnx"


def main(argv):
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    gather(os.path.join(out, "gather.onnx"))
    gather(os.path.join(out, "int_scores.onnx"), cast=True)
    gather(os.path.join(out, "wrong_input.onnx"), input_name="audio")
    first(os.path.join(out, "two_scores.onnx"), 2)
    for raw in CONSTANT_MODELS:
        first(os.path.join(out, raw_name(raw)), 3, raw)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
