#pragma once
// Voice out as the engine client reaches it: the player that takes the
// engine's synthesized speech ("tts_host.audio") and the controller that takes
// the speech-output events. Voice out arrives later; until then the player
// asks the engine to stop each synthesis request and the controller takes no
// event.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/json/value_fwd.h"

namespace kavrel::client::voice_out {

class VoiceOut {
 public:
  virtual ~VoiceOut() = default;
  // One chunk of synthesized speech: {} when queued, {"stop": true} when the
  // engine is to stop that synthesis request.
  virtual json::Value accept(const json::Value& args, std::span<const std::uint8_t> bytes) = 0;
  // True when the controller took the event (it emits its own "voice-out-" events).
  virtual bool route_event(std::string_view name, const json::Value& payload) = 0;
};

std::shared_ptr<VoiceOut> unavailable_voice_out();

}  // namespace kavrel::client::voice_out
