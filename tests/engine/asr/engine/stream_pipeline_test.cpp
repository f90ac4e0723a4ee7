// The stream pipeline on its own, with a level-based detector and decode
// callbacks written for each case: state pools, detector failures and what
// happens to a final that could not be decoded.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/thread_name.h"
#include "tests/support/common/captured_log.h"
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

// A stream whose detector cannot be opened says so at every try, as a change once, and says when a
// later try opens one; a stream that never failed says nothing.
TEST(StreamPipeline, AStreamThatCannotHearSaysSoOnceAndWhenItHearsAgain) {
  int attempts = 0;
  bool model_back = false;
  StreamPipeline p(stream::PipelineProfile::meeting(),
                   [&](const stream::PipelineProfile&) -> std::expected<std::unique_ptr<VoiceActivityDetector>, std::string> {
                     ++attempts;
                     if (!model_back) return std::unexpected(std::string{"Model file not found: /m/silero_vad.onnx"});
                     return std::make_unique<LevelVad>();
                   });
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> told;
  int failed_tries = 0;
  p.set_hearing_hook([&](std::uint32_t stream, const std::string* cannot, bool changed) {
    if (cannot) ++failed_tries;
    if (changed) told.emplace_back(stream, cannot ? std::optional<std::string>(*cannot) : std::nullopt);
  });
  const std::vector<float> quiet(kTestChunk, 0.0F);
  for (int i = 0; i < 20; ++i) (void)p.process(1, quiet);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told[0].first, 1U);
  EXPECT_EQ(told[0].second, "Model file not found: /m/silero_vad.onnx");
  EXPECT_EQ(p.cannot_hear(1), "Model file not found: /m/silero_vad.onnx");
  EXPECT_FALSE(p.cannot_hear(0));

  model_back = true;
  // The next try comes at the first chunk after the retry interval.
  const auto bound = std::chrono::steady_clock::now() + StreamPipeline::kCreationRetry * 4;
  while (!p.stream_status(1) && std::chrono::steady_clock::now() < bound) {
    (void)p.process(1, quiet);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(p.stream_status(1)) << "the stream got no state once its detector opened";
  EXPECT_EQ(failed_tries, 1) << "every failed try is told";
  ASSERT_EQ(told.size(), 2U);
  EXPECT_EQ(told[1].first, 1U);
  EXPECT_FALSE(told[1].second) << "hearing again was not told";
  EXPECT_FALSE(p.cannot_hear(1));
  EXPECT_EQ(attempts, 2);

  // States dropped and built again (a profile switch) hear on: nothing more is told.
  (void)p.set_profile(stream::PipelineProfile::gaming());
  (void)p.process(1, quiet);
  (void)p.process(0, quiet);
  EXPECT_EQ(told.size(), 2U);
}

TEST(StreamPipeline, UndecodedFinalsAreHeldOnlyWhileARecognizerIsComingAndDecodedOnceItIsThere) {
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
    bool arrived = false;
    StreamDecodeEntry entry;
    entry.callback = std::make_shared<const DecodeCallback>(
        [&, error = std::string{c.error}](std::span<const float>, bool final) -> std::expected<DecodeResult, std::string> {
          if (!final) return DecodeResult{};
          ++finals;
          if (!arrived) return std::unexpected(error);
          DecodeResult heard;
          heard.decoded = true;
          heard.text = "heard at last";
          return heard;
        });
    p.set_decode_entry(1, entry);
    auto audio = tone_samples(40 * kTestChunk);
    audio.resize(audio.size() + 100 * kTestChunk, 0.0F);
    // Held, no final yet: a blank interim tells that the utterance waits for its recognizer;
    // failed, the voiced utterance ends in an empty final (its line says that speech was heard).
    const auto first = feed_pipeline(p, 1, audio);
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].is_final, !c.held);
    EXPECT_EQ(first[0].waits_for_recognizer, c.held);
    EXPECT_EQ(first[0].text, "");
    EXPECT_EQ(finals, 1);
    const auto status = p.stream_status(1);
    ASSERT_TRUE(status);
    EXPECT_EQ(p.holds_final(1), c.held);
    EXPECT_EQ(status->holding, c.held);
    if (!c.held) {
      EXPECT_EQ(status->buffered_samples, 0u);
      continue;
    }
    EXPECT_GE(status->buffered_samples, 40 * kTestChunk) << "the utterance went back into the accumulator";
    // Asked again while none is there, it is held again, its wait told once; once the recognizer
    // is there, the held utterance is its final, without waiting for more speech.
    p.decode_held(1);
    EXPECT_TRUE(p.take_decoded(1, true).empty());
    EXPECT_TRUE(p.holds_final(1));
    arrived = true;
    p.decode_held(1);
    const auto out = p.take_decoded(1, true);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_TRUE(out[0].is_final);
    EXPECT_EQ(out[0].text, "heard at last");
    EXPECT_EQ(finals, 3);
    EXPECT_FALSE(p.holds_final(1));
    EXPECT_FALSE(p.stream_status(1)->holding);
    EXPECT_EQ(p.stream_status(1)->buffered_samples, 0u);
  }
}

