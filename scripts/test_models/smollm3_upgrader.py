"""A tiny SmolLM3 checkpoint in its makers' published layout, converted by the stand-in's own
converter (scripts/model_convert/smollm3_gguf.py) into the upgrader's folder.

Written into the family folder:
  published/     config.json, tokenizer.json, model.safetensors.index.json and one BF16
                 safetensors shard: 4 blocks 512 wide, as SmolLM3 publishes its 36
  model.gguf     the conversion in Q8_0 blocks (what devcloud/upgrader.h loads)
  expected.json  the line the model answers to every prompt, and its token ids

The weights make greedy decoding a chain, as in qwen3_decoder.py: the residual stream stays the
one-hot embedding of the current token (attention and feed-forward outputs are zero), and the
output matrix maps token t to its successor. After the prompt's closing "\\n" (the empty thought
of SmolLM3's chat form) the model writes "Cubre la puerta", then "\\n", where the upgrader stops.

gguf-py comes from the llama.cpp source bundle (KAVREL_GGUF_PY), numpy is Debian's.
"""
import importlib.util
import json
import pathlib
import struct

import numpy as np

from _bpe import byte_level_vocabulary, gguf_module, tokenizer_json

WIDTH = 512
N_HEAD = 4
N_HEAD_KV = 2
N_FF = 64
N_LAYER = 4
ANSWER = "Cubre la puerta"
WORDS = ["Cubre", "Ġla", "Ġpuerta"]
CHAIN = ["Ċ", "Cubre", "Ġla", "Ġpuerta", "Ċ"]
# id, content, special: the markers of SmolLM3's chat form (its thought markers are not special).
ADDED = [("<|begin_of_text|>", True), ("<|im_start|>", True), ("<|im_end|>", True),
         ("<think>", False), ("</think>", False)]


def _bf16_bytes(array):
    bits = np.ascontiguousarray(array, dtype=np.float32).view(np.uint32)
    return ((bits + 0x8000) >> 16).astype("<u2").tobytes()


def _write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, array in tensors.items():
        blob = _bf16_bytes(array)
        header[name] = {"dtype": "BF16", "shape": list(array.shape), "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


def _converter():
    path = pathlib.Path(__file__).resolve().parent.parent / "model_convert" / "smollm3_gguf.py"
    spec = importlib.util.spec_from_file_location("kavrel_smollm3_gguf", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def generate(out_dir):
    gguf_module()  # puts the bundle's gguf-py where the converter imports it from
    out = pathlib.Path(out_dir)
    published = out / "published"
    published.mkdir()
    tokens, merges = byte_level_vocabulary(WORDS)
    base = len(tokens)
    added = {text: base + i for i, (text, _) in enumerate(ADDED)}
    ids = {t: i for i, t in enumerate(tokens)}
    ids.update(added)
    n_vocab = base + len(ADDED)
    assert n_vocab <= WIDTH, "one-hot embeddings need a column per token"

    added_tokens = [{"id": added[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                     "normalized": False, "special": special} for t, special in ADDED]
    decoder = {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True}
    tok = tokenizer_json({t: i for i, t in enumerate(tokens)}, merges, added_tokens, decoder)
    (published / "tokenizer.json").write_text(json.dumps(tok, ensure_ascii=False), encoding="utf-8")
    config = {"architectures": ["SmolLM3ForCausalLM"], "model_type": "smollm3", "hidden_size": WIDTH,
              "intermediate_size": N_FF, "num_hidden_layers": N_LAYER, "num_attention_heads": N_HEAD,
              "num_key_value_heads": N_HEAD_KV, "max_position_embeddings": 4096, "rms_norm_eps": 1e-6,
              "rope_theta": 5000000.0, "bos_token_id": added["<|begin_of_text|>"],
              "eos_token_id": added["<|im_end|>"], "pad_token_id": added["<|im_end|>"],
              "tie_word_embeddings": False, "vocab_size": n_vocab}
    (published / "config.json").write_text(json.dumps(config, indent=1), encoding="utf-8")

    rng = np.random.default_rng(31)
    head_dim = WIDTH // N_HEAD

    def small(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float32)

    embd = np.zeros((n_vocab, WIDTH), dtype=np.float32)
    for i in range(n_vocab):
        embd[i, i] = 1.0
    lm_head = np.zeros((n_vocab, WIDTH), dtype=np.float32)
    for a, b in zip(CHAIN, CHAIN[1:]):
        lm_head[ids[b], ids[a]] = 1.0
    tensors = {"model.embed_tokens.weight": embd, "model.norm.weight": np.ones(WIDTH, dtype=np.float32),
               "lm_head.weight": lm_head}
    for b in range(N_LAYER):
        p = f"model.layers.{b}."
        tensors[p + "input_layernorm.weight"] = np.ones(WIDTH, dtype=np.float32)
        tensors[p + "post_attention_layernorm.weight"] = np.ones(WIDTH, dtype=np.float32)
        tensors[p + "self_attn.q_proj.weight"] = small(N_HEAD * head_dim, WIDTH)
        tensors[p + "self_attn.k_proj.weight"] = small(N_HEAD_KV * head_dim, WIDTH)
        tensors[p + "self_attn.v_proj.weight"] = small(N_HEAD_KV * head_dim, WIDTH)
        # Zero outputs keep the residual stream equal to the input embedding.
        tensors[p + "self_attn.o_proj.weight"] = np.zeros((WIDTH, N_HEAD * head_dim), dtype=np.float32)
        tensors[p + "mlp.gate_proj.weight"] = small(N_FF, WIDTH)
        tensors[p + "mlp.up_proj.weight"] = small(N_FF, WIDTH)
        tensors[p + "mlp.down_proj.weight"] = np.zeros((WIDTH, N_FF), dtype=np.float32)
    shard = "model-00001-of-00001.safetensors"
    _write_safetensors(published / shard, tensors)
    (published / "model.safetensors.index.json").write_text(
        json.dumps({"metadata": {}, "weight_map": {name: shard for name in tensors}}), encoding="utf-8")

    _converter().convert(published, out, quantize="q8_0")
    expected = {"answer": ANSWER, "chain": [ids[t] for t in CHAIN[1:]], "n_vocab": n_vocab}
    (out / "expected.json").write_text(json.dumps(expected, indent=1), encoding="utf-8")
