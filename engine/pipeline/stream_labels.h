#pragma once
// The names a stream goes by outside the pipeline: stream 0 is the microphone,
// every other stream (desktop, game lane) counts as the desktop.

#include <cstdint>
#include <optional>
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

}  // namespace kavrel::pipeline
