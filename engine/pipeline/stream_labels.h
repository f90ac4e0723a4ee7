#pragma once
// The names a stream goes by outside the pipeline: stream 0 is the microphone,
// every other stream (desktop, game lane) counts as the desktop.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::pipeline {

// The "source" of a shown result: "microphone" or "desktop".
constexpr const char* source_label(std::uint32_t stream) noexcept { return stream == 0 ? "microphone" : "desktop"; }

// The lane name of the developer recorder and of collected samples: "mic" or "desktop".
constexpr const char* lane_label(std::uint32_t stream) noexcept { return stream == 0 ? "mic" : "desktop"; }

// The stream a caller names: "mic"/"microphone" is stream 0, "system"/"desktop" stream 1; none for
// any other name.
constexpr std::optional<std::uint32_t> stream_of_name(std::string_view name) noexcept {
  if (name == "mic" || name == "microphone") return 0;
  if (name == "system" || name == "desktop") return 1;
  return std::nullopt;
}

// The id of the shown message of segment `segment` of utterance `utterance_id`: every result of
// that segment (its live line, a notice that it is late, its final) goes under it.
template <std::integral N>
std::string segment_message_id(std::string_view utterance_id, N segment) {
  return std::string(utterance_id) + "-seg-" + std::to_string(segment);
}

}  // namespace kavrel::pipeline
