"""Turns a model hub Whisper checkpoint (openai/whisper-tiny, openai/whisper-base, ...) into the
three files a Whisper decoder loads: encoder.onnx, decoder.onnx, tokens.txt.

    convert(source, target, layout="heads", quantize=None)
                                 source: the fetched folder (config.json,
                                 generation_config.json, model.safetensors, vocab.json,
                                 added_tokens.json); target: a folder
    python3 whisper_sherpa.py SOURCE TARGET [--layout heads|sherpa] [--quantize int8|int4|int8-int4]

No torch: the graphs are written node by node with onnx.helper from the safetensors weights
(numpy only). Two layouts of the cross-attention keys and values the encoder hands the decoder:

  heads   (the engine's) each decoder layer's keys and values as their own tensors, already split
          into heads and laid out as the attention multiplies them, so that a decoding step takes
          them as they are; and the decoder reads only the positions before `offset` of its
          self-attention caches and gives out only the keys and values of its new positions, which
          the caller writes into its caches at `offset` (no whole cache goes in and out of a step):
            encoder.onnx  -> cross_k_<i> [N, n_text_head, head_dim, ceil(T/2)],
                             cross_v_<i> [N, n_text_head, ceil(T/2), head_dim]   (i = 0 .. n_text_layer-1)
            decoder.onnx  tokens, in_n_layer_self_k_cache, in_n_layer_self_v_cache,
                          cross_k_0, cross_v_0, ..., offset
                          -> logits, out_n_layer_self_k_new, out_n_layer_self_v_new
                             [n_text_layer, N, n, n_text_state]
  sherpa  sherpa-onnx's own layout (its scripts/whisper/export-onnx.py, which OfflineWhisperModel of
          sherpa-onnx 1.13 reads), every layer's keys and values in one tensor each, which the decoder
          splits and transposes at every step, and whole caches in and out of every step:
            encoder.onnx  -> n_layer_cross_k, n_layer_cross_v [n_text_layer, N, ceil(T/2), n_text_state]
            decoder.onnx  tokens, in_n_layer_self_k_cache, in_n_layer_self_v_cache,
                          n_layer_cross_k, n_layer_cross_v, offset
                          -> logits, out_n_layer_self_k_cache, out_n_layer_self_v_cache (the caches
                             with positions offset..offset+n-1 written)

In both, the decoder's cross inputs are named as the encoder's outputs that feed them, and:

  encoder.onnx  mel [N, n_mels, T] (log-mel, normalised as sherpa does: (max(log10, max-8)+4)/4;
                any T <= 3000, sherpa pads with zeros); the audio encoder, then every decoder layer's
                cross-attention key (no bias) and value projections of its output. Its metadata holds
                the dimensions and the token ids (n_mels, n_text_ctx, sot_sequence,
                all_language_tokens, eot, no_timestamps, ...).
  decoder.onnx  tokens int64 [N, n], in_n_layer_self_k_cache / in_n_layer_self_v_cache
                [n_text_layer, N, n_text_ctx, n_text_state], the cross keys and values,
                offset int64 [1] (the position of tokens[:, 0])
                -> logits [N, n, n_vocab] and the self-attention keys and values as the layout has
                them. Logits use the tied token embedding.
  tokens.txt    "<base64 of the token's bytes> <id>" for the byte-level BPE tokens (not the special
                ones), as the export script writes them from whisper's tiktoken file.

The two layouts compute the same numbers in the same order: their logits, and so their tokens, are
equal. Weights stay float32; the model is pre-LayerNorm with exact (erf) GELU. The query scale
head_dim**-0.5 (the checkpoint's convention; the original applies head_dim**-0.25 to q and k each,
the same product) is folded into the query weights, so the cross keys and values are plain
projections. Opset 17 (for LayerNormalization), IR version 8: loadable by ONNX Runtime 1.17 and newer.
The output is a pure function of the input files, the layout and the quantisation.

quantize ("int8", "int4", or "int8-int4": the encoder as int8 has it, the decoder as int4) writes
the same two graphs with the weights of their linear layers quantised by ONNX Runtime's own tools
(the onnxruntime package; needs() names it for scripts/fetch-models), under the same file names;
see quantize_graph for what stays float.
"""
import base64
import importlib.util
import json
import math
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, external_data_helper, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
LN_EPS = 1e-5
LAYOUTS = ("heads", "sherpa")
QUANTIZATIONS = ("int8", "int4", "int8-int4")
# A weight of this many bytes or more of a graph being built goes to its external data file.
EXTERNAL_MIN = 1024
# protobuf's limit on one serialised message: a graph whose weights come to more is kept as
# external data (the float encoder of large-v3-turbo: 2.6 GB).
PROTOBUF_LIMIT = 2 ** 31
# How a [N, T, n_head, head_dim] split is transposed for the attention's two products:
# queries and values [N, H, T, hd], keys [N, H, hd, T].
Q_PERM = V_PERM = [0, 2, 1, 3]
K_PERM = [0, 2, 3, 1]


