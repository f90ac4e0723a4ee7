#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/asr/stream/speech_accumulator.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::asr::stream {
namespace {

using namespace std::chrono_literals;

// Feeds 20 ms chunks (320 samples at 16 kHz) on a clock that advances 20 ms per chunk.
struct Feeder {
  explicit Feeder(const PipelineProfile& p) : acc(p) {}
  AccumulatorEvent push(bool speech, std::size_t samples = 320, float value = 0.1F) {
    now += std::chrono::microseconds(samples * 1'000'000 / 16'000);
    std::vector<float> chunk(samples, value);
    return acc.push(speech, chunk, now);
  }
  // Pushes `count` chunks of one kind; returns the 1-based index of the first
  // chunk answered with `wanted`, or 0.
  int push_until(bool speech, int count, AccumulatorEvent wanted) {
    for (int i = 1; i <= count; ++i) {
      if (push(speech) == wanted) return i;
    }
    return 0;
  }
  SpeechAccumulator acc;
  Clock::time_point now{};
};

TEST(SpeechAccumulator, SilenceEndsTheUtteranceAfterHangoverAndSilenceTime) {
  struct Case {
    const char* name;
    PipelineProfile profile;
    bool punct_hint;
    bool near_cap;
    std::uint32_t min_end_silence_ms;
    int final_at;      // silent chunk that returns 2
    int hangover;      // silent chunks appended to the buffer
  };
  const PipelineProfile mic = PipelineProfile::mic();
  const PipelineProfile meeting = PipelineProfile::meeting();
  for (const auto& c : {Case{"plain", mic, false, false, 0, 42, 10}, Case{"punctuation hint", mic, true, false, 0, 26, 6},
                        Case{"three quarters of the cap", mic, false, true, 0, 13, 10},
                        Case{"meeting", meeting, false, false, 0, 26, 3},
                        Case{"meeting, punctuation hint", meeting, true, false, 0, 10, 2},
                        // A floor of 700 ms: 35 chunks of silence, then the chunks the profile wants past it.
                        Case{"meeting, floor", meeting, false, false, 700, 36, 3},
                        Case{"meeting, punctuation hint under the floor", meeting, true, false, 700, 35, 2},
                        Case{"mic, its own time above the floor", mic, false, false, 700, 42, 10},
                        Case{"mic, punctuation hint under the floor", mic, true, false, 700, 36, 6},
                        Case{"three quarters of the cap below the floor", mic, false, true, 700, 13, 10}}) {
    SCOPED_TRACE(c.name);
    Feeder f(c.profile);
    f.acc.min_end_silence_ms = c.min_end_silence_ms;
    int speech_chunks = c.near_cap ? 1125 : 10;  // 1125 x 320 = 360,000 = 3/4 of 30 s
    for (int i = 0; i < speech_chunks; ++i) f.push(true);
    ASSERT_TRUE(f.acc.in_utterance);
    const auto after_speech = f.acc.buffer.size();
    f.acc.punct_hint = c.punct_hint;

    EXPECT_EQ(f.push_until(false, 100, AccumulatorEvent::final), c.final_at);
    EXPECT_EQ(f.acc.buffer.size(), after_speech + static_cast<std::size_t>(c.hangover) * 320);
    EXPECT_FALSE(f.acc.in_utterance);
    EXPECT_FALSE(f.acc.punct_hint);
    EXPECT_EQ(f.acc.silent_chunks, 0u);
    EXPECT_EQ(f.acc.silence_ms, static_cast<std::uint32_t>(c.final_at) * 20);
  }
}

// An utterance whose text so far stops at a comma ends only after the open clause's silence, the
// floor and the profile's times aside; speech clears the mark, and the end of the utterance too.
TEST(SpeechAccumulator, AnOpenClauseEndsOnlyAfterItsLongerSilence) {
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open clause" : "no mark");
    Feeder f(PipelineProfile::meeting());
    f.acc.min_end_silence_ms = 800;
    f.acc.open_clause_silence_ms = 1100;
    for (int i = 0; i < 10; ++i) f.push(true);
    f.acc.clause_open = open;
    // 20 ms chunks: 40 reach 800 ms, 55 reach 1100 ms, and the profile's chunks past it end it.
    EXPECT_EQ(f.push_until(false, 100, AccumulatorEvent::final), open ? 56 : 41);
    EXPECT_FALSE(f.acc.clause_open);
  }
  Feeder f(PipelineProfile::meeting());
  f.acc.open_clause_silence_ms = 1100;
  f.push(true);
  f.acc.clause_open = true;
  f.push(true);
  EXPECT_FALSE(f.acc.clause_open) << "speech after the mark: its text is not known yet";
}

TEST(SpeechAccumulator, SilenceTimeIsCountedFromTheFirstSilentChunk) {
  Feeder f(PipelineProfile::mic());
  f.push(true);
  for (int i = 1; i <= 39; ++i) ASSERT_EQ(f.push(false), AccumulatorEvent::none);
  EXPECT_EQ(f.acc.silent_chunks, 0u);
  EXPECT_EQ(f.push(false), AccumulatorEvent::none);  // 40th: 800 ms reached
  EXPECT_EQ(f.acc.silence_ms, 800u);
  EXPECT_EQ(f.acc.silent_chunks, 1u);
  EXPECT_TRUE(f.acc.silence_reached);
  // Only the pre-roll's length of trailing audio waits: 320 ms.
  std::uint64_t waiting = 0;
  for (const auto& entry : f.acc.pending) waiting += entry.samples.size();
  EXPECT_EQ(waiting, f.acc.preroll_samples);
  EXPECT_EQ(f.acc.preroll_samples, 5120u);
}

TEST(SpeechAccumulator, PreRollAndTrailingChunksJoinTheUtterance) {
  Feeder f(PipelineProfile::mic());
  for (int i = 0; i < 20; ++i) f.push(false, 320, 0.01F);
  EXPECT_EQ(f.acc.pending.size(), 16u);  // capped at the pre-roll's 320 ms
  EXPECT_FLOAT_EQ(f.acc.pending.back().rms, 0.01F);
  f.push(true);
  EXPECT_EQ(f.acc.buffer.size(), 17u * 320);
  EXPECT_EQ(f.acc.leading_samples, 16u * 320);
  EXPECT_TRUE(f.acc.pending.empty());

  // Speech resuming after the hangover (10 chunks) keeps the chunks that waited.
  for (int i = 0; i < 20; ++i) f.push(false);
  EXPECT_EQ(f.acc.pending.size(), 10u);
  f.push(true);
  EXPECT_EQ(f.acc.buffer.size(), (17u + 20 + 1) * 320);
  EXPECT_EQ(f.acc.silence_ms, 0u);
  EXPECT_EQ(f.acc.hangover_left, 10u);
}

// The pre-roll keeps its length of audio whatever the sizes of the chunks, and the hangover its
// count of chunks. The
// voice gate opens a quarter of a second after the first word has begun, as a detector does; the
// audio is a ramp (each sample its own index), so the buffer tells which samples it kept.
TEST(SpeechAccumulator, ThePreRollKeepsItsLengthWhateverTheChunkSizes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // chunk sizes, repeated
  };
  const Case cases[] = {
      {"5 ms chunks", {80}},
      {"10 ms chunks", {160}},
      {"20 ms chunks", {320}},
      {"32 ms chunks", {512}},
      {"uneven chunks, as a router catching up hands them", {512, 96, 512, 200, 31, 512, 416}},
  };
  constexpr std::size_t kOnset = 16'000;               // the first word begins at 1 s
  constexpr std::size_t kGateOpens = kOnset + 4'000;   // the gate calls it speech 250 ms later
  constexpr std::size_t kSpeechEnd = kOnset + 16'000;  // one second of speech
  constexpr std::size_t kEnd = kSpeechEnd + 32'000;
  std::vector<float> ramp(kEnd);
  for (std::size_t i = 0; i < kEnd; ++i) ramp[i] = static_cast<float>(i);

