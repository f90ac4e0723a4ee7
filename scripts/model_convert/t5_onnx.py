#!/usr/bin/python3
"""Turns a T5 v1.0 or v1.1 (FLAN-T5) checkpoint (safetensors) into the on-device translator's model folder.

    convert(source, target, directions=None, quantize=None)
        source: config.json, model.safetensors, tokenizer.json, spiece.model

Written into target (FP32; with quantize, the same graphs as {name}_quantized.onnx instead):
    encoder_model.onnx              input_ids, attention_mask [batch, src] -> last_hidden_state
    decoder_model.onnx              input_ids [batch, dec], encoder_hidden_states, encoder_attention_mask
                                    -> logits, present.{i}.{decoder,encoder}.{key,value}
    decoder_with_past_model.onnx    encoder_attention_mask, input_ids [batch, 1],
                                    past_key_values.{i}.{decoder,encoder}.{key,value}
                                    -> logits, present.{i}.decoder.{key,value}
    tokenizer.json                  the source's, with the model type spelled out
    spiece.model                    the source's
    config.json                     the source's, with num_decoder_layers filled in; with directions
                                    (["de-en", ...]) its task_specific_params name only those
                                    translation directions, each with its "translate X to Y: " prefix

The graphs are built from the weights with onnx.helper and numpy alone (no deep-learning
framework): RMS layer norm without mean or bias, unscaled attention, the bucketed relative
position bias of the first layer of each stack shared by all its layers, and the feed-forward of
the config's feed_forward_proj: ReLU (T5 v1.0) or gated GELU (T5 v1.1: GELU with the tanh
approximation of wi_0's output times wi_1's). Tied embeddings (T5 v1.0) are scaled by
d_model ** -0.5 before the output projection; an untied lm_head (tie_word_embeddings false) is used
as it is. The decoder with past takes its position from the length of the cached decoder keys.
Opset 17, IR version 8. quantize ("int8" or "int4", see quantize_graph) uses ONNX Runtime's own
quantisation tools (the onnxruntime package; needs() names it for scripts/fetch-models).

Run directly to convert, or to check a converted FP32 folder against the numpy forward pass of the
same weights:
    t5_onnx.py SOURCE TARGET [--directions de-en,fr-en] [--quantize int8|int4]
    t5_onnx.py check SOURCE TARGET [TEXT...]     (needs the onnxruntime Python package)
"""
import importlib.util
import json
import math
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64
NEG = -1.0e9  # the additive mask of a position that must not be attended to
MAX_DISTANCE_CLIP = 128  # relative distances at or past max_distance all fall into the last bucket


# ---- safetensors


def read_safetensors(path):
    """The tensors of a safetensors file as float32 numpy arrays, by name (safetensors_np.py beside
    this file reads them)."""
    here = pathlib.Path(__file__).resolve().parent / "safetensors_np.py"
    spec = importlib.util.spec_from_file_location("kavrel_safetensors_np", here)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return {name: np.asarray(array, dtype=np.float32) for name, array in module.load(path).items()}


# ---- model description

class T5Config:
    def __init__(self, doc):
        if doc.get("model_type") != "t5":
            raise ValueError(f"model_type is {doc.get('model_type')!r}, not 't5'")
        proj = doc.get("feed_forward_proj", "relu")
        if proj not in ("relu", "gated-gelu"):
            raise ValueError(f"feed_forward_proj {proj!r} is neither T5 v1.0's 'relu' nor T5 v1.1's 'gated-gelu'")
        self.gated = proj == "gated-gelu"
        self.d_model = int(doc["d_model"])
        self.d_kv = int(doc["d_kv"])
        self.d_ff = int(doc["d_ff"])
        self.heads = int(doc["num_heads"])
        self.layers = int(doc["num_layers"])
        self.decoder_layers = int(doc.get("num_decoder_layers") or doc["num_layers"])
        self.buckets = int(doc.get("relative_attention_num_buckets", 32))
        self.max_distance = int(doc.get("relative_attention_max_distance", 128))
        self.eps = float(doc.get("layer_norm_epsilon", 1e-6))
        self.vocab = int(doc["vocab_size"])
        self.tied = bool(doc.get("tie_word_embeddings", True))
        if self.max_distance != MAX_DISTANCE_CLIP:
            raise ValueError(f"relative_attention_max_distance {self.max_distance} is not {MAX_DISTANCE_CLIP}")


