// English speech recognised by the real openai/whisper-tiny, converted by
// scripts/model_convert/whisper_sherpa.py and linked by scripts/bootstrap into
// ${KAVREL_DEPS_DIR}/real-models/whisper-tiny (scripts/fetch-models link
// .deps/real-models whisper-tiny), installed where the resource manager puts
// "asr/whisper-tiny" and no English Zipformer beside it: the catalogue's
// recognizer with the offline controller, and the engine's English stream.
// espeak-ng renders the sentences (its voice "en" at 150 words a minute); the
// words are compared without case and punctuation, one of them may be wrong.
// The sentences are ones whisper-tiny hears from that robotic voice at 140 to
// 160 words a minute: it hears "enemy team is pushing the middle lane" as
// "Animity Miss Pushing the Mid-Organe." (sherpa-onnx's own Python package
// with the same files too).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <ranges>
#include <string>
#include <vector>

#include "core/text/edit_distance.h"
#include "engine/asr/engine/asr_engine.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/recognizers/controllers.h"
#include "engine/asr/recognizers/sherpa_recognizer.h"
#include "engine/asr/vad/silero_vad.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/controller_feed.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/runtimes/whisper_engine.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;
using kavrel::test::kSampleRate;

constexpr std::array<const char*, 2> kSentences = {"we need backup at the north tower",
                                                   "the enemy is coming from the left side"};

fs::path model_dir() { return fs::path{KAVREL_DEPS_DIR} / "real-models" / "whisper-tiny"; }

bool present() {
  std::error_code ec;
  for (const char* f : {"encoder.onnx", "decoder.onnx", "tokens.txt"}) {
    if (!fs::is_regular_file(model_dir() / f, ec)) return false;
  }
  return true;
}

using test::words_of;

class WhisperReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!present()) return;
    auto dir = testing::TempDir::create("kavrel-whisper-real-");
    ASSERT_TRUE(dir) << dir.error();
    data_ = new testing::TempDir(std::move(*dir));
    // As the resource manager installs "asr/whisper-tiny": <data>/models/asr/whisper-tiny.
    const fs::path asr = models::installed_asr_root(places());
    fs::create_directories(asr);
    fs::create_directory_symlink(fs::canonical(model_dir()), asr / "whisper-tiny");
    speech_ = new std::vector<std::vector<float>>();
    for (std::size_t i = 0; i < kSentences.size(); ++i) {
      const fs::path wav = data_->path() / ("wav" + std::to_string(i));
      fs::create_directories(wav);
      auto audio = test::speech_between_pauses(kSentences[i], wav);
      ASSERT_TRUE(audio) << audio.error();
      speech_->push_back(std::move(*audio));
    }
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete data_;
  }
  void SetUp() override {
    if (!present()) {
      GTEST_FAIL() << "The converted whisper-tiny is missing at " << model_dir().string()
                   << ": run scripts/bootstrap (it links the real models into " KAVREL_DEPS_DIR "/real-models)";
    }
    ASSERT_NE(speech_, nullptr);
    ASSERT_EQ(speech_->size(), kSentences.size());
  }
  static models::ModelPlaces places() { return models::data_folder_places(data_->path()); }
  static void expect_sentence(const std::string& heard, std::size_t sentence) {
    ::testing::Test::RecordProperty("heard_" + std::to_string(sentence), heard);
    const auto said = words_of(kSentences[sentence]);
    EXPECT_LE(kavrel::text::edit_distance(said, words_of(heard)), 1u)
        << "heard \"" << heard << "\" for \"" << kSentences[sentence] << "\"";
  }

  static inline testing::TempDir* data_ = nullptr;
  static inline std::vector<std::vector<float>>* speech_ = nullptr;
};

TEST_F(WhisperReal, TheCataloguesEnglishRecognizerHearsTheSentence) {
  const auto config = sherpa_config::catalogue_entry(places(), "en");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->id, "whisper_tiny");
  ASSERT_EQ(std::get<WhisperParams>(config->params).language, "en");
  EXPECT_EQ(validate_model_files(*config), std::nullopt);
  auto recognizer = sherpa_real::create_for_model(test::sherpa_runtime(), *config);
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
  auto controller = controllers::wrap_recognizer(std::move(*recognizer));
  for (std::size_t i = 0; i < kSentences.size(); ++i) {
    SCOPED_TRACE(kSentences[i]);
    const auto run = test::feed_in_20ms_chunks(*controller, (*speech_)[i]);
    // How many interims a sentence gets depends on how long the decodes take
    // (test_asr_whisper_decoder's InterimsArePacedByTheirDecodeTimeAndSkipTheSilence);
    // each one has text.
    for (const auto& interim : run.interims) EXPECT_FALSE(interim.empty());
    expect_sentence(run.final.text, i);
  }
  // Silence is given no words.
  const std::vector<float> silence(2 * kSampleRate, 0.0f);
  EXPECT_EQ(test::feed_in_20ms_chunks(*controller, silence).final.text, "");
}

