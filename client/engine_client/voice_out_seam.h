#pragma once
// What the engine's host calls and events need of voice out: the intake of
// synthesized speech ("tts_host.audio") and the routing of speech events. The
// application's voice-out controller (client/voice_out/mod.h) implements it;
// the composition root installs it in the host seams.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/json/value_fwd.h"

namespace kavrel::client::engine_client {

class VoiceOutSeam {
 public:
  virtual ~VoiceOutSeam() = default;
  // One chunk of synthesized speech: {} when queued, {"stop": true} when the
  // engine is to stop that synthesis request.
  virtual json::Value accept(const json::Value& args, std::span<const std::uint8_t> bytes) = 0;
  // True when voice out took the event (it emits its own "voice-out-" events).
  virtual bool route_event(std::string_view name, const json::Value& payload) = 0;
};

// The seam while no controller is installed (engine voice output, tests): every
// chunk is refused so the engine stops the request, and no event is taken.
std::shared_ptr<VoiceOutSeam> no_voice_out();

}  // namespace kavrel::client::engine_client
