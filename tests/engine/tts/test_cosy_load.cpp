// The synthesis engine's two loading routines with scripted loads: the background load of the voice
// language model (the GPU lane held as "voice", the outcome over its channel, a receiving end let go,
// a failed warm-up) and the timed acoustic load; without a synthesis engine every load is "not ready".

#include "engine/tts/cosy_load.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/inference/gpu/gpu_lane.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::tts::cosy {
namespace {

using namespace std::chrono_literals;

// Counts the models alive, so a test can tell that each one made was also freed, whichever end of
// the channel held it last.
std::atomic<int> g_alive{0};
struct FakeLm final : VoiceLm {
  FakeLm() { ++g_alive; }
  ~FakeLm() override { --g_alive; }
  std::size_t text_token_count(std::string_view) override { return 0; }
  std::expected<LmOutput, LmError> generate(std::string_view, ChaChaRng&, const TokenSink&) override { return LmOutput{}; }
  void warm_up() override {}
  std::expected<void, LmError> set_prompt(const std::optional<VoicePrompt>&) override { return {}; }
};
struct FakeAcoustic final : AcousticStage {};

// What the scripted load saw when it was called: the lane's stage at that moment and the load
// settings passed to it.
struct Seen {
  std::optional<std::string> lane;
  VoiceLmLoad load;
};

// Builds steps whose load and warm-up succeed or fail as asked. The load keeps a reference to
// seen, which therefore has to outlive the load, also when that runs on a thread of its own.
LoadSteps scripted(Seen& seen, bool load_ok, bool warm_ok) {
  LoadSteps steps;
  steps.load_lm = [&seen, load_ok](const VoiceLmFiles&, const std::shared_ptr<LlamaLibrary>&,
                                   const VoiceLmLoad& load) -> VoiceLmOutcome {
    // Read inside the load, because the lane is held only while the routine runs; after it returns
    // the stage is empty again.
    seen.lane = inference::runtime::process_gpu_lane().current_stage();
    seen.load = load;
    if (!load_ok) return std::unexpected(std::string("model file is damaged"));
    return std::make_unique<FakeLm>();
  };
  // The warm-up is a step of its own, so it can fail after the model was loaded; the fake model's
  // own warm_up plays no part here.
  steps.warm_up = [warm_ok](VoiceLm&) -> std::expected<void, std::string> {
    if (!warm_ok) return std::unexpected(std::string("kernel build failed"));
    return {};
  };
  return steps;
}

// Runs the load routine on the test's own thread, so the outcome is already in the channel when
// the call returns and no waiting is needed. A failed warm-up still delivers the model, while a
// failed load delivers its error text.
TEST(CosyLoad, TheBackgroundLoadHoldsTheVoiceLaneAndHandsItsOutcomeOver) {
  const struct {
    const char* why;
    bool load_ok, warm_ok;
    bool model;
    const char* logged;
    const char* not_logged;
  } cases[] = {
      {"loaded and warmed", true, true, true, "[TTS] voice LM: local model loaded in the background in ",
       "warm-up failed"},
      {"a failed warm-up keeps the model", true, false, true,
       "[TTS] cosy LM warm-up failed (first sentence pays it): kernel build failed", "kernels warmed"},
      {"a failed load", false, true, false, "", "loaded in the background"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    kavrel::testing::CapturedLog log(log::Level::debug);
    Seen seen;
    auto [tx, rx] = voice_lm_channel();
    // The files are empty and the library is null, which works because the scripted load ignores
    // both.
    split::voice_lm_load_thread(std::move(tx), {}, nullptr, 4096, scripted(seen, c.load_ok, c.warm_ok));
    EXPECT_EQ(seen.lane, "voice");
    EXPECT_EQ(seen.load.context, 4096u);
    // The one number passed in, 4096, sets both the context and the batch.
    EXPECT_EQ(seen.load.batch, 4096u);
    EXPECT_EQ(seen.load.sequences, 1u);
    EXPECT_EQ(seen.load.gpu_layers, 99u);
    EXPECT_EQ(inference::runtime::process_gpu_lane().current_stage(), std::nullopt) << "the lane is given back";
    auto outcome = rx.try_take();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->has_value(), c.model);
    if (!c.model) {
      EXPECT_EQ(outcome->error(), "model file is damaged");
    }
    EXPECT_FALSE(rx.try_take().has_value()) << "taken once";
    if (*c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    EXPECT_FALSE(log.contains(c.not_logged));
  }
  // Each round's outcome owned its model and ended with the round, so a count above zero would
  // mean a model was kept somewhere else.
  EXPECT_EQ(g_alive.load(), 0);
}

// With the receiving end gone before the load finishes, nobody can take the model, so it has to be
// destroyed on the sending side.
TEST(CosyLoad, AModelNobodyWaitsForAnyMoreIsFreed) {
  Seen seen;
  auto [tx, rx] = voice_lm_channel();
  { VoiceLmReceiver gone = std::move(rx); }
  split::voice_lm_load_thread(std::move(tx), {}, nullptr, 512, scripted(seen, true, true));
  EXPECT_EQ(g_alive.load(), 0);

  // A sender that ends without an outcome leaves the receiver abandoned.
  auto [tx2, rx2] = voice_lm_channel();
  EXPECT_FALSE(rx2.abandoned());
  { VoiceLmSender gone = std::move(tx2); }
  EXPECT_TRUE(rx2.abandoned());
  // Abandoned and empty are separate answers: a receiver whose sender is gone still reports that
  // there is nothing to take.
  EXPECT_FALSE(rx2.try_take().has_value());
}

// Here the load runs on its own thread, so the test polls for the outcome instead of expecting it
// at once.
TEST(CosyLoad, TheThreadDeliversToItsReceiver) {
  Seen seen;
  auto rx = split::spawn_voice_lm_load({}, nullptr, 1024, scripted(seen, true, true));
  ASSERT_TRUE(rx.has_value()) << rx.error();
  std::optional<VoiceLmOutcome> outcome;
  // At most 6000 rounds of 10 ms, about a minute, so a lost outcome fails the test instead of
  // hanging it.
  for (int i = 0; i < 6000 && !outcome; ++i) {
    outcome = rx->try_take();
    if (!outcome) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  outcome.reset();
  // The thread ends by dropping its sending end.
  for (int i = 0; i < 6000 && !rx->abandoned(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rx->abandoned());
}

// The load step picks its result by the extra file: without one it sleeps and succeeds, with one
// it fails, which covers both paths with the same steps.
TEST(CosyLoad, TheAcousticLoadIsTimedAndItsErrorPassedOn) {
  LoadSteps steps;
  steps.load_acoustic = [](const AcousticFiles& files) -> std::expected<std::unique_ptr<AcousticStage>, std::string> {
    if (files.extra) return std::unexpected(std::string("flow model missing"));
    std::this_thread::sleep_for(20ms);
    return std::make_unique<FakeAcoustic>();
  };
  auto loaded = engine::timed_acoustic_load({}, steps);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->stage);
  // The step sleeps for at least 20 ms, so a smaller figure would mean the load was not inside the
  // timed span.
  EXPECT_GE(loaded->ms, 20u);
  AcousticFiles with_extra;
  with_extra.extra = "flow.onnx";
  auto failed = engine::timed_acoustic_load(with_extra, steps);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "flow model missing");
}

// The unavailable steps go through the same two routines as real ones, so a caller gets the
// refusal as an ordinary load error, over the channel or as the return value.
TEST(CosyLoad, WithoutASynthesisEngineEveryLoadIsNotReady) {
  auto [tx, rx] = voice_lm_channel();
  split::voice_lm_load_thread(std::move(tx), {}, nullptr, 4096, unavailable_steps());
  auto outcome = rx.try_take();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), kNotReady);
  auto acoustic = engine::timed_acoustic_load({}, unavailable_steps());
  ASSERT_FALSE(acoustic.has_value());
  EXPECT_EQ(acoustic.error(), kNotReady);
}

}  // namespace
}  // namespace kavrel::tts::cosy
