#!/usr/bin/env python3
"""Checks a converted Whisper model (scripts/model_convert/whisper_sherpa.py) against a plain numpy
forward pass of the checkpoint's own weights.

    check_conversion.py CHECKPOINT_FOLDER CONVERTED_FOLDER [WAV] [--steps N]

CHECKPOINT_FOLDER holds config.json and model.safetensors (the fetched hub files); CONVERTED_FOLDER
holds encoder.onnx and decoder.onnx, in either layout of the cross keys and values. The mel input is the WAV's (16 kHz mono PCM; Whisper's log-mel
computed here in numpy and padded with zeros as sherpa-onnx pads it) or, without a WAV, a fixed
pseudo-random one. The reference follows the checkpoint's conventions (q scaled by head_dim**-0.5
after its projection, k without bias, pre-LayerNorm, erf GELU, tied output embedding) and decodes
without any cache, recomputing the whole prefix each step; the ONNX decoder runs step by step on its
caches (fed back whole in sherpa-onnx's layout; in the other, each step's new positions are written
into them here). Prints the largest differences and both greedy token sequences; exits 1 when they
differ beyond float32 noise.

Needs numpy and onnxruntime (e.g. the throwaway venv of sherpa_reference.py).
"""
import argparse
import importlib.util
import json
import math
import pathlib
import sys
import wave

import numpy as np
import onnxruntime as ort

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_weights(path):
    spec = importlib.util.spec_from_file_location("safetensors_np", ROOT / "scripts/model_convert/safetensors_np.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return {k: np.asarray(v, dtype=np.float64) for k, v in module.load(path).items()}


# --- Whisper's log-mel, in numpy ------------------------------------------------------------

def mel_filters(sr=16000, n_fft=400, n_mels=80):
    """librosa.filters.mel(sr, n_fft, n_mels) (Slaney scale and norm), as Whisper uses."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        mel = f / (200.0 / 3)
        log_t = f >= 1000.0
        return np.where(log_t, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), mel)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        f = m * (200.0 / 3)
        log_t = m >= 15.0
        return np.where(log_t, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), f)

    fft_freqs = np.linspace(0, sr / 2, 1 + n_fft // 2)
    mel_pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    fdiff = np.diff(mel_pts)
    ramps = mel_pts[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_pts[2:n_mels + 2] - mel_pts[:n_mels]))[:, None]
    return weights


def log_mel(samples, n_mels=80):
    """[n_mels, frames]: |STFT|^2 (hann 400, hop 160, centred, reflect) -> mel -> sherpa's normalisation."""
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)  # periodic hann
    padded = np.pad(samples, 200, mode="reflect")
    frames = 1 + (len(padded) - 400) // 160
    idx = np.arange(400)[None, :] + 160 * np.arange(frames)[:, None]
    spec = np.abs(np.fft.rfft(padded[idx] * window, axis=1)) ** 2
    spec = spec[:-1]  # whisper drops the last frame
    mel = spec @ mel_filters(n_mels=n_mels).T  # [frames, n_mels]
    log = np.log10(np.maximum(mel, 1e-10))
    log = np.maximum(log, log.max() - 8.0)
    return ((log + 4.0) / 4.0).T


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2 or w.getframerate() != 16000:
            raise SystemExit(f"{path}: need 16 kHz mono 16-bit PCM")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0


# --- the reference model ------------------------------------------------------------------

def layer_norm(x, w, b, eps=1e-5):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


_ERF = np.frompyfunc(math.erf, 1, 1)


def gelu(x):
    """Exact GELU, with math.erf element by element (float64)."""
    return 0.5 * x * (1.0 + _ERF(x / math.sqrt(2.0)).astype(np.float64))


def linear(W, x, name, bias=True):
    y = x @ W[name + ".weight"].T
    return y + W[name + ".bias"] if bias else y