def _load_safetensors_module():
    path = pathlib.Path(__file__).resolve().parent / "safetensors_np.py"
    spec = importlib.util.spec_from_file_location("kavrel_safetensors_np", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# --- dimensions and token ids ---------------------------------------------------------------

def model_dims(config):
    d = config["d_model"]
    dims = {
        "n_mels": config["num_mel_bins"],
        "n_audio_ctx": config["max_source_positions"],
        "n_audio_state": d,
        "n_audio_head": config["encoder_attention_heads"],
        "n_audio_layer": config["encoder_layers"],
        "n_vocab": config["vocab_size"],
        "n_text_ctx": config["max_target_positions"],
        "n_text_state": d,
        "n_text_head": config["decoder_attention_heads"],
        "n_text_layer": config["decoder_layers"],
        "encoder_ffn": config["encoder_ffn_dim"],
        "decoder_ffn": config["decoder_ffn_dim"],
    }
    if config.get("activation_function", "gelu") != "gelu":
        raise ValueError(f"unsupported activation {config.get('activation_function')!r} (only exact gelu)")
    if config.get("scale_embedding"):
        raise ValueError("scale_embedding=true is not a Whisper checkpoint this converter knows")
    if d % dims["n_audio_head"] or d % dims["n_text_head"]:
        raise ValueError("d_model is not a multiple of the number of heads")
    return dims


def _bytes_to_unicode():
    """GPT-2's byte-level alphabet: byte -> the character vocab.json spells it with."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\u00a1"), ord("\u00ac") + 1)) + \
        list(range(ord("\u00ae"), ord("\u00ff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, (chr(c) for c in cs)))


def token_ids(config, generation, vocab, added):
    """The metadata's token ids, from the checkpoint's own files."""
    special = dict(added)
    for name, i in vocab.items():
        if name.startswith("<|") and name.endswith("|>"):
            special.setdefault(name, i)

    def tok(*names):
        for name in names:
            if name in special:
                return special[name]
        raise ValueError(f"the tokenizer has none of {', '.join(names)}")

    eot = tok("<|endoftext|>")
    sot = tok("<|startoftranscript|>")
    if generation.get("eos_token_id", eot) != eot or generation.get("decoder_start_token_id", sot) != sot:
        raise ValueError("generation_config.json and the tokenizer disagree on <|endoftext|> or "
                         "<|startoftranscript|>")
    multilingual = bool(generation.get("is_multilingual", config["vocab_size"] >= 51865))
    if multilingual:
        langs = sorted((i, name[2:-2]) for name, i in generation["lang_to_id"].items())
        tasks = generation["task_to_id"]
        transcribe, translate = tasks["transcribe"], tasks["translate"]
        # whisper's default [sot, <|en|>, <|transcribe|>]: sherpa-onnx puts the chosen (or detected)
        # language at [1], <|translate|> at [2] when asked, and appends <|notimestamps|>.
        sot_sequence = [sot, generation["lang_to_id"]["<|en|>"], transcribe]
    else:
        langs = []
        transcribe, translate = tok("<|transcribe|>"), tok("<|translate|>")
        sot_sequence = [sot]
    no_timestamps = generation.get("no_timestamps_token_id", None) or tok("<|notimestamps|>")
    sot_prev = generation.get("prev_sot_token_id", None) or tok("<|startofprev|>")
    blank = vocab[_bytes_to_unicode()[ord(" ")]]
    # The checkpoint's suppress_tokens are whisper's non_speech_tokens plus the special tokens that
    # its decoding suppresses (sot, the tasks, startoflm, startofprev, nospeech).
    non_speech = sorted(t for t in generation.get("suppress_tokens", config.get("suppress_tokens", []))
                        if 0 <= t < eot)
    return {
        "sot_sequence": sot_sequence,
        "all_language_tokens": [i for i, _ in langs],
        "all_language_codes": [c for _, c in langs],
        "sot": sot,
        "sot_index": sot_sequence.index(sot),
        "eot": eot,
        "blank_id": blank,
        "is_multilingual": int(multilingual),
        "no_speech": tok("<|nospeech|>", "<|nocaptions|>"),
        "non_speech_tokens": non_speech,
        "transcribe": transcribe,
        "translate": translate,
        "sot_prev": sot_prev,
        "sot_lm": tok("<|startoflm|>"),
        "no_timestamps": no_timestamps,
    }


def tokens_txt(vocab, eot):
    """tokens.txt's text: every byte-level BPE token below <|endoftext|>, base64 of its bytes."""
    decoder = {c: b for b, c in _bytes_to_unicode().items()}
    by_id = sorted((i, name) for name, i in vocab.items() if i < eot)
    if [i for i, _ in by_id] != list(range(eot)):
        raise ValueError("vocab.json does not hold every id below <|endoftext|>")
    lines = []
    for i, name in by_id:
        data = bytes(decoder[c] for c in name)
        # whisper's tiktoken file spells its one empty token (50256 in the multilingual
        # vocabulary) "=": keep that, since a line must start with a symbol to be read.
        lines.append(f"{base64.b64encode(data).decode('ascii') or '='} {i}\n")
    return "".join(lines)


# --- graph building ---------------------------------------------------------------------------

class Graph:
    """Nodes and initializers, named in order, so that the same input gives the same file."""

    def __init__(self, external=None):
        """external: an open binary file that every weight of EXTERNAL_MIN bytes or more is written
        to as it is made, the initializer keeping only its place there (onnx's external data, its
        location the file's name), so that the graph's weights are never in memory at once."""
        self.nodes = []
        self.initializers = []
        self._count = 0
        self._consts = {}
        self._external = external

    def _name(self, base):
        self._count += 1
        return f"{base}_{self._count}"

    def weight(self, name, array, dtype=np.float32):
        array = np.array(array, dtype=dtype, order="C")  # (ascontiguousarray would make a scalar 1-d)
        tensor = numpy_helper.from_array(array, name=name)
        if self._external is not None and array.nbytes >= EXTERNAL_MIN:
            sink = self._external
            offset = sink.seek(0, 2)
            sink.write(tensor.raw_data)
            external_data_helper.set_external_data(tensor, pathlib.Path(sink.name).name, offset, array.nbytes)
            tensor.data_location = TensorProto.EXTERNAL
            tensor.ClearField("raw_data")
        self.initializers.append(tensor)
        return name

    def const(self, value, dtype):
        """A small shared constant (shapes, axes, scalars)."""
        array = np.asarray(value, dtype=dtype)
        key = (array.dtype.str, array.shape, array.tobytes())
        if key not in self._consts:
            self._consts[key] = self.weight(self._name("const"), array, dtype)
        return self._consts[key]

    def op(self, op_type, inputs, outputs=None, n_out=1, **attrs):
        name = self._name(op_type)
        if outputs is None:
            outputs = [f"{name}_out{k}" if n_out > 1 else f"{name}_out" for k in range(n_out)]
        self.nodes.append(helper.make_node(op_type, list(inputs), list(outputs), name=name, **attrs))
        return outputs[0] if len(outputs) == 1 else outputs

    def i64(self, values):
        return self.const(values, np.int64)

    def f32(self, value):
        return self.const(value, np.float32)

    # building blocks

    def linear(self, x, weights, prefix, bias=True, scale=None):
        """x @ W.T + b, with an HF Linear's weight [out, in]; scale folds into W and b."""
        w = weights[prefix + ".weight"].astype(np.float32)
        b = weights[prefix + ".bias"].astype(np.float32) if bias else None
        if scale is not None:
            w = w * np.float32(scale)
            b = b * np.float32(scale) if b is not None else None
        y = self.op("MatMul", [x, self.weight(prefix + ".weight_t", w.T)])
        if b is not None:
            y = self.op("Add", [y, self.weight(prefix + ".bias", b)])
        return y

    def layer_norm(self, x, weights, prefix):
        return self.op("LayerNormalization",
                       [x, self.weight(prefix + ".weight", weights[prefix + ".weight"]),
                        self.weight(prefix + ".bias", weights[prefix + ".bias"])],
                       axis=-1, epsilon=LN_EPS)

    def gelu(self, x):
        """Exact GELU, 0.5 x (1 + erf(x / sqrt 2)), in the form ONNX Runtime fuses."""
        e = self.op("Erf", [self.op("Div", [x, self.f32(math.sqrt(2.0))])])
        return self.op("Mul", [self.op("Mul", [x, self.op("Add", [e, self.f32(1.0)])]), self.f32(0.5)])

    def heads(self, x, n_head, head_dim, perm, outputs=None):
        """[N, T, d] -> its heads, [N, T, n_head, head_dim] transposed by `perm`."""
        return self.op("Transpose", [self.op("Reshape", [x, self.i64([0, 0, n_head, head_dim])])], outputs,
                       perm=perm)

    def attend(self, qh, kh, vh, width, mask=None):
        """qh [N, H, Tq, hd] (already scaled), kh [N, H, hd, Tk], vh [N, H, Tk, hd] -> [N, Tq, width]
        (width = H * hd)."""
        scores = self.op("MatMul", [qh, kh])
        if mask is not None:
            scores = self.op("Add", [scores, mask])
        probs = self.op("Softmax", [scores], axis=-1)
        out = self.op("Transpose", [self.op("MatMul", [probs, vh])], perm=[0, 2, 1, 3])
        return self.op("Reshape", [out, self.i64([0, 0, width])])

    def attention(self, q, k, v, n_head, head_dim, mask=None):
        """q [N, Tq, d] (already scaled), k, v [N, Tk, d] -> [N, Tq, d]."""
        return self.attend(self.heads(q, n_head, head_dim, Q_PERM), self.heads(k, n_head, head_dim, K_PERM),
                           self.heads(v, n_head, head_dim, V_PERM), n_head * head_dim, mask)

    def mlp(self, x, weights, prefix):
        h = self.gelu(self.linear(x, weights, prefix + "fc1"))
        return self.linear(h, weights, prefix + "fc2")

    def unsqueeze0(self, x):
        return self.op("Unsqueeze", [x, self.i64([0])])


def _make_model(graph, inputs, outputs, name, metadata=None):
    g = helper.make_graph(graph.nodes, name, inputs, outputs, initializer=graph.initializers)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="kavrel-whisper-sherpa", producer_version="1")
    model.ir_version = IR_VERSION
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    if graph._external is None:
        onnx.checker.check_model(model)  # (one with external data is checked by path once saved)
    return model