def relative_bucket(relative, bidirectional, num_buckets, max_distance):
    """The bucket of each relative position (memory minus query), as T5 computes it in float32."""
    relative = np.asarray(relative, dtype=np.int64)
    ret = np.zeros_like(relative)
    if bidirectional:
        num_buckets //= 2
        ret += (relative > 0).astype(np.int64) * num_buckets
        n = np.abs(relative)
    else:
        n = -np.minimum(relative, 0)
    max_exact = num_buckets // 2
    is_small = n < max_exact
    with np.errstate(divide="ignore"):
        scaled = (np.log(n.astype(np.float32) / np.float32(max_exact)) / np.float32(math.log(max_distance / max_exact))
                  * np.float32(num_buckets - max_exact))
    large = max_exact + np.where(is_small, 0, scaled).astype(np.int64)
    large = np.minimum(large, num_buckets - 1)
    return ret + np.where(is_small, n, large)


# ---- graph building

class Graph:
    """Nodes and initializers under unique names."""

    def __init__(self):
        self.nodes, self.inits, self._n = [], [], 0

    def name(self, hint):
        self._n += 1
        return f"{hint}_{self._n}"

    def const(self, array, hint="c"):
        name = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), name=name))
        return name

    def op(self, op_type, inputs, hint=None, out=None, **attrs):
        out = out or self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], **attrs))
        return out


class Builder:
    def __init__(self, cfg, weights, graph):
        self.cfg, self.w, self.g = cfg, weights, graph
        self.inner = cfg.heads * cfg.d_kv
        g = graph
        self.axis_last = g.const(np.array([-1], np.int64), "axis_last")
        self.heads_shape = g.const(np.array([0, -1, cfg.heads, cfg.d_kv], np.int64), "heads_shape")
        self.merge_shape = g.const(np.array([0, -1, self.inner], np.int64), "merge_shape")
        self.eps = g.const(np.array(cfg.eps, np.float32), "eps")
        self.one_f = g.const(np.array(1.0, np.float32), "one_f")
        self.neg = g.const(np.array(NEG, np.float32), "neg")
        self.zero_i = g.const(np.array(0, np.int64), "zero_i")
        self.one_i = g.const(np.array(1, np.int64), "one_i")
        self.axes12 = g.const(np.array([1, 2], np.int64), "axes12")
        self.axis0 = g.const(np.array([0], np.int64), "axis0")
        self.axis1 = g.const(np.array([1], np.int64), "axis1")
        self._linear = {}

    def weight_t(self, key):
        """A linear layer's weight, transposed to [in, out], stored once per graph."""
        if key not in self._linear:
            self._linear[key] = self.g.const(self.w[key].T.astype(np.float32), "w")
        return self._linear[key]

    def linear(self, x, key):
        return self.g.op("MatMul", [x, self.weight_t(key)])

    def rms_norm(self, x, key):
        g = self.g
        var = g.op("ReduceMean", [g.op("Mul", [x, x])], axes=[-1], keepdims=1)
        inv = g.op("Reciprocal", [g.op("Sqrt", [g.op("Add", [var, self.eps])])])
        return g.op("Mul", [g.op("Mul", [x, inv]), g.const(self.w[key], "ln")])

    def split_heads(self, x):
        return self.g.op("Transpose", [self.g.op("Reshape", [x, self.heads_shape])], perm=[0, 2, 1, 3])

    def attend(self, q, k, v, bias, o_key):
        """softmax(q k^T + bias) v for [batch, heads, len, d_kv] tensors, merged and projected."""
        g = self.g
        scores = g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 1, 3, 2])])
        probs = g.op("Softmax", [g.op("Add", [scores, bias])], axis=-1)
        ctx = g.op("Transpose", [g.op("MatMul", [probs, v])], perm=[0, 2, 1, 3])
        return self.linear(g.op("Reshape", [ctx, self.merge_shape]), o_key)

    def padding_bias(self, mask):
        """[batch, src] int64 mask -> [batch, 1, 1, src] additive bias."""
        g = self.g
        keep = g.op("Cast", [mask], to=FLOAT)
        blocked = g.op("Sub", [self.one_f, keep])
        return g.op("Unsqueeze", [g.op("Mul", [blocked, self.neg]), self.axes12])

    def feed_forward(self, h, prefix):
        g = self.g
        x = self.rms_norm(h, prefix + ".layer_norm.weight")
        if self.cfg.gated:
            gate = self.gelu_tanh(self.linear(x, prefix + ".DenseReluDense.wi_0.weight"))
            x = g.op("Mul", [gate, self.linear(x, prefix + ".DenseReluDense.wi_1.weight")])
        else:
            x = g.op("Relu", [self.linear(x, prefix + ".DenseReluDense.wi.weight")])
        return g.op("Add", [h, self.linear(x, prefix + ".DenseReluDense.wo.weight")])

    def gelu_tanh(self, x):
        """GELU with the tanh approximation: 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3)))."""
        g = self.g
        cube = g.op("Mul", [g.op("Mul", [x, x]), x])
        inner = g.op("Add", [x, g.op("Mul", [cube, g.const(np.array(0.044715, np.float32), "gelu_k")])])
        t = g.op("Tanh", [g.op("Mul", [inner, g.const(np.array(math.sqrt(2.0 / math.pi), np.float32), "gelu_c")])])
        half = g.op("Mul", [x, g.const(np.array(0.5, np.float32), "half")])
        return g.op("Mul", [half, g.op("Add", [t, self.one_f])])

    def length_of(self, tensor, axis):
        """Dimension `axis` of a tensor as an int64 scalar."""
        g = self.g
        return g.op("Gather", [g.op("Shape", [tensor]), g.const(np.array(axis, np.int64), "dim")], axis=0)

    def bias_table(self, key, bidirectional):
        """The per-head bias of every clipped relative distance: [distances, heads]."""
        cfg = self.cfg
        if bidirectional:
            relative = np.arange(-MAX_DISTANCE_CLIP, MAX_DISTANCE_CLIP + 1)
        else:
            relative = -np.arange(0, MAX_DISTANCE_CLIP + 1)  # memory minus query, never positive
        buckets = relative_bucket(relative, bidirectional, cfg.buckets, cfg.max_distance)
        return self.g.const(self.w[key][buckets].astype(np.float32), "rel_bias")

    def embed(self, ids):
        return self.g.op("Gather", [self.embedding(), ids], axis=0)

    def embedding(self):
        if not hasattr(self, "_embedding"):
            self._embedding = self.g.const(self.w["shared.weight"], "shared")
        return self._embedding


