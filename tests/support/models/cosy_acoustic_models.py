#!/usr/bin/python3
"""Synthetic acoustic-stage models of the voice synthesis engine.

Each model has the input and output names, element types and shapes of the real
files, and a small closed-form body that a test can recompute directly:

  flow_front.onnx     tokens int32 [1, N], token_len int32 [1], embedding [1, 192],
                      prompt_feat [1, F, 80]
                      mu[0][r][f]   = 0.01 x tokens[f / 2] + bias[r]   (two frames per token)
                      spks          = embedding[0][0..80)               [1, 80]
                      cond[0][r][f] = 0.5 x mu[0][r][f] + 0.001 x sum(prompt_feat) + 0 x token_len
                      bias[r]       = 0.001 x r - 0.04
  flow_estimator.onnx x, mask, mu, cond [2, 80, C] (mask [2, 1, C]), t [2], spks [2, 80]
                      velocity = mask x (mu + t x cond + spks - x), per batch
  flow_estimator.dynamic.onnx
                      the same velocity times 0.5, so that a test sees which one ran
  hift.onnx           mel [1, 80, H], noise [1, S, 9]
                      audio[0][k] = mel[0][0][k / 480] + 0.001 x noise[0][k][0] + 0.1 x mean(mel)

Broken variants (the same inputs, outputs that disagree with the contract):
  front_frames3.onnx  three mel frames per token
  front_spks79.onnx   79 speaker values
  front_rank2.onnx    "mu" of shape [80, M]
  front_cond40.onnx   "cond" of 40 rows
  estimator_rows40.onnx  a velocity of 40 rows
  estimator_fails.onnx   fails on every run (a reshape that cannot hold)
  hift_short.onnx     100 samples whatever the mel

Enrolment models and filter banks:
  campplus.onnx       input [1, T, 80] -> embedding[0][j] = sum_i mean_t(input[0][t][i]) x W[i][j]
                      W[i][j] = 0.01 x ((7 i + 3 j) mod 11 - 5)
  speech_tokenizer_v2.onnx
                      feats [1, 128, T], feats_length int32 [1]
                      -> int64 tokens[0][j] = floor(1000 x |feats[0][0][4 j]|)
  campplus_191.onnx   191 embedding values
  tokenizer_int32.onnx  the same tokens as int32
  tokenizer_float.onnx  the tokens left as f32
  mel_filters_whisper128.f32.bin  128 x 201, value (1 + (r + c) mod 3) / 201
  mel_filters_matcha80.f32.bin    80 x 961, value (1 + (r + 2 c) mod 5) / 961

Usage: cosy_acoustic_models.py OUT_DIR
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8
FLOAT = TensorProto.FLOAT
INT32 = TensorProto.INT32
INT64 = TensorProto.INT64
BANDS = 80
EMBEDDING = 192
SAMPLES_PER_FRAME = 480


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name=name)


def i64(name, values):
    return const(name, np.array(values, dtype=np.int64))


def f32(name, values):
    return const(name, np.array(values, dtype=np.float32))


def out(name, rank):
    """An f32 output of `rank` open dimensions."""
    return helper.make_tensor_value_info(name, FLOAT, [f"{name}_{i}" for i in range(rank)])


def save(path, nodes, inputs, outputs, inits):
    used = {name for node in nodes for name in node.input}
    inits = [init for init in inits if init.name in used]
    graph = helper.make_graph(nodes, os.path.basename(path), inputs, outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="kavrel-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def front(path, frames_per_token=2, spks_values=BANDS, mu_rank2=False, cond_rows=BANDS):
    inputs = [helper.make_tensor_value_info("tokens", INT32, [1, "n"]),
              helper.make_tensor_value_info("token_len", INT32, [1]),
              helper.make_tensor_value_info("embedding", FLOAT, [1, EMBEDDING]),
              helper.make_tensor_value_info("prompt_feat", FLOAT, [1, "fp", BANDS])]
    bias = (0.001 * np.arange(BANDS, dtype=np.float32) - 0.04).reshape(1, BANDS, 1)
    nodes = [
        helper.make_node("Cast", ["tokens"], ["tok_f"], to=FLOAT),
        helper.make_node("Unsqueeze", ["tok_f", "axis2"], ["tok_3"]),
        helper.make_node("Concat", ["tok_3"] * frames_per_token, ["tok_rep"], axis=2),
        helper.make_node("Reshape", ["tok_rep", "row_shape"], ["tok_row"]),
        helper.make_node("Mul", ["tok_row", "hundredth"], ["tok_scaled"]),
        helper.make_node("Add", ["tok_scaled", "bias"], ["mu_full"]),
        helper.make_node("Slice", ["embedding", "zero", "spks_end", "one"], ["spks"]),
        helper.make_node("ReduceSum", ["prompt_feat"], ["feat_sum"], keepdims=0),
        helper.make_node("Mul", ["feat_sum", "thousandth"], ["feat_term"]),
        helper.make_node("Cast", ["token_len"], ["len_f"], to=FLOAT),
        helper.make_node("Mul", ["len_f", "nought"], ["len_term"]),
        helper.make_node("Mul", ["mu_full", "half"], ["mu_half"]),
        helper.make_node("Add", ["mu_half", "feat_term"], ["cond_a"]),
        helper.make_node("Add", ["cond_a", "len_term"], ["cond_full"]),
        helper.make_node("Slice", ["cond_full", "zero", "cond_end", "one"], ["cond"]),
    ]
    if mu_rank2:
        nodes.append(helper.make_node("Reshape", ["mu_full", "rank2_shape"], ["mu"]))
    else:
        nodes.append(helper.make_node("Identity", ["mu_full"], ["mu"]))
    inits = [i64("axis2", [2]), i64("row_shape", [1, 1, -1]), f32("hundredth", 0.01), const("bias", bias),
             i64("zero", [0]), i64("one", [1]), i64("spks_end", [spks_values]), f32("thousandth", 0.001),
             f32("nought", 0.0), f32("half", 0.5), i64("cond_end", [cond_rows]), i64("rank2_shape", [BANDS, -1])]
    outputs = [out("mu", 2 if mu_rank2 else 3), out("spks", 2), out("cond", 3)]
    save(path, nodes, inputs, outputs, inits)


def estimator(path, scale=1.0, rows=BANDS, fails=False):
    inputs = [helper.make_tensor_value_info("x", FLOAT, [2, BANDS, "c"]),
              helper.make_tensor_value_info("mask", FLOAT, [2, 1, "c"]),
              helper.make_tensor_value_info("mu", FLOAT, [2, BANDS, "c"]),
              helper.make_tensor_value_info("t", FLOAT, [2]),
              helper.make_tensor_value_info("spks", FLOAT, [2, BANDS]),
              helper.make_tensor_value_info("cond", FLOAT, [2, BANDS, "c"])]
    nodes = [
        helper.make_node("Reshape", ["t", "t_shape"], ["t3"]),
        helper.make_node("Unsqueeze", ["spks", "axis2"], ["spks3"]),
        helper.make_node("Mul", ["cond", "t3"], ["cond_t"]),
        helper.make_node("Add", ["mu", "cond_t"], ["a"]),
        helper.make_node("Add", ["a", "spks3"], ["b"]),
        helper.make_node("Sub", ["b", "x"], ["c"]),
        helper.make_node("Mul", ["c", "mask"], ["d"]),
        helper.make_node("Mul", ["d", "scale"], ["e"]),
        helper.make_node("Slice", ["e", "zero", "rows_end", "one"], ["f"]),
    ]
    if fails:
        nodes.append(helper.make_node("Reshape", ["f", "seven"], ["velocity"]))
    else:
        nodes.append(helper.make_node("Identity", ["f"], ["velocity"]))
    inits = [i64("t_shape", [2, 1, 1]), i64("axis2", [2]), f32("scale", scale), i64("zero", [0]),
             i64("one", [1]), i64("rows_end", [rows]), i64("seven", [7, 7, -1, 1000003])]
    outputs = [out("velocity", 4 if fails else 3)]
    save(path, nodes, inputs, outputs, inits)


def vocoder(path, short=False):
    inputs = [helper.make_tensor_value_info("mel", FLOAT, [1, BANDS, "h"]),
              helper.make_tensor_value_info("noise", FLOAT, [1, "s", 9])]
    nodes = [
        helper.make_node("Slice", ["mel", "zero", "one", "one"], ["row0"]),
        helper.make_node("Reshape", ["row0", "column"], ["col"]),
        helper.make_node("Expand", ["col", "per_frame"], ["rep"]),
        helper.make_node("Reshape", ["rep", "flat"], ["rep_flat"]),
        helper.make_node("Slice", ["noise", "zero", "one", "two"], ["n0"]),
        helper.make_node("Reshape", ["n0", "flat"], ["n_flat"]),
        helper.make_node("Mul", ["n_flat", "thousandth"], ["n_term"]),
        helper.make_node("ReduceMean", ["mel"], ["mel_mean"], keepdims=0),
        helper.make_node("Mul", ["mel_mean", "tenth"], ["sum_term"]),
        helper.make_node("Add", ["rep_flat", "n_term"], ["a"]),
        helper.make_node("Add", ["a", "sum_term"], ["full"]),
    ]
    if short:
        nodes.append(helper.make_node("Slice", ["full", "zero", "hundred", "one"], ["audio"]))
    else:
        nodes.append(helper.make_node("Identity", ["full"], ["audio"]))
    inits = [i64("zero", [0]), i64("one", [1]), i64("two", [2]), i64("column", [-1, 1]),
             i64("per_frame", [1, SAMPLES_PER_FRAME]), i64("flat", [1, -1]), f32("thousandth", 0.001),
             f32("tenth", 0.1), i64("hundred", [100])]
    outputs = [out("audio", 2)]
    save(path, nodes, inputs, outputs, inits)


def campplus(path, dims=192):
    w = np.array([[0.01 * ((7 * i + 3 * j) % 11 - 5) for j in range(dims)] for i in range(BANDS)], np.float32)
    inputs = [helper.make_tensor_value_info("input", FLOAT, [1, "t", BANDS])]
    nodes = [helper.make_node("ReduceMean", ["input"], ["mean"], axes=[1], keepdims=0),
             helper.make_node("MatMul", ["mean", "w"], ["embedding"])]
    save(path, nodes, inputs, [out("embedding", 2)], [const("w", w)])


def tokenizer(path, elem=INT64):
    inputs = [helper.make_tensor_value_info("feats", FLOAT, [1, 128, "t"]),
              helper.make_tensor_value_info("feats_length", INT32, [1])]
    nodes = [
        helper.make_node("Slice", ["feats", "zero", "one", "one"], ["band0"]),
        helper.make_node("Slice", ["band0", "zero", "big", "two", "four"], ["every4"]),
        helper.make_node("Reshape", ["every4", "flat"], ["row"]),
        helper.make_node("Abs", ["row"], ["mag"]),
        helper.make_node("Mul", ["mag", "thousand"], ["scaled"]),
        helper.make_node("Floor", ["scaled"], ["floored"]),
    ]
    if elem == FLOAT:
        nodes.append(helper.make_node("Identity", ["floored"], ["tokens"]))
    else:
        nodes.append(helper.make_node("Cast", ["floored"], ["tokens"], to=elem))
    inits = [i64("zero", [0]), i64("one", [1]), i64("two", [2]), i64("four", [4]), i64("big", [1 << 40]),
             i64("flat", [1, -1]), f32("thousand", 1000.0)]
    outputs = [helper.make_tensor_value_info("tokens", elem, ["b", "k"])]
    save(path, nodes, inputs, outputs, inits)


def filter_bank(path, rows, columns, step, modulus):
    bank = np.array([[(1 + (r + step * c) % modulus) / columns for c in range(columns)] for r in range(rows)],
                    dtype="<f4")
    bank.tofile(path)


def main(argv):
    if len(argv) != 2:
        print("usage: cosy_acoustic_models.py OUT_DIR", file=sys.stderr)
        return 2
    folder = argv[1]
    os.makedirs(folder, exist_ok=True)
    at = lambda name: os.path.join(folder, name)  # noqa: E731
    front(at("flow_front.onnx"))
    estimator(at("flow_estimator.onnx"))
    estimator(at("flow_estimator.dynamic.onnx"), scale=0.5)
    vocoder(at("hift.onnx"))
    front(at("front_frames3.onnx"), frames_per_token=3)
    front(at("front_spks79.onnx"), spks_values=79)
    front(at("front_rank2.onnx"), mu_rank2=True)
    front(at("front_cond40.onnx"), cond_rows=40)
    estimator(at("estimator_rows40.onnx"), rows=40)
    estimator(at("estimator_fails.onnx"), fails=True)
    vocoder(at("hift_short.onnx"), short=True)
    campplus(at("campplus.onnx"))
    campplus(at("campplus_191.onnx"), dims=191)
    tokenizer(at("speech_tokenizer_v2.onnx"))
    tokenizer(at("tokenizer_int32.onnx"), elem=INT32)
    tokenizer(at("tokenizer_float.onnx"), elem=FLOAT)
    filter_bank(at("mel_filters_whisper128.f32.bin"), 128, 201, 1, 3)
    filter_bank(at("mel_filters_matcha80.f32.bin"), 80, 961, 2, 5)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
