// The clip selector: which finals keep their audio, the per-minute budget, the
// parked store and promotion by the clip's own account.

#include <gtest/gtest.h>

#include "client/collection/clip_selector.h"

namespace kavrel::client::collection {
namespace {

using namespace std::chrono_literals;
using Kind = ClipOutcome::Kind;

std::vector<std::uint8_t> pcm_seconds(double s) { return std::vector<std::uint8_t>(static_cast<std::size_t>(s * 32000), 3); }

struct Picker {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
  ClipSelector sel{[this] { return now; }};
  int next = 0;
  ClipOutcome pick(const std::vector<std::uint8_t>& pcm, ClipFacts f = {}, bool gated = false,
                   std::string owner = "user-1") {
    return sel.select(pcm, f, gated, "en", "c" + std::to_string(next++), std::move(owner));
  }
};

TEST(ClipSelector, WhichFinalsAreCaptured) {
  struct Row {
    const char* name;
    ClipFacts facts;
    bool gated;
    Kind kind;
    ClipReason reason;
  } rows[] = {
      {"gated", {0.99F, "ctc", true}, true, Kind::Captured, ClipReason::ConfGated},
      {"0.85 under ctc", {0.85F, "ctc", true}, false, Kind::Captured, ClipReason::LowAsr},
      {"0.85 under autoregressive_lm", {0.85F, "autoregressive_lm", true}, false, Kind::Captured, ClipReason::LowAsr},
      {"0.85 under another model", {0.85F, "other", true}, false, Kind::Parked, ClipReason::Baseline},
      {"0.85 without a model", {0.85F, std::nullopt, true}, false, Kind::Parked, ClipReason::Baseline},
      {"0.79 without a model", {0.79F, std::nullopt, true}, false, Kind::Captured, ClipReason::LowAsr},
      {"measured without a value", {std::nullopt, std::nullopt, true}, false, Kind::Captured, ClipReason::LowAsr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Picker r;
    auto out = r.pick(pcm_seconds(1), row.facts, row.gated);
    EXPECT_EQ(out.kind, row.kind);
    if (row.kind == Kind::Captured) {
      EXPECT_EQ(out.reason, row.reason);
      ASSERT_TRUE(out.clip);
      EXPECT_EQ(out.clip->confidence, row.facts.confidence.value_or(0.0F));
    }
  }
  // Unmeasured finals: the 1st and the 9th are the baseline, the others are parked.
  Picker r;
  for (int i = 0; i < 9; ++i) {
    auto out = r.pick(pcm_seconds(14));
    EXPECT_EQ(out.kind, i % 8 == 0 ? Kind::Captured : Kind::Parked) << i;
    if (out.kind == Kind::Captured) {
      EXPECT_EQ(to_text(out.reason), "baseline");
    }
  }
}

TEST(ClipSelector, TheClipIsTheLastFifteenSecondsAsAWav) {
  Picker r;
  std::vector<std::uint8_t> pcm = pcm_seconds(20);
  pcm.back() = 9;
  auto out = r.pick(pcm, {0.1F, std::nullopt, true});
  ASSERT_EQ(out.kind, Kind::Captured);
  const auto& wav = out.clip->wav;
  ASSERT_EQ(wav.size(), 44U + 480000U);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(wav.back(), 9);
  EXPECT_EQ(r.pick({1}, {0.1F, std::nullopt, true}).kind, Kind::Empty);
  auto three = r.pick({1, 2, 3}, {0.1F, std::nullopt, true});
  ASSERT_EQ(three.kind, Kind::Captured);
  EXPECT_EQ(three.clip->wav.size(), 46U);
  const auto empty = clips::wav_from_s16le({});
  ASSERT_EQ(empty.size(), 44U);
  EXPECT_EQ(empty[4], 36);
  EXPECT_EQ(empty[40], 0);
  EXPECT_EQ(empty[24] | empty[25] << 8, 16000);
}

TEST(ClipSelector, TheBudgetParksWhatItRefusesAndRecovers) {
  Picker r;
  const ClipFacts low{0.1F, std::nullopt, true};
  for (int i = 0; i < 6; ++i) ASSERT_EQ(r.pick(pcm_seconds(15), low).kind, Kind::Captured) << i;
  EXPECT_EQ(r.pick(pcm_seconds(15), low).kind, Kind::Parked);
  r.now += 60s;  // exactly 60 s old: still counted
  EXPECT_EQ(r.pick(pcm_seconds(15), low).kind, Kind::Parked);
  r.now += 1ms;
  EXPECT_EQ(r.pick(pcm_seconds(15), low).kind, Kind::Captured);
  // 120 passages a minute, whatever their length.
  Picker many;
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(many.sel.try_spend(0.01F));
  EXPECT_FALSE(many.sel.try_spend(0.0F));
}

TEST(ClipSelector, TheParkedStoreAndPromotion) {
  Picker r;
  const ClipFacts high{0.99F, std::nullopt, true};
  for (int i = 0; i < 13; ++i) ASSERT_EQ(r.pick(pcm_seconds(1), high).kind, Kind::Parked);
  EXPECT_EQ(r.sel.parked_count(), 12U);
  EXPECT_FALSE(r.sel.promote("c0", "user-1"));  // pushed out
  EXPECT_FALSE(r.sel.promote("c5", "user-2"));  // another account's
  EXPECT_EQ(r.sel.parked_count(), 12U);
  auto got = r.sel.promote("c5", " USER-1 ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->clip_id, "c5");
  EXPECT_EQ(r.sel.parked_count(), 11U);
  r.sel.drop_parked("c6");
  EXPECT_EQ(r.sel.parked_count(), 10U);
  // The budget used up: the promoted clip is lost.
  ASSERT_TRUE(r.sel.try_spend(89.0F));  // with the 1 s promoted above: 90 s
  EXPECT_FALSE(r.sel.promote("c7", "user-1"));
  EXPECT_EQ(r.sel.parked_count(), 9U);
  r.sel.clear_parked();
  EXPECT_EQ(r.sel.parked_count(), 0U);
}

}  // namespace
}  // namespace kavrel::client::collection
