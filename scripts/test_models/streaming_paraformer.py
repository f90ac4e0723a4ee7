"""A tiny streaming Paraformer (encoder and decoder) in the shape sherpa-onnx reads.

Encoder: speech [N,T,80*LFR] (low-frame-rate stacked, normalised features),
speech_lengths [N] (int32) -> encoder_out [N,T,D], encoder_out_lens [N] (int32),
alphas [N,T]. The encoder carries the metadata sherpa-onnx needs (vocabulary
size, low-frame-rate window, normalisation vectors, decoder geometry).
Decoder: encoder_out, encoder_out_lens, acoustic_embeds [N,L,D],
acoustic_embeds_len [N] and one cache per block [N,D,K-1] -> logits [N,L,V],
sample_ids [N,L] and the caches, passed through.

Weights are fixed: quiet frames give alphas near zero (no token fires), louder
frames give alphas near one half, so speech yields (nonsense) tokens and silence
none. The decoder never picks the blank, start or end symbols."""

import os

import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from offline_transducer import save  # noqa: E402

FEATURE_DIM = 80
LFR_WINDOW = 7
LFR_SHIFT = 6
INPUT_DIM = FEATURE_DIM * LFR_WINDOW
ENCODER_DIM = 16
VOCAB = 64
KERNEL = 11
BLOCKS = 2
OPSET = 13
# Mean of a stacked, position-encoded frame as sherpa-onnx computes it (from
# samples on the 16-bit scale): with this threshold digital silence fires a
# token only below about 15, espeak-ng speech still fires plenty at 50.
QUIET_MEAN = 30.0


