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

// Whether an input can be forwarded as the user's microphone: not a monitor and not the
// engine's own virtual cable (forwarding the cable into itself would feed back).
bool is_microphone(const platform::audio::Device& device);

// Opens forwarding from the microphone whose name (or id) is `name` - none: the default
// input - to the cable sink. Only inputs that pass is_microphone are taken.
std::expected<std::unique_ptr<ForwardStream>, std::string> open_forward_stream(platform::audio::Host& device_layer,
                                                                               const std::optional<std::string>& name);

}  // namespace kavrel::audio::idle_forward
