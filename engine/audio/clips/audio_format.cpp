#include "engine/audio/clips/audio_format.h"

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::audio::AudioFormat> {
  using T = kavrel::audio::AudioFormat;
  static constexpr std::string_view name = "AudioFormat";
  static constexpr auto fields =
      std::tuple{field("rate", &T::rate), field("format", &T::format), field("frame_samples", &T::frame_samples)};
};
KAVREL_JSON_DEFINE(kavrel::audio::AudioFormat);

namespace kavrel::audio {

std::expected<AudioFormat, json::Error> AudioFormat::deserialize(std::string_view text) {
  return json::from_text<AudioFormat>(text);
}

std::expected<AudioFormat, json::Error> AudioFormat::deserialize(const json::Value& value) {
  return json::from_value<AudioFormat>(value);
}

}  // namespace kavrel::audio
