#pragma once
// The names a stream goes by outside the pipeline: stream 0 is the microphone,
// every other stream (desktop, game lane) counts as the desktop.

#include <cstdint>

namespace kavrel::pipeline {

// The "source" of a shown result: "microphone" or "desktop".
constexpr const char* source_label(std::uint32_t stream) noexcept { return stream == 0 ? "microphone" : "desktop"; }

// The lane name of the developer recorder and of collected samples: "mic" or "desktop".
constexpr const char* lane_label(std::uint32_t stream) noexcept { return stream == 0 ? "mic" : "desktop"; }

}  // namespace kavrel::pipeline