  for (const bool punct : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (punct ? ", punctuation hint" : ""));
      const std::size_t biggest = std::ranges::max(c.sizes);
      SpeechAccumulator acc(PipelineProfile::mic());
      Clock::time_point now{};
      std::optional<std::size_t> opened, last_speech_end, ended_at;
      const std::uint32_t hangover_chunks = punct ? 6 : 10;
      std::uint32_t silent_after_speech = 0;
      std::uint64_t hangover = 0;  // the samples of the first hangover_chunks silent chunks after the speech
      for (std::size_t at = 0, k = 0; at < kEnd && !ended_at; ++k) {
        const std::size_t n = std::min(c.sizes[k % c.sizes.size()], kEnd - at);
        // A chunk is speech once the gate has opened on a window inside it, until the speech ends.
        const bool speech = at + n > kGateOpens && at < kSpeechEnd;
        now += std::chrono::microseconds(n * 1'000'000 / 16'000);
        if (speech && !opened) opened = at;
        if (speech) last_speech_end = at + n;
        if (!speech && last_speech_end) {
          acc.punct_hint = punct;
          if (silent_after_speech++ < hangover_chunks) hangover += n;
        }
        if (acc.push(speech, std::span<const float>(ramp).subspan(at, n), now) == AccumulatorEvent::final) {
          ended_at = at + n;
        }
        at += n;
      }
      ASSERT_TRUE(opened && last_speech_end && ended_at);
      ASSERT_FALSE(acc.buffer.empty());
      const auto first = static_cast<std::size_t>(acc.buffer.front());
      const auto last = static_cast<std::size_t>(acc.buffer.back());
      EXPECT_EQ(last + 1 - first, acc.buffer.size()) << "the buffer is one stretch of the stream";

      // The pre-roll: at least 320 ms before the gate opened, at most one chunk more.
      EXPECT_EQ(acc.leading_samples, *opened - first);
      EXPECT_GE(acc.leading_samples, 5'120u);
      EXPECT_LT(acc.leading_samples, 5'120u + biggest);
      EXPECT_LE(first, kOnset) << "the first word's onset was lost";

      // The hangover: the 10 silent chunks after the last speech chunk (6 under the hint).
      EXPECT_EQ(acc.trailing_silence_samples, last + 1 - *last_speech_end);
      EXPECT_EQ(acc.trailing_silence_samples, hangover);
      // The end silence itself is counted in time: 800 ms (500 ms under the hint) and the chunks after it.
      EXPECT_GE(*ended_at - *last_speech_end, (punct ? 8'000u : 12'800u));
    }
  }
}

TEST(SpeechAccumulator, EmptySilentChunkIsStoredWithZeroRms) {
  Feeder f(PipelineProfile::mic());
  EXPECT_EQ(f.push(false, 0), AccumulatorEvent::none);
  ASSERT_EQ(f.acc.pending.size(), 1u);
  EXPECT_EQ(f.acc.pending.front().rms, 0.0F);
  EXPECT_TRUE(f.acc.pending.front().samples.empty());
}

TEST(SpeechAccumulator, CapsForceAFinalWithTheirReason) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> cap;
    float max_utterance_s;
    int final_at;  // speech chunk that returns 2
    const char* line;
  };
  for (auto c : {Case{"cumulative cap below the absolute one", 384'000, 30.0F, 1200,
                      "Forcing final: cumulative utterance cap reached"},
                 Case{"absolute cap", std::nullopt, 30.0F, 1500,
                      "Forcing final: absolute (buffer_duration_s) utterance cap reached"},
                 Case{"cumulative cap alone", 64'000, 0.0F, 200, "Forcing final: cumulative utterance cap reached"}}) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log(log::Level::info);
    auto profile = PipelineProfile::mic();
    profile.max_utterance_s = c.max_utterance_s;
    Feeder f(profile);
    f.acc.utterance_cap_samples = c.cap;
    int forced_segments = 0;
    int final_at = 0;
    for (int i = 1; i <= 2000 && final_at == 0; ++i) {
      auto e = f.push(true);
      if (e == AccumulatorEvent::forced_segment) ++forced_segments;
      if (e == AccumulatorEvent::final) final_at = i;
    }
    EXPECT_EQ(final_at, c.final_at);
    EXPECT_EQ(forced_segments, c.final_at > 1000 ? 1 : 0);  // one segment forced at 20 s
    auto lines = log.snapshot();
    EXPECT_NE(std::ranges::find(lines, std::string(c.line)), lines.end());
    EXPECT_NE(std::ranges::find(lines, std::string("Sentence finalized (punct_hint=false)")), lines.end());
    EXPECT_EQ(f.acc.last_utterance_ms, static_cast<std::uint32_t>(c.final_at - 1) * 20);
  }
}

TEST(SpeechAccumulator, ContinuousSpeechForcesASegmentEveryTwentySeconds) {
  Feeder f(PipelineProfile::mic());
  EXPECT_EQ(f.push_until(true, 2000, AccumulatorEvent::forced_segment), 1000);  // 20 s
  EXPECT_EQ(f.acc.samples_since_forced_segment, 0u);
  EXPECT_EQ(f.acc.segment_mark_ms, 999u * 20);
  EXPECT_TRUE(f.acc.in_utterance);
}

TEST(SpeechAccumulator, ElapsedTimeAloneForcesASegment) {
  // Chunks that arrive far apart: 1.5 x 20 s of elapsed time comes before 20 s of audio.
  Feeder f(PipelineProfile::mic());
  f.push(true);
  std::vector<float> chunk(320, 0.1F);
  f.now += 31s;
  EXPECT_EQ(f.acc.push(true, chunk, f.now), AccumulatorEvent::forced_segment);
}

TEST(SpeechAccumulator, InterimNeedsBothTheIntervalAndNewAudio) {
  struct Case {
    const char* name;
    PipelineProfile profile;
    int first_interim;  // speech chunk (20 ms) that returns 1
  };
  for (const auto& c : {Case{"mic: 500 ms", PipelineProfile::mic(), 26},
                        Case{"meeting: 1000 ms", PipelineProfile::meeting(), 51}}) {
    SCOPED_TRACE(c.name);
    Feeder f(c.profile);
    EXPECT_EQ(f.push_until(true, 100, AccumulatorEvent::interim_due), c.first_interim);
    EXPECT_EQ(f.acc.interim_samples, static_cast<std::uint64_t>(c.first_interim) * 320);
    EXPECT_EQ(f.acc.samples_since_interim, 0u);
  }

  // "noisy": the interval has passed but 300 ms of new audio is not enough.
  Feeder f(PipelineProfile::noisy());
  f.push(true);
  f.now += 2s;
  for (int i = 0; i < 14; ++i) EXPECT_EQ(f.push(true), AccumulatorEvent::none);  // 300 ms in all
  EXPECT_EQ(f.acc.samples_since_interim, 4800u);
  EXPECT_EQ(f.push_until(true, 20, AccumulatorEvent::interim_due), 10);  // at 500 ms of audio
}

TEST(SpeechAccumulator, ResetKeepsSettingsCapAndLastUtterance) {
  Feeder f(PipelineProfile::mic());
  f.acc.utterance_cap_samples = 1000;
  f.acc.interim_samples = 7;
  f.acc.decoded_samples = 99;
  for (int i = 0; i < 4; ++i) f.push(true);
  f.acc.finish_utterance();
  f.push(false);
  f.acc.reset();
  EXPECT_TRUE(f.acc.buffer.empty());
  EXPECT_GE(f.acc.buffer.capacity(), SpeechAccumulator::kBufferRoom);
  EXPECT_TRUE(f.acc.pending.empty());
  EXPECT_FALSE(f.acc.utterance_start || f.acc.last_interim_at || f.acc.last_speech_at);
  EXPECT_EQ(f.acc.buffered_samples, 0u);
  EXPECT_EQ(f.acc.utterance_ms, 0u);
  EXPECT_EQ(f.acc.utterance_cap_samples, 1000u);
  EXPECT_EQ(f.acc.interim_samples, 7u);
  EXPECT_EQ(f.acc.last_utterance_ms, 60u);
  EXPECT_EQ(f.acc.decoded_samples, 99u);  // the decode stage's own position
  EXPECT_EQ(f.acc.end_silence_ms, 800u);
}

}  // namespace
}  // namespace kavrel::asr::stream
