"""A tiny Whisper model in the layout of sherpa-onnx's Whisper export, with the
encoder metadata its recognizer reads (n_mels, n_text_*, sot_sequence, the
language tokens and codes, ...). Whatever the audio, the decoder's logits come
from a table indexed by the token position: after the start sequence (start,
language, task, no-timestamps: positions 0-3) it says " hi" and " there", then
the end of text. Also, for the refusal tests, encoder_no_metadata.onnx: the
same encoder without its metadata; and decoders that say other things:

    decoder_loop.onnx              " hi there" over and over, never the end of text
    decoder_twice.onnx             " hi there!" twice, then the end of text
    decoder_nospeech_sure.onnx     <|nospeech|> likely at the start, then " hi there" surely
    decoder_nospeech_unsure.onnx   <|nospeech|> likely at the start, then " hi" barely above
                                   the other tokens
    decoder_unsure.onnx            <|nospeech|> unlikely, " hi" barely above the others

    encoder.onnx  mel [N, 80, T] -> n_layer_cross_k, n_layer_cross_v [1, N, T, 8]
    decoder.onnx  tokens int64 [N, n], in_n_layer_self_k_cache, in_n_layer_self_v_cache
                  [1, N, 64, 8], n_layer_cross_k, n_layer_cross_v, offset int64 [1]
                  -> logits [N, n, 64], out_n_layer_self_k_cache, out_n_layer_self_v_cache
    tokens.txt    "<base64 of the token's bytes> <id>" for the 50 text tokens
"""
import base64
import os

import numpy as np
import onnx
from onnx import helper

from _onnx_util import FLOAT, INT64, rng, save, value, weight

N_MELS = 80
STATE = 8
CTX = 64
VOCAB = 64
TEXT_TOKENS = 50
EOT, SOT, EN, DE, TRANSLATE, TRANSCRIBE, SOT_LM, SOT_PREV, NO_SPEECH, NO_TIMESTAMPS = range(50, 60)
HI, THERE, BANG = 10, 11, 12
# The text each position of the table says: positions 3 and 4 follow the four start tokens.
SAID = {3: HI, 4: THERE}


def metadata():
    return {
        "model_type": "whisper-synthetic",
        "n_mels": N_MELS,
        "n_audio_ctx": 1500,
        "n_audio_state": STATE,
        "n_audio_head": 1,
        "n_audio_layer": 1,
        "n_vocab": VOCAB,
        "n_text_ctx": CTX,
        "n_text_state": STATE,
        "n_text_head": 1,
        "n_text_layer": 1,
        "sot_sequence": f"{SOT},{EN},{TRANSCRIBE}",
        "all_language_tokens": f"{EN},{DE}",
        "all_language_codes": "en,de",
        "sot": SOT,
        "sot_index": 0,
        "eot": EOT,
        "blank_id": 0,
        "is_multilingual": 1,
        "no_speech": NO_SPEECH,
        "non_speech_tokens": "1,2",
        "transcribe": TRANSCRIBE,
        "translate": TRANSLATE,
        "sot_prev": SOT_PREV,
        "sot_lm": SOT_LM,
        "no_timestamps": NO_TIMESTAMPS,
    }


