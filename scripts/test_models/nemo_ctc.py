"""A tiny NeMo CTC (Fast Conformer) model in the shape sherpa-onnx reads:
audio_signal [N,80,T] and length [N] -> logprobs [N,T',V] and encoded_lengths [N],
with the metadata vocab_size, subsampling_factor, normalize_type and a NeMo
model_type. The blank is the last token; quiet frames give the blank."""

import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import offline_transducer as base  # noqa: E402

VOCAB = 64
SUBSAMPLING = 4


def model(rng):
    w = rng.normal(0.0, 1.0, size=(base.JOINER_DIM, VOCAB)).astype(np.float32)
    w[0, :] = 0.0
    w[1:, VOCAB - 1] = 0.0
    w[0, VOCAB - 1] = 1.0
    nodes, inits = base.frame_projection(rng, "p_")
    inits += [numpy_helper.from_array(w, "out_w")] + base.subsampling_inits(SUBSAMPLING)
    nodes = [
        helper.make_node("Transpose", ["audio_signal"], ["x"], perm=[0, 2, 1]),
        helper.make_node("Slice", ["x", "start", "end", "axis", "step"], ["frames"]),
    ] + nodes + [
        helper.make_node("MatMul", ["encoder_out", "out_w"], ["logits"]),
        helper.make_node("LogSoftmax", ["logits"], ["logprobs"], axis=-1),
        helper.make_node("Add", ["length", "round"], ["len_r"]),
        helper.make_node("Div", ["len_r", "div"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes,
        "nemo_ctc",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", base.FEATURE_DIM, "T"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["N"]),
        ],
        [
            helper.make_tensor_value_info("logprobs", TensorProto.FLOAT, ["N", "T2", VOCAB]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"]),
        ],
        inits,
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", base.OPSET)])


def tokens_text():
    lines = ["<unk> 0"]
    for i in range(1, VOCAB - 1):
        lines.append("\u2581%s %d" % (chr(ord("a") + (i - 1) % 26) * (1 + (i - 1) // 26), i))
    lines.append("<blk> %d" % (VOCAB - 1))
    return "\n".join(lines) + "\n"


def generate(out_dir):
    # The driver (scripts/gen-test-models) hands over the family's own folder.
    folder = out_dir
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20240903)
    meta = {
        "model_type": "EncDecCTCModelBPE",
        "vocab_size": VOCAB,
        "subsampling_factor": SUBSAMPLING,
        "normalize_type": "",
        "is_giga_am": 0,
    }
    base.save(model(rng), os.path.join(folder, "model.int8.onnx"), meta)
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write(tokens_text())


if __name__ == "__main__":
    # Run alone: <root> gets the family folder "nemo_ctc", as the driver would write it.
    import sys

    generate(os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "nemo_ctc"))