def build_encoder(weights, dims, metadata, layout, external=None):
    g = Graph(external)
    d, n_head = dims["n_audio_state"], dims["n_audio_head"]
    hd = d // n_head
    scale = hd ** -0.5
    p = "model.encoder."
    x = g.op("Conv", ["mel", g.weight(p + "conv1.weight", weights[p + "conv1.weight"]),
                      g.weight(p + "conv1.bias", weights[p + "conv1.bias"])],
             kernel_shape=[3], pads=[1, 1], strides=[1])
    x = g.gelu(x)
    x = g.op("Conv", [x, g.weight(p + "conv2.weight", weights[p + "conv2.weight"]),
                      g.weight(p + "conv2.bias", weights[p + "conv2.bias"])],
             kernel_shape=[3], pads=[1, 1], strides=[2])
    x = g.gelu(x)
    x = g.op("Transpose", [x], perm=[0, 2, 1])  # [N, T/2, d]
    frames = g.op("Shape", [x], start=1, end=2)
    positions = g.op("Slice", [g.weight(p + "embed_positions.weight", weights[p + "embed_positions.weight"]),
                               g.i64([0]), frames, g.i64([0])])
    x = g.op("Add", [x, positions])
    for i in range(dims["n_audio_layer"]):
        lp = f"{p}layers.{i}."
        h = g.layer_norm(x, weights, lp + "self_attn_layer_norm")
        q = g.linear(h, weights, lp + "self_attn.q_proj", scale=scale)
        k = g.linear(h, weights, lp + "self_attn.k_proj", bias=False)
        v = g.linear(h, weights, lp + "self_attn.v_proj")
        a = g.attention(q, k, v, n_head, hd)
        x = g.op("Add", [x, g.linear(a, weights, lp + "self_attn.out_proj")])
        h = g.layer_norm(x, weights, lp + "final_layer_norm")
        x = g.op("Add", [x, g.mlp(h, weights, lp)])
    audio = g.layer_norm(x, weights, p + "layer_norm")
    text_heads, text_hd = dims["n_text_head"], dims["n_text_state"] // dims["n_text_head"]
    if layout == "heads":
        for i, (k_name, v_name) in enumerate(cross_names(dims, layout)):
            lp = f"model.decoder.layers.{i}.encoder_attn."
            k = g.linear(audio, weights, lp + "k_proj", bias=False)
            g.heads(k, text_heads, text_hd, K_PERM, outputs=[k_name])
            v = g.linear(audio, weights, lp + "v_proj")
            g.heads(v, text_heads, text_hd, V_PERM, outputs=[v_name])
    else:
        ks, vs = [], []
        for i in range(dims["n_text_layer"]):
            lp = f"model.decoder.layers.{i}.encoder_attn."
            ks.append(g.unsqueeze0(g.linear(audio, weights, lp + "k_proj", bias=False)))
            vs.append(g.unsqueeze0(g.linear(audio, weights, lp + "v_proj")))
        (k_name, v_name), = cross_names(dims, layout)
        g.op("Concat", ks, outputs=[k_name], axis=0)
        g.op("Concat", vs, outputs=[v_name], axis=0)
    return _make_model(
        g,
        [helper.make_tensor_value_info("mel", TensorProto.FLOAT, ["N", dims["n_mels"], "T"])],
        cross_tensors(dims, layout), "whisper_encoder", metadata)


