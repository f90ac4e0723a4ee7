// The stream pipeline as the engine builds it (Silero behind the voice gate,
// found under a data folder) on espeak-ng speech over a quiet room's noise, fed
// in the router's 32 ms chunks: what reaches the recognizer of a sentence, when
// its end is decided, and what the gain stage does to speech at ordinary levels.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/asr/engine/stream_pipeline.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr::engine::speech_test {
namespace {

constexpr std::size_t kChunk = 512;  // the router's 32 ms
constexpr std::size_t kMs = 16;      // samples per millisecond
constexpr float kVoice = 0.02F;      // a sample at least this loud is voice, not room

// The engine's detector factory over a data folder holding the Silero model.
class EngineGate {
 public:
  EngineGate() {
    test::use_bundled_onnxruntime();
    auto dir = testing::TempDir::create("kavrel-stream-speech-");
    EXPECT_TRUE(dir) << dir.error();
    if (!dir) return;
    dir_.emplace(std::move(*dir));
    std::filesystem::create_directories(dir_->path() / "models/vad");
    std::filesystem::copy_file(test::silero_v5_model(), dir_->path() / "models/vad/silero_vad.onnx");
    platform::Paths paths;
    paths.data_dir = dir_->path();
    factory = profile_vad_factory(paths);
  }
  // The data folder the factory reads its model from.
  std::filesystem::path folder() const { return dir_ ? dir_->path() : std::filesystem::path{}; }
  VadFactory factory;

 private:
  std::optional<testing::TempDir> dir_;
};

struct Decodes {
  std::size_t samples = 0;  // everything handed to the recognizer, finals' padding included
  std::size_t finals = 0;
};

// A pipeline whose finals carry their audio and whose recognizer hears everything it is given.
struct Recording {
  Recording(const stream::PipelineProfile& profile, const VadFactory& factory) : p(profile, factory) {
    p.set_retention_signals(nullptr, nullptr, nullptr, std::make_shared<std::atomic<bool>>(true));
    StreamDecodeEntry entry;
    entry.callback = std::make_shared<const DecodeCallback>(
        [this](std::span<const float> s, bool final) -> std::expected<DecodeResult, std::string> {
          decodes.samples += s.size();
          DecodeResult r;
          r.decoded = true;
          if (final) {
            ++decodes.finals;
            r.text = "heard";
          }
          return r;
        });
    p.set_decode_entry(1, entry);
  }

  struct Final {
    StreamResult result;
    std::size_t at;  // samples fed when it came
  };
  // Feeds `audio` in router chunks; the finals, and the highest gain the stage reached.
  std::vector<Final> feed(const std::vector<float>& audio) {
    std::vector<Final> finals;
    for (std::size_t at = 0; at + kChunk <= audio.size(); at += kChunk) {
      auto r = p.process(1, std::span{audio}.subspan(at, kChunk));
      if (auto status = p.stream_status(1)) top_gain = std::max(top_gain, status->gain);
      if (r && r->is_final) finals.push_back({std::move(*r), at + kChunk});
    }
    return finals;
  }

