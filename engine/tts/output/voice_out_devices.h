#pragma once
// The output devices voice out can speak into: each name classified as our own
// cable, another virtual device or a physical one, the recording device that
// carries what a virtual output plays (the game's microphone), and the targets
// offered to the host: our cable's outputs and every virtual output whose
// microphone can be named. Physical outputs are never targets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_host.h"

namespace kavrel::tts::voice_out {

enum class DeviceKind : std::uint8_t { Kavrel = 0, VirtualCable = 1, Physical = 2 };

// "kavrel", "virtual_cable" or "physical".
std::string_view kind_label(DeviceKind kind) noexcept;

DeviceKind is_virtual_device(std::string_view name);

// The recording side of a virtual output, derived from its name; none for other kinds.
std::optional<std::string> paired_microphone_name(std::string_view name, DeviceKind kind);

struct PairedMicrophone {
  std::optional<std::string> name;
  bool present = false;  // an input device of that name exists
};
PairedMicrophone paired_microphone(std::string_view name, DeviceKind kind, std::span<const std::string> inputs);

struct VoiceOutTarget {
  std::string name;
  std::optional<std::string> paired_microphone;
  bool is_default = false;
  bool microphone_present = false;
  DeviceKind kind = DeviceKind::Physical;
  friend bool operator==(const VoiceOutTarget&, const VoiceOutTarget&) = default;
};

// The targets among `outputs` (default first, as list_output_devices gives them), sorted by kind,
// then paired microphone (none first), then name.
std::vector<VoiceOutTarget> targets_of(std::span<const std::string> outputs, const std::optional<std::string>& default_name,
                                       std::span<const std::string> inputs);

// Output device names of `host`, the default output first; a device without a name is left out.
std::vector<std::string> list_output_devices(platform::audio::Host& host);
bool cable_present(platform::audio::Host& host);
// The host's targets. Monitors of outputs are not microphones and are not looked at for pairing.
std::vector<VoiceOutTarget> list_targets(platform::audio::Host& host);
// The same over the engine's host (platform::audio::default_host()).
std::vector<std::string> list_output_devices();
bool cable_present();
std::vector<VoiceOutTarget> list_targets();

}  // namespace kavrel::tts::voice_out
