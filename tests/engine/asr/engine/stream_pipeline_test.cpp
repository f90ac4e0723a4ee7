// The stream pipeline on its own, with a level-based detector and decode
// callbacks written for each case: state pools, detector failures and what
// happens to a final that could not be decoded.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/asr/engine/stream_pipeline.h"

namespace kavrel::asr::engine {
namespace {

constexpr std::size_t kTestChunk = 320;

class LevelVad final : public VoiceActivityDetector {
 public:
  std::expected<VadOutput, AsrError> process(std::span<const float> samples) override {
    const bool speech = rms_level(samples) > 0.01F;
    return VadOutput{++calls_, speech ? 0.9F : 0.0F, speech};
  }
  void reset() override { calls_ = 0; }
  std::size_t window_size() const override { return kTestChunk; }
  std::string_view name() const override { return "level"; }
  std::uint32_t speech_run() const override { return 0; }
  std::uint32_t silence_run() const override { return 0; }

 private:
  std::uint64_t calls_ = 0;
};

VadFactory level_vads(int* built) {
  return [built](const stream::PipelineProfile&) -> std::expected<std::unique_ptr<VoiceActivityDetector>, std::string> {
    ++*built;
    return std::make_unique<LevelVad>();
  };
}

std::vector<float> tone_samples(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.3F * std::sin(static_cast<float>(i) * 0.2F);
  return out;
}

std::vector<StreamResult> feed_pipeline(StreamPipeline& p, std::uint32_t stream, const std::vector<float>& audio) {
  std::vector<StreamResult> out;
  for (std::size_t at = 0; at + kTestChunk <= audio.size(); at += kTestChunk) {
    if (auto r = p.process(stream, std::span<const float>{audio}.subspan(at, kTestChunk))) out.push_back(std::move(*r));
  }
  return out;
}

TEST(StreamPipeline, ClearedStatesAreRecycledIntoBoundedPools) {
  int built = 0;
  StreamPipeline p(stream::PipelineProfile::meeting(), level_vads(&built));
  const std::vector<float> quiet(kTestChunk, 0.0F);
  for (std::uint32_t s = 0; s <= 6; ++s) (void)p.process(s, quiet);
  EXPECT_EQ(built, 7);
  p.clear_stream_map();
  EXPECT_FALSE(p.stream_status(3).has_value());
  for (std::uint32_t s = 0; s <= 6; ++s) (void)p.process(s, quiet);
  EXPECT_EQ(built, 9) << "four session states and the microphone state were reused";
  EXPECT_EQ(p.stats()->pool_hits, 5u);
  EXPECT_EQ(p.stats()->pool_misses, 9u);
}

TEST(StreamPipeline, DetectorFailureDropsChunksAndIsNotRetriedAtOnce) {
  int attempts = 0;
  StreamPipeline p(stream::PipelineProfile::meeting(),
                   [&](const stream::PipelineProfile&) -> std::expected<std::unique_ptr<VoiceActivityDetector>, std::string> {
                     ++attempts;
                     return std::unexpected(std::string{"model missing"});
                   });
  const auto speech = tone_samples(10 * kTestChunk);
  EXPECT_TRUE(feed_pipeline(p, 1, speech).empty());
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(p.stream_status(1).has_value());
}

TEST(StreamPipeline, UndecodedFinalsAreHeldOnlyWhileARecognizerIsComing) {
  const struct {
    const char* error;
    bool held;
  } cases[] = {
      {"no recognizer loaded yet", true},
      {"decoder exploded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    int built = 0;
    StreamPipeline p(stream::PipelineProfile::meeting(), level_vads(&built));
    int finals = 0;
    StreamDecodeEntry entry;
    entry.callback = std::make_shared<const DecodeCallback>(
        [&, error = std::string{c.error}](std::span<const float>, bool final) -> std::expected<DecodeResult, std::string> {
          if (!final) return DecodeResult{};
          ++finals;
          return std::unexpected(error);
        });
    p.set_decode_entry(1, entry);
    auto audio = tone_samples(40 * kTestChunk);
    audio.resize(audio.size() + 100 * kTestChunk, 0.0F);
    EXPECT_TRUE(feed_pipeline(p, 1, audio).empty());
    EXPECT_EQ(finals, 1);
    const auto status = p.stream_status(1);
    ASSERT_TRUE(status);
    if (c.held) {
      EXPECT_GE(status->buffered_samples, 40 * kTestChunk) << "the utterance went back into the accumulator";
    } else {
      EXPECT_EQ(status->buffered_samples, 0u);
    }
  }
}

TEST(StreamPipeline, ForcedFinalDecodesTheOpenUtteranceOnce) {
  int built = 0;
  StreamPipeline p(stream::PipelineProfile::meeting(), level_vads(&built));
  std::size_t decoded = 0;
  StreamDecodeEntry entry;
  entry.callback = std::make_shared<const DecodeCallback>(
      [&](std::span<const float> s, bool final) -> std::expected<DecodeResult, std::string> {
        DecodeResult r;
        r.decoded = true;
        if (final) {
          decoded = s.size();
          r.text = "hello";
        }
        return r;
      });
  p.set_decode_entry(2, entry);
  (void)feed_pipeline(p, 2, tone_samples(20 * kTestChunk));
  auto r = p.force_final(2);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_final);
  EXPECT_EQ(r->text, "hello");
  // The utterance plus the profile's final padding of silence.
  const auto& profile = p.session_profile();
  EXPECT_GE(decoded, 20 * kTestChunk + profile.final_pad_ms * 16);
  EXPECT_FALSE(p.force_final(2).has_value()) << "nothing left to close";
}

}  // namespace
}  // namespace kavrel::asr::engine
