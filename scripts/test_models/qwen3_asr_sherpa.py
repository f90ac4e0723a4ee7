"""A tiny Qwen3-ASR model in the three-graph shape sherpa-onnx's offline
recognizer reads, with its byte-level BPE tokenizer folder:

- conv_frontend.onnx: input_features [N, T, 128] -> conv_output [N, ceil(T/8), H]
  (every 8th frame through a fixed projection, so speech gives non-zero tokens);
- encoder.onnx: conv_output [N, A, H] and feature_attention_mask (bool) ->
  audio_features [N, A, H];
- decoder.onnx: input_ids [N, S], audio_features [N, A, H], attention_mask
  [N, M], cache_position [S] and one past key/value pair [N, MAX_TOTAL_LEN,
  heads, head_dim] -> logits [N, S, V] and the present pair.

The decoder's logits depend only on the input token: every prompt token leads
to "language", and from there greedy decoding follows CHAIN, so any utterance
decodes to "language English<asr_text>hello world" and then <|im_end|>;
sherpa-onnx reports the part after <asr_text>, TRANSCRIPT (transcript.txt).

Two broken copies of the same model, each of which sherpa-onnx answers by
ending the process: encoder_three_inputs/ (an encoder with a third input; the
process ends while the recognizer is created) and conv_80_features/ (a front
end that takes 80 mel bins; the process ends at the first decode).
"""
import json
import os
import shutil

import numpy as np
from onnx import helper

from _onnx_util import FLOAT, INT64, rng, save, value, weight
from onnx import TensorProto

BOOL = TensorProto.BOOL
FEATURES = 128
HIDDEN = 16
HEADS = 1
HEAD_DIM = 8
MAX_TOTAL_LEN = 512
SUBSAMPLING = 8

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>",
            "<|audio_pad|>", "<asr_text>"]
# Whole-word pieces in the byte-level alphabet ("\u0120" is the space byte); there are
# no merges, so the prompt never tokenizes into them.
PIECES = ["language", "\u0120English", "hello", "\u0120world"]
CHAIN = ["language", "\u0120English", "<asr_text>", "hello", "\u0120world", "<|im_end|>"]
TRANSCRIPT = "hello world"


def byte_alphabet():
    """The 256 printable stand-ins of byte-level BPE, in byte order."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    chars = {}
    extra = 0
    for b in range(256):
        if b in keep:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + extra)
            extra += 1
    return [chars[b] for b in range(256)]


def tokenizer(out_dir):
    folder = os.path.join(out_dir, "tokenizer")
    os.makedirs(folder, exist_ok=True)
    vocab = {ch: i for i, ch in enumerate(byte_alphabet())}
    for piece in PIECES:
        vocab[piece] = len(vocab)
    added = {}
    for special in SPECIALS:
        added[str(len(vocab) + len(added))] = {"content": special, "lstrip": False, "normalized": False,
                                               "rstrip": False, "single_word": False, "special": True}
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(folder, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
    with open(os.path.join(folder, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump({"added_tokens_decoder": added, "eos_token": "<|im_end|>", "pad_token": "<|endoftext|>"}, f,
                  ensure_ascii=False)
    ids = dict(vocab)
    for key, entry in added.items():
        ids[entry["content"]] = int(key)
    return ids


def conv_frontend(out_dir, r, features=FEATURES):
    w = r.normal(0.0, 0.5, size=(features, HIDDEN)).astype(np.float32)
    nodes = [
        helper.make_node("Slice", ["input_features", "starts", "ends", "axes", "steps"], ["kept"]),
        helper.make_node("MatMul", ["kept", "w"], ["conv_output"]),
    ]
    inits = [weight("w", w), weight("starts", np.array([0], np.int64)), weight("ends", np.array([2**62], np.int64)),
             weight("axes", np.array([1], np.int64)), weight("steps", np.array([SUBSAMPLING], np.int64))]
    save(os.path.join(out_dir, "conv_frontend.onnx"), nodes, [value("input_features", FLOAT, ["N", "T", features])],
         [value("conv_output", FLOAT, ["N", "A", HIDDEN])], inits, name="conv_frontend")


def encoder(path, extra_input=False):
    nodes = [helper.make_node("Identity", ["conv_output"], ["audio_features"])]
    inputs = [value("conv_output", FLOAT, ["N", "A", HIDDEN]), value("feature_attention_mask", BOOL, ["N", "A"])]
    if extra_input:
        inputs.append(value("extra", FLOAT, [1]))
    save(path, nodes, inputs, [value("audio_features", FLOAT, ["N", "A", HIDDEN])], [], name="encoder")


def decoder(out_dir, ids):
    vocab_size = max(ids.values()) + 1
    table = np.zeros((vocab_size, vocab_size), np.float32)
    table[:, ids[CHAIN[0]]] = 1.0
    for here, after in zip(CHAIN, CHAIN[1:]):
        table[ids[here], :] = 0.0
        table[ids[here], ids[after]] = 1.0
    cache = ["N", MAX_TOTAL_LEN, HEADS, HEAD_DIM]
    nodes = [
        helper.make_node("Gather", ["next_token", "input_ids"], ["logits"], axis=0),
        helper.make_node("Identity", ["past_key_0"], ["present_key_0"]),
        helper.make_node("Identity", ["past_value_0"], ["present_value_0"]),
    ]
    inputs = [
        value("input_ids", INT64, ["N", "S"]),
        value("audio_features", FLOAT, ["N", "A", HIDDEN]),
        value("attention_mask", INT64, ["N", "M"]),
        value("cache_position", INT64, ["S"]),
        value("past_key_0", FLOAT, cache),
        value("past_value_0", FLOAT, cache),
    ]
    outputs = [
        value("logits", FLOAT, ["N", "S", vocab_size]),
        value("present_key_0", FLOAT, cache),
        value("present_value_0", FLOAT, cache),
    ]
    save(os.path.join(out_dir, "decoder.onnx"), nodes, inputs, outputs, [weight("next_token", table)], name="decoder")


def generate(out_dir):
    ids = tokenizer(out_dir)
    conv_frontend(out_dir, rng(30130))
    encoder(os.path.join(out_dir, "encoder.onnx"))
    decoder(out_dir, ids)
    with open(os.path.join(out_dir, "transcript.txt"), "w", encoding="utf-8") as f:
        f.write(TRANSCRIPT)

    def broken_copy(name, replaced):
        folder = os.path.join(out_dir, name)
        os.makedirs(folder)
        for graph in ("conv_frontend.onnx", "encoder.onnx", "decoder.onnx"):
            if graph != replaced:
                shutil.copy(os.path.join(out_dir, graph), os.path.join(folder, graph))
        shutil.copytree(os.path.join(out_dir, "tokenizer"), os.path.join(folder, "tokenizer"))
        return folder

    encoder(os.path.join(broken_copy("encoder_three_inputs", "encoder.onnx"), "encoder.onnx"), extra_input=True)
    conv_frontend(broken_copy("conv_80_features", "conv_frontend.onnx"), rng(30130), features=80)
