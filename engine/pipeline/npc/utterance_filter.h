#pragma once
// What the result loop asks of the NPC voice filter: one judgement of a
// recognition result's audio. The filter itself (profiles, fingerprints,
// speaker embeddings) lives with gaming mode; the loop holds it through this
// interface, and without one it judges nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pipeline/segments/npc_verdict.h"

namespace kavrel::pipeline::loop {
struct AsrStreamMessage;
}

namespace kavrel::pipeline::npc {

// The lane of a judged result.
inline constexpr std::uint8_t kLaneMicrophone = 0;
inline constexpr std::uint8_t kLaneDesktop = 1;
inline constexpr std::uint8_t kLaneGame = 2;

// One judgement's input, built once per checked result.
struct NpcCheckInput {
  std::uint32_t stream = 0;
  std::uint8_t lane = kLaneMicrophone;
  // 32-bit float samples, 16 kHz mono.
  std::vector<float> audio;
  bool is_final = false;
  bool confidence_measured = false;
  float confidence = 0.0F;
  // "transducer", "autoregressive_lm" or "ctc".
  std::string recogniser_kind;
};

class UtteranceFilter {
 public:
  virtual ~UtteranceFilter() = default;
  // Blocking; called on a thread of the blocking pool. An exception counts
  // as a failed check. The implementation guards its own state: other parts
  // of the engine may use it at the same time.
  virtual NpcVerdict check(NpcCheckInput input) = 0;
};

// 0 on stream 0; on other streams 2 for a result of a game lane, else 1.
std::uint8_t lane_of(const loop::AsrStreamMessage& message);
// "mic", "game" or "desktop", after the lane.
std::string_view stream_label(const loop::AsrStreamMessage& message);
// The recogniser kind's name ("transducer" for kinds it does not know).
std::string_view recogniser_kind_name(std::uint8_t kind);

}  // namespace kavrel::pipeline::npc
