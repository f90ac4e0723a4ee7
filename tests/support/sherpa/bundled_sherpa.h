#pragma once
// sherpa-onnx as the tests use it: the C API library of this build's
// dependencies and the ONNX Runtime that ships beside it.

#include <expected>
#include <string>

#include "engine/inference/sherpa/sherpa_loader.h"

namespace kavrel::test {

// Points ORT_DYLIB_PATH at the runtime sherpa-onnx ships with (one runtime per
// process); with `overwrite` false a value already set stays.
void use_bundled_onnxruntime(bool overwrite = true);

// The library's path, for tests that load it themselves.
std::string bundled_sherpa_path();

// sherpa-onnx bound once for the process: the runtime, or why it could not load.
const std::expected<inference::SherpaRuntime, inference::LoadError>& bundled_sherpa();

}  // namespace kavrel::test
