// The synthesis engine's two loading routines with scripted loads: the background load of the voice
// language model (the GPU lane held as "voice", the outcome over its channel, a receiving end let go,
// the warm-up) and the timed acoustic load. The real loads are tested in test_cosy_engine.cpp.

#include "engine/tts/cosy/cosy_load.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/inference/gpu/gpu_lane.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::tts::cosy {
namespace {

using namespace std::chrono_literals;

using inference::llama::LlamaRuntime;

// Counts the models constructed and not yet destroyed, so 0 after a test means that nothing
// leaked. It is atomic because the load may run on its own thread.
std::atomic<int> g_alive{0};
std::atomic<int> g_warmed{0};
struct FakeLm final : VoiceLm {
  FakeLm() { ++g_alive; }
  ~FakeLm() override { --g_alive; }
  std::size_t text_token_count(std::string_view) override { return 0; }
  std::expected<LmOutput, LmError> generate(std::string_view, ChaChaRng&, const TokenSink&) override { return LmOutput{}; }
  void warm_up() override { ++g_warmed; }
  std::expected<void, LmError> set_prompt(const std::optional<VoicePrompt>&) override { return {}; }
};

// What the scripted load saw at the moment it was called. The lane has to be recorded there, since
// it is given back before the test can look.
struct Seen {
  std::optional<std::string> lane;
  VoiceLmLoad load;
  std::filesystem::path gguf;
};

// The step keeps a reference to seen but a copy of load_ok, so the caller's Seen must outlive the
// steps and the thread that runs them.
LoadSteps scripted(Seen& seen, bool load_ok) {
  LoadSteps steps;
  steps.load_lm = [&seen, load_ok](const LlamaRuntime&, const LmModelPaths& files,
                                   const VoiceLmLoad& load) -> VoiceLmOutcome {
    seen.lane = inference::runtime::process_gpu_lane().current_stage();
    seen.load = load;
    seen.gguf = files.gguf;
    if (!load_ok) return std::unexpected(LmError::message("model file is damaged"));
    return std::make_unique<FakeLm>();
  };
  return steps;
}

LmModelPaths lm_files() { return {"/models/llm.q4_k_m.gguf", "/models/e.bin", "/models/l.bin", "/models/t.json"}; }

// The thread's body is called directly on the test's own thread. When it returns, the lane, the
// counters and the channel are settled, and no waiting is needed.
TEST(CosyLoad, TheBackgroundLoadHoldsTheVoiceLaneAndHandsItsOutcomeOver) {
  const struct {
    const char* why;
    bool load_ok;
    int warmed;
    bool logged;
  } cases[] = {
      {"loaded and warmed", true, 1, true},
      {"a failed load is sent without a warm-up or a log line", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    kavrel::testing::CapturedLog log(log::Level::debug);
    // The counter is shared by all cases and would carry the first case's warm-up into the second.
    g_warmed = 0;
    Seen seen;
    auto [tx, rx] = voice_lm_channel();
    split::voice_lm_load_thread(std::move(tx), lm_files(), LlamaRuntime(nullptr), 4096, scripted(seen, c.load_ok));
    EXPECT_EQ(seen.lane, "voice");
    EXPECT_EQ(seen.gguf, "/models/llm.q4_k_m.gguf");
    EXPECT_EQ(seen.load.context, 4096u);
    // The batch is as large as the context, 4096 here, though the caller passes just one number.
    EXPECT_EQ(seen.load.batch, 4096u);
    EXPECT_EQ(seen.load.sequences, 1u);
    EXPECT_EQ(seen.load.gpu_layers, 99u);
    EXPECT_EQ(inference::runtime::process_gpu_lane().current_stage(), std::nullopt) << "the lane is given back";
    EXPECT_EQ(g_warmed.load(), c.warmed);
    // Two layers are unpacked: the optional says whether an outcome has arrived, the expected
    // inside it whether the load worked. A failed load is still an outcome and must arrive.
    auto outcome = rx.try_take();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->has_value(), c.load_ok);
    if (!c.load_ok) {
      EXPECT_EQ(outcome->error().text(), "model file is damaged");
    }
    EXPECT_FALSE(rx.try_take().has_value()) << "taken once";
    EXPECT_EQ(log.contains("[TTS] voice LM: local model loaded in the background in "), c.logged);
  }
  // Each outcome owned its model and died with its loop pass, so none may be left.
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(CosyLoad, AModelNobodyWaitsForAnyMoreIsFreed) {
  Seen seen;
  auto [tx, rx] = voice_lm_channel();
  { VoiceLmReceiver gone = std::move(rx); }
  // The receiver was moved into a block that has ended, so the outcome has nowhere to go. The load
  // still succeeds, and the model must be destroyed instead of being kept by the channel.
  split::voice_lm_load_thread(std::move(tx), lm_files(), LlamaRuntime(nullptr), 512, scripted(seen, true));
  EXPECT_EQ(g_alive.load(), 0);

  // A sender that ends without an outcome leaves the receiver abandoned.
  auto [tx2, rx2] = voice_lm_channel();
  EXPECT_FALSE(rx2.abandoned());
  { VoiceLmSender gone = std::move(tx2); }
  EXPECT_TRUE(rx2.abandoned());
  EXPECT_FALSE(rx2.try_take().has_value());
}

TEST(CosyLoad, TheThreadDeliversToItsReceiver) {
  Seen seen;
  auto rx = split::spawn_voice_lm_load(lm_files(), LlamaRuntime(nullptr), 1024, scripted(seen, true));
  ASSERT_TRUE(rx.has_value()) << rx.error();
  std::optional<VoiceLmOutcome> outcome;
  // The load runs on a real thread here, so the test polls: 6000 tries of 10 ms give it about a
  // minute before the test fails.
  for (int i = 0; i < 6000 && !outcome; ++i) {
    outcome = rx->try_take();
    if (!outcome) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  // Frees the delivered model while the thread may still be finishing; the receiver took over its
  // ownership.
  outcome.reset();
  // The thread ends by dropping its sending end.
  for (int i = 0; i < 6000 && !rx->abandoned(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rx->abandoned());
}

TEST(CosyLoad, TheAcousticLoadIsTimedAndItsErrorPassedOn) {
  LoadSteps steps;
  steps.load_acoustic = [](const AcousticModelPaths& files) -> std::expected<AcousticSessions, AcousticError> {
    // The optional path serves as the switch for the scripted failure, so one step covers both
    // outcomes.
    if (files.dynamic_estimator) return std::unexpected(AcousticError::message("flow model missing"));
    std::this_thread::sleep_for(20ms);
    AcousticSessions sessions;
    sessions.choice = ExecutionChoice::DirectML;
    return sessions;
  };
  auto loaded = engine::timed_acoustic_load({}, steps);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->stage.choice, ExecutionChoice::DirectML);
  // sleep_for waits at least the time asked for, so 20 is a firm lower bound; an upper one would
  // depend on the machine's load.
  EXPECT_GE(loaded->ms, 20u);
  AcousticModelPaths with_extra;
  with_extra.dynamic_estimator = "flow.onnx";
  auto failed = engine::timed_acoustic_load(with_extra, steps);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "flow model missing");
}

}  // namespace
}  // namespace kavrel::tts::cosy
