#include "engine/tts/output/voice_out_devices.h"

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>

#include "core/text/ascii.h"

namespace kavrel::tts::voice_out {
namespace {

namespace pa = platform::audio;

std::string_view trimmed_view(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::string> default_output_name(pa::Host& host) {
  const std::shared_ptr<pa::Device> device = host.default_output_device();
  if (!device) return std::nullopt;
  std::string name = device->name();
  if (name.empty()) return std::nullopt;
  return name;
}

std::vector<std::string> names_of(const auto& devices, bool skip_monitors) {
  std::vector<std::string> names;
  if (!devices) return names;
  for (const auto& device : *devices) {
    if (!device || (skip_monitors && device->is_monitor())) continue;
    std::string name = device->name();
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> outputs_default_first(pa::Host& host, const std::optional<std::string>& default_name) {
  std::vector<std::string> all = names_of(host.output_devices(), false);
  if (!default_name) return all;
  std::vector<std::string> out{*default_name};
  for (std::string& name : all) {
    if (name != *default_name) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::string_view kind_label(DeviceKind kind) noexcept {
  switch (kind) {
    case DeviceKind::Kavrel:
      return "kavrel";
    case DeviceKind::VirtualCable:
      return "virtual_cable";
    case DeviceKind::Physical:
      break;
  }
  return "physical";
}

DeviceKind is_virtual_device(std::string_view name) {
  if (name.find(pa::kCableName) != std::string_view::npos) return DeviceKind::Kavrel;
  static constexpr std::array<std::string_view, 9> kVirtualMarks{
      "cable input",   "vb-audio", "voicemeeter",     "virtual audio",   "virtual cable",
      "line 1 (virtual", "voicemod", "steam streaming", "nvidia broadcast"};
  const std::string lower = text::ascii_lower(name);
  for (const std::string_view mark : kVirtualMarks) {
    if (lower.find(mark) != std::string::npos) return DeviceKind::VirtualCable;
  }
  return DeviceKind::Physical;
}

std::optional<std::string> paired_microphone_name(std::string_view name, DeviceKind kind) {
  const std::string_view base = trimmed_view(name.substr(0, name.find(" (")));
  const std::string lower = text::ascii_lower(base);
  if (kind != DeviceKind::VirtualCable) return std::nullopt;
  if (lower.starts_with("voicemeeter")) {
    if (lower == "voicemeeter input") return "Voicemeeter Out B1";
    if (lower == "voicemeeter aux input") return "Voicemeeter Out B2";
    if (lower == "voicemeeter vaio3 input") return "Voicemeeter Out B3";
    return std::nullopt;
  }
  if (lower.find("cable") != std::string::npos && lower.ends_with(" input")) {
    return std::string(base.substr(0, base.size() - 6)) + " Output";
  }
  return std::nullopt;
}

PairedMicrophone paired_microphone(std::string_view name, DeviceKind kind, std::span<const std::string> inputs) {
  if (kind == DeviceKind::Kavrel) {
    for (const std::string& input : inputs) {
      if (input.find(pa::kCableName) != std::string::npos) return {input, true};
    }
    return {};
  }
  PairedMicrophone out{paired_microphone_name(name, kind), false};
  if (out.name) {
    out.present = std::ranges::any_of(inputs, [&](const std::string& input) { return input.starts_with(*out.name); });
  }
  return out;
}

std::vector<VoiceOutTarget> targets_of(std::span<const std::string> outputs, const std::optional<std::string>& default_name,
                                       std::span<const std::string> inputs) {
  std::vector<VoiceOutTarget> targets;
  for (const std::string& name : outputs) {
    const DeviceKind kind = is_virtual_device(name);
    PairedMicrophone paired = paired_microphone(name, kind, inputs);
    if (kind != DeviceKind::Kavrel && !paired.name) continue;
    targets.push_back({name, std::move(paired.name), default_name && name == *default_name, paired.present, kind});
  }
  std::ranges::stable_sort(targets, [](const VoiceOutTarget& a, const VoiceOutTarget& b) {
    return std::tie(a.kind, a.paired_microphone, a.name) < std::tie(b.kind, b.paired_microphone, b.name);
  });
  return targets;
}

std::vector<std::string> list_output_devices(pa::Host& host) {
  return outputs_default_first(host, default_output_name(host));
}

bool cable_present(pa::Host& host) {
  return std::ranges::any_of(list_output_devices(host),
                             [](const std::string& name) { return name.find(pa::kCableName) != std::string::npos; });
}

std::vector<VoiceOutTarget> list_targets(pa::Host& host) {
  const std::optional<std::string> default_name = default_output_name(host);
  const std::vector<std::string> inputs = names_of(host.input_devices(), true);
  return targets_of(outputs_default_first(host, default_name), default_name, inputs);
}

std::vector<std::string> list_output_devices() { return list_output_devices(*pa::default_host()); }
bool cable_present() { return cable_present(*pa::default_host()); }
std::vector<VoiceOutTarget> list_targets() { return list_targets(*pa::default_host()); }

}  // namespace kavrel::tts::voice_out
