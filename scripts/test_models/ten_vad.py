"""A tiny TEN voice-activity model, shaped and labelled as the TEN detector reads it.

The detector computes 41 features per 256-sample hop (40 log-mel bands and a
pitch value), normalises them with the model's `mean` and `inv_stddev`
metadata, stacks the last 3 frames and runs the model with four recurrent
states of 64 values. This model ignores the states (it passes them through)
and scores a frame by the mean of the normalised mel bands of the newest frame:

    probability = sigmoid(GAIN * (mean(bands) - LEVEL))

With mean 0 and inv_stddev 1 the bands are log-mel energies, which are far
lower for silence than for speech, so the model separates the two on real
speech like a trained one would on clean audio.

Files written into <out_dir>/ten_vad/:
  ten-vad.onnx                  the model with its metadata
  ten-vad-no-metadata.onnx      the same graph without metadata (must be refused)
  ten-vad-wrong-type.onnx       metadata with another model_type (must be refused)
"""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper

FEATURES = 41
BANDS = 40
FRAMES = 3
STATE = 64
STATES = 4
WINDOW = 768

# Log-mel level between digital silence / faint noise and speech, and the slope around it.
LEVEL = -6.0
GAIN = 2.0


def _graph():
    inputs = [helper.make_tensor_value_info("input_1", TensorProto.FLOAT, [1, FRAMES, FEATURES])]
    outputs = [helper.make_tensor_value_info("output_1", TensorProto.FLOAT, [1, 1, 1])]
    for i in range(STATES):
        inputs.append(helper.make_tensor_value_info(f"input_{i + 2}", TensorProto.FLOAT, [1, STATE]))
        outputs.append(helper.make_tensor_value_info(f"output_{i + 2}", TensorProto.FLOAT, [1, STATE]))

    init = [
        helper.make_tensor("starts", TensorProto.INT64, [2], [FRAMES - 1, 0]),
        helper.make_tensor("ends", TensorProto.INT64, [2], [FRAMES, BANDS]),
        helper.make_tensor("axes", TensorProto.INT64, [2], [1, 2]),
        helper.make_tensor("level", TensorProto.FLOAT, [], [LEVEL]),
        helper.make_tensor("gain", TensorProto.FLOAT, [], [GAIN]),
    ]
    nodes = [
        helper.make_node("Slice", ["input_1", "starts", "ends", "axes"], ["bands"]),
        helper.make_node("ReduceMean", ["bands"], ["loudness"], axes=[1, 2], keepdims=1),
        helper.make_node("Sub", ["loudness", "level"], ["above"]),
        helper.make_node("Mul", ["above", "gain"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["probability"]),
        helper.make_node("Reshape", ["probability", "prob_shape"], ["output_1"]),
    ]
    init.append(helper.make_tensor("prob_shape", TensorProto.INT64, [3], [1, 1, 1]))
    for i in range(STATES):
        nodes.append(helper.make_node("Identity", [f"input_{i + 2}"], [f"output_{i + 2}"]))
    graph = helper.make_graph(nodes, "ten_vad_synthetic", inputs, outputs, init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def _floats(values):
    return ",".join(f"{v:g}" for v in values)


def _with_metadata(model, entries):
    copy = onnx.ModelProto()
    copy.CopyFrom(model)
    del copy.metadata_props[:]
    for key, value in entries.items():
        copy.metadata_props.add(key=key, value=str(value))
    return copy


def metadata(model_type="ten-vad"):
    window = np.hanning(WINDOW + 1)[:WINDOW]
    return {
        "model_type": model_type,
        "mean": _floats([0.0] * FEATURES),
        "inv_stddev": _floats([1.0] * FEATURES),
        "window": _floats(window),
    }


def generate(out_dir):
    # The driver (scripts/gen-test-models) hands over the family's own folder.
    folder = out_dir
    os.makedirs(folder, exist_ok=True)
    model = _graph()
    onnx.save(_with_metadata(model, metadata()), os.path.join(folder, "ten-vad.onnx"))
    onnx.save(_with_metadata(model, {}), os.path.join(folder, "ten-vad-no-metadata.onnx"))
    onnx.save(_with_metadata(model, metadata("silero-vad")), os.path.join(folder, "ten-vad-wrong-type.onnx"))


if __name__ == "__main__":
    # Run alone: <root> gets the family folder "ten_vad", as the driver would write it.
    import sys

    generate(os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "ten_vad"))
