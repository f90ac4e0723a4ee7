#pragma once
// How the cloud voice service describes its audio: {"rate", "format", "frame_samples"}, all
// three required, other keys ignored.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/io.h"
#include "core/json/value_fwd.h"

namespace kavrel::audio {

struct AudioFormat {
  std::uint32_t rate = 0;
  std::string format;
  std::uint32_t frame_samples = 0;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

  static std::expected<AudioFormat, json::Error> deserialize(std::string_view text);
  static std::expected<AudioFormat, json::Error> deserialize(const json::Value& value);
};

}  // namespace kavrel::audio

KAVREL_JSON_DECLARE(kavrel::audio::AudioFormat);
