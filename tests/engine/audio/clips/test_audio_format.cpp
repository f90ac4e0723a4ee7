#include "engine/audio/clips/audio_format.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using kavrel::audio::AudioFormat;

TEST(AudioFormatRecord, ReadsTheThreeKeysAndIgnoresOthers) {
  auto f = AudioFormat::deserialize(
      std::string_view(R"({"rate":24000,"format":"pcm_s16le","frame_samples":480,"extra":true})"));
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(*f, (AudioFormat{24000, "pcm_s16le", 480}));
}

TEST(AudioFormatRecord, RefusesMissingOrMistypedFields) {
  struct Case {
    std::string_view text;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"rate":24000,"format":"pcm"})", "missing field `frame_samples`"},
      {R"({"format":"pcm","frame_samples":480})", "missing field `rate`"},
      {R"({"rate":-1,"format":"pcm","frame_samples":480})", "-1"},
      {R"({"rate":24000,"format":7,"frame_samples":480})", "expected"},
      {R"({"rate":4294967296,"format":"pcm","frame_samples":480})", "4294967296"},
  };
  for (const Case& c : cases) {
    auto f = AudioFormat::deserialize(c.text);
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_NE(f.error().message.find(c.error_part), std::string::npos) << c.text << " -> " << f.error().message;
  }
}

}  // namespace
