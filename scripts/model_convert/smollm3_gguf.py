"""SmolLM3 (safetensors, as its makers publish it) into one GGUF file that llama.cpp's "smollm3"
architecture loads: the stand-in's upgrader (devcloud/upgrader.h) runs it.

    convert(source, target, quantize="q8_0")   target/model.gguf

`quantize`: "q8_0" writes every matrix in blocks of 32 weights with one scale each (llama.cpp's
Q8_0), "bf16" keeps the published weights as they are (the form the quantised one is measured
against). Norm weights stay 32-bit floats either way. The tokenizer is the published one:
byte-level BPE with the Llama 3 split ("llama-bpe"), its added tokens as control tokens (special)
or user-defined ones, <|im_end|> the end of a turn.

The weights are read with safetensors_np (numpy only); the file is written with the gguf package
(its numpy quantisers too), which fetch-models installs into its tools environment (needs()).
The query and key projections are reordered for llama.cpp's rotation of neighbouring pairs
(the published weights rotate the two halves of each head).
"""
import json
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import safetensors_np  # noqa: E402  (beside this file)

ARCH = "smollm3"
FORMS = ("q8_0", "bf16")


def needs(quantize="q8_0"):
    return ["gguf"]


def _permute(weights, n_head):
    """Rows of each head from (half, pair) order into (pair, half) order."""
    rows = weights.shape[0]
    return (weights.reshape(n_head, 2, rows // n_head // 2, *weights.shape[1:])
            .swapaxes(1, 2).reshape(weights.shape))


def _tensor_name(name):
    """The GGUF name of a published tensor, or None for one the architecture does not use."""
    fixed = {"model.embed_tokens.weight": "token_embd.weight", "model.norm.weight": "output_norm.weight",
             "lm_head.weight": "output.weight"}
    if name in fixed:
        return fixed[name]
    parts = name.split(".")
    if len(parts) < 5 or parts[0] != "model" or parts[1] != "layers":
        return None
    block = int(parts[2])
    inner = ".".join(parts[3:])
    table = {"input_layernorm.weight": "attn_norm", "post_attention_layernorm.weight": "ffn_norm",
             "self_attn.q_proj.weight": "attn_q", "self_attn.k_proj.weight": "attn_k",
             "self_attn.v_proj.weight": "attn_v", "self_attn.o_proj.weight": "attn_output",
             "mlp.gate_proj.weight": "ffn_gate", "mlp.up_proj.weight": "ffn_up", "mlp.down_proj.weight": "ffn_down"}
    if inner not in table:
        return None
    return f"blk.{block}.{table[inner]}.weight"


def _vocabulary(source):
    tok = json.loads((source / "tokenizer.json").read_text(encoding="utf-8"))
    model = tok["model"]
    if model.get("type") != "BPE":
        raise ValueError(f"tokenizer.json holds a {model.get('type')} model, not byte-level BPE")
    added = {a["id"]: a for a in tok.get("added_tokens", [])}
    size = max([*model["vocab"].values(), *added]) + 1
    tokens = [None] * size
    types = [1] * size  # normal
    for text, i in model["vocab"].items():
        tokens[i] = text
    for i, a in added.items():
        tokens[i] = a["content"]
        types[i] = 3 if a.get("special") else 4  # control / user-defined
    for i, t in enumerate(tokens):
        if t is None:
            tokens[i], types[i] = f"[PAD{i}]", 5  # unused
    merges = [m if isinstance(m, str) else " ".join(m) for m in model["merges"]]
    return tokens, types, merges, {a["content"]: i for i, a in added.items()}


def convert(source, target, quantize="q8_0"):
    import gguf

    if quantize not in FORMS:
        raise ValueError(f"quantize must be one of {', '.join(FORMS)}, not {quantize!r}")
    source, target = pathlib.Path(source), pathlib.Path(target)
    cfg = json.loads((source / "config.json").read_text(encoding="utf-8"))
    if cfg.get("model_type") != "smollm3":
        raise ValueError(f"config.json describes a {cfg.get('model_type')!r} model, not smollm3")
    n_head, n_kv = cfg["num_attention_heads"], cfg["num_key_value_heads"]
    head_dim = cfg.get("head_dim") or cfg["hidden_size"] // n_head
    matrix_type = gguf.GGMLQuantizationType.Q8_0 if quantize == "q8_0" else gguf.GGMLQuantizationType.BF16
    file_type = gguf.LlamaFileType.MOSTLY_Q8_0 if quantize == "q8_0" else gguf.LlamaFileType.MOSTLY_BF16

    tokens, types, merges, added = _vocabulary(source)
    target.mkdir(parents=True, exist_ok=True)
    out = target / "model.gguf"
    writer = gguf.GGUFWriter(str(out), ARCH)
    writer.add_name("SmolLM3-3B")
    writer.add_context_length(cfg["max_position_embeddings"])
    writer.add_embedding_length(cfg["hidden_size"])
    writer.add_block_count(cfg["num_hidden_layers"])
    writer.add_feed_forward_length(cfg["intermediate_size"])
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_kv)
    writer.add_rope_dimension_count(head_dim)
    writer.add_rope_freq_base(float(cfg["rope_theta"]))
    writer.add_layer_norm_rms_eps(float(cfg["rms_norm_eps"]))
    writer.add_vocab_size(len(tokens))
    writer.add_file_type(file_type)
    writer.add_tokenizer_model("gpt2")
    writer.add_tokenizer_pre("llama-bpe")
    writer.add_token_list(tokens)
    writer.add_token_types(types)
    writer.add_token_merges(merges)
    writer.add_bos_token_id(cfg["bos_token_id"])
    writer.add_eos_token_id(added["<|im_end|>"])
    writer.add_pad_token_id(cfg.get("pad_token_id", added["<|im_end|>"]))
    writer.add_add_bos_token(False)
    template = source / "chat_template.jinja"
    if template.is_file():
        writer.add_chat_template(template.read_text(encoding="utf-8"))

    index = json.loads((source / "model.safetensors.index.json").read_text(encoding="utf-8"))
    shards = sorted(set(index["weight_map"].values()))
    reader = safetensors_np
    written = set()
    for shard in shards:
        # One tensor at a time: the whole model in 32-bit floats would not fit beside the output.
        for name in sorted(reader.read_header(source / shard)):
            data = reader.load(source / shard, names=[name])[name]
            gguf_name = _tensor_name(name)
            if gguf_name is None:
                raise ValueError(f"{shard}: tensor {name} has no place in the {ARCH} architecture")
            data = np.ascontiguousarray(data, dtype=np.float32)
            if name.endswith("q_proj.weight"):
                data = _permute(data, n_head)
            elif name.endswith("k_proj.weight"):
                data = _permute(data, n_kv)
            if data.ndim == 1:
                writer.add_tensor(gguf_name, data)
            else:
                writer.add_tensor(gguf_name, gguf.quants.quantize(data, matrix_type), raw_dtype=matrix_type)
            written.add(gguf_name)
    expected = {"token_embd.weight", "output_norm.weight"}
    for b in range(cfg["num_hidden_layers"]):
        expected |= {f"blk.{b}.{t}.weight" for t in ("attn_norm", "ffn_norm", "attn_q", "attn_k", "attn_v",
                                                       "attn_output", "ffn_gate", "ffn_up", "ffn_down")}
    missing = sorted(expected - written)
    if missing:
        raise ValueError(f"the published weights lack {', '.join(missing[:5])}")
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
