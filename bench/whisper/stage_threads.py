#!/usr/bin/env python3
"""The two halves of a Whisper decode apart, at each thread count: one encoder run over a window of
log-mel frames and one decoding step (a token at an offset, the cross keys and values of that
window), in ONNX Runtime with the engine's session options (full graph optimisation, sequential,
one inter-operator thread, no spinning), for each converted model folder given:

    bench/whisper/stage_threads.py FOLDER [FOLDER...] [--threads 1,2,4] [--frames 1000,1500]
                                   [--runs 7] [--offset 12]

Prints per folder, frames and thread count the median and the fastest encoder run and decoding
step in ms. Run it pinned (taskset -c 11-14) with the tools environment of scripts/fetch-models
(numpy and onnxruntime 1.21.0). The engine's sessions take one thread count for both halves
(whisper::DecoderConfig::threads); this shows what each half gains from more. Not run by CI.
"""
import argparse
import pathlib
import re
import statistics
import time

import numpy as np
import onnxruntime as ort


def session(path, threads):
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.add_session_config_entry("session.intra_op.allow_spinning", "0")
    return ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])


def timed(run, runs):
    run()  # the first run allocates
    spent = []
    for _ in range(runs):
        start = time.perf_counter()
        run()
        spent.append((time.perf_counter() - start) * 1000)
    return statistics.median(spent), min(spent)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("folders", nargs="+", type=pathlib.Path)
    ap.add_argument("--threads", default="1,2,4")
    ap.add_argument("--frames", default="1000,1500")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--offset", type=int, default=12)
    args = ap.parse_args()
    print("| model | frames | threads | encoder median / fastest ms | step median / fastest ms |")
    print("| --- | --- | --- | --- | --- |")
    rng = np.random.default_rng(0)
    for folder in args.folders:
        for frames in (int(f) for f in args.frames.split(",")):
            mel = rng.standard_normal((1, 80, frames)).astype(np.float32) * 0.3
            for threads in (int(t) for t in args.threads.split(",")):
                encoder = session(folder / "encoder.onnx", threads)
                decoder = session(folder / "decoder.onnx", threads)
                cross = encoder.run(None, {"mel": mel})
                names = [o.name for o in encoder.get_outputs()]
                inputs = {i.name: i for i in decoder.get_inputs()}
                layers, _, context, width = inputs["in_n_layer_self_k_cache"].shape
                cache = np.zeros((layers, 1, context, width), dtype=np.float32)
                feed = {"tokens": np.array([[50259]], dtype=np.int64), "in_n_layer_self_k_cache": cache,
                        "in_n_layer_self_v_cache": cache, "offset": np.array([args.offset], dtype=np.int64)}
                feed.update(dict(zip(names, cross)))
                enc = timed(lambda: encoder.run(None, {"mel": mel}), args.runs)
                step = timed(lambda: decoder.run(None, feed), args.runs * 3)
                # A converted folder of the model cache is named by its hash under the model's name.
                name = folder.parent.name if re.fullmatch("[0-9a-f]{16}", folder.name) else folder.name
                print(f"| {name} | {frames} | {threads} "
                      f"| {enc[0]:.0f} / {enc[1]:.0f} | {step[0]:.1f} / {step[1]:.1f} |", flush=True)


if __name__ == "__main__":
    main()
