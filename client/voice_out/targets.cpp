#include "client/voice_out/targets.h"

#include <algorithm>
#include <array>
#include <memory>

#include "platform/audio/audio_host.h"

namespace kavrel::client::voice_out::sink {
namespace {

namespace pa = platform::audio;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// Names of the devices that offer at least one stream in that direction; unreadable names skipped.
// An output's monitor is not an input of its own here: the sound server offers one for every output
// (our cable's among them, named after it), while the cable's microphone is its own source.
std::vector<std::string> device_names(pa::Host& host, bool outputs) {
  std::vector<std::string> names;
  auto devices = outputs ? host.output_devices() : host.input_devices();
  if (!devices) return names;
  for (const auto& device : *devices) {
    if (!device || (!outputs && device->is_monitor())) continue;
    const bool offers = outputs ? !device->output_configs().empty() : !device->input_configs().empty();
    if (!offers) continue;
    std::string name = device->name();
    if (name.empty()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> default_output_name(pa::Host& host) {
  const auto device = host.default_output_device();
  if (!device) return std::nullopt;
  std::string name = device->name();
  if (name.empty()) return std::nullopt;
  return name;
}

std::vector<std::string> output_names_with_default(pa::Host& host, const std::optional<std::string>& fallback) {
  std::vector<std::string> list;
  if (fallback) list.push_back(*fallback);
  for (auto& name : device_names(host, true)) {
    if (fallback && name == *fallback) continue;
    list.push_back(std::move(name));
  }
  return list;
}

}  // namespace

std::string_view kind_name(TargetKind kind) noexcept {
  switch (kind) {
    case TargetKind::Kavrel:
      return "kavrel";
    case TargetKind::VirtualCable:
      return "virtual_cable";
    case TargetKind::Physical:
      break;
  }
  return "physical";
}

std::vector<std::string> list_output_devices(pa::Host& host) {
  return output_names_with_default(host, default_output_name(host));
}

std::vector<std::string> list_output_devices() { return list_output_devices(*pa::default_host()); }

TargetKind classify_output_target(std::string_view name) {
  if (contains(name, kKavrelCableName)) return TargetKind::Kavrel;
  static constexpr std::array<std::string_view, 9> kCableMarks = {
      "cable input",   "vb-audio",         "voicemeeter", "virtual audio",   "virtual cable",
      "line 1 (virtual", "voicemod",       "steam streaming", "nvidia broadcast"};
  const std::string lower = ascii_lower(name);
  for (const auto mark : kCableMarks) {
    if (contains(lower, mark)) return TargetKind::VirtualCable;
  }
  return TargetKind::Physical;
}

std::optional<std::string> paired_microphone_name(std::string_view name, TargetKind kind) {
  if (kind != TargetKind::VirtualCable) return std::nullopt;
  const auto bracket = name.find(" (");
  const std::string_view base = trim(bracket == std::string_view::npos ? name : name.substr(0, bracket));
  const std::string lower = ascii_lower(base);
  if (lower.starts_with("voicemeeter")) {
    if (lower == "voicemeeter input") return "Voicemeeter Out B1";
    if (lower == "voicemeeter aux input") return "Voicemeeter Out B2";
    if (lower == "voicemeeter vaio3 input") return "Voicemeeter Out B3";
    return std::nullopt;
  }
  constexpr std::string_view kInput = " input";
  if (contains(lower, "cable") && lower.size() > 5 && lower.ends_with(kInput)) {
    return std::string(base.substr(0, base.size() - kInput.size())) + " Output";
  }
  return std::nullopt;
}

std::pair<std::optional<std::string>, bool> resolve_microphone(std::string_view name, TargetKind kind,
                                                               const std::vector<std::string>& inputs) {
  if (kind == TargetKind::Kavrel) {
    const auto found = std::ranges::find_if(inputs, [](const std::string& in) { return contains(in, kKavrelCableName); });
    if (found == inputs.end()) return {std::nullopt, false};
    return {*found, true};
  }
  auto paired = paired_microphone_name(name, kind);
  if (!paired) return {std::nullopt, false};
  const bool present = std::ranges::any_of(inputs, [&](const std::string& in) { return in.starts_with(*paired); });
  return {std::move(paired), present};
}

std::vector<OutputTarget> list_output_targets(pa::Host& host) {
  const auto fallback = default_output_name(host);
  const auto inputs = device_names(host, false);
  std::vector<OutputTarget> targets;
  for (auto& name : output_names_with_default(host, fallback)) {
    const TargetKind kind = classify_output_target(name);
    auto [mic, present] = resolve_microphone(name, kind, inputs);
    if (!mic && kind != TargetKind::Kavrel) continue;
    const bool is_default = fallback && *fallback == name;
    targets.push_back(OutputTarget{std::move(name), std::move(mic), is_default, present, kind});
  }
  // optional<string>'s ordering puts none before any text, texts compared byte-wise.
  std::ranges::stable_sort(targets, [](const OutputTarget& a, const OutputTarget& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.mic_name != b.mic_name) return a.mic_name < b.mic_name;
    return a.name < b.name;
  });
  return targets;
}

std::vector<OutputTarget> list_output_targets() { return list_output_targets(*pa::default_host()); }

bool kavrel_cable_present(pa::Host& host) {
  return std::ranges::any_of(device_names(host, true),
                             [](const std::string& name) { return contains(name, kKavrelCableName); });
}

bool kavrel_cable_present() { return kavrel_cable_present(*pa::default_host()); }

}  // namespace kavrel::client::voice_out::sink
