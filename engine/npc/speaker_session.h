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

// The encoder that builds these sessions: engine/npc/speaker_encoder.h.


}  // namespace kavrel::npc
