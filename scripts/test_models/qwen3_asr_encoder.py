"""The ONNX audio encoder pair of the 0.6B Qwen3-ASR slot: conv_frontend.onnx and encoder.onnx.

conv_frontend.onnx: "input_features" f32 [1, frames, 128] (log-mel, one row per frame) ->
  "conv_output" f32 [1, ceil(frames / 8), 256] (every 8th frame, a fixed projection, tanh).
encoder.onnx: "input_features__fp32" f32 [1, n, 256], "feature_attention_mask" bool [1, n] ->
  "last_hidden_state" f32 [1, n, 1024] (masked rows, a fixed projection, tanh, scaled small).

Sub-folders hold pairs with wrong shapes for the error paths:
  wrong_width/    the encoder emits rows 1000 wide
  flat_frontend/  the front end's output has two dimensions
  flat_encoder/   the encoder's output has one dimension
  wrong_input/    the encoder's first input has another name
"""
import os

import numpy as np
from onnx import TensorProto, helper

from _onnx_util import FLOAT, rng, save, value, weight

MELS, MID, WIDTH, STRIDE = 128, 256, 1024, 8


def frontend(path, flat=False):
    r = rng(301)
    w = (r.standard_normal((MELS, MID)) / np.sqrt(MELS)).astype(np.float32)
    nodes = [
        helper.make_node("Slice", ["input_features", "starts", "ends", "axes", "steps"], ["picked"]),
        helper.make_node("MatMul", ["picked", "w1"], ["projected"]),
        helper.make_node("Tanh", ["projected"], ["conv_output" if not flat else "wide"]),
    ]
    inits = [weight("w1", w), weight("starts", np.array([0], np.int64)),
             weight("ends", np.array([2**62], np.int64)), weight("axes", np.array([1], np.int64)),
             weight("steps", np.array([STRIDE], np.int64))]
    out_shape = [1, "rows", MID]
    if flat:
        nodes.append(helper.make_node("Squeeze", ["wide", "squeeze_axes"], ["conv_output"]))
        inits.append(weight("squeeze_axes", np.array([0], np.int64)))
        out_shape = ["rows", MID]
    save(path, nodes, [value("input_features", FLOAT, [1, "frames", MELS])],
         [value("conv_output", FLOAT, out_shape)], inits, name="conv_frontend")


def encoder(path, width=WIDTH, flat=False, features="input_features__fp32"):
    r = rng(302)
    w = (r.standard_normal((MID, width)) / np.sqrt(MID)).astype(np.float32)
    last = "last_hidden_state"
    nodes = [
        helper.make_node("Cast", ["feature_attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "unsqueeze_axes"], ["mask_3"]),
        helper.make_node("Mul", [features, "mask_3"], ["masked"]),
        helper.make_node("MatMul", ["masked", "w2"], ["projected"]),
        helper.make_node("Tanh", ["projected"], ["squashed"]),
        helper.make_node("Mul", ["squashed", "scale"], [last if not flat else "rows3"]),
    ]
    inits = [weight("w2", w), weight("unsqueeze_axes", np.array([2], np.int64)),
             weight("scale", np.array(0.1, np.float32))]
    out_shape = [1, "rows", width]
    if flat:
        nodes.append(helper.make_node("Reshape", ["rows3", "flat_shape"], [last]))
        inits.append(weight("flat_shape", np.array([-1], np.int64)))
        out_shape = ["values"]
    save(path, nodes,
         [value(features, FLOAT, [1, "rows", MID]), value("feature_attention_mask", TensorProto.BOOL, [1, "rows"])],
         [value(last, FLOAT, out_shape)], inits, name="encoder")


def generate(out_dir):
    frontend(os.path.join(out_dir, "conv_frontend.onnx"))
    encoder(os.path.join(out_dir, "encoder.onnx"))
    variants = {
        "wrong_width": dict(encoder=dict(width=1000)),
        "flat_frontend": dict(frontend=dict(flat=True)),
        "flat_encoder": dict(encoder=dict(flat=True)),
        "wrong_input": dict(encoder=dict(features="input_features")),
    }
    for name, parts in variants.items():
        folder = os.path.join(out_dir, name)
        os.makedirs(folder)
        frontend(os.path.join(folder, "conv_frontend.onnx"), **parts.get("frontend", {}))
        encoder(os.path.join(folder, "encoder.onnx"), **parts.get("encoder", {}))
