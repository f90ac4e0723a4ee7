"""Small OCR models that misbehave on purpose, for the engine's error paths.

rec_batch_of_one.onnx  a recogniser whose batch axis is fixed at 1: x [1, 3, 48, W] -> y [1, W, 3]
                       (mean of each column's channels as class scores), so a batch of two is refused
rec_open_classes.onnx  a recogniser on any batch whose class axis is open: y [N, 48, W] (the channel
                       mean of each pixel), so its class count is the width it is fed at
rec_flat.onnx          a "recogniser" whose output is [N, W], though declared [N, T, C]
det_two_maps.onnx      a "detector" that answers [1, 2, H, W]
det_flat.onnx          a "detector" that answers [1, H, W], though declared [1, 1, H, W]
"""
import os

from onnx import helper

import _onnx_util as u


def _recogniser(path, batch, classes_dim, flat=False, open_classes=False):
    x = u.value("x", u.FLOAT, [batch, 3, 48, "W"])
    if open_classes:
        nodes = [helper.make_node("ReduceMean", ["x"], ["y"], axes=[1], keepdims=0)]
        y = u.value("y", u.FLOAT, [batch, "T", "W"])
    elif flat:
        nodes = [helper.make_node("ReduceMean", ["x"], ["y"], axes=[1, 2], keepdims=0)]
        y = u.value("y", u.FLOAT, [batch, "T", classes_dim])
    else:
        nodes = [
            helper.make_node("ReduceMean", ["x"], ["columns"], axes=[2], keepdims=0),
            helper.make_node("Transpose", ["columns"], ["y"], perm=[0, 2, 1]),
        ]
        y = u.value("y", u.FLOAT, [batch, "T", classes_dim])
    u.save(path, nodes, [x], [y], [], name="ocr_fault_recogniser")


def _detector(path, flat):
    x = u.value("x", u.FLOAT, [1, 3, "H", "W"])
    if flat:
        nodes = [helper.make_node("ReduceMean", ["x"], ["y"], axes=[1], keepdims=0)]
        y = u.value("y", u.FLOAT, [1, 1, "H", "W"])
        inits = []
    else:
        inits = [u.weight("starts", [0]), u.weight("ends", [2]), u.weight("axes", [1])]
        nodes = [
            helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["two"]),
            helper.make_node("Sigmoid", ["two"], ["y"]),
        ]
        y = u.value("y", u.FLOAT, [1, 2, "H", "W"])
    u.save(path, nodes, [x], [y], inits, name="ocr_fault_detector")


def generate(out_dir):
    _recogniser(os.path.join(out_dir, "rec_batch_of_one.onnx"), 1, 3)
    _recogniser(os.path.join(out_dir, "rec_open_classes.onnx"), "N", "C", open_classes=True)
    _recogniser(os.path.join(out_dir, "rec_flat.onnx"), "N", "C", flat=True)
    _detector(os.path.join(out_dir, "det_two_maps.onnx"), flat=False)
    _detector(os.path.join(out_dir, "det_flat.onnx"), flat=True)