def bias_from_distances(b, table, index):
    """table rows picked by an int64 [q, k] index -> [1, heads, q, k]."""
    g = b.g
    picked = g.op("Gather", [table, index], axis=0)  # [q, k, heads]
    return g.op("Unsqueeze", [g.op("Transpose", [picked], perm=[2, 0, 1]), b.axis0])


def encoder_graph(cfg, w):
    g = Graph()
    b = Builder(cfg, w, g)
    h = b.embed("input_ids")
    s = b.length_of("input_ids", 1)
    pos = g.op("Range", [b.zero_i, s, b.one_i])
    # relative[i, j] = j - i, clipped, shifted to a table row
    relative = g.op("Sub", [g.op("Unsqueeze", [pos, b.axis0]), g.op("Unsqueeze", [pos, b.axis1])])
    clip = g.const(np.array(MAX_DISTANCE_CLIP, np.int64), "clip")
    clipped = g.op("Max", [g.op("Min", [relative, clip]), g.const(np.array(-MAX_DISTANCE_CLIP, np.int64), "nclip")])
    index = g.op("Add", [clipped, clip])
    table = b.bias_table("encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", True)
    bias = g.op("Add", [bias_from_distances(b, table, index), b.padding_bias("attention_mask")])
    for i in range(cfg.layers):
        p = f"encoder.block.{i}.layer.0"
        x = b.rms_norm(h, p + ".layer_norm.weight")
        q, k, v = (b.split_heads(b.linear(x, f"{p}.SelfAttention.{n}.weight")) for n in "qkv")
        h = g.op("Add", [h, b.attend(q, k, v, bias, p + ".SelfAttention.o.weight")])
        h = b.feed_forward(h, f"encoder.block.{i}.layer.1")
    b.g.nodes.append(helper.make_node("Identity", [b.rms_norm(h, "encoder.final_layer_norm.weight")],
                                      ["last_hidden_state"]))
    inputs = [helper.make_tensor_value_info("input_ids", INT64, ["batch", "src"]),
              helper.make_tensor_value_info("attention_mask", INT64, ["batch", "src"])]
    outputs = [helper.make_tensor_value_info("last_hidden_state", FLOAT, ["batch", "src", cfg.d_model])]
    return finish(g, "t5_encoder", inputs, outputs)


