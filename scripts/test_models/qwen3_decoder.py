"""A tiny qwen3-architecture GGUF decoder with its tokenizer.json.

Written into the family folder:
  decoder.gguf               the model: 1024 wide (the standard slot's width), one block
  tokenizer/tokenizer.json   the same vocabulary and merges, byte-level BPE, with the
                             chat and audio markers as added tokens
  expected.json              what tests compare with (ids, the greedy chain, the widths)
  bad/truncated.gguf         decoder.gguf cut in the middle of its tensor data
  bad/wrong_arch.gguf        the same model under an architecture name llama.cpp lacks
  bad/wide.gguf              a 2048-wide model (the large slot's width), same vocabulary
  bad/short_vocab/           a decoder whose vocabulary stops before the added tokens
                             that its tokenizer.json still carries
  mmproj/mmproj.gguf         a small audio projector of the multimodal library's
                             "qwen3a" type whose rows are as wide as the decoder

The weights make greedy decoding a chain: the residual stream stays the
embedding of the current token (attention and feed-forward outputs are zero),
each embedding is one-hot, and the output matrix maps token t to the logit 32
for its successor. So after the prompt's closing "\\n" the decoder writes
"language English<asr_text>good game<|im_end|>" and stops at the end token.

gguf-py comes from the llama.cpp source bundle: KAVREL_GGUF_PY names its
folder (the build extracts it); numpy is Debian's.
"""
import json
import pathlib
import shutil

import numpy as np

from _bpe import byte_level_vocabulary, finish_pass_through_block, gguf_module, tokenizer_json

WIDTH = 1024
WIDE = 2048
HEAD_DIM = 128
N_HEAD = 8
N_HEAD_KV = 4
N_FF = 64
N_CTX_TRAIN = 4096

SPECIAL = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>",
           "<|audio_end|>", "<|audio_pad|>"]
USER_DEFINED = ["<asr_text>"]
# Words that get a token of their own (byte-level form, "Ġ" is a leading space).
WORDS = ["system", "user", "assistant", "language", "ĠEnglish", "ĠNone", "good", "Ġgame"]
# The greedy chain, as token texts: each one's successor is the next.
CHAIN = ["Ċ", "language", "ĠEnglish", "<asr_text>", "good", "Ġgame", "<|im_end|>"]

def _vocabulary():
    """Tokens in id order, the merges, and the id of each added token."""
    tokens, merges = byte_level_vocabulary(WORDS)
    base = len(tokens)
    added = {text: base + i for i, text in enumerate(SPECIAL + USER_DEFINED)}
    tokens += SPECIAL + USER_DEFINED
    return tokens, merges, added, base