def cross_names(dims, layout):
    """The cross keys' and values' tensor names, a (keys, values) pair per tensor of each."""
    if layout == "heads":
        return [(f"cross_k_{i}", f"cross_v_{i}") for i in range(dims["n_text_layer"])]
    return [("n_layer_cross_k", "n_layer_cross_v")]


def cross_tensors(dims, layout):
    """The encoder's outputs, which are the decoder's cross inputs."""
    if layout == "sherpa":
        shape = [dims["n_text_layer"], "N", "T_audio", dims["n_text_state"]]
        return [helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)
                for name in cross_names(dims, layout)[0]]
    heads, hd = dims["n_text_head"], dims["n_text_state"] // dims["n_text_head"]
    values = []
    for k_name, v_name in cross_names(dims, layout):
        values += [helper.make_tensor_value_info(k_name, TensorProto.FLOAT, ["N", heads, hd, "T_audio"]),
                   helper.make_tensor_value_info(v_name, TensorProto.FLOAT, ["N", heads, "T_audio", hd])]
    return values


def self_cache_outputs(layout):
    """The decoder's outputs of the self-attention keys and values: the new positions alone (heads)
    or the whole caches with them written (sherpa)."""
    if layout == "heads":
        return [("out_n_layer_self_k_new", "out_n_layer_self_v_new")]
    return [("out_n_layer_self_k_cache", "out_n_layer_self_v_cache")]