def lm_head(b, h):
    g, cfg = b.g, b.cfg
    x = b.rms_norm(h, "decoder.final_layer_norm.weight")
    if cfg.tied:
        x = g.op("Mul", [x, g.const(np.array(cfg.d_model ** -0.5, np.float32), "scale")])
        head = g.op("Transpose", [b.embedding()], perm=[1, 0])
    else:
        head = b.weight_t("lm_head.weight")
    return g.op("MatMul", [x, head], out="logits")


def decoder_graph(cfg, w, with_past):
    g = Graph()
    b = Builder(cfg, w, g)
    h = b.embed("input_ids")
    table = b.bias_table("decoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", False)
    clip = g.const(np.array(MAX_DISTANCE_CLIP, np.int64), "clip")
    if with_past:
        # One query at position P (the cached length) against keys 0..P: distance P - j.
        past = b.length_of("past_key_values.0.decoder.key", 2)
        keys = g.op("Range", [b.zero_i, g.op("Add", [past, b.one_i]), b.one_i])
        distance = g.op("Unsqueeze", [g.op("Sub", [past, keys]), b.axis0])  # [1, P + 1]
        self_bias = bias_from_distances(b, table, g.op("Min", [distance, clip]))
    else:
        t = b.length_of("input_ids", 1)
        pos = g.op("Range", [b.zero_i, t, b.one_i])
        # relative[i, j] = j - i; a later key (relative > 0) is masked out
        relative = g.op("Sub", [g.op("Unsqueeze", [pos, b.axis0]), g.op("Unsqueeze", [pos, b.axis1])])
        distance = g.op("Max", [g.op("Neg", [relative]), b.zero_i])
        bias = bias_from_distances(b, table, g.op("Min", [distance, clip]))
        future = g.op("Cast", [g.op("Greater", [relative, b.zero_i])], to=FLOAT)
        causal = g.op("Unsqueeze", [g.op("Mul", [future, b.neg]), g.const(np.array([0, 1], np.int64), "axes01")])
        self_bias = g.op("Add", [bias, causal])
    cross_bias = b.padding_bias("encoder_attention_mask")

    outputs = [helper.make_tensor_value_info("logits", FLOAT, ["batch", "dec", cfg.vocab])]
    kv_dims = {"decoder": ["batch", cfg.heads, "dec_total", cfg.d_kv], "encoder": ["batch", cfg.heads, "src", cfg.d_kv]}
    past_inputs = []
    for i in range(cfg.decoder_layers):
        p = f"decoder.block.{i}"
        x = b.rms_norm(h, p + ".layer.0.layer_norm.weight")
        q, k, v = (b.split_heads(b.linear(x, f"{p}.layer.0.SelfAttention.{n}.weight")) for n in "qkv")
        if with_past:
            k = g.op("Concat", [f"past_key_values.{i}.decoder.key", k], axis=2)
            v = g.op("Concat", [f"past_key_values.{i}.decoder.value", v], axis=2)
        h = g.op("Add", [h, b.attend(q, k, v, self_bias, p + ".layer.0.SelfAttention.o.weight")])
        for part, tensor in (("key", k), ("value", v)):
            g.op("Identity", [tensor], out=f"present.{i}.decoder.{part}")
            outputs.append(helper.make_tensor_value_info(f"present.{i}.decoder.{part}", FLOAT, kv_dims["decoder"]))

        x = b.rms_norm(h, p + ".layer.1.layer_norm.weight")
        q = b.split_heads(b.linear(x, p + ".layer.1.EncDecAttention.q.weight"))
        if with_past:
            ek, ev = f"past_key_values.{i}.encoder.key", f"past_key_values.{i}.encoder.value"
        else:
            ek = b.split_heads(b.linear("encoder_hidden_states", p + ".layer.1.EncDecAttention.k.weight"))
            ev = b.split_heads(b.linear("encoder_hidden_states", p + ".layer.1.EncDecAttention.v.weight"))
            for part, tensor in (("key", ek), ("value", ev)):
                g.op("Identity", [tensor], out=f"present.{i}.encoder.{part}")
                outputs.append(helper.make_tensor_value_info(f"present.{i}.encoder.{part}", FLOAT, kv_dims["encoder"]))
        h = g.op("Add", [h, b.attend(q, ek, ev, cross_bias, p + ".layer.1.EncDecAttention.o.weight")])
        h = b.feed_forward(h, p + ".layer.2")
        for side in ("decoder", "encoder"):
            dims = ["batch", cfg.heads, "past", cfg.d_kv] if side == "decoder" else kv_dims["encoder"]
            for part in ("key", "value"):
                past_inputs.append(helper.make_tensor_value_info(f"past_key_values.{i}.{side}.{part}", FLOAT, dims))
    lm_head(b, h)

    if with_past:
        inputs = [helper.make_tensor_value_info("encoder_attention_mask", INT64, ["batch", "src"]),
                  helper.make_tensor_value_info("input_ids", INT64, ["batch", 1])] + past_inputs
        outputs[0] = helper.make_tensor_value_info("logits", FLOAT, ["batch", 1, cfg.vocab])
    else:
        inputs = [helper.make_tensor_value_info("input_ids", INT64, ["batch", "dec"]),
                  helper.make_tensor_value_info("encoder_hidden_states", FLOAT, ["batch", "src", cfg.d_model]),
                  helper.make_tensor_value_info("encoder_attention_mask", INT64, ["batch", "src"])]
    return finish(g, "t5_decoder_with_past" if with_past else "t5_decoder", inputs, outputs)