def tokens_text():
    lines = ["<blank> 0", "<s> 1", "</s> 2"]
    for i in range(3, VOCAB - 1):
        lines.append("%s %d" % (chr(ord("a") + (i - 3) % 26) * (1 + (i - 3) // 26), i))
    lines.append("<unk> %d" % (VOCAB - 1))
    return "\n".join(lines) + "\n"


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def encoder_model(rng):
    w = rng.normal(0.0, 0.3, size=(INPUT_DIM, ENCODER_DIM)).astype(np.float32)
    nodes = [
        helper.make_node("MatMul", ["speech", "w"], ["encoder_out"]),
        helper.make_node("Identity", ["speech_lengths"], ["encoder_out_lens"]),
        # alphas = 0.5 * sigmoid(4 * (mean(frame) - QUIET_MEAN))
        helper.make_node("ReduceMean", ["speech"], ["mean"], axes=[2], keepdims=0),
        helper.make_node("Sub", ["mean", "quiet"], ["shift"]),
        helper.make_node("Mul", ["shift", "slope"], ["scaled"]),
        helper.make_node("Sigmoid", ["scaled"], ["gate"]),
        helper.make_node("Mul", ["gate", "half"], ["alphas"]),
    ]
    inits = [
        const("w", w),
        const("quiet", np.array(QUIET_MEAN, np.float32)),
        const("slope", np.array(4.0, np.float32)),
        const("half", np.array(0.5, np.float32)),
    ]
    graph = helper.make_graph(
        nodes,
        "encoder",
        [
            helper.make_tensor_value_info("speech", TensorProto.FLOAT, ["N", "T", INPUT_DIM]),
            helper.make_tensor_value_info("speech_lengths", TensorProto.INT32, ["N"]),
        ],
        [
            helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", "T", ENCODER_DIM]),
            helper.make_tensor_value_info("encoder_out_lens", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("alphas", TensorProto.FLOAT, ["N", "T"]),
        ],
        inits,
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def decoder_model(rng):
    w = rng.normal(0.0, 1.0, size=(ENCODER_DIM, VOCAB)).astype(np.float32)
    bias = np.zeros(VOCAB, np.float32)
    bias[:3] = -1.0e4  # never <blank>, <s> or </s>
    bias[VOCAB - 1] = -1.0e4  # nor <unk>
    nodes = [
        helper.make_node("MatMul", ["acoustic_embeds", "w"], ["raw"]),
        helper.make_node("Add", ["raw", "bias"], ["logits"]),
        helper.make_node("ArgMax", ["logits"], ["sample_ids"], axis=2, keepdims=0),
    ]
    inputs = [
        helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", "T", ENCODER_DIM]),
        helper.make_tensor_value_info("encoder_out_lens", TensorProto.INT32, ["N"]),
        helper.make_tensor_value_info("acoustic_embeds", TensorProto.FLOAT, ["N", "L", ENCODER_DIM]),
        helper.make_tensor_value_info("acoustic_embeds_len", TensorProto.INT32, ["N"]),
    ]
    outputs = [
        helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "L", VOCAB]),
        helper.make_tensor_value_info("sample_ids", TensorProto.INT64, ["N", "L"]),
    ]
    for b in range(BLOCKS):
        shape = ["N", ENCODER_DIM, KERNEL - 1]
        inputs.append(helper.make_tensor_value_info("in_cache_%d" % b, TensorProto.FLOAT, shape))
        outputs.append(helper.make_tensor_value_info("out_cache_%d" % b, TensorProto.FLOAT, shape))
        nodes.append(helper.make_node("Identity", ["in_cache_%d" % b], ["out_cache_%d" % b]))
    graph = helper.make_graph(nodes, "decoder", inputs, outputs, [const("w", w), const("bias", bias)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def encoder_meta():
    return {
        "model_type": "paraformer",
        "version": "1",
        "vocab_size": VOCAB,
        "lfr_window_size": LFR_WINDOW,
        "lfr_window_shift": LFR_SHIFT,
        "encoder_output_size": ENCODER_DIM,
        "decoder_num_blocks": BLOCKS,
        "decoder_kernel_size": KERNEL,
        "neg_mean": ",".join(["0"] * INPUT_DIM),
        "inv_stddev": ",".join(["1"] * INPUT_DIM),
    }


def broken_files(rng):
    """Files sherpa-onnx ends the process on, each next to the sound pair:
    name -> (model, metadata). Most pass its load and end the process only
    when speech makes the first token fire."""
    files = {}

    def meta_with(**changes):
        meta = encoder_meta()
        for key, value in changes.items():
            if value is None:
                del meta[key]
            else:
                meta[key] = value
        return meta

    # Loading ends the process.
    files["encoder_no_kernel.onnx"] = (encoder_model(rng), meta_with(decoder_kernel_size=None))
    files["encoder_zero_shift.onnx"] = (encoder_model(rng), meta_with(lfr_window_shift=0))
    # The first token ends the process.
    files["encoder_short_mean.onnx"] = (encoder_model(rng), meta_with(neg_mean=",".join(["0"] * FEATURE_DIM)))
    files["encoder_three_blocks.onnx"] = (encoder_model(rng), meta_with(decoder_num_blocks=BLOCKS + 1))
    files["encoder_small_kernel.onnx"] = (encoder_model(rng), meta_with(decoder_kernel_size=KERNEL - 6))
    no_alphas = encoder_model(rng)
    del no_alphas.graph.output[2]
    files["encoder_no_alphas.onnx"] = (no_alphas, encoder_meta())
    wide_lengths = encoder_model(rng)
    wide_lengths.graph.input[1].type.tensor_type.elem_type = TensorProto.INT64
    wide_lengths.graph.output[1].type.tensor_type.elem_type = TensorProto.INT64
    files["encoder_int64_lengths.onnx"] = (wide_lengths, encoder_meta())
    no_ids = decoder_model(rng)
    del no_ids.graph.output[1]
    no_ids.graph.node.remove([n for n in no_ids.graph.node if n.op_type == "ArgMax"][0])
    files["decoder_no_ids.onnx"] = (no_ids, {})
    return files


def generate(out_dir):
    # The driver (scripts/gen-test-models) hands over the family's own folder.
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(20240905)
    save(encoder_model(rng), os.path.join(out_dir, "encoder.int8.onnx"), encoder_meta())
    save(decoder_model(rng), os.path.join(out_dir, "decoder.int8.onnx"), {})
    with open(os.path.join(out_dir, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write(tokens_text())
    for name, (model, meta) in broken_files(rng).items():
        save(model, os.path.join(out_dir, name), meta)
    # Ten tokens for a decoder that picks among sixty-four.
    with open(os.path.join(out_dir, "tokens_short.txt"), "w", encoding="utf-8") as f:
        f.write("".join(tokens_text().splitlines(keepends=True)[:10]))
    # Every token, then a line without an id: the library's reader exits on it.
    with open(os.path.join(out_dir, "tokens_bad_line.txt"), "w", encoding="utf-8") as f:
        f.write(tokens_text() + "foo bar\n")


if __name__ == "__main__":
    # Run alone: <root> gets the family folder "streaming_paraformer", as the driver would write it.
    generate(os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "streaming_paraformer"))
