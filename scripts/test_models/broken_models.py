"""Negative fixtures: a streaming Zipformer2 encoder without its metadata, and
one whose chunk geometry is not a positive integer. Either would end the
process inside sherpa-onnx if it got that far."""
import os

import onnx

import zipformer2_streaming


def generate(out_dir):
    zipformer2_streaming.generate(out_dir)
    source = os.path.join(out_dir, "encoder.int8.onnx")
    model = onnx.load(source)
    del model.metadata_props[:]
    onnx.save(model, os.path.join(out_dir, "encoder_no_metadata.onnx"))
    model = onnx.load(source)
    for entry in model.metadata_props:
        if entry.key == "T":
            entry.value = "-" + entry.value
    onnx.save(model, os.path.join(out_dir, "encoder_bad_chunk.onnx"))
