"""A streaming Zipformer2 transducer, shaped like zipformer2_streaming, that
"recognises" loud audio as a fixed sequence of distinct English words.

The encoder scores the blank token high on quiet frames and low on loud ones,
and lets a loud frame emit only at two fixed places of each 16-frame chunk
(about six words a second). The decoder maps the last emitted token to the
next word of the sequence, so speech comes out as ordinary-looking text
("enemy team pushing ...") that survives the recogniser's hallucination
filters, and silence comes out as nothing.

One word stands outside the sequence: "jungler" may follow "enemy" too, scored
a little below "team". Plain decoding keeps "enemy team"; a hotword on
"jungler" tips the search to "enemy jungler", after which the sequence goes on
as after "team".

Like the released English models, the folder holds a BPE vocabulary beside
tokens.txt (here one whole-word piece per word), through which the recogniser
encodes hotword phrases into tokens."""

import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import offline_transducer as base  # noqa: E402
import zipformer2_streaming as streaming  # noqa: E402

WORDS = (
    "enemy team pushing middle lane right now watch your left flank sniper on the roof "
    "behind red container need healing over here cover me while reload they have bomb "
    "site alpha rotate to bravo fast good game well played nice shot three players "
    "coming through tunnel hold position until backup arrives"
).split()
assert len(WORDS) == len(set(WORDS)), "every word appears once"
FIRST_WORD = 3  # token ids 0..2 are <blk>, <sos/eos>, <unk>
ALTERNATIVE = ("enemy", "jungler", "team")  # after, the alternative word, the word it stands for
assert ALTERNATIVE[1] not in WORDS
ALTERNATIVE_ID = FIRST_WORD + len(WORDS)  # the last token
VOCAB = ALTERNATIVE_ID + 1
CHUNK_FRAMES = streaming.DECODE_CHUNK // 2  # encoder frames per chunk
EMIT_AT = (0, CHUNK_FRAMES // 2)  # frames of a chunk that may emit a word
NEXT_WORD_SCORE = 5.0
ALTERNATIVE_SCORE = 4.5  # half a nat below the word of the sequence
HELD_BACK = 100.0  # added to the blank score of frames that may not emit
# Every other word scores this far below nothing. An emitted word then carries a little over
# half of the probability (measured confidence about 0.6): clear enough to pass the
# recogniser's confidence gate (0.2), unsure enough that the sample collectors keep its
# clips as low-confidence ones (below 0.8). Blank against the next word is decided as before.
OTHER_WORD_SCORE = -4.0


def tokens_text():
    lines = ["<blk> 0", "<sos/eos> 1", "<unk> 2"]
    lines += ["\u2581%s %d" % (w, FIRST_WORD + i) for i, w in enumerate(WORDS)]
    lines.append("\u2581%s %d" % (ALTERNATIVE[1], ALTERNATIVE_ID))
    return "\n".join(lines) + "\n"


def bpe_vocab_text():
    # The symbols of tokens.txt in its order with a piece score each: the
    # special symbols 0, every word alike.
    lines = []
    for line in tokens_text().splitlines():
        symbol, token = line.split(" ")
        lines.append("%s\t%s" % (symbol, "0" if int(token) < FIRST_WORD else "-4.0"))
    return "\n".join(lines) + "\n"


def encoder_model():
    # encoder_out[n, t, 0] = -2 * (mean log-mel + 10) + held_back[t]; other columns 0.
    held_back = np.full((1, CHUNK_FRAMES, 1), HELD_BACK, np.float32)
    for t in EMIT_AT:
        held_back[0, t, 0] = 0.0
    inits = streaming.chunk_inits() + [
        numpy_helper.from_array(np.array([-2.0], np.float32), "k"),
        numpy_helper.from_array(np.array([-base.QUIET_MEAN], np.float32), "b"),
        numpy_helper.from_array(held_back, "held_back"),
        numpy_helper.from_array(np.eye(VOCAB, dtype=np.float32)[0:1], "e0"),
    ]
    nodes = [
        helper.make_node("Slice", ["x", "start", "end", "axis", "step"], ["frames"]),
        helper.make_node("ReduceMean", ["frames"], ["mean"], axes=[2], keepdims=1),
        helper.make_node("Add", ["mean", "b"], ["shift"]),
        helper.make_node("Mul", ["shift", "k"], ["loudness"]),
        helper.make_node("Add", ["loudness", "held_back"], ["blank"]),
        helper.make_node("Mul", ["blank", "e0"], ["encoder_out"]),
    ]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", streaming.T, base.FEATURE_DIM])]
    outputs = [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", CHUNK_FRAMES, VOCAB])]
    streaming.pass_states(nodes, inputs, outputs)
    graph = helper.make_graph(nodes, "encoder", inputs, outputs, inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", base.OPSET)])


def decoder_model():
    # decoder_out = score of the word after the last token of the context (the
    # first word after a blank or any non-word context).
    table = np.zeros((VOCAB, VOCAB), np.float32)
    table[:, 1:] = OTHER_WORD_SCORE
    last_word = FIRST_WORD + len(WORDS) - 1
    for token in range(ALTERNATIVE_ID):
        after = token + 1 if FIRST_WORD <= token < last_word else FIRST_WORD
        table[token, after] = NEXT_WORD_SCORE
    before = FIRST_WORD + WORDS.index(ALTERNATIVE[0])
    table[before, ALTERNATIVE_ID] = ALTERNATIVE_SCORE
    table[ALTERNATIVE_ID] = table[FIRST_WORD + WORDS.index(ALTERNATIVE[2])]
    inits = [
        numpy_helper.from_array(table, "next"),
        numpy_helper.from_array(np.array([base.CONTEXT_SIZE - 1], np.int64), "last"),
    ]
    nodes = [
        helper.make_node("Gather", ["y", "last"], ["y_last"], axis=1),
        helper.make_node("Gather", ["next", "y_last"], ["scores"], axis=0),
        helper.make_node("ReduceMean", ["scores"], ["decoder_out"], axes=[1], keepdims=0),
    ]
    graph = helper.make_graph(
        nodes,
        "decoder",
        [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", base.CONTEXT_SIZE])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", VOCAB])],
        inits,
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", base.OPSET)])


def joiner_model():
    # logit = (encoder_out + decoder_out) x identity: the sum, with a weight
    # matrix of the usual kind so the file looks like a real joiner.
    graph = helper.make_graph(
        [
            helper.make_node("Add", ["encoder_out", "decoder_out"], ["s"]),
            helper.make_node("MatMul", ["s", "w"], ["logit"]),
        ],
        "joiner",
        [
            helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", VOCAB]),
            helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", VOCAB]),
        ],
        [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", VOCAB])],
        [numpy_helper.from_array(np.eye(VOCAB, dtype=np.float32), "w")],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", base.OPSET)])


def generate(out_dir):
    folder = out_dir
    os.makedirs(folder, exist_ok=True)
    meta = {"context_size": base.CONTEXT_SIZE, "vocab_size": VOCAB, "joiner_dim": VOCAB}
    base.save(encoder_model(), os.path.join(folder, "encoder.int8.onnx"), streaming.encoder_meta())
    base.save(decoder_model(), os.path.join(folder, "decoder.int8.onnx"), meta)
    base.save(joiner_model(), os.path.join(folder, "joiner.int8.onnx"), meta)
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write(tokens_text())
    with open(os.path.join(folder, "bpe.vocab"), "w", encoding="utf-8") as f:
        f.write(bpe_vocab_text())


if __name__ == "__main__":
    generate(os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "zipformer2_words"))
