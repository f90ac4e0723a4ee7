// Warm-up and readiness of a new backend, its owed full-size warm-up, and the
// hand-over encoder that lets the warm-up ladder run the encoder once.

#include "engine/asr/qwen/warmup.h"

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "engine/asr/qwen/handover.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "tests/engine/asr/qwen/scripted_backend.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::asr::qwen {
namespace {

using scripted::ScriptedBackend;
using scripted::stages_of;

// The first rung of the ladder equals the short signal and the last equals the long one, so 24000
// and 392000 each turn up in two roles in the expected lists below.
constexpr std::size_t kShort = 24000;
constexpr std::size_t kLong = 392000;
const std::vector<std::size_t> kLadder = {24000, 48000, 96000, 192000, 320000, 392000};

// An outdated generation counts as success, not as an error: the call returns a value without
// touching the backend, even though hand-over is asked for.
TEST(WarmUp, StaleGenerationDecodesNothingAndLogsNothing) {
  QwenRuntimeState state;
  ScriptedBackend backend;
  // The generation has to be read before the bump. Read afterwards it would be the current one,
  // and the ladder would run.
  const auto g = state.generation();
  state.bump_generation();
  // Captured from debug level up, so even a debug line would fail the check for an empty log.
  kavrel::testing::CapturedLog log(log::Level::debug);
  EXPECT_TRUE(loader::warm_up_and_check(state, g, backend, true, true, nullptr).has_value());
  EXPECT_EQ(backend.decodes(), 0U);
  EXPECT_TRUE(log.snapshot().empty());
}

// Each row gives the backend's acceleration, whether its first decode fails, and the clip lengths
// it must then have seen. Outside a hand-over there is one decode and no readiness check, so a
// failure is logged and the call still succeeds.
TEST(WarmUp, OutsideHandOverTheSignalFollowsAccelerationAndFailuresStillPublish) {
  struct Row {
    const char* name;
    bool accelerated;
    bool fail;
    std::vector<std::size_t> decodes;
  };
  const Row rows[] = {
      {"fully accelerated: the long signal", true, false, {kLong}},
      {"not accelerated: the short one", false, false, {kShort}},
      {"a failed warm-up is published anyway", false, true, {kShort}},
  };
  for (const Row& r : rows) {
    QwenRuntimeState state;
    ScriptedBackend backend;
    backend.accelerated = r.accelerated;
    // The three arguments come back as prefill 200, one pass and encoder 90; generation is set
    // separately. The log line prints them as e90/p200/g40.
    DecodeStages st = stages_of(200, 1, 90);
    st.generate_ms = 40;
    backend.stages = st;
    if (r.fail) backend.fail_decode(1);
    kavrel::testing::CapturedLog log(log::Level::info);
    EXPECT_TRUE(loader::warm_up_and_check(state, state.generation(), backend, false, true, nullptr).has_value())
        << r.name;
    // The failing row also lists one length, so a failed warm-up is not tried again.
    EXPECT_EQ(backend.lengths(), r.decodes) << r.name;
    if (r.fail) {
      EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR warm-up decode failed (Qwen3-ASR runtime error: scripted failure 1); "
                               "publishing anyway"));
      EXPECT_EQ(state.warmup(), std::nullopt) << "a failed warm-up records nothing";
      EXPECT_EQ(state.last_decode_at(), std::nullopt);
    } else {
      EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR warm-up decode in ")) << r.name;
      EXPECT_TRUE(log.contains(" ms (stages: w0/m0/e90/p200/g40)")) << r.name;
      ASSERT_TRUE(state.warmup()) << r.name;
      // The record keeps encoder, prefill and generation time in that order, which differs from
      // the argument order of stages_of.
      EXPECT_EQ(state.warmup()->stages, (WarmupRecord::Stages{90, 200, 40}));
      EXPECT_TRUE(state.last_decode_at()) << r.name;
      EXPECT_FALSE(log.contains("ready for the handover"));
    }
  }
}

