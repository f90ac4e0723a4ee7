#!/usr/bin/env python3
"""Installs the "runtime" component of a build tree into a temporary prefix and
checks <prefix>/lib/kavrel/runtime: the engine library, sherpa-onnx and ONNX
Runtime beside it, llama.cpp under "llama" with the name the speech loader
opens, and that each loads from there with only the installed folder to find
its neighbours."""

import ctypes
import os
import subprocess
import sys
import tempfile


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def main():
    build = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="kavrel-install-") as prefix:
        done = subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", "runtime"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            fail("cmake --install failed:\n" + done.stdout + done.stderr)
        runtime = os.path.join(prefix, "lib", "kavrel", "runtime")
        for name in ["libkavrel_sdk.so", "libsherpa-onnx-c-api.so", "libonnxruntime.so",
                     os.path.join("llama", "libllama.so"), os.path.join("llama", "libggml-base.so")]:
            if not os.path.isfile(os.path.join(runtime, name)):
                fail(name + " is not in " + runtime + ": " + repr(sorted(os.listdir(runtime))))
        # Nothing is installed outside the runtime folder by this component.
        outside = [d for d in os.listdir(prefix) if d != "lib"]
        if outside or os.listdir(os.path.join(prefix, "lib")) != ["kavrel"]:
            fail("installed outside lib/kavrel: " + repr(outside))
        # The installed engine finds its neighbours through $ORIGIN, not through the build tree.
        dynamic = subprocess.run(["readelf", "-d", os.path.join(runtime, "libkavrel_sdk.so")],
                                 capture_output=True, text=True).stdout
        if "[$ORIGIN]" not in dynamic or build in dynamic:
            fail("the engine's search path is not $ORIGIN alone:\n" + dynamic)
        os.environ.pop("LD_LIBRARY_PATH", None)
        for name in ["libkavrel_sdk.so", "libsherpa-onnx-c-api.so", os.path.join("llama", "libllama.so")]:
            try:
                ctypes.CDLL(os.path.join(runtime, name), mode=os.RTLD_LOCAL | os.RTLD_NOW)
            except OSError as e:
                fail(name + " does not load from the installed folder: " + str(e))
    print("ok")


if __name__ == "__main__":
    main()
