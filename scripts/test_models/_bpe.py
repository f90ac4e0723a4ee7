"""Shared pieces of the byte-level BPE test tokenizers and their GGUF writers."""
import os
import sys

SPLIT_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
                 r"|\s*[\r\n]+|\s+(?!\S)|\s+")


def gguf_module():
    """gguf-py of the llama.cpp source bundle, from the folder KAVREL_GGUF_PY names."""
    root = os.environ.get("KAVREL_GGUF_PY")
    if not root:
        raise RuntimeError("KAVREL_GGUF_PY is not set (the gguf-py folder of the llama.cpp bundle)")
    sys.path.insert(0, root)
    import gguf  # noqa: E402
    return gguf


def byte_chars():
    """The byte-level alphabet: byte value -> printable character."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, (chr(c) for c in cs)))


def byte_level_vocabulary(words):
    """The 256 byte tokens in byte order, then one token per prefix of each word
    (byte-level form) with the merges that build it."""
    chars = byte_chars()
    tokens = [chars[b] for b in sorted(chars)]
    merges = []
    for word in words:
        piece = word[0]
        for ch in word[1:]:
            merges.append(piece + " " + ch)
            piece += ch
            if piece not in tokens:
                tokens.append(piece)
    return tokens, merges


def tokenizer_json(vocab, merges, added_tokens=(), decoder=None):
    """A tokenizer.json of a byte-level BPE model: the GPT-2 style split, then bytes to
    the byte-level alphabet. `vocab` maps token text to id; `added_tokens` are entries
    of the file's "added_tokens" list."""
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": list(added_tokens),
        "normalizer": None,
        "pre_tokenizer": {
            "type": "Sequence",
            "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": SPLIT_PATTERN}, "behavior": "Isolated", "invert": False},
                {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
            ],
        },
        "post_processor": None,
        "decoder": decoder,
        "model": {
            "type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
            "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
            "vocab": vocab,
            "merges": merges,
        },
    }


def finish_pass_through_block(writer, np, width, n_ff, small):
    """Block 0's feed-forward tensors with a zero down projection (so the block adds
    nothing to the residual stream), then the whole file written and closed."""
    writer.add_tensor("blk.0.ffn_norm.weight", np.ones(width, dtype=np.float32))
    writer.add_tensor("blk.0.ffn_gate.weight", small(n_ff, width))
    writer.add_tensor("blk.0.ffn_up.weight", small(n_ff, width))
    writer.add_tensor("blk.0.ffn_down.weight", np.zeros((width, n_ff), dtype=np.float16))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
