/*
 * Finds output devices and starts streams on them. open_voice_out looks up the voice-out sink,
 * derives the stream's configuration from the mixer and passes both to start_output, which builds
 * the stream and sets it playing. Failures come back as a VmicOutputError whose message fills in
 * the detail text.
 */
#include "engine/audio/playback/vmic_output.h"

#include <utility>

namespace kavrel::audio::voice_out {

namespace pa = platform::audio;

std::string VmicOutputError::message() const {
  switch (kind) {
    case Kind::NoOutputDevice:
      return "no output device named '" + detail + "' (and no default output)";
    case Kind::NoCable:
      return "no Kavrel virtual-mic cable present";
    case Kind::Stream:
      return "output stream: " + detail;
    case Kind::Resample:
      return "resample: " + detail;
  }
  return detail;
}

std::shared_ptr<pa::Device> find_output(pa::Host& device_layer, std::string_view name) {
  // A failed listing is treated like a missing name: both end at the default output.
  if (auto outputs = device_layer.output_devices()) {
    for (const auto& device : *outputs)
      if (device && (device->id() == name || device->name() == name)) return device;
  }
  return device_layer.default_output_device();
}

std::shared_ptr<pa::Device> find_cable(pa::Host& device_layer) {
  auto outputs = device_layer.output_devices();
  // Unlike find_output, there is no fallback: sound meant for the cable must not land on the
  // user's speakers.
  if (!outputs) return nullptr;
  for (const auto& device : *outputs)
    if (device && device->id() == pa::kCableSinkId) return device;
  return nullptr;
}

std::expected<std::unique_ptr<pa::Stream>, VmicOutputError> start_output(pa::Device& device,
                                                                         const pa::StreamConfig& config,
                                                                         pa::OutputCallback data,
                                                                         pa::ErrorCallback error) {
  auto stream = device.build_output_stream(config, std::move(data), std::move(error));
  if (!stream) return std::unexpected(VmicOutputError{VmicOutputError::Kind::Stream, stream.error().message});
  // On failure the built stream is destroyed on return, so a caller only receives a stream whose
  // play call succeeded.
  if (auto played = (*stream)->play(); !played)
    return std::unexpected(VmicOutputError{VmicOutputError::Kind::Stream, played.error().message});
  return std::move(*stream);
}

std::expected<std::unique_ptr<pa::Stream>, VmicOutputError> open_voice_out(pa::Host& device_layer,
                                                                          std::shared_ptr<PlaybackMixer> mixer,
                                                                          pa::ErrorCallback error) {
  const std::string name(pa::kVoiceOutSinkId);
  auto device = find_output(device_layer, name);
  if (!device) return std::unexpected(VmicOutputError{VmicOutputError::Kind::NoOutputDevice, name});
  pa::StreamConfig config;
  // Same rule as in the callback, where 0 channels count as 1, so the stream's layout and the
  // frames written agree.
  config.channels = mixer->channels == 0 ? 1 : mixer->channels;
  config.sample_rate = mixer->sample_rate;
  config.format = pa::SampleFormat::F32;
  return start_output(*device, config,
                      [mixer](std::span<float> out, std::uint16_t) { playback_callback(*mixer, out); },
                      std::move(error));
}

}  // namespace kavrel::audio::voice_out