def _tokenizer_json(tokens, merges, added):
    added_tokens = [
        {"id": added[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": t in SPECIAL}
        for t in SPECIAL + USER_DEFINED
    ]
    decoder = {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True}
    return tokenizer_json({t: i for i, t in enumerate(tokens) if t not in added}, merges, added_tokens, decoder)


def _write_gguf(gguf, path, tokens, merges, added, width, arch="qwen3", n_vocab=None):
    n_vocab = len(tokens) if n_vocab is None else n_vocab
    tokens = tokens[:n_vocab]
    ids = {t: i for i, t in enumerate(tokens)}
    rng = np.random.default_rng(17)
    writer = gguf.GGUFWriter(str(path), arch)
    writer.add_name("kavrel synthetic qwen3 decoder")
    writer.add_context_length(N_CTX_TRAIN)
    writer.add_embedding_length(width)
    writer.add_block_count(1)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD_KV)
    writer.add_key_length(HEAD_DIM)
    writer.add_value_length(HEAD_DIM)
    writer.add_rope_freq_base(1000000.0)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    writer.add_tokenizer_model("gpt2")
    writer.add_tokenizer_pre("qwen2")
    writer.add_token_list(tokens)
    types = []
    for t in tokens:
        if t in SPECIAL:
            types.append(gguf.TokenType.CONTROL)
        elif t in USER_DEFINED:
            types.append(gguf.TokenType.USER_DEFINED)
        else:
            types.append(gguf.TokenType.NORMAL)
    writer.add_token_types(types)
    writer.add_token_merges(merges)
    if "<|im_end|>" in ids:
        writer.add_eos_token_id(ids["<|im_end|>"])
    if "<|endoftext|>" in ids:
        writer.add_pad_token_id(ids["<|endoftext|>"])
    writer.add_add_bos_token(False)

    # One-hot embeddings (every id below the width has its own column).
    embd = np.zeros((n_vocab, width), dtype=np.float32)
    for i in range(min(n_vocab, width)):
        embd[i, i] = 1.0
    out = np.zeros((n_vocab, width), dtype=np.float32)
    for a, b in zip(CHAIN, CHAIN[1:]):
        if a in ids and b in ids:
            out[ids[b], ids[a]] = 1.0

    def small(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float16)

    writer.add_tensor("token_embd.weight", embd)
    writer.add_tensor("output_norm.weight", np.ones(width, dtype=np.float32))
    writer.add_tensor("output.weight", out)
    writer.add_tensor("blk.0.attn_norm.weight", np.ones(width, dtype=np.float32))
    writer.add_tensor("blk.0.attn_q.weight", small(N_HEAD * HEAD_DIM, width))
    writer.add_tensor("blk.0.attn_k.weight", small(N_HEAD_KV * HEAD_DIM, width))
    writer.add_tensor("blk.0.attn_v.weight", small(N_HEAD_KV * HEAD_DIM, width))
    writer.add_tensor("blk.0.attn_q_norm.weight", np.ones(HEAD_DIM, dtype=np.float32))
    writer.add_tensor("blk.0.attn_k_norm.weight", np.ones(HEAD_DIM, dtype=np.float32))
    # Zero outputs keep the residual stream equal to the input embedding.
    writer.add_tensor("blk.0.attn_output.weight", np.zeros((width, N_HEAD * HEAD_DIM), dtype=np.float16))
    finish_pass_through_block(writer, np, width, N_FF, small)


def _write_mmproj(gguf, path, width):
    """Three stride-2 convolutions over 100-frame mel chunks (13 rows each), one
    transformer block and a two-layer projection to the decoder's width."""
    d_model, n_ff, n_head, conv_ch, n_mel, d_mid = 64, 128, 2, 4, 128, 64
    rng = np.random.default_rng(23)

    def w(*shape):
        return (rng.standard_normal(shape) * 0.05).astype(np.float32)

    writer = gguf.GGUFWriter(str(path), "clip")
    writer.add_name("kavrel synthetic audio projector")
    writer.add_bool("clip.has_audio_encoder", True)
    writer.add_bool("clip.has_vision_encoder", False)
    writer.add_string("clip.projector_type", "qwen3a")
    writer.add_uint32("clip.audio.embedding_length", d_model)
    writer.add_uint32("clip.audio.feed_forward_length", n_ff)
    writer.add_uint32("clip.audio.block_count", 1)
    writer.add_uint32("clip.audio.projection_dim", width)
    writer.add_uint32("clip.audio.attention.head_count", n_head)
    writer.add_float32("clip.audio.attention.layer_norm_epsilon", 1e-5)
    writer.add_uint32("clip.audio.num_mel_bins", n_mel)
    writer.add_uint32("general.file_type", 0)

    writer.add_tensor("a.conv2d.1.weight", w(conv_ch, 1, 3, 3))
    writer.add_tensor("a.conv2d.1.bias", w(conv_ch))
    writer.add_tensor("a.conv2d.2.weight", w(conv_ch, conv_ch, 3, 3))
    writer.add_tensor("a.conv2d.2.bias", w(conv_ch))
    writer.add_tensor("a.conv2d.3.weight", w(conv_ch, conv_ch, 3, 3))
    writer.add_tensor("a.conv2d.3.bias", w(conv_ch))
    writer.add_tensor("a.conv_out.weight", w(d_model, 16 * conv_ch))
    writer.add_tensor("a.position_embd.weight", w(16, d_model))
    blk = "a.blk.0."
    writer.add_tensor(blk + "ln1.weight", np.ones(d_model, dtype=np.float32))
    writer.add_tensor(blk + "ln1.bias", np.zeros(d_model, dtype=np.float32))
    for name in ("attn_q", "attn_k", "attn_v", "attn_out"):
        writer.add_tensor(blk + name + ".weight", w(d_model, d_model))
        writer.add_tensor(blk + name + ".bias", np.zeros(d_model, dtype=np.float32))
    writer.add_tensor(blk + "ln2.weight", np.ones(d_model, dtype=np.float32))
    writer.add_tensor(blk + "ln2.bias", np.zeros(d_model, dtype=np.float32))
    writer.add_tensor(blk + "ffn_up.weight", w(n_ff, d_model))
    writer.add_tensor(blk + "ffn_up.bias", np.zeros(n_ff, dtype=np.float32))
    writer.add_tensor(blk + "ffn_down.weight", w(d_model, n_ff))
    writer.add_tensor(blk + "ffn_down.bias", np.zeros(d_model, dtype=np.float32))
    writer.add_tensor("a.post_ln.weight", np.ones(d_model, dtype=np.float32))
    writer.add_tensor("a.post_ln.bias", np.zeros(d_model, dtype=np.float32))
    writer.add_tensor("mm.a.mlp.1.weight", w(d_mid, d_model))
    writer.add_tensor("mm.a.mlp.1.bias", np.zeros(d_mid, dtype=np.float32))
    writer.add_tensor("mm.a.mlp.2.weight", w(width, d_mid))
    writer.add_tensor("mm.a.mlp.2.bias", np.zeros(width, dtype=np.float32))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def generate(out_dir):
    gguf = gguf_module()
    out = pathlib.Path(out_dir)
    tokens, merges, added, base = _vocabulary()
    assert len(tokens) <= WIDTH, "one-hot embeddings need a column per token"

    _write_gguf(gguf, out / "decoder.gguf", tokens, merges, added, WIDTH)
    (out / "tokenizer").mkdir()
    tok_json = json.dumps(_tokenizer_json(tokens, merges, added), ensure_ascii=False, indent=1)
    (out / "tokenizer" / "tokenizer.json").write_text(tok_json, encoding="utf-8")

    ids = {t: i for i, t in enumerate(tokens)}
    chain_ids = [ids[t] for t in CHAIN[1:]]
    expected = {
        "n_embd": WIDTH,
        "wide_n_embd": WIDE,
        "n_vocab": len(tokens),
        "short_n_vocab": base,
        "eos": ids["<|im_end|>"],
        "added_tokens": added,
        "newline": ids["Ċ"],
        "chain": chain_ids,
        "chain_text": "language English<asr_text>good game<|im_end|>",
        "transcript": "good game",
        "language": "English",
    }
    (out / "expected.json").write_text(json.dumps(expected, indent=1, sort_keys=True), encoding="utf-8")

    bad = out / "bad"
    bad.mkdir()
    data = (out / "decoder.gguf").read_bytes()
    (bad / "truncated.gguf").write_bytes(data[: len(data) // 2])
    _write_gguf(gguf, bad / "wrong_arch.gguf", tokens, merges, added, WIDTH, arch="qwen3-unknown")
    _write_gguf(gguf, bad / "wide.gguf", tokens, merges, added, WIDE)
    short = bad / "short_vocab"
    (short / "tokenizer").mkdir(parents=True)
    _write_gguf(gguf, short / "decoder.gguf", tokens, merges, added, WIDTH, n_vocab=base)
    shutil.copyfile(out / "tokenizer" / "tokenizer.json", short / "tokenizer" / "tokenizer.json")

    (out / "mmproj").mkdir()
    _write_mmproj(gguf, out / "mmproj" / "mmproj.gguf", WIDTH)
