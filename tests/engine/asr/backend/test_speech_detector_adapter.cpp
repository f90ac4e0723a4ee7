#include "engine/asr/backend/speech_detector_adapter.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/common/scripted_vad.h"

namespace kavrel::asr::backend {
namespace {

TEST(SpeechDetectorAdapter, DecisionFirstEnergyOnlyWhenTheDetectorFails) {
  const std::vector<float> zeros(512, 0.0F);
  std::vector<float> one_loud(512, 0.0F);
  one_loud[300] = 0.004F;
  std::vector<float> negative_at_level(512, 0.0F);
  negative_at_level[0] = -0.003F;
  const std::vector<float> just_below(512, 0.0029F);
  struct Case {
    const char* name;
    std::optional<bool> decision;
    const std::vector<float>& samples;
    bool speech;
  } cases[] = {
      {"failing detector, one sample of 0.004", std::nullopt, one_loud, true},
      {"failing detector, zeros", std::nullopt, zeros, false},
      {"failing detector, -0.003 counts by its size", std::nullopt, negative_at_level, true},
      {"failing detector, everything at 0.0029", std::nullopt, just_below, false},
      {"detector says no to a loud block", false, one_loud, false},
      {"detector says yes to zeros", true, zeros, true},
  };
  for (const auto& c : cases) {
    auto detector = std::make_shared<kavrel::testing::ScriptedVad>();
    if (c.decision) detector->answers.emplace_back(*c.decision);
    else detector->answers.emplace_back(std::unexpected(AsrError{AsrErrorKind::inference, "session lost"}));
    SpeechDetectorAdapter adapter(detector);
    EXPECT_EQ(adapter.is_speech(c.samples), c.speech) << c.name;
  }
}

TEST(SpeechDetectorAdapter, ResetAndWindowSizeGoToTheDetector) {
  auto detector = std::make_shared<kavrel::testing::ScriptedVad>(576);
  SpeechDetectorAdapter adapter(detector);
  adapter.reset();
  EXPECT_EQ(detector->resets, 1);
  EXPECT_EQ(adapter.window_size(), 576u);
}

}  // namespace
}  // namespace kavrel::asr::backend