def finish(g, name, inputs, outputs):
    used = {name for node in g.nodes for name in node.input}
    graph = helper.make_graph(g.nodes, name, inputs, outputs, initializer=[t for t in g.inits if t.name in used])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="kavrel-t5-onnx")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


# ---- conversion

def load_source(source):
    source = pathlib.Path(source)
    doc = json.loads((source / "config.json").read_text(encoding="utf-8"))
    cfg = T5Config(doc)
    weights = read_safetensors(source / "model.safetensors")
    if "shared.weight" not in weights:
        raise ValueError("model.safetensors has no shared.weight")
    if not cfg.tied and "lm_head.weight" not in weights:
        raise ValueError("untied model without lm_head.weight")
    return doc, cfg, weights


def write_tokenizer(source, target):
    """tokenizer.json with its model's type spelled out: older files leave "type" out of a
    Unigram model (a list vocabulary with unk_id), and the engine's tokenizer reads the type."""
    doc = json.loads(pathlib.Path(source).read_text(encoding="utf-8"))
    model = doc.get("model")
    if not isinstance(model, dict):
        raise ValueError(f"{source}: no tokenizer model")
    if "type" not in model:
        if not (isinstance(model.get("vocab"), list) and "unk_id" in model):
            raise ValueError(f"{source}: tokenizer model without a type is not a Unigram model")
        doc["model"] = {"type": "Unigram", **model}
    pathlib.Path(target).write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")


LANGUAGES = {"en": "English", "de": "German", "fr": "French", "ro": "Romanian", "es": "Spanish"}
GRAPHS = ("encoder_model", "decoder_model", "decoder_with_past_model")
# The onnxruntime package a quantised conversion needs (scripts/fetch-models installs it).
QUANTIZE_NEEDS = ("onnxruntime",)


def needs(directions=None, quantize=None):
    """The Python packages beyond numpy and onnx that convert() with these options imports."""
    return list(QUANTIZE_NEEDS) if quantize else []


def task_params(directions):
    """config.json's "task_specific_params" for the translation directions ("de-en", ...) a model serves."""
    params = {}
    for direction in directions:
        source, _, target = direction.partition("-")
        if source not in LANGUAGES or target not in LANGUAGES or source == target:
            raise ValueError(f"direction {direction!r} is not two of {', '.join(LANGUAGES)} joined by '-'")
        params[f"translation_{source}_to_{target}"] = {
            "prefix": f"translate {LANGUAGES[source]} to {LANGUAGES[target]}: "}
    return params