def build_decoder(weights, dims, layout, external=None):
    g = Graph(external)
    d, n_head = dims["n_text_state"], dims["n_text_head"]
    hd = d // n_head
    scale = hd ** -0.5
    p = "model.decoder."
    embed = g.weight(p + "embed_tokens.weight", weights[p + "embed_tokens.weight"])
    n_tokens = g.op("Shape", ["tokens"], start=1, end=2)  # [1]
    end = g.op("Add", ["offset", n_tokens])  # [1]: one past the last position written
    x = g.op("Gather", [embed, "tokens"], axis=0)  # [N, n, d]
    positions = g.op("Slice", [g.weight(p + "embed_positions.weight", weights[p + "embed_positions.weight"]),
                               "offset", end, g.i64([0])])
    x = g.op("Add", [x, positions])
    # Causal mask [n, end]: token offset+i sees the positions 0..offset+i.
    first, last = g.op("Squeeze", ["offset"]), g.op("Squeeze", [end])
    query_pos = g.op("Unsqueeze", [g.op("Range", [first, last, g.i64(1)]), g.i64([1])])
    key_pos = g.op("Unsqueeze", [g.op("Range", [g.i64(0), last, g.i64(1)]), g.i64([0])])
    mask = g.op("Where", [g.op("Greater", [key_pos, query_pos]), g.f32(-np.inf), g.f32(0.0)])
    out_k, out_v = [], []
    for i in range(dims["n_text_layer"]):
        lp = f"{p}layers.{i}."
        layer = g.i64(i) if layout == "sherpa" else None  # (the heads layout gathers no layer)
        h = g.layer_norm(x, weights, lp + "self_attn_layer_norm")
        q = g.linear(h, weights, lp + "self_attn.q_proj", scale=scale)
        k = g.linear(h, weights, lp + "self_attn.k_proj", bias=False)
        v = g.linear(h, weights, lp + "self_attn.v_proj")
        if layout == "heads":
            # Only the positions before `offset` are read from the caches, and only the new
            # positions go out: the caller writes them into its caches at `offset`.
            seen = []
            for new, cache_in in ((k, "in_n_layer_self_k_cache"), (v, "in_n_layer_self_v_cache")):
                past = g.op("Slice", [cache_in, g.i64([i, 0]), g.op("Concat", [g.i64([i + 1]), "offset"], axis=0),
                                      g.i64([0, 2])])  # [1, N, offset, d]
                past = g.op("Squeeze", [past, g.i64([0])])
                seen.append(g.op("Concat", [past, new], axis=1))  # [N, offset + n, d]
            seen_k, seen_v = seen
            out_k.append(g.unsqueeze0(k))
            out_v.append(g.unsqueeze0(v))
        else:
            caches = []
            for new, cache_in in ((k, "in_n_layer_self_k_cache"), (v, "in_n_layer_self_v_cache")):
                cache = g.op("Gather", [cache_in, layer], axis=0)  # [N, n_text_ctx, d]
                before = g.op("Slice", [cache, g.i64([0]), "offset", g.i64([1])])
                after = g.op("Slice", [cache, end, g.i64([np.iinfo(np.int64).max]), g.i64([1])])
                caches.append(g.op("Concat", [before, new, after], axis=1))
            out_k.append(g.unsqueeze0(caches[0]))
            out_v.append(g.unsqueeze0(caches[1]))
            seen_k = g.op("Slice", [caches[0], g.i64([0]), end, g.i64([1])])
            seen_v = g.op("Slice", [caches[1], g.i64([0]), end, g.i64([1])])
        a = g.attention(q, seen_k, seen_v, n_head, hd, mask=mask)
        x = g.op("Add", [x, g.linear(a, weights, lp + "self_attn.out_proj")])
        h = g.layer_norm(x, weights, lp + "encoder_attn_layer_norm")
        q = g.linear(h, weights, lp + "encoder_attn.q_proj", scale=scale)
        if layout == "heads":
            k_name, v_name = cross_names(dims, layout)[i]
            a = g.attend(g.heads(q, n_head, hd, Q_PERM), k_name, v_name, d)
        else:
            (k_name, v_name), = cross_names(dims, layout)
            a = g.attention(q, g.op("Gather", [k_name, layer], axis=0),
                            g.op("Gather", [v_name, layer], axis=0), n_head, hd)
        x = g.op("Add", [x, g.linear(a, weights, lp + "encoder_attn.out_proj")])
        h = g.layer_norm(x, weights, lp + "final_layer_norm")
        x = g.op("Add", [x, g.mlp(h, weights, lp)])
    x = g.layer_norm(x, weights, p + "layer_norm")
    # logits = x @ embed_tokens.T, as a Gemm on the shared embedding (no transposed copy).
    flat = g.op("Reshape", [x, g.i64([-1, d])])
    logits = g.op("Gemm", [flat, embed], transB=1)
    out_shape = g.op("Concat", [g.op("Shape", ["tokens"]), g.i64([dims["n_vocab"]])], axis=0)
    g.op("Reshape", [logits, out_shape], outputs=["logits"])
    (k_out, v_out), = self_cache_outputs(layout)
    g.op("Concat", out_k, outputs=[k_out], axis=0)
    g.op("Concat", out_v, outputs=[v_out], axis=0)
    cache_shape = [dims["n_text_layer"], "N", dims["n_text_ctx"], d]
    out_shape = [dims["n_text_layer"], "N", "n_tokens", d] if layout == "heads" else cache_shape
    return _make_model(
        g,
        [helper.make_tensor_value_info("tokens", TensorProto.INT64, ["N", "n_tokens"]),
         helper.make_tensor_value_info("in_n_layer_self_k_cache", TensorProto.FLOAT, cache_shape),
         helper.make_tensor_value_info("in_n_layer_self_v_cache", TensorProto.FLOAT, cache_shape),
         *cross_tensors(dims, layout),
         helper.make_tensor_value_info("offset", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "n_tokens", dims["n_vocab"]]),
         helper.make_tensor_value_info(k_out, TensorProto.FLOAT, out_shape),
         helper.make_tensor_value_info(v_out, TensorProto.FLOAT, out_shape)],
        "whisper_decoder")