// A voiced utterance whose final brings no text and has no interim to close with still ends in a
// final, empty (its line says that speech was heard): the log names the utterance (its length,
// its stream and lane) and what the recognizer did.
TEST(StreamPipeline, AnUtteranceLeftWithoutTextIsNamedInTheLog) {
  DecodeResult no_text;
  no_text.decoded = true;
  const struct {
    const char* name;
    std::expected<DecodeResult, std::string> final;
    const char* logged;
  } cases[] = {
      {"no text", no_text, "The recognizer returned no text for a 0.8 s voiced utterance"},
      {"not decoded", DecodeResult{}, "The recognizer left the final undecoded for a 0.8 s voiced utterance"},
      {"error", std::unexpected(std::string{"decoder exploded"}),
       "The recognizer failed (decoder exploded) for a 0.8 s voiced utterance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log(log::Level::info);
    int built = 0;
    StreamPipeline p(stream::PipelineProfile::meeting(), level_vads(&built));
    StreamDecodeEntry entry;
    entry.callback = std::make_shared<const DecodeCallback>(
        [&](std::span<const float>, bool final) -> std::expected<DecodeResult, std::string> {
          if (!final) return DecodeResult{};
          return c.final;
        });
    p.set_decode_entry(1, entry);
    auto audio = tone_samples(40 * kTestChunk);  // 0.8 s
    audio.resize(audio.size() + 100 * kTestChunk, 0.0F);
    const auto out = feed_pipeline(p, 1, audio);
    ASSERT_EQ(out.size(), 1U) << "the utterance's final";
    EXPECT_TRUE(out[0].is_final);
    EXPECT_EQ(out[0].text, "");
    EXPECT_GT(out[0].speech_ms, 0U) << "voiced";
    std::size_t named = 0;
    for (const std::string& line : log.snapshot()) {
      if (line.find(c.logged) != std::string::npos && line.find("on stream 1 (desktop); its line says that speech was heard") !=
                                                         std::string::npos)
        ++named;
    }
    EXPECT_EQ(named, 1U) << "one line for the one utterance";
  }
}

// A detector that hears a faint voice rise before it takes it for speech: speech above 0.01 RMS,
// a voice rising (the onset threshold reached, the gate not open yet) above 0.002.
class RisingVad final : public VoiceActivityDetector {
 public:
  std::expected<VadOutput, AsrError> process(std::span<const float> samples) override {
    const float level = rms_level(samples);
    return VadOutput{++calls_, level > 0.002F ? 0.9F : 0.0F, level > 0.01F};
  }
  void reset() override { calls_ = 0; }
  std::size_t window_size() const override { return kTestChunk; }
  std::string_view name() const override { return "rising"; }
  std::uint32_t speech_run() const override { return 0; }
  std::uint32_t silence_run() const override { return 0; }

 private:
  std::uint64_t calls_ = 0;
};

// A sentence that pauses at a comma and goes on is one utterance on a profile whose end silence
// is shorter than such a pause, and the silence counted while the next word rises ends none; a
// pause between two sentences still ends the first.
TEST(StreamPipeline, ASentencesPauseAtACommaEndsNoUtterance) {
  const struct {
    const char* name;
    std::size_t pause_chunks;   // of silence after the first clause (20 ms each)
    std::size_t rising_chunks;  // of a voice rising out of the pause, before the speech
    std::size_t finals;
  } cases[] = {
      {"a comma's pause", 30, 0, 1},
      {"a comma's pause and a rising voice past the end silence", 33, 5, 1},
      {"two sentences", 60, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto profile = stream::PipelineProfile::meeting();
    ASSERT_LT(profile.end_silence_ms, c.pause_chunks * 20) << "the profile alone would end the utterance";
    StreamPipeline p(profile, [](const stream::PipelineProfile&) {
      return std::expected<std::unique_ptr<VoiceActivityDetector>, std::string>(std::make_unique<RisingVad>());
    });
    StreamDecodeEntry entry;
    entry.callback = std::make_shared<const DecodeCallback>(
        [](std::span<const float>, bool) -> std::expected<DecodeResult, std::string> {
          DecodeResult r;
          r.decoded = true;
          r.text = "words.";
          return r;
        });
    p.set_decode_entry(1, entry);
    std::vector<float> audio = tone_samples(40 * kTestChunk);
    audio.resize(audio.size() + c.pause_chunks * kTestChunk, 0.0F);
    audio.resize(audio.size() + c.rising_chunks * kTestChunk, 0.005F);
    const auto more = tone_samples(40 * kTestChunk);
    audio.insert(audio.end(), more.begin(), more.end());
    audio.resize(audio.size() + 100 * kTestChunk, 0.0F);
    std::size_t finals = 0;
    for (const auto& r : feed_pipeline(p, 1, audio)) finals += r.is_final ? 1 : 0;
    EXPECT_EQ(finals, c.finals);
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

// A profile switch asks before it closes each session stream what the closed utterance must bring:
// its audio, and an empty final when nothing was heard. The answer holds whichever signals are
// attached (the engine attaches only the router's delivery signal, and no empty-final signal), and
// the signals stay their owners': the router arms its delivery signal from its own thread, so the
// flush never writes it, not even while it decodes.
TEST(StreamPipeline, AProfileFlushBringsWhatItsCallerAsksFor) {
  enum class Wiring { Both, RouterDeliveryOnly, None };
  const struct {
    const char* what;
    Wiring wiring;
    const char* heard;
    StreamPipeline::FlushDelivery asked;
    bool flushed;
    bool audio;
  } cases[] = {
      {"words, audio wanted", Wiring::Both, "hello", {true, true}, true, true},
      {"words, nothing wanted", Wiring::Both, "hello", {false, false}, true, false},
      {"nothing heard, audio and empty final wanted", Wiring::Both, "", {true, true}, true, true},
      {"nothing heard, nothing wanted", Wiring::Both, "", {false, false}, false, false},
      {"engine's wiring: nothing heard, audio and empty final wanted", Wiring::RouterDeliveryOnly, "", {true, true},
       true, true},
      {"engine's wiring: words, audio wanted", Wiring::RouterDeliveryOnly, "hello", {true, true}, true, true},
      {"no signals: nothing heard, audio and empty final wanted", Wiring::None, "", {true, true}, true, true},
      {"no signals: words, nothing wanted", Wiring::None, "hello", {false, false}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int built = 0;
    StreamPipeline p(stream::PipelineProfile::meeting(), level_vads(&built));
    auto delivery = std::make_shared<std::atomic<bool>>(false);
    auto empty_final = std::make_shared<std::atomic<bool>>(false);
    std::vector<bool> delivery_seen;
    StreamDecodeEntry entry;
    entry.callback = std::make_shared<const DecodeCallback>(
        [&, heard = std::string(c.heard)](std::span<const float>, bool final) -> std::expected<DecodeResult, std::string> {
          DecodeResult r;
          r.decoded = true;
          if (final) {
            delivery_seen.push_back(delivery->load());
            r.text = heard;
          }
          return r;
        });
    p.set_decode_entry(1, entry);
    if (c.wiring != Wiring::None) p.set_retention_signals(nullptr, nullptr, nullptr, delivery);
    if (c.wiring == Wiring::Both) p.set_empty_final_signal(empty_final);
    (void)feed_pipeline(p, 1, tone_samples(20 * kTestChunk));
    std::vector<std::uint32_t> asked;
    auto flushed = p.set_profile(stream::PipelineProfile::gaming(), [&](std::uint32_t stream) {
      asked.push_back(stream);
      return c.asked;
    });
    EXPECT_EQ(asked, std::vector<std::uint32_t>{1});
    ASSERT_EQ(flushed.size(), c.flushed ? 1u : 0u);
    if (c.flushed) {
      EXPECT_EQ(flushed[0].second.text, c.heard);
      EXPECT_TRUE(flushed[0].second.is_final);
      ASSERT_EQ(flushed[0].second.audio.has_value(), c.audio);
      if (c.audio) {
        EXPECT_GE(flushed[0].second.audio->size(), 20 * kTestChunk);
      }
    }
    EXPECT_EQ(delivery_seen, std::vector<bool>{false}) << "the flush wrote the router's delivery signal";
    EXPECT_FALSE(delivery->load());
    EXPECT_FALSE(empty_final->load());
  }
}

// Speech then silence, in 20 ms chunks: every result carries the speech heard
// so far from the onset chunk (the pre-roll before it and the hangover after it
// left out) and the silence counted when it was made. An inner pause shorter
// than the end silence is part of the speech; a final the recogniser did not
// decode, closed with the last interim, keeps the same durations. A result says whether that
// speech is still one breath long.
TEST(StreamPipeline, ResultsCarryTheUtterancesSpeechAndEndingSilence) {
  struct Run {
    bool tone;
    std::size_t chunks;
  };
  const struct {
    const char* name;
    std::vector<Run> runs;
    bool final_decodes;
    std::uint32_t speech_ms;
    bool one_breath;
  } cases[] = {
      {"one run of speech", {{false, 30}, {true, 50}, {false, 60}}, true, 1000, true},
      {"an inner pause", {{false, 30}, {true, 20}, {false, 10}, {true, 20}, {false, 60}}, true, 1000, true},
      {"final closed with the last interim", {{false, 30}, {true, 50}, {false, 60}}, false, 1000, true},
      {"longer than a breath", {{false, 30}, {true, 200}, {false, 60}}, true, 4000, false},
      // 3.5 s of voice with a pause at a comma in it: a slow speaker's one sentence.
      {"a breath's voice and a comma's pause", {{false, 30}, {true, 100}, {false, 10}, {true, 75}, {false, 60}}, true,
       3700, true},
      {"more than a breath's voice with a pause", {{false, 30}, {true, 100}, {false, 10}, {true, 90}, {false, 60}},
       true, 4000, false},
  };
  constexpr std::uint32_t kChunkMs = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int built = 0;
    stream::PipelineProfile profile = stream::PipelineProfile::meeting();
    profile.interim_interval_ms = 0;  // an interim is due at the second speech chunk
    profile.interim_min_new_ms = 0;
    StreamPipeline p(profile, level_vads(&built));
    StreamDecodeEntry entry;
    entry.callback = std::make_shared<const DecodeCallback>(
        [decodes = c.final_decodes](std::span<const float>, bool final) -> std::expected<DecodeResult, std::string> {
          DecodeResult r;
          r.decoded = !final || decodes;
          r.text = final ? (decodes ? "hello there" : "") : "hello";
          return r;
        });
    p.set_decode_entry(1, entry);

    const auto tone = tone_samples(kTestChunk);
    const std::vector<float> quiet(kTestChunk, 0.0F);
    std::uint32_t heard_ms = 0;  // from the first speech chunk to the last one pushed so far
    std::uint32_t paused_ms = 0;  // of heard_ms, the pauses inside it
    bool onset = false;
    std::uint32_t since_speech_ms = 0;
    std::vector<StreamResult> finals;
    std::size_t interims = 0;
    for (const Run& run : c.runs) {
      for (std::size_t i = 0; i < run.chunks; ++i) {
        if (run.tone) {
          if (onset) heard_ms += since_speech_ms, paused_ms += since_speech_ms;
          onset = true;
          since_speech_ms = 0;
          heard_ms += kChunkMs;
        } else if (onset) {
          since_speech_ms += kChunkMs;
        }
        auto r = p.process(1, run.tone ? tone : quiet);
        if (!r) continue;
        if (r->is_final) {
          finals.push_back(std::move(*r));
          continue;
        }
        ++interims;
        EXPECT_EQ(r->speech_ms, heard_ms) << "interim " << interims;
        EXPECT_EQ(r->silence_ms, 0U) << "interim " << interims;
        EXPECT_EQ(r->one_breath, heard_ms - paused_ms <= StreamPipeline::kOneBreathMs) << "interim " << interims;
      }
    }
    EXPECT_GE(interims, 1U);
    ASSERT_EQ(finals.size(), 1U);
    EXPECT_EQ(finals[0].text, c.final_decodes ? "hello there" : "hello");
    EXPECT_EQ(finals[0].speech_ms, c.speech_ms);
    EXPECT_EQ(finals[0].one_breath, c.one_breath);
    // The end point: the end silence reached (the profile's, or a comma's pause where that is
    // longer), then the second silent chunk.
    const std::uint32_t end = std::max(profile.end_silence_ms, StreamPipeline::kSentencePauseMs);
    EXPECT_GE(finals[0].silence_ms, end);
    EXPECT_LE(finals[0].silence_ms, end + 2 * kChunkMs);
  }
}

// A recognizer fed piece by piece (each interim the new audio, the final the
// rest) gets pieces prepared as parts of their utterance: the final's piece of
// room noise after the words keeps the noise's place below the speech instead
// of being raised to the level of speech on its own.
TEST(StreamPipeline, APieceOfTrailingNoiseKeepsItsLevelBelowTheSpeech) {
  int built = 0;
  const stream::PipelineProfile profile = stream::PipelineProfile::meeting();
  StreamPipeline p(profile, level_vads(&built));
  std::mutex m;
  std::vector<std::vector<float>> interims;
  std::vector<float> final_piece;
  StreamDecodeEntry entry;
  entry.callback = std::make_shared<const DecodeCallback>(
      [&](std::span<const float> s, bool final) -> std::expected<DecodeResult, std::string> {
        std::lock_guard lock(m);
        (final ? final_piece : interims.emplace_back()).assign(s.begin(), s.end());
        DecodeResult r;
        r.decoded = true;
        r.text = "words";
        return r;
      });
  p.set_decode_entry(1, entry);
  // The pause after the words makes the interim due at once: it takes the words and the first
  // silent chunk, and leaves the rest of the hangover to the final.
  p.set_pause_segmenting(1, true);
  auto audio = tone_samples(40 * kTestChunk);
  for (std::size_t i = 0; i < 60 * kTestChunk; ++i) audio.push_back(i % 2 == 0 ? 0.002F : -0.002F);
  (void)feed_pipeline(p, 1, audio);
  p.stop_interim_jobs();
  std::lock_guard lock(m);
  ASSERT_EQ(interims.size(), 1U);
  const std::size_t pad = profile.final_pad_ms * 16;
  ASSERT_EQ(final_piece.size(), (profile.hangover_chunks - 1) * kTestChunk + pad);
  const auto head = std::span<const float>{final_piece}.first(kTestChunk);
  EXPECT_GT(rms_level(head), 0.0F);
  EXPECT_LT(rms_level(head), 0.1F * rms_level(interims[0])) << "the noise was raised towards the speech";
}

// A Whisper stream's final holds its words at the levels they came in: a soft word stays ten times
// softer than the loud one after it. The gain stage, which follows each chunk's level, would raise
// the soft word more than the loud one; another recognizer's stream still hears it.
TEST(StreamPipeline, AWhisperFinalKeepsTheCapturesLevelsAndOtherFinalsTheGainStages) {
  const struct {
    const char* name;
    std::uint8_t backend;
    bool kept;
  } cases[] = {{"whisper", StreamPipeline::kWhisperBackend, true}, {"other", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int built = 0;
    StreamPipeline p(stream::PipelineProfile::meeting(), level_vads(&built));
    std::mutex m;
    std::vector<float> final_audio;
    StreamDecodeEntry entry;
    entry.callback = std::make_shared<const DecodeCallback>(
        [&](std::span<const float> s, bool final) -> std::expected<DecodeResult, std::string> {
          std::lock_guard lock(m);
          if (final) final_audio.assign(s.begin(), s.end());
          DecodeResult r;
          r.decoded = true;
          r.text = "words";
          return r;
        });
    p.set_decode_entry(1, entry);
    p.set_backend_kind(1, c.backend);
    constexpr std::size_t kSoft = 10 * kTestChunk, kLoud = 20 * kTestChunk;
    // A second of silence first: the energy filter's noise floor settles under the soft word.
    constexpr std::size_t kBefore = 50 * kTestChunk;
    std::vector<float> audio(kBefore, 0.0F);
    const std::vector<float> tone = tone_samples(kSoft + kLoud);
    audio.insert(audio.end(), tone.begin(), tone.end());
    for (std::size_t i = kBefore; i < kBefore + kSoft; ++i) audio[i] *= 0.1F;
    audio.resize(audio.size() + 60 * kTestChunk, 0.0F);
    (void)feed_pipeline(p, 1, audio);
    p.stop_interim_jobs();
    std::lock_guard lock(m);
    // The final begins with the pre-roll's silence; the soft word starts at its first sound.
    float peak = 0.0F;
    for (float v : final_audio) peak = std::max(peak, std::fabs(v));
    const auto onset = std::ranges::find_if(final_audio, [&](float v) { return std::fabs(v) > 0.01F * peak; });
    ASSERT_GE(final_audio.end() - onset, static_cast<std::ptrdiff_t>(kSoft + kLoud));
    const auto at = static_cast<std::size_t>(onset - final_audio.begin());
    const float soft = rms_level(std::span<const float>{final_audio}.subspan(at, kSoft));
    const float loud = rms_level(std::span<const float>{final_audio}.subspan(at + kSoft, kLoud));
    ASSERT_GT(soft, 0.0F);
    if (c.kept) {
      EXPECT_NEAR(loud / soft, 10.0F, 0.5F);
    } else {
      EXPECT_LT(loud / soft, 8.0F) << "the gain stage left the soft word as soft";
    }
  }
}

// Decodes of the local Qwen3-ASR streams: each interim and the final get the whole utterance (an
// interim never shortens the final), and the stream's tap hears the utterance grow and each decode
// start. Another stream's tap hears nothing.
TEST(StreamPipeline, QwenStreamsDecodeTheWholeUtteranceAndTheirTapHearsItGrow) {
  int built = 0;
  stream::PipelineProfile profile = stream::PipelineProfile::meeting();
  profile.interim_interval_ms = 0;  // an interim is due at every speech chunk
  profile.interim_min_new_ms = 0;
  StreamPipeline p(profile, level_vads(&built));
  struct Decode {
    std::size_t samples;
    bool final;
  };
  std::vector<Decode> decodes;
  StreamDecodeEntry entry;
  entry.qwen = true;
  entry.callback = std::make_shared<const DecodeCallback>(
      [&](std::span<const float> s, bool final) -> std::expected<DecodeResult, std::string> {
        decodes.push_back({s.size(), final});
        DecodeResult r;
        r.decoded = true;
        r.text = final ? "the whole line" : "the whole";
        return r;
      });
  p.set_decode_entry(1, entry);
  struct Heard {
    std::size_t samples;
    TapInfo info;
  };
  std::vector<Heard> heard;
  p.set_audio_tap(1, [&](std::span<const float> u, const TapInfo& info) { heard.push_back({u.size(), info}); });
  std::vector<Heard> other;
  StreamDecodeEntry plain = entry;
  plain.qwen = false;
  p.set_decode_entry(2, plain);
  p.set_audio_tap(2, [&](std::span<const float> u, const TapInfo& info) { other.push_back({u.size(), info}); });

  // 0.8 s of speech, then 1 s of silence: past the shortest pause that ends an utterance.
  auto audio = tone_samples(40 * kTestChunk);
  audio.resize(audio.size() + 50 * kTestChunk, 0.0F);
  const auto results = feed_pipeline(p, 1, audio);
  ASSERT_FALSE(results.empty());
  EXPECT_TRUE(results.back().is_final);
  EXPECT_EQ(results.back().text, "the whole line");

  // The tap hears each decode start with the utterance the decode gets: the interim's as it is,
  // the final's before its padding of silence.
  std::vector<Heard> points;
  std::size_t grown = 0;
  for (const Heard& h : heard) {
    EXPECT_EQ(h.info.committed, 0u);
    if (h.info.decode) {
      points.push_back(h);
      continue;
    }
    EXPECT_FALSE(h.info.final);
    EXPECT_GE(h.samples, grown) << "a feed never shrinks within the utterance";
    grown = h.samples;
  }
  EXPECT_GT(grown, 0u) << "the tap heard the utterance grow";
  ASSERT_EQ(points.size(), decodes.size());
  ASSERT_GE(decodes.size(), 2u) << "an interim and the final";
  for (std::size_t i = 0; i < decodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(points[i].info.final, decodes[i].final);
    const std::size_t pad = decodes[i].final ? profile.final_pad_ms * 16 : 0;
    EXPECT_EQ(decodes[i].samples, points[i].samples + pad) << "the decode gets the whole utterance";
  }
  EXPECT_TRUE(decodes.back().final);
  EXPECT_GE(points.back().samples, 40 * kTestChunk) << "an interim before it takes nothing from the final";

  (void)feed_pipeline(p, 2, audio);
  EXPECT_TRUE(other.empty()) << "only the local Qwen3-ASR streams have their utterance tapped";
}

// A decode callback whose interims wait at a gate the test opens; it notes the thread each
// decode ran on.
struct GatedDecoder {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int interims_entered = 0;
  std::vector<std::string> interim_threads;

  std::shared_ptr<const DecodeCallback> callback() {
    return std::make_shared<const DecodeCallback>(
        [this](std::span<const float>, bool final) -> std::expected<DecodeResult, std::string> {
          DecodeResult r;
          r.decoded = true;
          if (final) {
            r.text = "final words";
            return r;
          }
          std::unique_lock lock(m);
          ++interims_entered;
          interim_threads.push_back(runtime::current_thread_name());
          cv.notify_all();
          cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
          r.text = "interim words";
          return r;
        });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return interims_entered >= n; });
  }
  int entered() {
    std::lock_guard lock(m);
    return interims_entered;
  }
};

// Feeds chunks until one gives a result (bounded); none when it never comes.
std::optional<StreamResult> next_result(StreamPipeline& p, std::uint32_t stream, const std::vector<float>& chunk) {
  for (int i = 0; i < 3000; ++i) {
    if (auto r = p.process(stream, chunk)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// Stream 1 of a local Qwen3-ASR recognizer in pause segmenting, decoded through a gate.
struct PausedStream {
  PausedStream() {
    StreamDecodeEntry entry;
    entry.qwen = true;
    entry.callback = gate.callback();
    p.set_decode_entry(1, entry);
    p.set_pause_segmenting(1, true);
  }
  // Speech, then the pause that starts the first interim; true once its decode has begun.
  bool pause_after_speech() {
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(p.process(1, tone));
    EXPECT_FALSE(p.process(1, quiet)) << "the pause starts a worker; the chunk does not wait for it";
    return gate.wait_entered(1);
  }

  int built = 0;
  GatedDecoder gate;  // outlives the pipeline, which joins the decode threads
  StreamPipeline p{stream::PipelineProfile::meeting(), level_vads(&built)};
  const std::vector<float> tone = tone_samples(kTestChunk);
  const std::vector<float> quiet = std::vector<float>(kTestChunk, 0.0F);
};

// In pause segmenting a pause inside the utterance makes one interim due, decoded on the stream's
// worker thread while the chunks go on; speech arms the rule again. The final is decoded inline.
TEST(StreamPipeline, PauseSegmentingDecodesOneInterimPerPauseOffTheChunkThread) {
  PausedStream s;
  StreamPipeline& p = s.p;
  GatedDecoder& gate = s.gate;
  const auto& tone = s.tone;
  const auto& quiet = s.quiet;
  EXPECT_TRUE(p.pause_segmenting(1));
  ASSERT_TRUE(s.pause_after_speech());
  EXPECT_TRUE(p.interim_job_running(1));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.process(1, quiet)) << "the decode still runs";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.process(1, tone));
  EXPECT_FALSE(p.process(1, quiet)) << "no second interim while the first runs";
  EXPECT_EQ(gate.entered(), 1);

  gate.release();
  const auto interim = next_result(p, 1, tone);
  ASSERT_TRUE(interim);
  EXPECT_FALSE(interim->is_final);
  EXPECT_EQ(interim->text, "interim words");
  EXPECT_FALSE(p.interim_job_running(1));
  {
    std::lock_guard lock(gate.m);
    ASSERT_EQ(gate.interim_threads.size(), 1u);
    EXPECT_EQ(gate.interim_threads[0], runtime::fit_thread_name("asr-interim-remote"));
  }

  // Speech re-armed the rule: the next pause is another interim.
  EXPECT_FALSE(p.process(1, quiet));
  ASSERT_TRUE(gate.wait_entered(2));
  const auto second = next_result(p, 1, quiet);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->is_final);
  const auto final = next_result(p, 1, quiet);
  ASSERT_TRUE(final);
  EXPECT_TRUE(final->is_final);
  EXPECT_EQ(final->text, "final words");
  EXPECT_EQ(gate.entered(), 2);
}

// A running interim is given up when the utterance's final comes or pause segmenting is turned
// off: its late outcome is never delivered.
TEST(StreamPipeline, ADroppedInterimNeverDeliversItsLateOutcome) {
  const char* const ways[] = {"final", "pause segmenting off"};
  for (const std::string way : ways) {
    SCOPED_TRACE(way);
    PausedStream s;
    StreamPipeline& p = s.p;
    const auto& quiet = s.quiet;
    ASSERT_TRUE(s.pause_after_speech());
    if (way == "final") {
      const auto final = next_result(p, 1, quiet);
      ASSERT_TRUE(final);
      EXPECT_TRUE(final->is_final) << "the final does not wait for the interim";
    } else {
      p.set_pause_segmenting(1, false);
    }
    EXPECT_FALSE(p.interim_job_running(1));
    s.gate.release();
    for (int i = 0; i < 50; ++i) {
      if (auto r = p.process(1, quiet); r && !r->is_final) ADD_FAILURE() << "late interim: " << r->text;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// A whole-utterance recognizer as the engine's controllers are: it keeps what it is handed, a
// final hears all of it and leaves the next utterance to start empty. Its finals can be held at a
// gate the test opens; it notes the most decodes that ever ran at once.
struct WholeUtteranceRecognizer {
  std::mutex m;
  std::condition_variable cv;
  bool hold_finals = true;
  std::size_t heard = 0;  // samples handed since the last final
  int finals_entered = 0, finals_done = 0, interims = 0, running = 0, most_running = 0;
  std::vector<std::size_t> final_heard;
  std::vector<std::string> final_threads;
  std::string final_text;  // what a final says; "final N" when empty

  std::shared_ptr<const DecodeCallback> callback() {
    return std::make_shared<const DecodeCallback>(
        [this](std::span<const float> s, bool final) -> std::expected<DecodeResult, std::string> {
          std::unique_lock lock(m);
          most_running = std::max(most_running, ++running);
          heard += s.size();
          DecodeResult r;
          r.decoded = true;
          if (final) {
            ++finals_entered;
            final_threads.push_back(runtime::current_thread_name());
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return !hold_finals; });
            final_heard.push_back(std::exchange(heard, 0));
            ++finals_done;
            r.text = final_text.empty() ? "final " + std::to_string(finals_done) : final_text;
          } else {
            ++interims;
            r.text = "interim";
          }
          --running;
          cv.notify_all();
          return r;
        });
  }
  void open() {
    {
      std::lock_guard lock(m);
      hold_finals = false;
    }
    cv.notify_all();
  }
  bool wait_for(const std::function<bool()>& condition) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), condition);
  }
};

// Stream 1 of a whole-utterance recognizer on "meeting" (3 hangover chunks, 500 ms end silence
// and two chunks past it), with an interim due at every speech chunk and finals bringing their
// audio.
struct AheadStream {
  AheadStream() {
    profile.interim_interval_ms = 0;
    profile.interim_min_new_ms = 0;
    p.emplace(profile, level_vads(&built));
    p->set_retention_signals(nullptr, nullptr, nullptr, std::make_shared<std::atomic<bool>>(true));
    StreamDecodeEntry entry;
    entry.callback = recognizer.callback();
    p->set_decode_entry(1, entry);
  }
  // Feeds `n` chunks; the finals among their results.
  std::vector<StreamResult> feed(const std::vector<float>& chunk, int n) {
    std::vector<StreamResult> finals;
    for (int i = 0; i < n; ++i) {
      if (auto r = p->process(1, chunk); r && r->is_final) finals.push_back(std::move(*r));
    }
    return finals;
  }
  std::size_t pad() const { return std::size_t{profile.final_pad_ms} * profile.sample_rate / 1000; }

  WholeUtteranceRecognizer recognizer;  // outlives the pipeline, which ends its decode threads
  stream::PipelineProfile profile = stream::PipelineProfile::meeting();
  int built = 0;
  std::optional<StreamPipeline> p;
  const std::vector<float> tone = tone_samples(kTestChunk);
  const std::vector<float> quiet = std::vector<float>(kTestChunk, 0.0F);
};

// Once the pause's first chunks have made the utterance whole, its final is decoded on the
// stream's worker while the end silence is counted; the chunks go on meanwhile, and when the end
// is decided that decode is the final: one decode, of the whole utterance.
TEST(StreamPipeline, TheFinalIsDecodedOnceAtThePauseWhileTheEndSilenceIsCounted) {
  AheadStream s;
  StreamPipeline& p = *s.p;
  (void)s.feed(s.quiet, 10);
  EXPECT_TRUE(s.feed(s.tone, 30).empty());
  EXPECT_GT(s.recognizer.interims, 0);
  const int interims = s.recognizer.interims;
  // The final is padded with silence of its own: the short hangover of a sentence's end makes the
  // utterance whole, and the rest of the hangover stays out of it.
  ASSERT_LT(s.profile.hangover_chunks_punct, s.profile.hangover_chunks);
  for (std::uint32_t i = 1; i < s.profile.hangover_chunks_punct; ++i) {
    EXPECT_TRUE(s.feed(s.quiet, 1).empty());
    EXPECT_FALSE(p.final_ahead(1)) << "silent chunk " << i << " still goes into the utterance";
  }
  EXPECT_TRUE(s.feed(s.quiet, 1).empty());
  EXPECT_TRUE(p.final_ahead(1));
  ASSERT_TRUE(s.recognizer.wait_for([&] { return s.recognizer.finals_entered == 1; }));

  // The end silence: 40 chunks of 20 ms reach the 800 ms of a pause longer than a comma's (the
  // profile's 500 ms would cut a sentence there), the second chunk past it ends the utterance.
  static_assert(StreamPipeline::kSentencePauseMs == 800);
  const int to_end = 41 - static_cast<int>(s.profile.hangover_chunks_punct);
  EXPECT_TRUE(s.feed(s.quiet, to_end - 1).empty()) << "the chunks go on while the final is decoded";
  s.recognizer.open();
  ASSERT_TRUE(s.recognizer.wait_for([&] { return s.recognizer.finals_done == 1; }));
  const auto finals = s.feed(s.quiet, 1);
  ASSERT_EQ(finals.size(), 1U) << "the final comes when the end is decided";
  EXPECT_EQ(finals[0].text, "final 1");
  ASSERT_TRUE(finals[0].audio);
  EXPECT_EQ(s.recognizer.final_heard, std::vector<std::size_t>{finals[0].audio->size() + s.pad()})
      << "the final heard the whole utterance and its padding";
  EXPECT_TRUE(s.feed(s.quiet, 40).empty());
  EXPECT_EQ(s.recognizer.finals_entered, 1) << "no second decode of the final";
  EXPECT_EQ(s.recognizer.interims, interims);
  EXPECT_EQ(s.recognizer.most_running, 1);
  EXPECT_EQ(s.recognizer.final_threads, std::vector<std::string>{runtime::fit_thread_name("asr-final-ahead")});
  EXPECT_FALSE(p.final_ahead(1));
}

// The final decoded at a pause that stops at a comma (a clause of a sentence that goes on) keeps
// the utterance open past a comma's pause: it ends only after kOpenClausePauseMs of silence. One
// that ends a sentence ends it after kSentencePauseMs, as before.
TEST(StreamPipeline, APauseAfterACommaEndsTheUtteranceOnlyPastAClausesLongerSilence) {
  static_assert(StreamPipeline::kSentencePauseMs == 800 && StreamPipeline::kOpenClausePauseMs == 1100);
  const struct {
    const char* name;
    const char* text;
    int silent_chunks;  // of 20 ms
    std::size_t finals;
  } cases[] = {
      {"a comma, 0.9 s of silence", "Nice shot,", 45, 0},
      {"a sentence's end, 0.9 s of silence", "Nice shot.", 45, 1},
      {"no punctuation, 0.9 s of silence", "Nice shot", 45, 1},
      {"a comma, 1.2 s of silence", "Nice shot,", 60, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AheadStream s;
    StreamPipeline& p = *s.p;
    s.recognizer.final_text = c.text;
    s.recognizer.open();
    (void)s.feed(s.quiet, 10);
    EXPECT_TRUE(s.feed(s.tone, 30).empty());
    const int hangover = static_cast<int>(s.profile.hangover_chunks_punct);
    EXPECT_TRUE(s.feed(s.quiet, hangover).empty());
    ASSERT_TRUE(p.final_ahead(1));
    // The pause's decode is in before its end is decided, as it is at the audio's own pace: its
    // result has reached the pipeline, not only left the recognizer.
    ASSERT_TRUE(s.recognizer.wait_for([&] { return s.recognizer.finals_done == 1; }));
    for (int i = 0; i < 6000 && !p.final_ahead_decoded(1); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(p.final_ahead_decoded(1));
    const auto finals = s.feed(s.quiet, c.silent_chunks - hangover);
    ASSERT_EQ(finals.size(), c.finals);
    if (c.finals > 0) {
      EXPECT_EQ(finals[0].text, c.text);
    }
  }
}

// Speech after the pause makes the final decoded there no longer the utterance's, whether that
// decode had ended or still ran: no interim runs beside it, and the one final, decoded at the
// next pause, hears the utterance from its first sample.
TEST(StreamPipeline, SpeechAfterThePauseDropsTheFinalDecodedAhead) {
  for (const bool ended : {true, false}) {
    SCOPED_TRACE(ended ? "the decode ahead had ended" : "the decode ahead still ran");
    AheadStream s;
    StreamPipeline& p = *s.p;
    (void)s.feed(s.quiet, 10);
    EXPECT_TRUE(s.feed(s.tone, 20).empty());
    EXPECT_TRUE(s.feed(s.quiet, static_cast<int>(s.profile.hangover_chunks)).empty());
    ASSERT_TRUE(p.final_ahead(1));
    ASSERT_TRUE(s.recognizer.wait_for([&] { return s.recognizer.finals_entered == 1; }));
    if (ended) {
      s.recognizer.open();
      ASSERT_TRUE(s.recognizer.wait_for([&] { return s.recognizer.finals_done == 1; }));
    }
    const int interims = s.recognizer.interims;
    EXPECT_TRUE(s.feed(s.tone, 10).empty());
    EXPECT_FALSE(p.final_ahead(1));
    if (!ended) {
      EXPECT_EQ(s.recognizer.interims, interims) << "an interim ran beside the final's decode";
      s.recognizer.open();
      ASSERT_TRUE(s.recognizer.wait_for([&] { return s.recognizer.finals_done == 1; }));
    }
    EXPECT_TRUE(s.feed(s.tone, 10).empty());

    const auto finals = s.feed(s.quiet, 60);
    ASSERT_EQ(finals.size(), 1U);
    EXPECT_EQ(finals[0].text, "final 2");
    ASSERT_TRUE(finals[0].audio);
    ASSERT_EQ(s.recognizer.final_heard.size(), 2U);
    EXPECT_EQ(s.recognizer.final_heard[1], finals[0].audio->size() + s.pad())
        << "the final heard the whole utterance, both runs of speech";
    EXPECT_EQ(s.recognizer.most_running, 1) << "two decodes of the stream ran at once";
  }
}


// Beside the chunks, a final that takes long holds up no chunk: the stream's next utterance is
// taken while it decodes (no interim of it runs meanwhile, and its own final waits in turn), and
// the finals come with later chunks in the order they were said, each having heard its whole
// utterance, one decode of the stream at a time.
TEST(StreamPipeline, BesideTheChunksALongFinalHoldsUpNoChunkAndTheFinalsComeInOrder) {
  AheadStream s;
  StreamPipeline& p = *s.p;
  p.set_decodes_beside(true);
  (void)s.feed(s.quiet, 10);
  EXPECT_TRUE(s.feed(s.tone, 20).empty());
  ASSERT_TRUE(s.recognizer.wait_for([&] { return s.recognizer.interims > 0; })) << "no interim ran beside the chunks";
  // The pause ends the utterance; its final starts (at the pause, or after the interim still
  // running then) and is held.
  EXPECT_TRUE(s.feed(s.quiet, 100).empty());
  ASSERT_TRUE(s.recognizer.wait_for([&] { return s.recognizer.finals_entered == 1; }));
  const auto held = p.stream_status(1);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->decoding);

  // The next utterance, to its end, while the first final is still held.
  const int interims = [&] {
    std::lock_guard lock(s.recognizer.m);
    return s.recognizer.interims;
  }();
  EXPECT_TRUE(s.feed(s.tone, 20).empty());
  EXPECT_TRUE(s.feed(s.quiet, 60).empty());
  {
    std::lock_guard lock(s.recognizer.m);
    EXPECT_EQ(s.recognizer.finals_done, 0) << "a chunk waited for the held final";
    EXPECT_EQ(s.recognizer.interims, interims) << "an interim ran beside the held final";
    EXPECT_EQ(s.recognizer.finals_entered, 1) << "the next final ran beside the held one";
  }

  s.recognizer.open();
  ASSERT_TRUE(s.recognizer.wait_for([&] { return s.recognizer.finals_done == 2; }));
  // Each comes with a chunk after its decode has ended.
  std::vector<StreamResult> finals;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (finals.size() < 2 && std::chrono::steady_clock::now() < give_up) {
    for (auto& r : s.feed(s.quiet, 1)) finals.push_back(std::move(r));
    std::this_thread::yield();
  }
  ASSERT_EQ(finals.size(), 2U);
  EXPECT_EQ(finals[0].text, "final 1");
  EXPECT_EQ(finals[1].text, "final 2");
  ASSERT_TRUE(finals[0].audio && finals[1].audio);
  EXPECT_EQ(s.recognizer.final_heard,
            (std::vector<std::size_t>{finals[0].audio->size() + s.pad(), finals[1].audio->size() + s.pad()}))
      << "each final heard its own whole utterance";
  EXPECT_EQ(s.recognizer.most_running, 1) << "two decodes of the stream ran at once";
  const std::string caller = runtime::current_thread_name();
  ASSERT_EQ(s.recognizer.final_threads.size(), 2U);
  for (const std::string& thread : s.recognizer.final_threads) EXPECT_NE(thread, caller);
  EXPECT_TRUE(s.feed(s.quiet, 20).empty());
  EXPECT_FALSE(p.stream_status(1)->decoding);
}

// Closing a stream whose final still decodes beside the chunks waits for it: it comes before the
// utterance said after it, whether the caller takes the decoded results first (as the router does)
// or only closes the stream, call after call.
TEST(StreamPipeline, ClosingAStreamBringsTheFinalStillDecodingFirst) {
  for (const bool take_first : {true, false}) {
    SCOPED_TRACE(take_first ? "decoded results taken first" : "closed only");
    AheadStream s;
    StreamPipeline& p = *s.p;
    p.set_decodes_beside(true);
    (void)s.feed(s.quiet, 10);
    EXPECT_TRUE(s.feed(s.tone, 20).empty());
    EXPECT_TRUE(s.feed(s.quiet, 100).empty());
    ASSERT_TRUE(s.recognizer.wait_for([&] { return s.recognizer.finals_entered == 1; }));
    EXPECT_TRUE(s.feed(s.tone, 20).empty()) << "the next utterance, still open";
    std::thread opener([&] { s.recognizer.open(); });
    std::vector<std::string> texts;
    if (take_first) {
      for (auto& r : p.take_decoded(1, true)) texts.push_back(r.text);
      EXPECT_EQ(texts, std::vector<std::string>{"final 1"});
    }
    for (auto r = p.force_final(1); r; r = p.force_final(1)) texts.push_back(r->text);
    opener.join();
    EXPECT_EQ(texts, (std::vector<std::string>{"final 1", "final 2"}));
    EXPECT_EQ(s.recognizer.most_running, 1);
    EXPECT_FALSE(p.stream_status(1)->decoding);
  }
}

}  // namespace
}  // namespace kavrel::asr::engine
