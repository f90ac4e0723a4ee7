"""A synthetic text recogniser that reads "code glyphs", for the OCR packs we have no real model of.

It has the interface of a PP-OCR recognition model: input x [N, 3, 48, W] with
values in [-1, 1] (pixels normalised with mean and std 0.5), output [N, T, C]
softmax probabilities over C classes with T = floor(W / 8); class 0 is the CTC
blank and class k (1 <= k < C) is dictionary entry k - 1, the last one being the
space.

What it reads. Every class k has a code glyph: one column 8 pixels wide and
48 high, split into 8 bands of 6 rows; band i (from the top) is dark when bit i
of k is set. Text is drawn as one glyph per character with one light column
between glyphs, dark on light. The model averages the darkness of every 6 x 8
cell, makes it 0 or 1 and scores each class by minus the Hamming distance of
the cells to its code; a light column is nearest to code 0, the blank. So it
reads exactly what tests/support/ocr_models draws, at any whole-number scale
and with any light background, and gives confident probabilities.

What it cannot read: text rendered with a font. A real Hangul or Cyrillic line
comes out as arbitrary characters or nothing; only the path (loading, batching,
decoding, character positions, Hangul composition) is exercised.
"""

import numpy as np
from onnx import TensorProto, helper, numpy_helper
import onnx

HEIGHT = 48
BANDS = 8
BAND_ROWS = HEIGHT // BANDS
STEP = 8          # pixels per output time step, as in PP-OCR recognisers
SHARPNESS = 20.0  # slope of the 0/1 decision on a cell's mean darkness
CONFIDENCE = 6.0  # logits per bit of Hamming distance


def code_bits(cls):
    return [(cls >> i) & 1 for i in range(BANDS)]


def build(path, classes, graph_name, doc):
    if not 2 <= classes <= 1 << BANDS:
        raise ValueError(f"a code reader has 2 to {1 << BANDS} classes, not {classes}")
    weights = np.zeros((classes, 1, BANDS, 1), np.float32)
    bias = np.zeros((classes,), np.float32)
    for cls in range(classes):
        bits = code_bits(cls)
        for i, b in enumerate(bits):
            weights[cls, 0, i, 0] = 2.0 * b - 1.0
        bias[cls] = -float(sum(bits))
    init = [
        numpy_helper.from_array(np.array([-1.0], np.float32), "neg_one"),
        numpy_helper.from_array(np.array([0.5], np.float32), "half"),
        numpy_helper.from_array(np.array([SHARPNESS], np.float32), "sharpness"),
        numpy_helper.from_array(weights * CONFIDENCE, "code_weights"),
        numpy_helper.from_array(bias * CONFIDENCE, "code_bias"),
        numpy_helper.from_array(np.array([2], np.int64), "squeeze_axes"),
    ]
    nodes = [
        # Darkness of each pixel: 1 for black, 0 for mid grey and lighter.
        helper.make_node("ReduceMean", ["x"], ["grey"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["grey", "neg_one"], ["dark_signed"]),
        helper.make_node("Relu", ["dark_signed"], ["dark"]),
        helper.make_node("AveragePool", ["dark"], ["cells"], kernel_shape=[BAND_ROWS, STEP],
                         strides=[BAND_ROWS, STEP]),
        helper.make_node("Sub", ["cells", "half"], ["centred"]),
        helper.make_node("Mul", ["centred", "sharpness"], ["cell_logit"]),
        helper.make_node("Sigmoid", ["cell_logit"], ["bits"]),
        helper.make_node("Conv", ["bits", "code_weights", "code_bias"], ["scores"], kernel_shape=[BANDS, 1]),
        helper.make_node("Squeeze", ["scores", "squeeze_axes"], ["scores_nct"]),
        helper.make_node("Transpose", ["scores_nct"], ["scores_ntc"], perm=[0, 2, 1]),
        helper.make_node("Softmax", ["scores_ntc"], ["y"], axis=2),
    ]
    graph = helper.make_graph(
        nodes, graph_name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 3, HEIGHT, "width"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", "steps", classes])],
        initializer=init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="kavrel-synthetic-ocr")
    model.ir_version = 8
    model.doc_string = doc
    for key, val in {"origin": "synthetic", "reads": "code glyphs", "classes": str(classes)}.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = val
    onnx.checker.check_model(model)
    onnx.save(model, path)