def _model_name(config):
    name = str(config.get("_name_or_path", "whisper")).rstrip("/").split("/")[-1]
    return name[len("whisper-"):] if name.startswith("whisper-") else name


def encoder_metadata(config, dims, ids):
    def joined(values):
        return ",".join(str(v) for v in values)

    meta = {
        "model_type": f"whisper-{_model_name(config)}",
        "version": "1",
        "maintainer": "kavrel",
        "converted_by": "kavrel scripts/model_convert/whisper_sherpa.py from the model hub checkpoint "
                        + str(config.get("_name_or_path", "")),
    }
    for key in ("n_mels", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_vocab",
                "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer"):
        meta[key] = dims[key]
    for key, value in ids.items():
        meta[key] = joined(value) if isinstance(value, list) else value
    return meta


def needs(layout="heads", quantize=None):
    """The Python packages beyond numpy and onnx that convert() with these options imports."""
    return ["onnxruntime"] if quantize else []


def convert(source, target, layout="heads", quantize=None):
    if layout not in LAYOUTS:
        raise ValueError(f"unknown layout {layout!r}; known: {', '.join(LAYOUTS)}")
    if quantize not in (None, *QUANTIZATIONS):
        raise ValueError(f"quantize is {quantize!r}, not one of {', '.join(QUANTIZATIONS)}")
    source, target = pathlib.Path(source), pathlib.Path(target)
    target.mkdir(parents=True, exist_ok=True)

    def read_json(name):
        return json.loads((source / name).read_text(encoding="utf-8"))

    config = read_json("config.json")
    generation = read_json("generation_config.json")
    vocab = read_json("vocab.json")
    added = read_json("added_tokens.json") if (source / "added_tokens.json").is_file() else {}
    dims = model_dims(config)
    ids = token_ids(config, generation, vocab, added)
    # The checkpoint's own types (a float16 one stays float16, read from the mapped file): each
    # weight is made float32 only as its graph takes it.
    weights = _load_safetensors_module().load(source / "model.safetensors", keep_dtype=True)
    embed = weights["model.decoder.embed_tokens.weight"]
    if embed.shape != (dims["n_vocab"], dims["n_text_state"]):
        raise ValueError(f"embed_tokens is {embed.shape}, the config says "
                         f"{(dims['n_vocab'], dims['n_text_state'])}")
    if "proj_out.weight" in weights and not np.array_equal(weights["proj_out.weight"], embed):
        raise ValueError("proj_out is not tied to embed_tokens; this converter uses embed_tokens for logits")

    metadata = encoder_metadata(config, dims, ids)
    if quantize:
        metadata["quantization"] = quantize
    import tempfile

    builds = (("encoder", lambda sink: build_encoder(weights, dims, metadata, layout, sink)),
              ("decoder", lambda sink: build_decoder(weights, dims, layout, sink)))
    for name, build in builds:
        # Each float graph is written first with its weights as external data beside it, as they are
        # made, and checked by path: a graph over protobuf's 2 GiB (large-v3-turbo's encoder) is
        # never one message, and the float weights are never all in memory at once.
        with tempfile.TemporaryDirectory(dir=target, prefix=f".{name}-float.") as scratch:
            plain = pathlib.Path(scratch) / f"{name}.onnx"
            with open(plain.with_name(plain.name + ".data"), "wb") as sink:
                model = build(sink)
            onnx.save(model, str(plain))
            del model
            onnx.checker.check_model(str(plain))
            if quantize:
                quantize_graph(plain, target / f"{name}.onnx", graph_quantization(quantize, name))
            else:
                _save_whole(plain, target / f"{name}.onnx")
    (target / "tokens.txt").write_text(tokens_txt(vocab, ids["eot"]), encoding="utf-8")