def convert(source, target, directions=None, quantize=None):
    """directions: when given, config.json's task_specific_params names only these translation
    directions (the engine chooses a model for a language pair by them). quantize: "int8" or "int4"
    writes only {graph}_quantized.onnx files (see quantize_graph)."""
    source, target = pathlib.Path(source), pathlib.Path(target)
    if quantize not in (None, "int8", "int4"):
        raise ValueError(f"quantize is {quantize!r}, not 'int8' or 'int4'")
    doc, cfg, weights = load_source(source)
    target.mkdir(parents=True, exist_ok=True)
    builders = {"encoder_model": lambda: encoder_graph(cfg, weights),
                "decoder_model": lambda: decoder_graph(cfg, weights, with_past=False),
                "decoder_with_past_model": lambda: decoder_graph(cfg, weights, with_past=True)}
    for name in GRAPHS:
        model = builders[name]()
        if quantize:
            quantize_graph(model, target / f"{name}_quantized.onnx", quantize, cfg)
        else:
            onnx.save(model, str(target / f"{name}.onnx"))
        del model
    write_tokenizer(source / "tokenizer.json", target / "tokenizer.json")
    # The SentencePiece model as it comes, for readers that tokenise with it.
    (target / "spiece.model").write_bytes((source / "spiece.model").read_bytes())
    doc = dict(doc)
    doc["num_decoder_layers"] = cfg.decoder_layers
    doc.setdefault("eos_token_id", 1)
    doc.setdefault("decoder_start_token_id", 0)
    if directions is not None:
        doc["task_specific_params"] = task_params(directions)
    (target / "config.json").write_text(json.dumps(doc, indent=2) + "\n", encoding="utf-8")


# ---- quantisation (ONNX Runtime's own tools)

def quantize_graph(model, path, mode, cfg):
    """Writes `model` quantised with onnxruntime.quantization to `path`. Only weights are quantised:
    the MatMuls by a weight and the Gather of the token embedding (signed 7-bit per column, see
    below); the relative position bias tables and the attention between activations stay float.
    The 8-bit weights keep to 7 bits (reduce_range): ONNX Runtime multiplies unsigned 8-bit
    activations by signed 8-bit weights in pairs summed into 16 bits on processors without VNNI
    (AVX2, AVX-512 without VNNI), and a pair of full-range values overflows that sum; with 7-bit
    weights no pair can (255 * 64 * 2 < 32768), so every x86-64 processor computes the same
    integer products VNNI's 32-bit sums give. Full 8-bit weights there turned a quarter of FLAN-T5
    small's lines into unrelated English (bench/mt/README.md).
        int8: quantize_dynamic: 8-bit weights, activations quantised per call (MatMulInteger), but
              for the feed-forward's output projection, whose input holds outliers far beyond the
              rest of its values in T5 v1.1 (one 8-bit scale per call loses the rest of them:
              FLAN-T5's chrF fell by 8 points or more): there 4-bit weights in blocks of 16
              along the input (MatMulNBits), multiplied in float.
        int4: MatMulNBits for every MatMul by a weight but the output projection to the vocabulary:
              4-bit symmetric weights in blocks of 32, multiplied with 8-bit activations (accuracy
              level 4). The output projection keeps 8-bit weights per column (MatMulInteger): in
              4 bits it tipped close choices between two words, "left" into "right" among them
              (bench/mt/README.md), for about 25 MB more."""
    import tempfile
    from onnxruntime.quantization import QuantType, quantize_dynamic
    from onnxruntime.quantization.matmul_4bits_quantizer import MatMul4BitsQuantizer

    graph = model.graph
    shapes = {t.name: tuple(t.dims) for t in graph.initializer}
    for i, node in enumerate(graph.node):
        node.name = node.name or f"{node.op_type.lower()}_{i}"
    matmuls = [n.name for n in graph.node if n.op_type == "MatMul" and n.input[1] in shapes]
    ff_out = [n.name for n in graph.node if n.name in matmuls and shapes[n.input[1]] == (cfg.d_ff, cfg.d_model)]
    embedding = [n.name for n in graph.node if n.op_type == "Gather" and n.input[0].startswith("shared_")]
    head = [n.name for n in graph.node if n.name in matmuls and shapes[n.input[1]] == (cfg.d_model, cfg.vocab)]
    if mode == "int4":
        nbits, block, accuracy = [name for name in matmuls if name not in head], 32, 4
    else:
        nbits, block, accuracy = ff_out, 16, None
    with tempfile.TemporaryDirectory(dir=path.parent) as scratch:
        plain = pathlib.Path(scratch) / "plain.onnx"
        if nbits:
            quantizer = MatMul4BitsQuantizer(model, block_size=block, is_symmetric=True, accuracy_level=accuracy,
                                             nodes_to_include=nbits, op_types_to_quantize=("NoOtherOp",))
            quantizer.process()
            model = quantizer.model.model
        onnx.save(model, str(plain))
        int8 = [name for name in matmuls if name not in nbits] + embedding
        quantize_dynamic(str(plain), str(path), op_types_to_quantize=["MatMul", "Gather"], nodes_to_quantize=int8,
                         weight_type=QuantType.QInt8, per_channel=True, reduce_range=True,
                         extra_options={"MatMulConstBOnly": True})


