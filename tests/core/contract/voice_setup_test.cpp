// The voice-out set-up's published record: the document both sides send.

#include "core/contract/voice_setup.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::ops::voice_setup {
namespace {

TEST(VoiceSetupRecord, TheDocumentWritesEveryKeyWithNullsForWhatIsAbsent) {
  SetupState state;
  state.phase = SetupPhase::Failed;
  state.steps = {{StepId::Models, StepState::Failed, 5, 10, 0, "timeout", "tts/x: too slow"},
                 {StepId::Driver, StepState::Skipped, 0, 0, 0, "no_package", std::nullopt}};
  // JSON has no NaN, so the document must show null here. NaN also never equals itself, which is
  // why a real number replaces it before the round trip below.
  state.overall = std::numeric_limits<float>::quiet_NaN();
  state.error = "download failed";
  state.seq = 7;
  // The comparison is on text, so key order counts: within each object the keys come out sorted by
  // name.
  EXPECT_EQ(status_doc(state).dump(),
            R"({"error":"download failed","overall":null,"phase":"failed","seq":7,"steps":[)"
            R"({"detail":"timeout","done_bytes":5,"id":"models","raw":"tts/x: too slow","speed_bps":0,)"
            R"("state":"failed","total_bytes":10},)"
            R"({"detail":"no_package","done_bytes":0,"id":"driver","raw":null,"speed_bps":0,"state":"skipped",)"
            R"("total_bytes":0}]})");
  // 42.5 has an exact binary form, so the float survives the way through JSON and back and the
  // whole state can be compared with ==.
  state.overall = 42.5F;
  EXPECT_EQ(json::from_value<SetupState>(status_doc(state)).value(), state);
}

TEST(VoiceSetupRecord, WordsAndWeights) {
  struct Case {
    StepId id;
    std::string_view word;
    // The four weights add up to 100 (6 + 79 + 5 + 10), so raising one alone breaks that sum.
    std::uint32_t weight;
  } cases[] = {{StepId::Runtime, "runtime", 6},
               {StepId::Models, "models", 79},
               {StepId::Driver, "driver", 5},
               {StepId::Engine, "engine", 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(step_word(c.id), c.word);
    EXPECT_EQ(step_weight(c.id), c.weight);
  }
  EXPECT_EQ(phase_word(SetupPhase::Ready), "ready");
  EXPECT_EQ(phase_title(SetupPhase::Ready), "Ready");
  EXPECT_EQ(state_word(StepState::Skipped), "skipped");
}

}  // namespace
}  // namespace kavrel::ops::voice_setup