def _save_whole(plain, path):
    """The graph at `plain` (its weights external) as one file at `path`."""
    data = plain.with_name(plain.name + ".data")
    if data.stat().st_size >= PROTOBUF_LIMIT:
        raise ValueError(f"the float {plain.stem} holds {data.stat().st_size} bytes of weights, over the "
                         f"{PROTOBUF_LIMIT} one ONNX file can hold; convert it with --quantize")
    onnx.save(_load_whole(plain), str(path))


def _load_whole(plain):
    """The graph at `plain` with its external weights read in, each initializer as a graph built in
    memory has it (onnx.load leaves data_location set to its default)."""
    model = onnx.load(str(plain))
    for tensor in model.graph.initializer:
        tensor.ClearField("data_location")
    return model


# --- quantisation (ONNX Runtime's own tools) ---------------------------------------------------

def graph_quantization(quantize, name):
    """The quantisation of the graph `name` ("encoder", "decoder") under `quantize`: "int8-int4"
    is the encoder's of int8 and the decoder's of int4; int8 and int4 are the same in both."""
    modes = quantize.split("-")
    return modes[0] if name == "encoder" else modes[-1]


def quantized_linears(graph, mode):
    """The names of the MatMul nodes by a weight that quantize_graph quantises.
        int4: every linear layer of the audio encoder's and the text decoder's self-attention and
              feed-forward blocks
        int8: the audio encoder's self-attention projections and the first layer of its
              feed-forward blocks only. The second layer (fc2, whose input after the GELU holds
              values far beyond the rest, which one 8-bit scale per call loses) and the whole
              decoder cost words in 8 bits: on 96 files of the speech set Whisper tiny's WER went
              42.1 % (float) -> 60.3 % with every such layer in 8 bits, 45.9 % without fc2,
              46.3 % with the decoder alone and 43.8 % with this choice.
    Always float: the convolution stem, the cross-attention (the encoder's projections of the
    audio for the decoder, the decoder's queries and output over it), the attention products
    between activations and the logits (a Gemm on the token embedding, which the decoder's lookup
    shares)."""
    weights = {t.name for t in graph.initializer}
    chosen = []
    for n in graph.node:
        if n.op_type != "MatMul" or n.input[1] not in weights or "encoder_attn." in n.input[1]:
            continue
        if mode == "int8" and (not n.input[1].startswith("model.encoder.") or ".fc2." in n.input[1]):
            continue
        chosen.append(n.name)
    return chosen


def quantize_graph(plain, path, mode):
    """Writes the float graph saved at `plain` (its weights external beside it) with
    quantized_linears' weights quantised by onnxruntime.quantization to `path`, one file (a graph
    with none of them, int8's decoder, is written as it is).
        int8: quantize_dynamic: signed weights in 7 bits, one scale a column, activations
              quantised per call (MatMulInteger). 7 bits (reduce_range) because ONNX Runtime sums
              unsigned-by-signed 8-bit products in pairs into 16 bits on processors without VNNI,
              where a pair of full-range values overflows; with 7-bit weights none can, and every
              x86-64 processor computes the products alike
        int4: MatMulNBits: 4-bit symmetric weights in blocks of 32 along the input, multiplied
              with 8-bit activations (accuracy level 4)"""
    from onnxruntime.quantization import QuantType, quantize_dynamic
    from onnxruntime.quantization.matmul_4bits_quantizer import MatMul4BitsQuantizer

    plain, path = pathlib.Path(plain), pathlib.Path(path)
    model = onnx.load(str(plain), load_external_data=False)  # the nodes, and the weights' shapes
    nodes = quantized_linears(model.graph, mode)
    if not nodes:
        _save_whole(plain, path)
        return
    if mode == "int4":
        others = [n.name for n in model.graph.node if n.op_type == "MatMul" and n.name not in nodes]
        quantizer = MatMul4BitsQuantizer(_load_whole(plain), block_size=32, is_symmetric=True,
                                         accuracy_level=4, nodes_to_exclude=others, op_types_to_quantize=("MatMul",))
        quantizer.process()
        onnx.save(quantizer.model.model, str(path))
        return
    # quantize_dynamic holds its graph in memory twice over; it is given the graph in rounds of
    # nodes whose weights come to at most ROUND_BYTES, each round's weights read in and every other
    # float weight left out as a graph input of the same name and shape (so that large-v3-turbo's
    # 2.6 GB encoder is never in memory whole), and the weights left out are put back after it.
    rounds = _rounds(model.graph, nodes)
    scratch = plain.parent
    current = model
    for k, chosen in enumerate(rounds):
        held = _hold_out(current.graph, {n.input[1] for n in current.graph.node if n.name in chosen}, scratch)
        given, taken = scratch / f"round-{k}.onnx", scratch / f"round-{k}.quantized.onnx"
        onnx.save(current, str(given))
        del current
        quantize_dynamic(str(given), str(taken), op_types_to_quantize=["MatMul"], nodes_to_quantize=chosen,
                         weight_type=QuantType.QInt8, per_channel=True, reduce_range=True,
                         extra_options={"MatMulConstBOnly": True})
        given.unlink()
        current = onnx.load(str(taken))
        taken.unlink()
        _put_back(current.graph, held, scratch if k == len(rounds) - 1 else None)
    quantized = current
    # quantize_dynamic turns every Gemm into a MatMul and transposes a transB weight in place,
    # assuming no other node reads it; the logits' Gemm shares the token embedding with the
    # decoder's lookup, so the embedding and the Gemm are put back as they were.
    graph = quantized.graph
    gemms = {n.name + "_MatMul": n for n in model.graph.node if n.op_type == "Gemm"}
    kept = [next((g for name, g in gemms.items() if name == n.name), n) for n in graph.node]
    del graph.node[:]
    graph.node.extend(kept)
    shared = {g.input[1] for g in gemms.values()}
    for i, init in enumerate(graph.initializer):
        if init.name in shared and tuple(init.dims) != tuple(_initializer_dims(model.graph, init.name)):
            graph.initializer[i].CopyFrom(numpy_helper.from_array(numpy_helper.to_array(init).T.copy(), init.name))
    # Its shape inference also leaves value_info that does not hold for every decoding step; the
    # runtime infers shapes itself.
    del graph.value_info[:]
    if quantized.ByteSize() >= PROTOBUF_LIMIT:
        raise ValueError(f"the quantised {plain.stem} is over the {PROTOBUF_LIMIT} bytes one ONNX file can hold")
    onnx.save(quantized, str(path))
    del quantized, graph
    onnx.checker.check_model(str(path))


