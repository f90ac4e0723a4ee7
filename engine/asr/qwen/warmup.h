#pragma once
// Warm-up and readiness of a freshly built backend before it goes live. A
// backend that takes over from a cloud route that keeps serving (hand-over
// mode) must also prove that it is fast enough. A backend that is not fully
// accelerated gets only the short warm-up at load time and owes its full-size
// warm-up, which runs before voice output loads its own language model.
//
// Both run on the caller's thread and hold no lock of the state while decoding.

#include <cstdint>
#include <expected>

#include "engine/asr/qwen/backend.h"

namespace kavrel::asr::qwen {
class QwenRuntimeState;
class HandoverEncoder;

namespace loader {

// Success at once when `generation` is stale. Otherwise one warm-up decode (the long check when
// the backend is fully accelerated, the short one otherwise; the warm-up ladder for a llama.cpp
// backend in hand-over mode, with `encoder`'s warming mode on around it). In hand-over mode a
// failed warm-up or a failed or slow readiness check answers NotReady and records nothing.
// `llama` is true for the llama.cpp backend, false for the sherpa-onnx one.
std::expected<void, QwenError> warm_up_and_check(QwenRuntimeState& state, std::uint64_t generation,
                                                 QwenBackend& backend, bool handover, bool llama,
                                                 HandoverEncoder* encoder);

// Takes the backend that owes its full-size warm-up out of the state and decodes the long test
// signal with it; nothing when none is owed or it was dropped.
void full_size_warmup(QwenRuntimeState& state);

}  // namespace loader
}  // namespace kavrel::asr::qwen