// Under hand-over a failed warm-up is an error, unlike the failing row above that is published
// anyway. The same reason text has to reach both the returned error and the log.
TEST(WarmUp, HandOverRefusesAFailedLadderWithoutACheckDecode) {
  QwenRuntimeState state;
  ScriptedBackend backend;
  // The third rung, 96000 samples, fails. The ladder stops there, so the decode count stays at 3
  // instead of 6 rungs plus a check.
  backend.fail_decode(3);
  kavrel::testing::CapturedLog log(log::Level::info);
  auto result = loader::warm_up_and_check(state, state.generation(), backend, true, true, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), QwenError::Kind::NotReady);
  const std::string reason = "warm-up decode failed (Qwen3-ASR runtime error: scripted failure 3)";
  EXPECT_EQ(result.error().message(), "local decoder failed its readiness check: " + reason);
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR local decoder not ready (" + reason + "); the cloud keeps serving"));
  EXPECT_EQ(backend.decodes(), 3U) << "no readiness check decode after a failed ladder";
  EXPECT_EQ(state.warmup(), std::nullopt);
  EXPECT_EQ(state.last_decode_at(), std::nullopt);
}

// Every decode succeeds here, yet the backend is refused because its check decode is slow. The
// rows also fix which clip the check uses: long for llama.cpp on its own, short once a wrapper is
// passed or when sherpa-onnx is not accelerated.
TEST(WarmUp, HandOverRefusesASlowCheckDecode) {
  struct Row {
    const char* name;
    bool llama;
    bool accelerated;
    bool wrapper;
    std::vector<std::size_t> decodes;  // the warm-up, then the readiness check
  };
  // Six rungs and then the check, so seven lengths are expected for llama.cpp, against two for the
  // sherpa-onnx row.
  std::vector<std::size_t> ladder_then_long = kLadder;
  ladder_then_long.push_back(kLong);
  std::vector<std::size_t> ladder_then_short = kLadder;
  ladder_then_short.push_back(kShort);
  const Row rows[] = {
      {"llama.cpp without a wrapper: ladder, long check", true, false, false, ladder_then_long},
      {"llama.cpp with a wrapper: ladder, short check", true, false, true, ladder_then_short},
      {"sherpa-onnx, not accelerated: short, short", false, false, false, {kShort, kShort}},
  };
  for (const Row& r : rows) {
    QwenRuntimeState state;
    ScriptedBackend backend;
    backend.accelerated = r.accelerated;
    // The rungs report the same 30000 ms, but the full ladder still runs and the error speaks of
    // the check decode alone: slowness is judged there and not during the warm-up.
    backend.stages = stages_of(30'000, 1);  // slow on either check
    struct Inner final : SharedEncoder {
      std::expected<EncodedAudio, QwenError> encode(std::span<const float>) override { return EncodedAudio{}; }
      bool is_onnx() const override { return true; }
      std::uint32_t width() const override { return 4; }
    };
    HandoverEncoder wrapper(std::make_shared<Inner>());
    auto result = loader::warm_up_and_check(state, state.generation(), backend, true, r.llama,
                                            r.wrapper ? &wrapper : nullptr);
    ASSERT_FALSE(result.has_value()) << r.name;
    EXPECT_EQ(result.error().fmt(),
              "Qwen3-ASR not ready: local decoder failed its readiness check: check decode in the slow state "
              "(prefill 30000 ms over 1 pass(es))")
        << r.name;
    EXPECT_EQ(backend.lengths(), r.decodes) << r.name;
    // A refusal must switch warming off as well. Left on, the wrapper would go on answering real
    // audio with repeated template rows.
    EXPECT_FALSE(wrapper.warming()) << r.name;
    // Successful decodes are not enough for a record: a refused backend leaves none.
    EXPECT_EQ(state.warmup(), std::nullopt) << r.name;
  }
}

// A backend whose decodes run through a hand-over encoder, as a llama.cpp backend built on a
// retained encoder does.
struct CountingEncoder final : SharedEncoder {
  std::atomic<int> calls{0};
  std::expected<EncodedAudio, QwenError> encode(std::span<const float> samples) override {
    ++calls;
    EncodedAudio out;
    // Integer division rounds down, so 320000 samples give 2133 rows and 392000 give 2613.
    // Templated answers round up, which lets a test tell the two apart.
    out.rows = static_cast<std::uint32_t>(samples.size() / 150);  // 160 rows per 24000 samples
    out.embeddings.resize(static_cast<std::size_t>(out.rows) * width());
    // Rising values make every position distinct, so a copy that starts at the wrong row is
    // noticed.
    for (std::size_t i = 0; i < out.embeddings.size(); ++i) out.embeddings[i] = static_cast<float>(i);
    // A nonzero time marks a real encoder run; templated answers report 0.
    out.ms = 7;
    return out;
  }
  bool is_onnx() const override { return true; }
  std::uint32_t width() const override { return 3; }
};

TEST(WarmUp, HandOverLadderRunsTheRetainedEncoderOnceAndPasses) {
  QwenRuntimeState state;
  auto inner = std::make_shared<CountingEncoder>();
  auto wrapper = std::make_shared<HandoverEncoder>(inner);
  ScriptedBackend backend;
  backend.stages = stages_of(120, 1, 30);
  std::vector<std::uint32_t> rows;
  // The scripted backend does not encode by itself, so this hook sends each clip through the
  // wrapper and notes the rows it gets, or 0 on an error.
  backend.on_decode = [&](std::span<const float> samples) {
    auto encoded = wrapper->encode(samples);
    rows.push_back(encoded ? encoded->rows : 0);
  };
  kavrel::testing::CapturedLog log(log::Level::info);
  // The wrapper given here is the one the hook uses. Otherwise the warming switched on for the
  // ladder would not affect these decodes.
  ASSERT_TRUE(loader::warm_up_and_check(state, state.generation(), backend, true, true, wrapper.get()).has_value());
  // Seven decodes cost two encoder runs. The check is a real run because warming is off again by
  // then.
  EXPECT_EQ(inner->calls.load(), 2) << "the ladder's first clip and the readiness check";
  // Rows scale from the first answer of 160 per 24000 samples and round up: 320000 x 160 / 24000 =
  // 2133.3 becomes 2134, and 392000 gives 2614. The last 160 is the short check.
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{160, 320, 640, 1280, 2134, 2614, 160}));
  EXPECT_FALSE(wrapper->warming());
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR local decoder ready for the handover in "));
  EXPECT_TRUE(state.warmup());
}