  StreamPipeline p;
  Decodes decodes;
  float top_gain = 0.0F;
};

struct Sentence {
  std::vector<float> audio;  // room noise, the sentence, room noise
  std::size_t onset = 0;     // first voiced sample
  std::size_t voice_end = 0;  // one past the last voiced sample
};

Sentence sentence_in_a_room(const std::string& text) {
  Sentence s;
  auto clip = test::speech_between_silences(text, 1.0, 1.6);
  EXPECT_TRUE(clip) << clip.error();
  if (!clip) return s;
  s.audio = test::quiet_noise(clip->audio.size(), 0.002F, 7);
  for (std::size_t i = 0; i < s.audio.size(); ++i) s.audio[i] += clip->audio[i];
  const auto voiced = [](float v) { return std::fabs(v) >= kVoice; };
  const auto first = std::find_if(clip->audio.begin(), clip->audio.end(), voiced);
  const auto last = std::find_if(clip->audio.rbegin(), clip->audio.rend(), voiced);
  s.onset = static_cast<std::size_t>(first - clip->audio.begin());
  s.voice_end = clip->audio.size() - static_cast<std::size_t>(last - clip->audio.rbegin());
  return s;
}

// Where `part` begins in `whole`, by its first samples.
std::optional<std::size_t> find_in(const std::vector<float>& whole, const std::vector<float>& part) {
  constexpr std::size_t kKey = 256;
  if (part.size() < kKey) return std::nullopt;
  const auto it = std::search(whole.begin(), whole.end(), part.begin(), part.begin() + kKey);
  if (it == whole.end()) return std::nullopt;
  return static_cast<std::size_t>(it - whole.begin());
}

// A sentence whose first word starts at its onset reaches the recognizer whole:
// the utterance starts at least 200 ms before the voice and ends after it, the
// recognizer is handed every sample of it, and the final comes once the
// profile's end silence has passed after the voice, counted once.
TEST(StreamSpeech, TheWholeSentenceReachesTheRecognizerAndEndsAfterOneSilence) {
  EngineGate gate;
  ASSERT_TRUE(gate.factory);
  const Sentence s = sentence_in_a_room("Enemy sniper on the roof.");
  ASSERT_FALSE(s.audio.empty());
  for (const auto& profile :
       {stream::PipelineProfile::meeting(), stream::PipelineProfile::gaming(), stream::PipelineProfile::noisy()}) {
    SCOPED_TRACE(profile.name);
    Recording rec(profile, gate.factory);
    const auto finals = rec.feed(s.audio);
    ASSERT_EQ(finals.size(), 1U) << "one sentence, one utterance";
    const StreamResult& final = finals[0].result;
    ASSERT_TRUE(final.audio);
    const std::vector<float>& utterance = *final.audio;
    EXPECT_EQ(rec.decodes.finals, 1U);
    EXPECT_EQ(rec.decodes.samples, utterance.size() + profile.final_pad_ms * kMs)
        << "the recognizer was handed the whole utterance and its padding";

    const auto begin = find_in(s.audio, utterance);
    ASSERT_TRUE(begin) << "the utterance opens with the room's audio as it came in";
    EXPECT_LE(*begin + 200 * kMs, s.onset) << "less than 200 ms kept from before the first word";
    EXPECT_GE(*begin + utterance.size(), s.voice_end + 48 * kMs) << "the last word's end was cut";

    // The end silence: the profile's, or a comma's pause where that is longer.
    const std::size_t end_ms = std::max(profile.end_silence_ms, StreamPipeline::kSentencePauseMs);
    const std::size_t delay = finals[0].at - s.voice_end;
    EXPECT_GE(delay, end_ms * kMs);
    EXPECT_LE(delay, (end_ms + 250) * kMs)
        << "the end was decided " << delay / kMs << " ms after the voice stopped";
  }
}

// Speech at ordinary levels with peaks near full scale (plosives, a shout):
// the gain stage raises it without a sample reaching full scale and without
// the clipping warning.
TEST(StreamSpeech, OrdinarySpeechIsRaisedWithoutClipping) {
  EngineGate gate;
  ASSERT_TRUE(gate.factory);
  const Sentence base = sentence_in_a_room("Meet me at the bridge after the first circle.");
  ASSERT_FALSE(base.audio.empty());
  // Active level: the RMS of the 32 ms frames of the sentence within 20 dB of its loudest.
  const auto active_rms = [&](const std::vector<float>& a) {
    std::vector<double> frames;
    for (std::size_t at = base.onset; at + kChunk <= base.voice_end; at += kChunk) {
      double sum = 0.0;
      for (std::size_t i = at; i < at + kChunk; ++i) sum += static_cast<double>(a[i]) * a[i];
      frames.push_back(sum / kChunk);
    }
    const double loudest = *std::max_element(frames.begin(), frames.end());
    double sum = 0.0;
    std::size_t n = 0;
    for (double f : frames) {
      if (f >= loudest / 100.0) {
        sum += f;
        ++n;
      }
    }
    return std::sqrt(sum / static_cast<double>(n));
  };
  const double natural = active_rms(base.audio);

  const struct {
    double active_dbfs;
    double peak_dbfs;
  } cases[] = {{-23, -1}, {-23, -6}, {-30, -1}, {-38, -1}, {-38, -12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.active_dbfs << " dBFS active, peaks " << c.peak_dbfs << " dBFS");
    const auto scale = static_cast<float>(std::pow(10.0, c.active_dbfs / 20.0) / natural);
    std::vector<float> audio = base.audio;
    for (std::size_t i = base.onset; i < base.voice_end; ++i) audio[i] *= scale;
    // Bursts of 1.5 ms at the peak level, every 400 ms through the sentence.
    const auto peak = static_cast<float>(std::pow(10.0, c.peak_dbfs / 20.0));
    for (std::size_t at = base.onset + 100 * kMs; at + 24 < base.voice_end; at += 400 * kMs) {
      for (std::size_t k = 0; k < 24; ++k) audio[at + k] = (k % 2 == 0 ? peak : -peak);
    }

    testing::CapturedLog log(log::Level::warn);
    Recording rec(stream::PipelineProfile::gaming(), gate.factory);
    const auto finals = rec.feed(audio);
    ASSERT_FALSE(finals.empty());
    EXPECT_FALSE(log.contains("Audio clipping detected post-AGC"));
    float loudest = 0.0F;
    for (const auto& f : finals) {
      ASSERT_TRUE(f.result.audio);
      for (float v : *f.result.audio) loudest = std::max(loudest, std::fabs(v));
    }
    EXPECT_LT(loudest, 1.0F);
    EXPECT_GE(loudest, 0.99F * peak) << "the peaks were lowered below the source";
    EXPECT_GT(rec.top_gain, 1.2F) << "no gain was applied";
  }
}

// A long loud sound that is not speech (a tone, a barrage of noise), then a quiet
// room and a sentence: the sentence reaches the recognizer from before its first
// word, as one after a quiet start does, wherever the detector's windows fall.
TEST(StreamSpeech, TheSentenceAfterALongLoudSoundKeepsItsFirstWord) {
  EngineGate gate;
  ASSERT_TRUE(gate.factory);
  const Sentence s = sentence_in_a_room("We need backup at the north tower.");
  ASSERT_FALSE(s.audio.empty());
  const struct {
    const char* name;
    const char* effects;
  } sounds[] = {
      {"a square wave at -1 dBFS", "synth 30 square 440 gain -n -1"},
      {"pink noise at -1 dBFS", "synth 30 pinknoise gain -n -1"},
  };
  for (const auto& sound : sounds) {
    auto loud = test::sox_audio(sound.effects);
    ASSERT_TRUE(loud) << loud.error();
    // Where the detector's windows fall on the sentence.
    for (std::size_t shift : {0, 128, 256, 384}) {
      SCOPED_TRACE(::testing::Message() << sound.name << ", shifted by " << shift << " samples");
      std::vector<float> audio = *loud;
      const std::vector<float> room = test::quiet_noise(shift, 0.002F, 11);
      audio.insert(audio.end(), room.begin(), room.end());
      const std::size_t start = audio.size();
      audio.insert(audio.end(), s.audio.begin(), s.audio.end());

      Recording rec(stream::PipelineProfile::gaming(), gate.factory);
      const auto finals = rec.feed(audio);
      ASSERT_EQ(finals.size(), 1U) << "the loud sound is no utterance, the sentence is one";
      ASSERT_TRUE(finals[0].result.audio);
      const auto begin = find_in(audio, *finals[0].result.audio);
      ASSERT_TRUE(begin) << "the utterance opens inside the sentence, not in the room before it";
      EXPECT_LE(*begin + 200 * kMs, start + s.onset) << "less than 200 ms kept from before the first word";
    }
  }
}

}  // namespace
}  // namespace kavrel::asr::engine::speech_test