# The most bytes of float weights one round of quantize_dynamic reads in (see quantize_graph).
ROUND_BYTES = 512 * 1024 * 1024


def _rounds(graph, nodes):
    """`nodes` (MatMul names) in graph order, in rounds whose weights come to at most ROUND_BYTES
    (a node over that alone is a round of its own)."""
    sizes = {t.name: int(np.prod(t.dims, dtype=np.int64)) * 4 for t in graph.initializer}
    chosen = set(nodes)
    rounds, total = [[]], 0
    for n in graph.node:
        if n.name not in chosen:
            continue
        size = sizes.get(n.input[1], 0)
        if rounds[-1] and total + size > ROUND_BYTES:
            rounds.append([])
            total = 0
        rounds[-1].append(n.name)
        total += size
    return rounds


def _hold_out(graph, wanted, folder):
    """Reads in the external weights named in `wanted` (from `folder`) and takes every other
    external weight but those a Gemm reads out of `graph`'s initializers into graph inputs of the
    same names, types and shapes; returns the weights taken out, in their order."""
    gemm_inputs = {i for n in graph.node if n.op_type == "Gemm" for i in n.input}
    kept, held = [], []
    for tensor in graph.initializer:
        if not external_data_helper.uses_external_data(tensor):
            kept.append(tensor)
        elif tensor.name in wanted or tensor.name in gemm_inputs:
            external_data_helper.load_external_data_for_tensor(tensor, str(folder))
            tensor.ClearField("data_location")
            del tensor.external_data[:]
            kept.append(tensor)
        else:
            held.append(tensor)
    held = [TensorProto.FromString(t.SerializeToString()) for t in held]
    kept = [TensorProto.FromString(t.SerializeToString()) for t in kept]
    del graph.initializer[:]
    graph.initializer.extend(kept)
    graph.input.extend(helper.make_tensor_value_info(t.name, t.data_type, list(t.dims)) for t in held)
    return held


def _put_back(graph, held, folder):
    """Puts the weights _hold_out took out back among `graph`'s initializers in place of their
    graph inputs, read in from `folder` (None: left external)."""
    names = {t.name for t in held}
    inputs = [i for i in graph.input if i.name not in names]
    del graph.input[:]
    graph.input.extend(inputs)
    for tensor in held:
        if folder is not None:
            external_data_helper.load_external_data_for_tensor(tensor, str(folder))
            tensor.ClearField("data_location")
            del tensor.external_data[:]
        graph.initializer.append(tensor)


def _initializer_dims(graph, name):
    return next(t.dims for t in graph.initializer if t.name == name)


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="Whisper checkpoint -> encoder.onnx, decoder.onnx, tokens.txt")
    parser.add_argument("source")
    parser.add_argument("target")
    parser.add_argument("--layout", choices=LAYOUTS, default="heads")
    parser.add_argument("--quantize", choices=QUANTIZATIONS)
    args = parser.parse_args()
    convert(args.source, args.target, args.layout, args.quantize)
