#!/usr/bin/python3
"""Synthetic on-device translation models: encoder, decoder and decoder with past.

The encoder turns each source token into a one-hot row of the vocabulary size
(hidden size = vocabulary size), masked by the attention mask. The decoder
emits, at decoder position p, the source token at position p + 1 (its logit SHARPNESS, the others
0; the first source token is the language tag): greedy decoding therefore gives the source
text without its tag, and the source's end token ends the decoding. The decoder
with past finds p from the length of its decoder cache and reads the source from
the cached encoder keys, so it gives the same tokens only when the cache is
passed on correctly. A decoder that takes "decoder_attention_mask" answers the
end token at every position whose mask is 0.

Usage: madlad400_models.py OUT_DIR VOCAB LAYOUT DTYPE DECODER_MASK
  LAYOUT: fp16 | int4 | int8 | fp32 (file names of that layout)
  DTYPE: f16 | f32 (element type of the hidden states, logits and caches)
  DECODER_MASK: mask | nomask
  Set MADLAD_NO_PAST=1 to leave the decoder with past out.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8
LAYERS = 32
EOS = 2
INT64 = TensorProto.INT64


def make(nodes, name, inputs, outputs, inits):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="kavrel-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name=name)


# The copied token's logit over the others': the models are as sure of their copies as a real
# translator of a plain sentence (its chosen tokens' probability all but 1).
SHARPNESS = 40.0

def encoder(vocab, elem, np_float):
    nodes = [
        helper.make_node("Gather", ["embedding", "input_ids"], ["emb"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "axis2"], ["mask_3"]),
        helper.make_node("Mul", ["emb", "mask_3"], ["hidden_f32"]),
        helper.make_node("Cast", ["hidden_f32"], ["last_hidden_state"], to=elem),
    ]
    inits = [const("embedding", np.eye(vocab, dtype=np.float32)), const("axis2", np.array([2], np.int64))]
    inputs = [helper.make_tensor_value_info("input_ids", INT64, ["batch", "src"]),
              helper.make_tensor_value_info("attention_mask", INT64, ["batch", "src"])]
    outputs = [helper.make_tensor_value_info("last_hidden_state", elem, ["batch", "src", vocab])]
    return make(nodes, "encoder", inputs, outputs, inits)


def decoder(vocab, elem, np_float, with_mask):
    eos_row = np.zeros(vocab, dtype=np_float)
    eos_row[EOS] = 1
    nodes = [
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Gather", ["ids_shape", "one"], ["L"], axis=0),
        helper.make_node("Shape", ["encoder_hidden_states"], ["enc_shape"]),
        helper.make_node("Gather", ["enc_shape", "one"], ["S"], axis=0),
        helper.make_node("Sub", ["S", "one"], ["S_last"]),
        helper.make_node("Range", ["zero", "L", "one"], ["pos"]),
        helper.make_node("Add", ["pos", "one"], ["next"]),
        helper.make_node("Min", ["next", "S_last"], ["idx"]),
        helper.make_node("Gather", ["encoder_hidden_states", "idx"], ["picked"], axis=1),
        helper.make_node("Cast", ["encoder_attention_mask"], ["emask"], to=elem),
        helper.make_node("Gather", ["emask", "idx"], ["emask_at"], axis=1),
        helper.make_node("Unsqueeze", ["emask_at", "axis2"], ["emask_3"]),
        helper.make_node("Mul", ["picked", "emask_3"], ["copied"]),
    ]
    inits = [const("zero", np.array(0, np.int64)), const("one", np.array(1, np.int64)),
             const("axis1", np.array([1], np.int64)), const("axis2", np.array([2], np.int64)),
             const("axes13", np.array([1, 3], np.int64))]
    inputs = [helper.make_tensor_value_info("input_ids", INT64, ["batch", "dec"]),
              helper.make_tensor_value_info("encoder_hidden_states", elem, ["batch", "src", vocab]),
              helper.make_tensor_value_info("encoder_attention_mask", INT64, ["batch", "src"])]
    if with_mask:
        inits += [const("eos_row", eos_row), const("unit", np.array(1, dtype=np_float))]
        inputs.append(helper.make_tensor_value_info("decoder_attention_mask", INT64, ["batch", "dec"]))
        nodes += [
            helper.make_node("Cast", ["decoder_attention_mask"], ["dmask"], to=elem),
            helper.make_node("Unsqueeze", ["dmask", "axis2"], ["dmask_3"]),
            helper.make_node("Mul", ["copied", "dmask_3"], ["kept"]),
            helper.make_node("Sub", ["unit", "dmask_3"], ["inv"]),
            helper.make_node("Mul", ["inv", "eos_row"], ["eos_part"]),
            helper.make_node("Add", ["kept", "eos_part"], ["unscaled"]),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["copied"], ["unscaled"]))
    nodes.append(helper.make_node("Mul", ["unscaled", "sharpness"], ["logits"]))
    inits.append(const("sharpness", np.array(SHARPNESS, dtype=np_float)))
    # Caches: the decoder side holds the decoder tokens, the encoder side the hidden states.
    nodes += [
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=elem),
        helper.make_node("Unsqueeze", ["ids_f", "axes13"], ["dec_kv"]),
        helper.make_node("Unsqueeze", ["encoder_hidden_states", "axis1"], ["enc_kv"]),
    ]
    outputs = [helper.make_tensor_value_info("logits", elem, ["batch", "dec", vocab])]
    for i in range(LAYERS):
        for side, src in (("decoder", "dec_kv"), ("encoder", "enc_kv")):
            for part in ("key", "value"):
                name = f"present.{i}.{side}.{part}"
                nodes.append(helper.make_node("Identity", [src], [name]))
                dims = ["batch", 1, "dec", 1] if side == "decoder" else ["batch", 1, "src", vocab]
                outputs.append(helper.make_tensor_value_info(name, elem, dims))
    return make(nodes, "decoder", inputs, outputs, inits)


def decoder_with_past(vocab, elem, np_float):
    nodes = [
        helper.make_node("Shape", [f"past_key_values.{LAYERS - 1}.decoder.key"], ["past_shape"]),
        helper.make_node("Gather", ["past_shape", "two"], ["P"], axis=0),
        helper.make_node("Shape", ["past_key_values.0.encoder.key"], ["enc_shape"]),
        helper.make_node("Gather", ["enc_shape", "two"], ["S"], axis=0),
        helper.make_node("Sub", ["S", "one"], ["S_last"]),
        helper.make_node("Add", ["P", "one"], ["next"]),
        helper.make_node("Min", ["next", "S_last"], ["idx0"]),
        helper.make_node("Unsqueeze", ["idx0", "axis0"], ["idx"]),
        helper.make_node("Gather", ["past_key_values.0.encoder.key", "idx"], ["picked4"], axis=2),
        helper.make_node("Squeeze", ["picked4", "axis1"], ["picked"]),
        helper.make_node("Cast", ["encoder_attention_mask"], ["emask"], to=elem),
        helper.make_node("Gather", ["emask", "idx"], ["emask_at"], axis=1),
        helper.make_node("Unsqueeze", ["emask_at", "axis2"], ["emask_3"]),
        helper.make_node("Mul", ["picked", "emask_3"], ["unscaled"]),
        helper.make_node("Mul", ["unscaled", "sharpness"], ["logits"]),
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=elem),
        helper.make_node("Unsqueeze", ["ids_f", "axes13"], ["new_kv"]),
    ]
    inits = [const("one", np.array(1, np.int64)), const("two", np.array(2, np.int64)),
             const("axis0", np.array([0], np.int64)), const("axis1", np.array([1], np.int64)),
             const("axis2", np.array([2], np.int64)), const("axes13", np.array([1, 3], np.int64)),
             const("sharpness", np.array(SHARPNESS, dtype=np_float))]
    inputs = [helper.make_tensor_value_info("encoder_attention_mask", INT64, [1, "src"]),
              helper.make_tensor_value_info("input_ids", INT64, [1, 1])]
    outputs = [helper.make_tensor_value_info("logits", elem, [1, 1, vocab])]
    for i in range(LAYERS):
        for part in ("key", "value"):
            inputs.append(helper.make_tensor_value_info(f"past_key_values.{i}.decoder.{part}", elem,
                                                        [1, 1, "past", 1]))
        for part in ("key", "value"):
            inputs.append(helper.make_tensor_value_info(f"past_key_values.{i}.encoder.{part}", elem,
                                                        [1, 1, "src", vocab]))
        for part in ("key", "value"):
            name = f"present.{i}.decoder.{part}"
            nodes.append(helper.make_node("Concat", [f"past_key_values.{i}.decoder.{part}", "new_kv"], [name],
                                          axis=2))
            outputs.append(helper.make_tensor_value_info(name, elem, [1, 1, "next", 1]))
    return make(nodes, "decoder_with_past", inputs, outputs, inits)


LAYOUTS = {
    # encoder file, external data file, decoder file, decoder with past file
    "fp16": ("encoder_model.onnx", "encoder_model.onnx_data", "decoder_model.onnx", "decoder_with_past_model.onnx"),
    "int4": ("encoder_model_int4.onnx", None, "decoder_model_int4.onnx", "decoder_with_past_model_int4.onnx"),
    "int8": ("encoder_model_quantized.onnx", None, "decoder_model_quantized.onnx", None),
    "fp32": ("encoder_model.onnx", None, "decoder_model.onnx", None),
}


def main(argv):
    out, vocab, layout, dtype, mask = argv[1], int(argv[2]), argv[3], argv[4], argv[5]
    elem, np_float = (TensorProto.FLOAT16, np.float16) if dtype == "f16" else (TensorProto.FLOAT, np.float32)
    enc_name, enc_data, dec_name, past_name = LAYOUTS[layout]
    os.makedirs(out, exist_ok=True)
    enc = encoder(vocab, elem, np_float)
    if enc_data:
        onnx.save_model(enc, os.path.join(out, enc_name), save_as_external_data=True,
                        all_tensors_to_one_file=True, location=enc_data, size_threshold=1024)
    else:
        onnx.save(enc, os.path.join(out, enc_name))
    onnx.save(decoder(vocab, elem, np_float, mask == "mask"), os.path.join(out, dec_name))
    if past_name and os.environ.get("MADLAD_NO_PAST") != "1":
        onnx.save(decoder_with_past(vocab, elem, np_float), os.path.join(out, past_name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
