#include "engine/pipeline/collect/sample_collector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/pipeline/collect/wav.h"
#include "tests/engine/pipeline/collect/wav_reader.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::pipeline::collect {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<float> seconds_of(float seconds, float value = 0.25f) {
  return std::vector<float>(static_cast<std::size_t>(seconds * 16000), value);
}

struct Fixture {
  std::shared_ptr<std::atomic<bool>> consent = std::make_shared<std::atomic<bool>>(true);
  Clock::time_point now{};
  SampleCollector collector{consent, [this] { return now; }};
  runtime::Receiver<CollectedClip> clips = *collector.take_receiver();

  std::vector<CollectedClip> sent() {
    std::vector<CollectedClip> out;
    while (auto c = clips.try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

TEST(WavEncoding, SamplesAreClampedScaledAndTruncatedTowardZero) {
  const std::vector<float> in = {0.0f, 1.0f, -1.0f, 1.5f, -7.0f, 0.5f, -0.5f, 0.99999f, 1e-5f,
                                 std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  const std::vector<std::int16_t> want = {0, 32767, -32767, 32767, -32767, 16383, -16383, 32766, 0, 0, 32767};
  auto read = testing::parse_wav(encode_mono16(in));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, want);
  EXPECT_EQ(encode_mono16({}).size(), kWavHeaderBytes);
}

TEST(SampleCollector, VerdictByMeasuredConfidence) {
  struct Case {
    const char* name;
    const char* model_kind;
    float confidence;
    bool collect;
    bool consent;
    ClipReason want;
  };
  const Case cases[] = {
      {"transducer below its threshold", "transducer", 0.79f, true, true, ClipReason::LowAsr},
      {"transducer at its threshold", "transducer", 0.8f, true, true, ClipReason::None},
      {"other kind below its threshold", "autoregressive", 0.97f, true, true, ClipReason::LowAsr},
      {"other kind at its threshold", "autoregressive", 0.98f, true, true, ClipReason::None},
      {"collection off for the final", "transducer", 0.1f, false, true, ClipReason::None},
      {"no consent", "transducer", 0.1f, true, false, ClipReason::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.consent->store(c.consent);
    const auto audio = seconds_of(1);
    EXPECT_EQ(f.collector.verdict(audio, true, c.model_kind, "hello", c.collect, c.confidence, "id-1"), c.want);
    const auto sent = f.sent();
    if (c.want == ClipReason::None) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].text, "hello");
      EXPECT_EQ(sent[0].id, "id-1");
      EXPECT_FLOAT_EQ(sent[0].confidence, c.confidence);
      EXPECT_EQ(sent[0].wav.size(), kWavHeaderBytes + 2 * audio.size());
    }
  }
  EXPECT_EQ(clip_reason_name(ClipReason::LowAsr), "low_asr");
  EXPECT_EQ(clip_reason_name(ClipReason::ConfGated), "conf_gated");
}

TEST(SampleCollector, EveryEighthFinalWithoutConfidenceIsABaselineClip) {
  Fixture f;
  const auto audio = seconds_of(0.5f);
  std::vector<std::size_t> kept;
  for (std::size_t i = 1; i <= 17; ++i) {
    const auto reason = f.collector.verdict(audio, false, "transducer", "t", true, 0.0f, std::to_string(i));
    if (reason == ClipReason::Baseline) {
      kept.push_back(i);
    } else {
      EXPECT_EQ(reason, ClipReason::None) << i;
    }
  }
  EXPECT_EQ(kept, (std::vector<std::size_t>{1, 9, 17}));
  EXPECT_EQ(f.sent().size(), 3u);
}

TEST(SampleCollector, LongUtteranceKeepsItsLastFifteenSeconds) {
  Fixture f;
  std::vector<float> audio(320'000);  // 20 s, each sample tells its position
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 1000) / 1000.0f;
  ASSERT_EQ(f.collector.keep(audio, "long", "id", ClipReason::ConfGated, 0.5f), ClipReason::ConfGated);
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto samples = testing::parse_wav(sent[0].wav);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 240'000u);
  EXPECT_EQ((*samples)[0], static_cast<std::int16_t>(audio[80'000] * 32767.0f));
  EXPECT_EQ((*samples)[1], static_cast<std::int16_t>(audio[80'001] * 32767.0f));
  EXPECT_EQ(samples->back(), static_cast<std::int16_t>(audio.back() * 32767.0f));
}

TEST(SampleCollector, KeepNeedsConsentAndSamples) {
  Fixture f;
  EXPECT_EQ(f.collector.keep({}, "t", "id", ClipReason::ConfGated, 0.5f), ClipReason::None);
  f.consent->store(false);
  // A gated final is not kept on the gate's word alone.
  EXPECT_EQ(f.collector.keep(seconds_of(1), "t", "id", ClipReason::ConfGated, 0.5f), ClipReason::None);
  EXPECT_TRUE(f.sent().empty());
  // Nor did the refusal spend budget.
  f.consent->store(true);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(f.collector.budget_allows(15.0f)) << i;
}

TEST(SampleCollector, BudgetAllowsNinetySecondsPerMinute) {
  Fixture f;
  const auto clip = seconds_of(20);  // counted as 15 s
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(f.collector.keep(clip, "t", "id", ClipReason::LowAsr, 0.1f), ClipReason::LowAsr) << i;
    f.now += 1s;
  }
  const auto short_clip = seconds_of(0.1f);
  EXPECT_EQ(f.collector.keep(short_clip, "t", "id", ClipReason::LowAsr, 0.1f), ClipReason::None);
  f.now = Clock::time_point{} + 60s;  // the first clip is exactly 60 s old: still counted
  EXPECT_EQ(f.collector.keep(short_clip, "t", "id", ClipReason::LowAsr, 0.1f), ClipReason::None);
  f.now += 1ms;
  EXPECT_EQ(f.collector.keep(short_clip, "t", "id", ClipReason::LowAsr, 0.1f), ClipReason::LowAsr);
  EXPECT_EQ(f.sent().size(), 7u);
}

TEST(SampleCollector, BudgetAllowsAtMost120ClipsPerMinute) {
  Fixture f;
  for (int i = 0; i < 120; ++i) EXPECT_TRUE(f.collector.budget_allows(0.01f)) << i;
  EXPECT_FALSE(f.collector.budget_allows(0.01f));
  f.now += 61s;
  EXPECT_TRUE(f.collector.budget_allows(0.01f));
}

TEST(SampleCollector, RollingStoreKeepsTwelveAndFlagsMoveAClipOut) {
  Fixture f;
  const auto audio = seconds_of(0.5f);
  for (int i = 0; i < 13; ++i) EXPECT_TRUE(f.collector.capture_rolling(audio, "t", true, std::to_string(i), 0.5f));
  const auto ids = f.collector.rolling_ids();
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_EQ(ids.front(), "1");
  EXPECT_EQ(f.collector.flag_user_clip("0"), ClipReason::None);

  // The same id replaces the earlier clip and moves it to the newest place.
  EXPECT_TRUE(f.collector.capture_rolling(seconds_of(1), "again", true, "5", 0.9f));
  EXPECT_EQ(f.collector.rolling_ids().size(), 12u);
  EXPECT_EQ(f.collector.rolling_ids().back(), "5");

  EXPECT_EQ(f.collector.flag_user_clip("5"), ClipReason::UserFlagged);
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "again");
  EXPECT_EQ(sent[0].wav.size(), kWavHeaderBytes + 2 * 16000);
  EXPECT_EQ(f.collector.flag_user_clip("5"), ClipReason::None);  // it left the store

  f.collector.forget("7");
  EXPECT_EQ(f.collector.rolling_ids().size(), 10u);
  f.collector.clear();
  EXPECT_TRUE(f.collector.rolling_ids().empty());
}

TEST(SampleCollector, NothingIsHeldOrFlaggedWithoutConsent) {
  Fixture f;
  const auto audio = seconds_of(0.5f);
  ASSERT_TRUE(f.collector.capture_rolling(audio, "t", true, "a", 0.5f));
  EXPECT_FALSE(f.collector.capture_rolling(audio, "t", false, "b", 0.5f));
  EXPECT_FALSE(f.collector.capture_rolling({}, "t", true, "c", 0.5f));
  f.consent->store(false);
  EXPECT_FALSE(f.collector.capture_rolling(audio, "t", true, "d", 0.5f));
  EXPECT_EQ(f.collector.flag_user_clip("a"), ClipReason::None);
  EXPECT_EQ(f.collector.rolling_ids(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(f.sent().empty());
}

TEST(SampleCollector, FlagRefusedByTheBudgetDropsTheClipAndSaysSo) {
  Fixture f;
  ASSERT_TRUE(f.collector.capture_rolling(seconds_of(15), "t", true, "a", 0.5f));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.collector.budget_allows(15.0f));
  testing::CapturedLog log(log::Level::warn);
  EXPECT_EQ(f.collector.flag_user_clip("a"), ClipReason::None);
  EXPECT_TRUE(f.collector.rolling_ids().empty());
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[AUDIO-CAP] user-flagged clip dropped by the per-minute budget"), std::string::npos);
}

TEST(SampleCollector, ClosedClipChannelKeepsNothing) {
  auto consent = std::make_shared<std::atomic<bool>>(true);
  SampleCollector collector(consent);
  collector.take_receiver().reset();
  EXPECT_FALSE(collector.take_receiver());
  EXPECT_EQ(collector.keep(seconds_of(1), "t", "id", ClipReason::ConfGated, 0.5f), ClipReason::None);
  ASSERT_TRUE(collector.capture_rolling(seconds_of(1), "t", true, "a", 0.5f));
  EXPECT_EQ(collector.flag_user_clip("a"), ClipReason::None);
}

}  // namespace
}  // namespace kavrel::pipeline::collect
