"""A tiny CosyVoice2-shaped speech-token language model and its text tables.

Written into the family folder:
  llm.gguf              a qwen2-architecture GGUF, 896 wide, one block, whose vocabulary and
                        output head are the 6,564 speech ids (6,561 codebook tokens, the end of
                        speech 6561 and the further special ids 6562 and 6563)
  tokenizer.json        a byte-level BPE tokenizer (every UTF-8 byte has an id, a few words merge)
  embed_rows.f16.bin    the first rows of the text-token embedding table (one per tokenizer id,
                        896 half floats each); the tests lay them at the start of a full-size
                        sparse table
  expected.json         what the tests compare with
  bad/narrow.gguf       the same head on a 64-wide model
  bad/short_head.gguf   896 wide, but only 300 output ids

The weights make the next token depend only on the current input row: attention
and feed-forward outputs are zero, so the residual stream is the input row. Rows
carry one "mode" dimension and a shared dimension 3:
  mode 0 (dim 0)  speech ids 0..999 score high, the end and special ids score very
                  low: the model keeps talking.
  mode 1 (dim 1)  speech ids 1000..1999 score high and the end id 6561 higher still:
                  the sentence ends as soon as the end id may be drawn.
  mode 2 (dim 2)  the special id 6562 scores highest: the sentence ends at once.
Codebook tokens 1000..1999 are mode-1 rows, every other one a mode-0 row, so a
run stays in the mode of the row that came last in its prefix (the task row, or
the last prompt speech token). Dimension 3 gives each id a small fixed offset
so that draws differ between seeds.
"""
import json
import pathlib

import numpy as np

from _bpe import byte_level_vocabulary, finish_pass_through_block, gguf_module, tokenizer_json

WIDTH = 896
N_SPEECH = 6561
N_VOCAB = 6564
END = 6561
HEAD_DIM = 64
N_HEAD = 14
N_HEAD_KV = 2
N_FF = 32
N_CTX_TRAIN = 4096
MODE_1 = range(1000, 2000)
MODE_0_HIGH = range(0, 1000)
WORDS = ["hello", "Ġworld", "good", "Ġgame"]


def text_row(token_id):
    """Row `token_id` of the text table: exact in half precision."""
    d = np.arange(WIDTH)
    return (((token_id * 7 + d) % 64) - 32).astype(np.float32) / 16.0


def _speech_names(n_vocab):
    names = [f"<|speech_{i}|>" for i in range(min(n_vocab, N_SPEECH))]
    for i, name in enumerate(["<|end_of_speech|>", "<|speech_extra_1|>", "<|speech_extra_2|>"]):
        if N_SPEECH + i < n_vocab:
            names.append(name)
    return names[:n_vocab]


def _write_gguf(gguf, path, width, n_vocab):
    rng = np.random.default_rng(39)
    writer = gguf.GGUFWriter(str(path), "qwen2")
    writer.add_name("kavrel synthetic speech-token model")
    writer.add_context_length(N_CTX_TRAIN)
    writer.add_embedding_length(width)
    writer.add_block_count(1)
    writer.add_feed_forward_length(N_FF)
    n_head = N_HEAD if width == WIDTH else 1
    n_head_kv = N_HEAD_KV if width == WIDTH else 1
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_head_kv)
    writer.add_rope_freq_base(1000000.0)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    writer.add_tokenizer_model("gpt2")
    writer.add_tokenizer_pre("qwen2")
    names = _speech_names(n_vocab)
    writer.add_token_list(names)
    writer.add_token_types([gguf.TokenType.NORMAL] * len(names))
    writer.add_token_merges(["< |"])
    writer.add_eos_token_id(min(END, n_vocab - 1))
    writer.add_add_bos_token(False)

    embd = np.zeros((n_vocab, width), dtype=np.float16)
    embd[:, 3] = 1.0
    embd[:, 0] = 1.0
    for t in MODE_1:
        if t < n_vocab:
            embd[t, 0] = 0.0
            embd[t, 1] = 1.0
    out = np.zeros((n_vocab, width), dtype=np.float32)
    speech = min(n_vocab, N_SPEECH)
    out[:speech, 3] = rng.uniform(0.0, 0.08, speech)
    out[MODE_0_HIGH.start:MODE_0_HIGH.stop, 0] = 0.5
    out[MODE_1.start:MODE_1.stop, 1] = 0.5
    if n_vocab == N_VOCAB:
        out[END:, 0] = -1.0
        out[END:, 3] = -0.5
        out[END, 1] = 1.5
        out[END + 1:, 1] = -1.0
        out[END + 1, 2] = 1.5

    def small(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float16)

    writer.add_tensor("token_embd.weight", embd)
    writer.add_tensor("output_norm.weight", np.ones(width, dtype=np.float32))
    writer.add_tensor("output.weight", out.astype(np.float16))
    writer.add_tensor("blk.0.attn_norm.weight", np.ones(width, dtype=np.float32))
    q = n_head * (width // n_head)
    kv = n_head_kv * (width // n_head)
    writer.add_tensor("blk.0.attn_q.weight", small(q, width))
    writer.add_tensor("blk.0.attn_k.weight", small(kv, width))
    writer.add_tensor("blk.0.attn_v.weight", small(kv, width))
    writer.add_tensor("blk.0.attn_q.bias", np.zeros(q, dtype=np.float32))
    writer.add_tensor("blk.0.attn_k.bias", np.zeros(kv, dtype=np.float32))
    writer.add_tensor("blk.0.attn_v.bias", np.zeros(kv, dtype=np.float32))
    # Zero outputs keep the residual stream equal to the input row.
    writer.add_tensor("blk.0.attn_output.weight", np.zeros((width, q), dtype=np.float16))
    finish_pass_through_block(writer, np, width, N_FF, small)


def generate(out_dir):
    gguf = gguf_module()
    out = pathlib.Path(out_dir)
    (out / "bad").mkdir(parents=True, exist_ok=True)
    tokens, merges = byte_level_vocabulary(WORDS)
    (out / "tokenizer.json").write_text(json.dumps(tokenizer_json({t: i for i, t in enumerate(tokens)}, merges), ensure_ascii=False),
                                        encoding="utf-8")
    rows = np.stack([text_row(i) for i in range(len(tokens))]).astype("<f2")
    (out / "embed_rows.f16.bin").write_bytes(rows.tobytes())
    _write_gguf(gguf, out / "llm.gguf", WIDTH, N_VOCAB)
    _write_gguf(gguf, out / "bad" / "narrow.gguf", 64, N_VOCAB)
    _write_gguf(gguf, out / "bad" / "short_head.gguf", WIDTH, 300)
    ids = {t: i for i, t in enumerate(tokens)}
    expected = {
        "text_rows": len(tokens),
        "hello_world": [ids["hello"], ids["Ġworld"]],
        "mode_1_first": MODE_1.start,
        "mode_1_last": MODE_1.stop - 1,
        "mode_0_high_last": MODE_0_HIGH.stop - 1,
    }
    (out / "expected.json").write_text(json.dumps(expected), encoding="utf-8")