# ---- numpy reference (for `check`)

def _rms(x, weight, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * weight


def _feed_forward(cfg, w, prefix, x):
    dense = prefix + ".DenseReluDense."
    if cfg.gated:
        a = x @ w[dense + "wi_0.weight"].T
        gate = 0.5 * a * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (a + 0.044715 * a ** 3)))
        return (gate * (x @ w[dense + "wi_1.weight"].T)) @ w[dense + "wo.weight"].T
    return np.maximum(x @ w[dense + "wi.weight"].T, 0) @ w[dense + "wo.weight"].T


def _heads(x, cfg):
    return x.reshape(x.shape[0], x.shape[1], cfg.heads, cfg.d_kv).transpose(0, 2, 1, 3)


def _attn(q, k, v, bias, wo):
    s = q @ k.transpose(0, 1, 3, 2) + bias
    s = np.exp(s - s.max(-1, keepdims=True))
    p = s / s.sum(-1, keepdims=True)
    ctx = (p @ v).transpose(0, 2, 1, 3)
    return ctx.reshape(ctx.shape[0], ctx.shape[1], -1) @ wo.T


def _position_bias(w, key, qlen, klen, bidirectional, cfg, offset=0):
    ctx = np.arange(qlen)[:, None] + offset
    mem = np.arange(klen)[None, :]
    buckets = relative_bucket(mem - ctx, bidirectional, cfg.buckets, cfg.max_distance)
    return w[key][buckets].transpose(2, 0, 1)[None]


def reference_encoder(cfg, w, ids, mask):
    h = w["shared.weight"][ids]
    bias = _position_bias(w, "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", ids.shape[1],
                          ids.shape[1], True, cfg) + ((1.0 - mask[:, None, None, :]) * NEG)
    for i in range(cfg.layers):
        p = f"encoder.block.{i}.layer"
        x = _rms(h, w[p + ".0.layer_norm.weight"], cfg.eps)
        q, k, v = (_heads(x @ w[f"{p}.0.SelfAttention.{n}.weight"].T, cfg) for n in "qkv")
        h = h + _attn(q, k, v, bias, w[p + ".0.SelfAttention.o.weight"])
        h = h + _feed_forward(cfg, w, p + ".1", _rms(h, w[p + ".1.layer_norm.weight"], cfg.eps))
    return _rms(h, w["encoder.final_layer_norm.weight"], cfg.eps).astype(np.float32)


def reference_decoder(cfg, w, ids, hidden, mask):
    """Logits of every decoder position, [batch, dec, vocab]."""
    t = ids.shape[1]
    h = w["shared.weight"][ids]
    causal = np.triu(np.full((t, t), NEG, np.float32), 1)[None, None]
    self_bias = _position_bias(w, "decoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", t, t,
                               False, cfg) + causal
    cross_bias = (1.0 - mask[:, None, None, :]) * NEG
    for i in range(cfg.decoder_layers):
        p = f"decoder.block.{i}.layer"
        x = _rms(h, w[p + ".0.layer_norm.weight"], cfg.eps)
        q, k, v = (_heads(x @ w[f"{p}.0.SelfAttention.{n}.weight"].T, cfg) for n in "qkv")
        h = h + _attn(q, k, v, self_bias, w[p + ".0.SelfAttention.o.weight"])
        x = _rms(h, w[p + ".1.layer_norm.weight"], cfg.eps)
        q = _heads(x @ w[p + ".1.EncDecAttention.q.weight"].T, cfg)
        k = _heads(hidden @ w[p + ".1.EncDecAttention.k.weight"].T, cfg)
        v = _heads(hidden @ w[p + ".1.EncDecAttention.v.weight"].T, cfg)
        h = h + _attn(q, k, v, cross_bias, w[p + ".1.EncDecAttention.o.weight"])
        h = h + _feed_forward(cfg, w, p + ".2", _rms(h, w[p + ".2.layer_norm.weight"], cfg.eps))
    x = _rms(h, w["decoder.final_layer_norm.weight"], cfg.eps)
    if cfg.tied:
        return (x * cfg.d_model ** -0.5) @ w["shared.weight"].T
    return x @ w["lm_head.weight"].T


