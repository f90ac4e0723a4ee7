// The engine's English stream on the real openai/whisper-tiny (installed where
// the resource manager puts "asr/whisper-tiny", no English Zipformer beside it),
// fed espeak-ng speech in the router's 32 ms chunks: a sentence's final is
// decoded once, on the stream's worker at the pause, and speech after a pause
// shorter than the end silence belongs to the same final, which hears all of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log/init.h"
#include "core/runtime/thread_name.h"
#include "core/text/edit_distance.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/runtimes/whisper_engine.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;
using kavrel::test::kSampleRate;

constexpr std::size_t kChunk = 512;  // the router's 32 ms
constexpr const char* kFirst = "we need backup at the north tower";
constexpr const char* kSecond = "the enemy is coming from the left side";

// The threads on which the recognizer's finals were decoded, from its result lines.
class FinalDecodes {
 public:
  FinalDecodes()
      : handle_(log::add_callback_sink(
            [this](log::Level, std::string_view line) {
              if (line.find("Pipeline ASR result (controller)") == std::string_view::npos ||
                  line.find("(final=true)") == std::string_view::npos) {
                return;
              }
              std::lock_guard lock(m_);
              threads_.push_back(runtime::current_thread_name());
            },
            log::Level::info)) {}
  std::vector<std::string> threads() const {
    std::lock_guard lock(m_);
    return threads_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> threads_;
  log::CallbackHandle handle_;  // last: removed before the list it writes to
};

class FinalAheadReal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = test::data_folder_with_whisper_tiny("kavrel-final-ahead-");
    ASSERT_TRUE(dir) << dir.error();
    data_.emplace(std::move(*dir));
  }
  models::ModelPlaces places() const { return models::data_folder_places(data_->path()); }

  // `text` spoken by espeak-ng, from its first to its last audible sample.
  static std::vector<float> spoken(const std::string& text) {
    auto clip = test::speech_between_silences(text, 0.0, 0.0);
    EXPECT_TRUE(clip) << clip.error();
    if (!clip) return {};
    const auto audible = [](float v) { return std::fabs(v) >= 1e-3F; };
    const auto first = std::find_if(clip->audio.begin(), clip->audio.end(), audible);
    const auto last = std::find_if(clip->audio.rbegin(), clip->audio.rend(), audible).base();
    return first < last ? std::vector<float>(first, last) : std::vector<float>{};
  }
  static void add_silence(std::vector<float>& audio, double seconds) {
    audio.resize(audio.size() + static_cast<std::size_t>(seconds * kSampleRate), 0.0F);
  }

  // The English stream's finals of `audio`, fed in router chunks.
  std::vector<engine::StreamResult> finals_of(const std::vector<float>& audio) {
    auto selector = std::shared_ptr<stream::ModelSelector>(make_model_selector());
    selector->set_stream_language("en", "en", "en");
    engine::PipelineAsrEngine e{test::engine_config(places(), selector)};
    EXPECT_EQ(e.model_for_stream(0), "whisper_tiny_en");
    // The recognizer is built in the background: the speech starts once it is there.
    const std::vector<float> quiet(kChunk, 0.0F);
    for (int i = 0; i < 6000 && !e.has_recognizer(0); ++i) {
      (void)e.process_chunk(0, quiet);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(e.has_recognizer(0));
    std::vector<engine::StreamResult> finals;
    for (std::size_t at = 0; at + kChunk <= audio.size(); at += kChunk) {
      auto r = e.process_chunk(0, std::span<const float>{audio}.subspan(at, kChunk));
      if (r && r->is_final) finals.push_back(std::move(*r));
    }
    return finals;
  }

  std::optional<testing::TempDir> data_;
};

TEST_F(FinalAheadReal, ASentenceIsOneFinalDecodedOnceAtThePause) {
  std::vector<float> audio;
  add_silence(audio, 0.5);
  const auto sentence = spoken(kFirst);
  ASSERT_FALSE(sentence.empty());
  audio.insert(audio.end(), sentence.begin(), sentence.end());
  add_silence(audio, 2.0);
  FinalDecodes decodes;
  const auto finals = finals_of(audio);
  ASSERT_EQ(finals.size(), 1U);
  EXPECT_LE(text::edit_distance(test::words_of(kFirst), test::words_of(finals[0].text)), 1U) << "heard: " << finals[0].text;
  EXPECT_EQ(decodes.threads(), std::vector<std::string>{runtime::fit_thread_name("asr-final-ahead")})
      << "one decode of the final, on the stream's worker";
}

TEST_F(FinalAheadReal, SpeechAfterAShortPauseIsHeardInTheSameFinal) {
  // 650 ms between the sentences: past the voice gate's release and the microphone's 320 ms
  // hangover, where the final is first decoded, and short of its 800 ms end silence.
  const auto first = spoken(kFirst);
  const auto second = spoken(kSecond);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::vector<float> audio;
  add_silence(audio, 0.5);
  audio.insert(audio.end(), first.begin(), first.end());
  add_silence(audio, 0.65);
  audio.insert(audio.end(), second.begin(), second.end());
  add_silence(audio, 2.0);
  FinalDecodes decodes;
  const auto finals = finals_of(audio);
  ASSERT_EQ(finals.size(), 1U) << "one utterance, one final";
  auto said = test::words_of(kFirst);
  for (auto& w : test::words_of(kSecond)) said.push_back(std::move(w));
  EXPECT_LE(text::edit_distance(said, test::words_of(finals[0].text)), 2U) << "heard: " << finals[0].text;
  EXPECT_EQ(decodes.threads().size(), 2U) << "the final decoded at the pause, then the one of the whole utterance";
}

}  // namespace
}  // namespace kavrel::asr