TEST(FullSizeWarmUp, RunsOnceForTheOwedBackend) {
  QwenRuntimeState state;
  loader::full_size_warmup(state);  // nothing owed

  auto cpu = std::make_shared<ScriptedBackend>("sherpa-qwen3-asr");
  ASSERT_TRUE(loader::warm_up_and_check(state, state.generation(), *cpu, false, false, nullptr).has_value());
  EXPECT_EQ(cpu->lengths(), std::vector<std::size_t>{kShort}) << "a CPU decoder gets the short warm-up at load";
  ASSERT_TRUE(state.publish_loaded(state.generation(), cpu));
  // This registers the debt; publishing the backend alone is not what the test relies on for the
  // second warm-up.
  state.set_deferred_warmup(cpu);

  kavrel::testing::CapturedLog log(log::Level::info);
  loader::full_size_warmup(state);
  // The list accumulates over the backend's life: the short clip from loading, then the long one
  // from this call.
  EXPECT_EQ(cpu->lengths(), (std::vector<std::size_t>{kShort, kLong}));
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR full-size warm-up before voice output in "));
  loader::full_size_warmup(state);
  EXPECT_EQ(cpu->decodes(), 2U) << "a second call before the next publication does nothing";

  // There is nothing to assert here except that the call returns with the backend let go.
  auto gone = std::make_shared<ScriptedBackend>();
  state.set_deferred_warmup(gone);
  gone.reset();
  loader::full_size_warmup(state);  // dropped meanwhile: nothing to warm

  auto failing = std::make_shared<ScriptedBackend>();
  // Failures are counted per backend, so 1 is the first decode of this new one.
  failing->fail_decode(1);
  state.set_deferred_warmup(failing);
  loader::full_size_warmup(state);
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR full-size warm-up failed (Qwen3-ASR runtime error: scripted failure 1)"));
}

// ---- the hand-over encoder ----

