#pragma once
// The process's ONNX Runtime environment for the engine's own sessions, on the
// one runtime per process (init_onnxruntime).

#include <expected>
#include <string>

namespace Ort {
struct Env;
}

namespace kavrel::asr {

// Loads the runtime on first use and creates the environment once; it lives
// for the rest of the process. Error: the loader's or the runtime's message.
// Thread-safe.
std::expected<Ort::Env*, std::string> shared_ort_env();

}  // namespace kavrel::asr