namespace kavrel::asr::engine::speech_test {
namespace {

// The data folder deleted while a session runs: the lane heard with the model the factory read,
// and its state built again after a profile switch (which empties the session pool) hears the
// next sentence with that model, the file gone; so does a stream whose first state comes only now.
TEST(StreamSpeech, ALaneThatHeardKeepsHearingAfterItsModelFileIsGone) {
  EngineGate gate;
  ASSERT_TRUE(gate.factory);
  const Sentence s = sentence_in_a_room("Enemy sniper on the roof.");
  ASSERT_FALSE(s.audio.empty());
  Recording rec(stream::PipelineProfile::meeting(), gate.factory);
  ASSERT_EQ(rec.feed(s.audio).size(), 1U);

  std::filesystem::remove_all(gate.folder() / "models");
  ASSERT_FALSE(std::filesystem::exists(gate.folder() / "models/vad/silero_vad.onnx"));
  testing::CapturedLog log(log::Level::error);
  (void)rec.p.set_profile(stream::PipelineProfile::gaming());
  ASSERT_FALSE(rec.p.stream_status(1)) << "the switch keeps the stream's state";
  EXPECT_EQ(rec.feed(s.audio).size(), 1U) << "the next sentence was not heard";
  EXPECT_EQ(rec.decodes.finals, 2U);
  (void)rec.p.process(0, std::span{s.audio}.first(kChunk));
  EXPECT_TRUE(rec.p.stream_status(0)) << "the microphone's first state was not built";
  EXPECT_FALSE(log.contains("Failed to create stream pipeline"));
}

// A factory that has opened no detector yet reads the file and tells what is wrong with it; what
// failed to open is not kept, so the file put right is read again.
TEST(StreamSpeech, AModelThatOpenedNoDetectorIsReadAgain) {
  test::use_bundled_onnxruntime();
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    const char* error;
  } cases[] = {
      {"no file", nullptr, "Model file not found: "},
      {"not a model", "this is not a model\n", "Model load failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = testing::TempDir::create("kavrel-stream-vad-");
    ASSERT_TRUE(dir) << dir.error();
    const std::filesystem::path model = dir->path() / "models/vad/silero_vad.onnx";
    std::filesystem::create_directories(model.parent_path());
    if (c.content) std::ofstream(model, std::ios::binary) << c.content;
    platform::Paths paths;
    paths.data_dir = dir->path();
    const VadFactory factory = profile_vad_factory(paths);
    const auto refused = factory(stream::PipelineProfile::meeting());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(c.error)) << refused.error();
    std::filesystem::copy_file(test::silero_v5_model(), model, std::filesystem::copy_options::overwrite_existing);
    const auto opened = factory(stream::PipelineProfile::meeting());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->name(), "silero");
  }
}

}  // namespace
}  // namespace kavrel::asr::engine::speech_test
