#include "engine/audio/devices/device_snapshot.h"

#include <algorithm>

namespace kavrel::audio::devices {

namespace pa = platform::audio;

namespace {

bool offers(const pa::Device& device, bool inputs) {
  return inputs ? !device.input_configs().empty() : !device.output_configs().empty();
}

std::vector<std::string> names_of(pa::Host& device_layer, bool inputs) {
  std::vector<std::string> out;
  auto devices = device_layer.devices();
  if (!devices) return out;
  for (const auto& device : *devices) {
    if (!device || !offers(*device, inputs)) continue;
    std::string name = device->name();
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::optional<std::string> name_of(const std::shared_ptr<pa::Device>& device) {
  if (!device) return std::nullopt;
  std::string name = device->name();
  if (name.empty()) return std::nullopt;
  return name;
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<std::string> input_device_names(pa::Host& device_layer) { return names_of(device_layer, true); }
std::vector<std::string> output_device_names(pa::Host& device_layer) { return names_of(device_layer, false); }

std::optional<std::string> default_input_name(pa::Host& device_layer) {
  return name_of(device_layer.default_input_device());
}
std::optional<std::string> default_output_name(pa::Host& device_layer) {
  return name_of(device_layer.default_output_device());
}

std::expected<std::vector<AudioDeviceEntry>, std::string> list_entries(pa::Host& device_layer, bool inputs) {
  auto devices = device_layer.devices();
  if (!devices) return std::unexpected(devices.error().message);
  const auto default_name = inputs ? default_input_name(device_layer) : default_output_name(device_layer);
  std::vector<AudioDeviceEntry> out;
  for (const auto& device : *devices) {
    if (!device || !offers(*device, inputs)) continue;
    std::string name = device->name();
    if (name.empty()) continue;
    const bool is_default = default_name && *default_name == name;
    out.push_back(AudioDeviceEntry{name, name, is_default});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AudioDeviceEntry& a, const AudioDeviceEntry& b) { return a.is_default && !b.is_default; });
  return out;
}

std::optional<std::string> unreachable_server(pa::Host& device_layer) {
  auto devices = device_layer.devices();
  if (devices || devices.error().kind != pa::LayerError::Kind::BackendUnavailable) return std::nullopt;
  return devices.error().message;
}

AudioDeviceSnapshot snapshot(pa::Host& device_layer) {
  AudioDeviceSnapshot s;
  s.default_input = default_input_name(device_layer);
  s.default_output = default_output_name(device_layer);
  s.inputs = input_device_names(device_layer);
  s.outputs = output_device_names(device_layer);
  return s;
}

bool same_device_name(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace kavrel::audio::devices
