#pragma once
// Output streams of voice out: the playback mixer on the engine's own
// voice-out sink, and the virtual cable that games take as a microphone.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/audio/playback/playback_mixer.h"
#include "platform/audio/audio_host.h"

namespace kavrel::audio::voice_out {

struct VmicOutputError {
  enum class Kind : std::uint8_t { NoOutputDevice, NoCable, Stream, Resample };
  Kind kind = Kind::Stream;
  std::string detail;  // the device name, or the stream's or resampler's text

  // "no output device named '…' (and no default output)", "no Kavrel virtual-mic cable present",
  // "output stream: …", "resample: …".
  std::string message() const;
};

// The output device whose id or name is `name`, else the default output; none when neither exists.
std::shared_ptr<platform::audio::Device> find_output(platform::audio::Host& device_layer, std::string_view name);

// The virtual cable's sink, or none.
std::shared_ptr<platform::audio::Device> find_cable(platform::audio::Host& device_layer);

// Opens and starts an f32 output stream on `device`.
std::expected<std::unique_ptr<platform::audio::Stream>, VmicOutputError> start_output(
    platform::audio::Device& device, const platform::audio::StreamConfig& config,
    platform::audio::OutputCallback data, platform::audio::ErrorCallback error);

// Plays `mixer` on the voice-out sink (falling back to the default output) in 32-bit float at
// the mixer's channels and rate. `error` hears of a stream failure.
std::expected<std::unique_ptr<platform::audio::Stream>, VmicOutputError> open_voice_out(
    platform::audio::Host& device_layer, std::shared_ptr<PlaybackMixer> mixer, platform::audio::ErrorCallback error);

}  // namespace kavrel::audio::voice_out