def encoder(path, meta):
    nodes = [
        helper.make_node("Transpose", ["mel"], ["frames"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames", "proj"], ["states"]),
        helper.make_node("Unsqueeze", ["states", "layer_axis"], ["n_layer_cross_k"]),
        helper.make_node("Neg", ["n_layer_cross_k"], ["n_layer_cross_v"]),
    ]
    inits = [
        weight("proj", rng(20261229).normal(0.0, 0.1, size=(N_MELS, STATE)).astype(np.float32)),
        weight("layer_axis", np.array([0], np.int64)),
    ]
    save(path, nodes, [value("mel", FLOAT, ["N", N_MELS, "T"])],
         [value("n_layer_cross_k", FLOAT, [1, "N", "T", STATE]), value("n_layer_cross_v", FLOAT, [1, "N", "T", STATE])],
         inits, meta, name="whisper_encoder")


def table_of(said=None, hi=10.0, no_speech=0.0):
    """The logits by position: the end of text at 5, each said token at `hi`, and <|nospeech|>
    at position 0 (the start token's)."""
    table = np.zeros((CTX, VOCAB), np.float32)
    table[:, EOT] = 5.0
    for position, token in (SAID if said is None else said).items():
        table[position, token] = hi
    table[0, NO_SPEECH] = no_speech
    return table


def decoder(path, table=None):
    table = table_of() if table is None else table
    nodes = [
        helper.make_node("Shape", ["tokens"], ["tokens_shape"]),
        helper.make_node("Gather", ["tokens_shape", "one"], ["count"], axis=0),
        helper.make_node("Range", ["zero", "count", "one"], ["steps"]),
        helper.make_node("Add", ["steps", "offset"], ["positions"]),
        helper.make_node("Gather", ["table", "positions"], ["rows"], axis=0),
        helper.make_node("Unsqueeze", ["rows", "batch_axis"], ["logits"]),
        helper.make_node("Identity", ["in_n_layer_self_k_cache"], ["out_n_layer_self_k_cache"]),
        helper.make_node("Identity", ["in_n_layer_self_v_cache"], ["out_n_layer_self_v_cache"]),
    ]
    inits = [
        weight("table", table),
        weight("zero", np.array(0, np.int64)),
        weight("one", np.array(1, np.int64)),
        weight("batch_axis", np.array([0], np.int64)),
    ]
    cache = [1, "N", CTX, STATE]
    cross = [1, "N", "T", STATE]
    save(path, nodes,
         [value("tokens", INT64, ["N", "n"]), value("in_n_layer_self_k_cache", FLOAT, cache),
          value("in_n_layer_self_v_cache", FLOAT, cache), value("n_layer_cross_k", FLOAT, cross),
          value("n_layer_cross_v", FLOAT, cross), value("offset", INT64, [1])],
         [value("logits", FLOAT, ["N", "n", VOCAB]), value("out_n_layer_self_k_cache", FLOAT, cache),
          value("out_n_layer_self_v_cache", FLOAT, cache)],
         inits, {"model_type": "whisper-synthetic"}, name="whisper_decoder")


def tokens_text():
    words = {HI: b" hi", THERE: b" there", BANG: b"!"}
    lines = []
    for i in range(TEXT_TOKENS):
        text = words.get(i, f"t{i}".encode())
        lines.append(f"{base64.b64encode(text).decode('ascii')} {i}\n")
    return "".join(lines)


def generate(out_dir):
    encoder(os.path.join(out_dir, "encoder.onnx"), metadata())
    encoder(os.path.join(out_dir, "encoder_no_metadata.onnx"), {})
    decoder(os.path.join(out_dir, "decoder.onnx"))
    loop = {p: (HI if (p - 3) % 2 == 0 else THERE) for p in range(3, CTX)}
    decoder(os.path.join(out_dir, "decoder_loop.onnx"), table_of(loop))
    twice = {3 + i: token for i, token in enumerate([HI, THERE, BANG] * 2)}
    decoder(os.path.join(out_dir, "decoder_twice.onnx"), table_of(twice))
    decoder(os.path.join(out_dir, "decoder_nospeech_sure.onnx"), table_of(no_speech=8.0))
    decoder(os.path.join(out_dir, "decoder_nospeech_unsure.onnx"), table_of({3: HI}, hi=0.5, no_speech=8.0))
    decoder(os.path.join(out_dir, "decoder_unsure.onnx"), table_of({3: HI}, hi=0.5))
    with open(os.path.join(out_dir, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write(tokens_text())


if __name__ == "__main__":
    import sys

    target = os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "whisper")
    os.makedirs(target, exist_ok=True)
    generate(target)
