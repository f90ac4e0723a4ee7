#pragma once
// The outputs voice out can speak into: the machine's output devices (default
// first), our own cable "Kavrel Virtual Audio Cable" and other makers' virtual
// cables, each paired with the input that carries what is played into it.
// Nothing here keeps state: every call reads the device list anew, and a
// device layer error only shrinks the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::platform::audio {
class Host;
}

namespace kavrel::client::voice_out::sink {

// The name our cable's output and microphone both carry.
inline constexpr std::string_view kKavrelCableName = "Kavrel Virtual Audio Cable";

// The numeric order is the order targets are listed in.
enum class TargetKind : std::uint8_t { Kavrel = 0, VirtualCable = 1, Physical = 2 };

// "kavrel", "virtual_cable", "physical".
std::string_view kind_name(TargetKind kind) noexcept;

struct OutputTarget {
  std::string name;
  // The input that carries this output's audio; for other makers' cables the expected name even
  // when that input is absent.
  std::optional<std::string> mic_name;
  bool is_default = false;
  bool mic_present = false;
  TargetKind kind = TargetKind::Physical;
  friend bool operator==(const OutputTarget&, const OutputTarget&) = default;
};

// Every output device's name, the default output's first; names equal to the default's are not
// repeated, other duplicates are kept.
std::vector<std::string> list_output_devices(platform::audio::Host& host);
std::vector<std::string> list_output_devices();

// The outputs voice out can use: our cable always, other cables only with a known microphone
// pairing, physical outputs never; ordered by kind, microphone name, then name.
std::vector<OutputTarget> list_output_targets(platform::audio::Host& host);
std::vector<OutputTarget> list_output_targets();

// Whether some output device's name carries our cable's name (case-sensitive).
bool kavrel_cable_present(platform::audio::Host& host);
bool kavrel_cable_present();

TargetKind classify_output_target(std::string_view name);

// The microphone side of another maker's cable; none for any other kind.
std::optional<std::string> paired_microphone_name(std::string_view name, TargetKind kind);

// (microphone name, present among `inputs`).
std::pair<std::optional<std::string>, bool> resolve_microphone(std::string_view name, TargetKind kind,
                                                               const std::vector<std::string>& inputs);

}  // namespace kavrel::client::voice_out::sink
