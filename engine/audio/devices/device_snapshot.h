#pragma once
// Which audio devices the machine offers right now, by name, and which ones
// are the defaults. Every call asks the device layer afresh and keeps nothing.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_host.h"

namespace kavrel::audio::devices {

struct AudioDeviceSnapshot {
  std::vector<std::string> inputs;   // in the device layer's order
  std::optional<std::string> default_input;
  std::vector<std::string> outputs;
  std::optional<std::string> default_output;
  friend bool operator==(const AudioDeviceSnapshot&, const AudioDeviceSnapshot&) = default;
};

// One device in the host's device pickers; the id is the device name.
struct AudioDeviceEntry {
  std::string id;
  std::string name;
  bool is_default = false;
  friend bool operator==(const AudioDeviceEntry&, const AudioDeviceEntry&) = default;
};

// Every device that offers at least one input (output) format and has a readable (non-empty)
// name, in the device layer's order. A device list that cannot be read gives an empty list.
std::vector<std::string> input_device_names(platform::audio::Host& device_layer);
std::vector<std::string> output_device_names(platform::audio::Host& device_layer);

// None when there is no default device or its name cannot be read.
std::optional<std::string> default_input_name(platform::audio::Host& device_layer);
std::optional<std::string> default_output_name(platform::audio::Host& device_layer);

// The input (or output) devices with the current default first and the others in the device
// layer's order. Error: the device layer's message when the device list cannot be read. A
// default that cannot be read marks no entry.
std::expected<std::vector<AudioDeviceEntry>, std::string> list_entries(platform::audio::Host& device_layer,
                                                                       bool inputs);

// The device layer's words when its sound server cannot be reached ("cannot reach the sound
// server: Connection refused"); none while it answers, or fails for another reason.
std::optional<std::string> unreachable_server(platform::audio::Host& device_layer);

// Default input, default output, inputs, outputs, read in that order.
AudioDeviceSnapshot snapshot(platform::audio::Host& device_layer);

// ASCII case-insensitive equality of device names.
bool same_device_name(std::string_view a, std::string_view b) noexcept;

}  // namespace kavrel::audio::devices
