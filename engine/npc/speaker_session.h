#pragma once
// The ONNX Runtime session of the speaker encoder: the model that turns a voice
// segment into the speaker embedding the NPC matcher compares. CPU only on
// this platform.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/inference/ort/session.h"

namespace kavrel::npc {

// The model file of the speaker encoder and the width of its embeddings.
inline constexpr std::string_view kSpeakerModelFile = "ecapa_tdnn.onnx";
inline constexpr std::size_t kSpeakerEmbeddingDim = 192;

// Why a session could not be set up: the failing step's prefix and the
// runtime's own text.
//   "Session builder error: "      the runtime or its session options could not be had
//   "Optimization level error: "   setting the graph optimisation level
//   "Inter-thread config error: "  setting the intra-operation thread count
//   "Model load error: "           loading the model file into a session
struct SessionSetupError {
  std::string message;
  bool operator==(const SessionSetupError&) const = default;
};

// A session on the inference floor (engine/inference/ort/session.h).
using SessionPtr = std::unique_ptr<inference::Session>;

class SpeakerEncoder {
 public:
  // Builds a CPU session over the model at `model_path` with all graph
  // optimisations and `intra_op_threads` threads inside an operator (1 when
  // none is given). Each step is tried once; the first failure is returned.
  // `dml_adapter` names the GPU adapter where DirectML exists; this platform
  // has none and always builds for the CPU. The caller owns the session; the
  // process's shared ONNX Runtime environment (inference::shared_environment_ready)
  // must be available.
  static std::expected<SessionPtr, SessionSetupError> build_session(
      std::optional<std::uint32_t> intra_op_threads, const std::string& model_path, std::int32_t dml_adapter);
};

}  // namespace kavrel::npc