def attention(W, name, xq, xkv, n_head, causal=False):
    d = xq.shape[-1]
    hd = d // n_head
    q = linear(W, xq, name + ".q_proj") * hd ** -0.5
    k = linear(W, xkv, name + ".k_proj", bias=False)
    v = linear(W, xkv, name + ".v_proj")
    q = q.reshape(len(xq), n_head, hd).transpose(1, 0, 2)
    k = k.reshape(len(xkv), n_head, hd).transpose(1, 0, 2)
    v = v.reshape(len(xkv), n_head, hd).transpose(1, 0, 2)
    s = q @ k.transpose(0, 2, 1)
    if causal:
        s = s + np.triu(np.full((len(xq), len(xkv)), -np.inf), 1)
    s = np.exp(s - s.max(-1, keepdims=True))
    s /= s.sum(-1, keepdims=True)
    return linear(W, (s @ v).transpose(1, 0, 2).reshape(len(xq), d), name + ".out_proj")


def conv1d(x, w, b, stride):
    """x [C_in, T], w [C_out, C_in, 3], padding 1."""
    xp = np.pad(x, ((0, 0), (1, 1)))
    t_out = (xp.shape[1] - 3) // stride + 1
    cols = np.stack([xp[:, k:k + stride * (t_out - 1) + 1:stride] for k in range(3)], axis=-1)  # [C_in, T_out, 3]
    return np.einsum("ctk,ock->ot", cols, w) + b[:, None]


def encode(W, cfg, mel):
    p = "model.encoder."
    x = gelu(conv1d(mel, W[p + "conv1.weight"], W[p + "conv1.bias"], 1))
    x = gelu(conv1d(x, W[p + "conv2.weight"], W[p + "conv2.bias"], 2)).T
    x = x + W[p + "embed_positions.weight"][:len(x)]
    for i in range(cfg["encoder_layers"]):
        lp = f"{p}layers.{i}."
        h = layer_norm(x, W[lp + "self_attn_layer_norm.weight"], W[lp + "self_attn_layer_norm.bias"])
        x = x + attention(W, lp + "self_attn", h, h, cfg["encoder_attention_heads"])
        h = layer_norm(x, W[lp + "final_layer_norm.weight"], W[lp + "final_layer_norm.bias"])
        x = x + linear(W, gelu(linear(W, h, lp + "fc1")), lp + "fc2")
    return layer_norm(x, W[p + "layer_norm.weight"], W[p + "layer_norm.bias"])


def decode_logits(W, cfg, audio, tokens):
    """Logits of the last position, recomputing everything."""
    p = "model.decoder."
    x = W[p + "embed_tokens.weight"][tokens] + W[p + "embed_positions.weight"][:len(tokens)]
    for i in range(cfg["decoder_layers"]):
        lp = f"{p}layers.{i}."
        h = layer_norm(x, W[lp + "self_attn_layer_norm.weight"], W[lp + "self_attn_layer_norm.bias"])
        x = x + attention(W, lp + "self_attn", h, h, cfg["decoder_attention_heads"], causal=True)
        h = layer_norm(x, W[lp + "encoder_attn_layer_norm.weight"], W[lp + "encoder_attn_layer_norm.bias"])
        x = x + attention(W, lp + "encoder_attn", h, audio, cfg["decoder_attention_heads"])
        h = layer_norm(x, W[lp + "final_layer_norm.weight"], W[lp + "final_layer_norm.bias"])
        x = x + linear(W, gelu(linear(W, h, lp + "fc1")), lp + "fc2")
    x = layer_norm(x, W[p + "layer_norm.weight"], W[p + "layer_norm.bias"])
    return x[-1] @ W[p + "embed_tokens.weight"].T


