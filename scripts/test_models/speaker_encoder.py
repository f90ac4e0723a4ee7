"""A tiny speaker encoder shaped as the NPC voice matcher's encoder is called.

Input "mel_spectrogram": float32 [1, 80, T] (80 log-mel bins, T frames).
Output "embedding": float32 [1, 192].

The model averages each bin over time and projects the 80 means onto 192
values with a fixed random matrix, so different spectra give different
embeddings and the same spectrum always the same one.

Files written into <out_dir>/:
  ecapa_tdnn.onnx
"""
import os

import numpy as np
from onnx import helper

from _onnx_util import FLOAT, rng, save, value, weight

MEL_BINS = 80
EMBEDDING_DIM = 192


def generate(out_dir):
    projection = rng(156).standard_normal((MEL_BINS, EMBEDDING_DIM)).astype(np.float32) / np.sqrt(MEL_BINS)
    nodes = [
        helper.make_node("ReduceMean", ["mel_spectrogram"], ["bin_means"], axes=[2], keepdims=0),
        helper.make_node("MatMul", ["bin_means", "projection"], ["embedding"]),
    ]
    save(os.path.join(out_dir, "ecapa_tdnn.onnx"), nodes,
         [value("mel_spectrogram", FLOAT, [1, MEL_BINS, "frames"])],
         [value("embedding", FLOAT, [1, EMBEDDING_DIM])],
         [weight("projection", projection)], name="speaker_encoder_synthetic")


if __name__ == "__main__":
    import sys

    folder = os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "speaker_encoder")
    os.makedirs(folder, exist_ok=True)
    generate(folder)