def check(source, target, ids, eos):
    """Greedy decoding of `ids` by the numpy reference and by the three ONNX graphs (with and without
    the cache); raises when the logits differ beyond float noise or the tokens differ. Returns the tokens."""
    import onnxruntime as ort
    _, cfg, w = load_source(source)
    target = pathlib.Path(target)
    sessions = {n: ort.InferenceSession(str(target / f"{n}.onnx"), providers=["CPUExecutionProvider"])
                for n in ("encoder_model", "decoder_model", "decoder_with_past_model")}
    ids = np.array([ids], np.int64)
    mask = np.ones_like(ids)
    ref_hidden = reference_encoder(cfg, w, ids, mask)
    (hidden,) = sessions["encoder_model"].run(["last_hidden_state"], {"input_ids": ids, "attention_mask": mask})
    np.testing.assert_allclose(hidden, ref_hidden, rtol=1e-3, atol=1e-4)

    dec_out = [o.name for o in sessions["decoder_model"].get_outputs()]
    past_in = [i.name for i in sessions["decoder_with_past_model"].get_inputs() if i.name.startswith("past_")]
    past_out = [o.name for o in sessions["decoder_with_past_model"].get_outputs()]
    sequence, cache = [0], None
    for _ in range(64):
        ref = reference_decoder(cfg, w, np.array([sequence], np.int64), ref_hidden, mask)[0, -1]
        full = sessions["decoder_model"].run(["logits"], {"input_ids": np.array([sequence], np.int64),
                                                          "encoder_hidden_states": hidden,
                                                          "encoder_attention_mask": mask})[0][0, -1]
        np.testing.assert_allclose(full, ref, rtol=1e-3, atol=2e-3)
        if cache is None:
            outs = sessions["decoder_model"].run(dec_out, {"input_ids": np.array([[sequence[-1]]], np.int64),
                                                           "encoder_hidden_states": hidden,
                                                           "encoder_attention_mask": mask})
            named = dict(zip(dec_out, outs))
        else:
            feeds = {"input_ids": np.array([[sequence[-1]]], np.int64), "encoder_attention_mask": mask}
            feeds.update({n: cache[n.replace("past_key_values", "present")] for n in past_in})
            outs = sessions["decoder_with_past_model"].run(past_out, feeds)
            named = dict(zip(past_out, outs))
            named.update({k: v for k, v in cache.items() if ".encoder." in k})
        cached = named["logits"][0, -1]
        np.testing.assert_allclose(cached, ref, rtol=1e-3, atol=2e-3)
        cache = named
        token = int(np.argmax(ref))
        if int(np.argmax(full)) != token or int(np.argmax(cached)) != token:
            raise AssertionError(f"greedy choice differs at step {len(sequence)}")
        if token == eos:
            break
        sequence.append(token)
    return sequence[1:]


def main(argv):
    if len(argv) >= 4 and argv[1] == "check":
        import sentencepiece as spm
        source, target = pathlib.Path(argv[2]), pathlib.Path(argv[3])
        sp = spm.SentencePieceProcessor(model_file=str(source / "spiece.model"))
        eos = json.loads((target / "config.json").read_text())["eos_token_id"]
        for text in argv[4:] or ["translate English to German: The house is wonderful."]:
            ids = sp.encode(text) + [eos]
            tokens = check(source, target, ids, eos)
            print(json.dumps({"input": text, "ids": ids, "tokens": tokens, "output": sp.decode(tokens)},
                             ensure_ascii=False))
        return 0
    if len(argv) >= 3 and not argv[1].startswith("-"):
        import argparse
        parser = argparse.ArgumentParser(prog="t5_onnx.py")
        parser.add_argument("source", type=pathlib.Path)
        parser.add_argument("target", type=pathlib.Path)
        parser.add_argument("--directions", type=lambda text: text.split(","))
        parser.add_argument("--quantize", choices=("int8", "int4"))
        args = parser.parse_args(argv[1:])
        convert(args.source, args.target, directions=args.directions, quantize=args.quantize)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
