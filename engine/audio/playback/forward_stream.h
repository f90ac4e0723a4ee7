#pragma once
// The forwarding stream on the audio device layer: an input stream on a
// microphone and an output stream on the virtual cable, joined by a
// fixed-size single-producer, single-consumer sample ring.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/audio/playback/idle_forward.h"
#include "platform/audio/audio_host.h"

namespace kavrel::audio::idle_forward {

inline constexpr std::uint32_t kForwardRate = 48000;

// Opens forwarding from the microphone whose name (or id) is `name` - none: the default
// input - to the cable sink. Monitors are never taken as microphones.
std::expected<std::unique_ptr<ForwardStream>, std::string> open_forward_stream(platform::audio::Host& host,
                                                                               const std::optional<std::string>& name);

}  // namespace kavrel::audio::idle_forward