TEST(HandoverEncoder, WarmingOffIsInvisible) {
  auto inner = std::make_shared<CountingEncoder>();
  HandoverEncoder wrapper(inner);
  const std::vector<float> clip(24000, 0.0F);
  // Three equal clips give three encoder runs: nothing is kept or reused while warming is off.
  for (int i = 0; i < 3; ++i) {
    auto r = wrapper.encode(clip);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ms, 7U);
  }
  EXPECT_EQ(inner->calls.load(), 3);
  EXPECT_TRUE(wrapper.is_onnx());
  EXPECT_EQ(wrapper.width(), 3U);
}

TEST(HandoverEncoder, TemplatedAnswersRepeatTheFirstRows) {
  auto inner = std::make_shared<CountingEncoder>();
  HandoverEncoder wrapper(inner);
  // With warming on, the first good answer comes from the inner encoder and becomes the template;
  // later clips are answered from it.
  wrapper.set_warming(true);
  auto first = wrapper.encode(std::vector<float>(24000, 0.0F));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rows, 160U);
  EXPECT_EQ(first->ms, 7U) << "the real answer comes back unchanged";
  auto doubled = wrapper.encode(std::vector<float>(48000, 0.0F));
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->rows, 320U);
  EXPECT_EQ(doubled->ms, 0U);
  // 320 rows of width 3 make 960 values, so the template's 480 values must appear twice in a row.
  ASSERT_EQ(doubled->embeddings.size(), 320U * 3);
  EXPECT_TRUE(std::equal(doubled->embeddings.begin(), doubled->embeddings.begin() + 480, first->embeddings.begin()));
  EXPECT_TRUE(std::equal(doubled->embeddings.begin() + 480, doubled->embeddings.end(), first->embeddings.begin()));
  // 10 x 160 / 24000 is about 0.07 rows, which is raised to 1 so that the answer is not empty.
  auto tiny = wrapper.encode(std::vector<float>(10, 0.0F));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->rows, 1U) << "at least one row";
  EXPECT_EQ(inner->calls.load(), 1);

  // Switching warming off brings back the real encoder but does not discard the template, as the
  // 12000-sample clip shows: half the first length gives 80 rows without a third run.
  wrapper.set_warming(false);
  ASSERT_TRUE(wrapper.encode(std::vector<float>(24000, 0.0F)));
  EXPECT_EQ(inner->calls.load(), 2);
  wrapper.set_warming(true);
  auto again = wrapper.encode(std::vector<float>(12000, 0.0F));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows, 80U) << "the template survives warming off and on";
  EXPECT_EQ(inner->calls.load(), 2);
}

TEST(HandoverEncoder, MalformedOrFailedFirstAnswersAreNotKept) {
  struct Scripted final : SharedEncoder {
    int calls = 0;
    std::expected<EncodedAudio, QwenError> encode(std::span<const float>) override {
      // The call number picks the answer: an error first, then 5 values for 2 rows of width 2,
      // then a sound answer with 4.
      ++calls;
      if (calls == 1) return std::unexpected(QwenError::runtime("encoder busy"));
      EncodedAudio out;
      out.rows = 2;
      out.embeddings.assign(calls == 2 ? 5 : 4, 1.0F);  // the second answer holds 5 values, not 2 x 2
      return out;
    }
    bool is_onnx() const override { return false; }
    std::uint32_t width() const override { return 2; }
  };
  auto inner = std::make_shared<Scripted>();
  HandoverEncoder wrapper(inner);
  wrapper.set_warming(true);
  const std::vector<float> clip(100, 0.0F);
  auto failed = wrapper.encode(clip);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "encoder busy");
  auto malformed = wrapper.encode(clip);
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->embeddings.size(), 5U) << "returned as it is";
  // Still a real run, since neither earlier answer was kept. This one is well formed and becomes
  // the template, so the fourth call leaves the counter at 3.
  ASSERT_TRUE(wrapper.encode(clip));
  EXPECT_EQ(inner->calls, 3) << "the malformed answer did not become the template";
  ASSERT_TRUE(wrapper.encode(clip));
  EXPECT_EQ(inner->calls, 3);
}

}  // namespace
}  // namespace kavrel::asr::qwen