// A one-syllable callout, under the least audio Whisper's interims read, is read all the same
// (padded with silence): its final has the word, with the confidence the gate judges it by.
TEST_F(WhisperReal, AOneSyllableCalloutIsRead) {
  const fs::path wav = data_->path() / "callout";
  fs::create_directories(wav);
  auto said = test::synthesize_speech("go", wav);
  ASSERT_TRUE(said) << said.error();
  // The word as the pipeline hands it over: what was heard, gated zeros around it.
  const auto nonzero = [](float x) { return x != 0.0f; };
  const auto from = std::ranges::find_if(*said, nonzero);
  const auto to = std::ranges::find_if(*said | std::views::reverse, nonzero).base();
  ASSERT_LT(from, to);
  std::vector<float> heard(from, std::min(to, from + kSampleRate * 28 / 100));
  ::testing::Test::RecordProperty("heard_ms", static_cast<int>(heard.size() * 1000 / kSampleRate));
  std::vector<float> callout(kSampleRate / 4, 0.0f);
  callout.insert(callout.end(), heard.begin(), heard.end());
  callout.resize(callout.size() + kSampleRate / 4, 0.0f);

  const auto config = sherpa_config::catalogue_entry(places(), "en");
  ASSERT_TRUE(config);
  auto recognizer = sherpa_real::create_for_model(test::sherpa_runtime(), *config);
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
  auto controller = controllers::wrap_recognizer(std::move(*recognizer));
  const auto run = test::feed_in_20ms_chunks(*controller, callout);
  ::testing::Test::RecordProperty("heard_callout", run.final.text);
  EXPECT_FALSE(words_of(run.final.text).empty()) << "heard \"" << run.final.text << "\"";
  EXPECT_TRUE(controller->last_confidence().has_value()) << "the gate has its confidence";
}

// A window fitted to the utterance with a floor far under the sentence: the final's window is the
// sentence and the tail, and no word at its end is lost to the window's edge.
TEST_F(WhisperReal, ASentenceLongerThanTheWindowsFloorComesWhole) {
  const std::string said = std::string{kSentences[0]} + " and " + kSentences[1];
  const fs::path wav = data_->path() / "long";
  fs::create_directories(wav);
  auto audio = test::speech_between_pauses(said, wav);
  ASSERT_TRUE(audio) << audio.error();
  const std::size_t sentence_frames = audio->size() / whisper::kHop;
  constexpr models::WhisperWindow kFit{300, 100, 100};  // a 3 s floor, a 1 s tail
  ASSERT_GT(sentence_frames, kFit.floor + 200) << "the sentence is not longer than the floor";

  const auto config = sherpa_config::catalogue_entry(places(), "en");
  ASSERT_TRUE(config);
  auto recognizer = sherpa_real::create_for_model(test::sherpa_runtime(), *config);
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
  OfflineRecognizer* offline = recognizer->offline();
  ASSERT_NE(offline, nullptr);
  offline->set_whisper_window_fit(kFit);
  auto controller = controllers::wrap_recognizer(std::move(*recognizer));
  const auto run = test::feed_in_20ms_chunks(*controller, *audio);

  ::testing::Test::RecordProperty("heard_long", run.final.text);
  EXPECT_LE(kavrel::text::edit_distance(words_of(said), words_of(run.final.text)), 2u)
      << "heard \"" << run.final.text << "\" for \"" << said << "\"";
  const auto heard = words_of(run.final.text);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), "side") << run.final.text;
  const auto* decode = offline->last_whisper_decode();
  ASSERT_NE(decode, nullptr);
  EXPECT_LT(decode->window_frames, whisper::kWindowFrames);
  EXPECT_GE(decode->window_frames, sentence_frames);
}

TEST_F(WhisperReal, TheEnginesEnglishStreamHearsTheSentence) {
  auto selector = std::shared_ptr<stream::ModelSelector>(make_model_selector());
  selector->set_stream_language("en", "en", "en");
  engine::PipelineAsrEngine e{test::engine_config(places(), selector)};
  ASSERT_EQ(e.model_for_stream(0), "whisper_tiny_en");

  std::vector<engine::StreamResult> finals;
  const std::span<const float> audio{speech_->front()};
  for (std::size_t at = 0; at < audio.size(); at += 320) {
    auto r = e.process_chunk(0, audio.subspan(at, std::min<std::size_t>(320, audio.size() - at)));
    if (r && r->is_final) finals.push_back(std::move(*r));
  }
  if (finals.empty()) {
    if (auto r = e.finalize_stream(0); r && r->is_final) finals.push_back(std::move(*r));
  }
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(e.recognizer_label(0), "whisper_tiny_en (fp32, cpu)");
  expect_sentence(finals.front().text, 0);
  // The confidence gate judges it as Whisper, by whisper-tiny's own threshold.
  EXPECT_EQ(finals.front().backend_kind, 3);
  EXPECT_EQ(finals.front().confidence_threshold, models::kWhisperModels.back().confidence_threshold);
  ASSERT_EQ(models::kWhisperModels.back().size, "tiny");
}

}  // namespace
}  // namespace kavrel::asr