def rel(a, b):
    return float(np.abs(a - b).max() / max(np.abs(b).max(), 1e-12))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("checkpoint")
    ap.add_argument("converted")
    ap.add_argument("wav", nargs="?")
    ap.add_argument("--steps", type=int, default=20, help="greedy steps to compare (default 20)")
    args = ap.parse_args()
    ckpt, conv = pathlib.Path(args.checkpoint), pathlib.Path(args.converted)
    cfg = json.loads((ckpt / "config.json").read_text())
    W = load_weights(ckpt / "model.safetensors")
    n_mels = cfg["num_mel_bins"]
    if args.wav:
        mel = log_mel(read_wav(args.wav), n_mels)
        frames = mel.shape[1]
        # sherpa-onnx: at most 2950 frames, then 1000 zero frames of tail padding, at most 3000 in all
        frames = min(frames, 2950)
        mel = np.pad(mel[:, :frames], ((0, 0), (0, min(frames + 1000, 3000) - frames)))
    else:
        mel = np.random.default_rng(0).uniform(-1.0, 1.0, (n_mels, 1200))
    enc = ort.InferenceSession(str(conv / "encoder.onnx"), providers=["CPUExecutionProvider"])
    dec = ort.InferenceSession(str(conv / "decoder.onnx"), providers=["CPUExecutionProvider"])
    meta = enc.get_modelmeta().custom_metadata_map

    names = [o.name for o in enc.get_outputs()]
    cross = dict(zip(names, enc.run(None, {"mel": mel[None].astype(np.float32)})))
    if "n_layer_cross_k" in cross:  # sherpa-onnx's layout: [n_layer, N, T, d]
        cross_k, cross_v = cross["n_layer_cross_k"], cross["n_layer_cross_v"]
    else:  # per layer, in heads: keys [N, H, hd, T], values [N, H, T, hd]
        def merged(name, perm):
            return np.stack([np.ascontiguousarray(cross[f"{name}_{i}"].transpose(perm)).reshape(
                cross[f"{name}_{i}"].shape[0], -1, cfg["d_model"]) for i in range(cfg["decoder_layers"])])
        cross_k, cross_v = merged("cross_k", (0, 3, 1, 2)), merged("cross_v", (0, 2, 1, 3))
    audio = encode(W, cfg, mel)
    ref_k = np.stack([linear(W, audio, f"model.decoder.layers.{i}.encoder_attn.k_proj", bias=False)
                      for i in range(cfg["decoder_layers"])])
    ref_v = np.stack([linear(W, audio, f"model.decoder.layers.{i}.encoder_attn.v_proj")
                      for i in range(cfg["decoder_layers"])])
    print(f"mel {mel.shape}; cross_k {cross_k.shape}: max relative difference "
          f"k {rel(cross_k[:, 0], ref_k):.2e}, v {rel(cross_v[:, 0], ref_v):.2e}")
    worst = max(rel(cross_k[:, 0], ref_k), rel(cross_v[:, 0], ref_v))

    prompt = [int(t) for t in meta["sot_sequence"].split(",")] + [int(meta["no_timestamps"])]
    eot = int(meta["eot"])
    n_layer, ctx, d = cfg["decoder_layers"], cfg["max_target_positions"], cfg["d_model"]
    k_cache = np.zeros((n_layer, 1, ctx, d), np.float32)
    v_cache = np.zeros_like(k_cache)
    tokens, ref_tokens, feed, offset = list(prompt), list(prompt), list(prompt), 0
    logit_diff = 0.0
    out_names = [o.name for o in dec.get_outputs()]
    for _ in range(args.steps):
        logits, k_out, v_out = dec.run(None, {
            "tokens": np.array([feed], np.int64), "in_n_layer_self_k_cache": k_cache,
            "in_n_layer_self_v_cache": v_cache, **cross, "offset": np.array([offset], np.int64)})
        if out_names[1] == "out_n_layer_self_k_new":  # only the new positions: written here
            k_cache[:, :, offset:offset + len(feed)] = k_out
            v_cache[:, :, offset:offset + len(feed)] = v_out
        else:  # the whole caches, with the new positions written
            k_cache, v_cache = k_out, v_out
        offset += len(feed)
        # the reference sees the ONNX path's prefix, so both are compared on the same input
        ref = decode_logits(W, cfg, audio, np.array(tokens))
        logit_diff = max(logit_diff, rel(logits[0, -1], ref))
        nxt, ref_nxt = int(logits[0, -1].argmax()), int(ref.argmax())
        ref_tokens.append(ref_nxt)
        tokens.append(nxt)
        feed = [nxt]
        if nxt == eot:
            break
    print(f"decoder: {len(tokens) - len(prompt)} steps, max relative logit difference {logit_diff:.2e}")
    print(f"  onnx tokens      {tokens[len(prompt):]}")
    print(f"  reference tokens {ref_tokens[len(prompt):]}")
    worst = max(worst, logit_diff)
    same = tokens == ref_tokens
    print("OK" if worst < 1e-3 and same else "MISMATCH")
    return 0 if worst < 1e-3 and same else 1


if __name__ == "__main__":
    sys.exit(main())
