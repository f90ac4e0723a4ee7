// The Whisper family on the real sherpa-onnx with the generated Whisper model
// (scripts/test_models/whisper.py: whatever it hears it says "hi there"),
// installed where the resource manager puts "asr/whisper-tiny": the factory,
// the offline controller's whole-utterance decodes, the short finals it leaves
// empty, the engine's English stream running it in place of a missing
// Zipformer, and the folders it refuses with an error before sherpa-onnx
// (which would end the process) sees them.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "engine/asr/engine/asr_engine.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/recognizers/controllers.h"
#include "engine/asr/recognizers/model_census.h"
#include "engine/asr/recognizers/sherpa_recognizer.h"
#include "engine/asr/vad/silero_vad.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/controller_feed.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/test_models.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;
using kavrel::test::kSampleRate;

const std::vector<float>& whisper_speech() {
  static const std::vector<float>* instance = [] {
    static auto dir = testing::TempDir::create("kavrel-whisper-speech-");
    auto audio = dir ? test::speech_between_pauses("enemy team is pushing the middle lane", dir->path())
                     : std::expected<std::vector<float>, std::string>{std::unexpected(dir.error())};
    if (!audio) ADD_FAILURE() << audio.error();
    return new std::vector<float>(audio ? std::move(*audio) : std::vector<float>{});
  }();
  return *instance;
}

// A data folder whose "models/asr/<folder>" holds the generated Whisper files,
// `replace` naming generated files that stand in for some of them ("encoder.onnx"
// -> "encoder_no_metadata.onnx"), `drop` the ones left out.
struct WhisperInstall {
  testing::TempDir dir = *testing::TempDir::create("kavrel-whisper-");
  models::ModelPlaces where = models::data_folder_places(dir.path());
  fs::path folder;

  explicit WhisperInstall(std::map<std::string, std::string> replace = {}, std::vector<std::string> drop = {},
                          std::string name = "whisper-tiny") {
    const fs::path generated = test::test_model_dir("whisper");
    folder = models::installed_asr_root(where) / name;
    fs::create_directories(folder);
    for (const char* file : {"encoder.onnx", "decoder.onnx", "tokens.txt"}) {
      if (std::ranges::find(drop, file) != drop.end()) continue;
      const auto it = replace.find(file);
      fs::copy_file(generated / (it == replace.end() ? std::string{file} : it->second), folder / file);
    }
  }
  SherpaModelConfig english() const { return *sherpa_config::catalogue_entry(where, "en"); }
};

const inference::SherpaRuntime& whisper_runtime() { return test::sherpa_runtime(); }

TEST(WhisperRecognizer, EveryInterimAndTheFinalDecodeTheWholeUtterance) {
  ASSERT_FALSE(whisper_speech().empty());
  WhisperInstall install;
  const SherpaModelConfig config = install.english();
  ASSERT_EQ(config.id, "whisper_tiny");
  auto recognizer = sherpa_real::create_for_model(whisper_runtime(), config);
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
  ASSERT_NE(recognizer->offline(), nullptr);
  EXPECT_TRUE(recognizer->offline()->is_whisper());
  EXPECT_EQ(recognizer->offline()->decoding_method(), "greedy_search");
  EXPECT_EQ(recognizer->precision(), 2);  // encoder.onnx: full precision
  EXPECT_FALSE(recognizer->is_streaming());
  auto controller = controllers::wrap_recognizer(std::move(*recognizer));
  ASSERT_NE(dynamic_cast<OfflineController*>(controller.get()), nullptr);

  const auto run = test::feed_in_20ms_chunks(*controller, whisper_speech());
  // An interim every 0.5 s of audio once words are heard (the first 0.5 s is
  // silence), each the whole utterance's text: a piece decoded alone and
  // appended would repeat it ("hi there hi there ...").
  EXPECT_GE(run.interims.size(), 3u);
  EXPECT_LT(run.interims.size(), whisper_speech().size() / (kSampleRate / 2));
  for (const auto& interim : run.interims) EXPECT_EQ(interim, "hi there");
  EXPECT_EQ(run.final.text, "hi there");
  EXPECT_EQ(run.final.audio.size(), whisper_speech().size());
  EXPECT_EQ(controller->partial_text(), std::nullopt);
  const auto again = test::feed_in_20ms_chunks(*controller, whisper_speech());
  EXPECT_EQ(again.final.text, "hi there");

  const auto census = model_census::entry("whisper_tiny");
  ASSERT_TRUE(census);
  EXPECT_GT(census->decodes, run.interims.size());
  EXPECT_EQ(census->record.precision, "Fp32");
}

// The player's vocabulary costs a second decode of a final only: the interims, each of the
// whole utterance so far, are decoded once.
TEST(WhisperRecognizer, TheVocabularysSecondDecodeIsMadeForFinalsOnly) {
  ASSERT_FALSE(whisper_speech().empty());
  WhisperInstall install;
  SherpaModelConfig config = install.english();
  // A phrase of the only words the generated model's tokens spell, so that it makes a prompt.
  sherpa_config::set_hotwords(config, std::make_shared<const std::string>("hi there :2\n"), 0.0F);
  auto recognizer = sherpa_real::create_for_model(whisper_runtime(), config);
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
  const OfflineRecognizer* whisper = recognizer->offline();
  ASSERT_NE(whisper, nullptr);
  OfflineController controller{std::move(*recognizer)};
  const std::span<const float> speech{whisper_speech()};
  std::size_t interims = 0;
  for (std::size_t at = 0; at < speech.size(); at += kSampleRate / 50) {
    if (!controller.accept_waveform(speech.subspan(at, std::min<std::size_t>(kSampleRate / 50, speech.size() - at))))
      continue;
    ++interims;
    ASSERT_NE(whisper->last_whisper_decode(), nullptr);
    EXPECT_FALSE(whisper->last_whisper_decode()->vocabulary_decoded) << "interim " << interims;
  }
  EXPECT_GE(interims, 3u);
  EXPECT_EQ(controller.finalize().text, "hi there");
  ASSERT_NE(whisper->last_whisper_decode(), nullptr);
  EXPECT_TRUE(whisper->last_whisper_decode()->vocabulary_decoded);
}

// Under a third of a second heard, Whisper gets no interim to decode, but the final is read all
// the same (a one-syllable callout), with the confidence the gate judges it by; a final with
// nothing heard (only zeros) is given no text and decodes nothing.
TEST(WhisperRecognizer, AFinalWithUnderAThirdOfASecondHeardIsReadWithoutInterims) {
  ASSERT_FALSE(whisper_speech().empty());
  WhisperInstall install;
  auto recognizer = sherpa_real::create_for_model(whisper_runtime(), install.english());
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
  OfflineController controller{std::move(*recognizer)};
  // A burst of the sentence, then the 400 ms of zeros the pipeline pads a final with.
  std::size_t onset = kSampleRate / 2;
  while (onset < whisper_speech().size() && std::abs(whisper_speech()[onset]) < 0.01f) ++onset;
  onset += kSampleRate / 10;  // inside the spoken words
  ASSERT_LT(onset + kSampleRate, whisper_speech().size());
  auto burst = [&](double seconds) {
    std::vector<float> audio(whisper_speech().begin() + static_cast<std::ptrdiff_t>(onset),
                             whisper_speech().begin() + static_cast<std::ptrdiff_t>(onset + seconds * kSampleRate));
    audio.resize(audio.size() + 4 * kSampleRate / 10, 0.0f);
    return audio;
  };
  // The generated model says "hi there" for what it reads.
  auto before = model_census::entry("whisper_tiny")->decodes;
  auto short_run = test::feed_in_20ms_chunks(controller, burst(0.2));
  EXPECT_TRUE(short_run.interims.empty());
  EXPECT_EQ(short_run.final.text, "hi there");
  EXPECT_TRUE(controller.last_confidence().has_value());
  EXPECT_EQ(model_census::entry("whisper_tiny")->decodes, before + 1) << "the final alone is decoded";
  // Leading zeros change nothing; half a second heard gets its interim too.
  auto late = burst(0.2);
  late.insert(late.begin(), kSampleRate, 0.0f);
  EXPECT_EQ(test::feed_in_20ms_chunks(controller, late).final.text, "hi there");
  const auto heard = test::feed_in_20ms_chunks(controller, burst(0.5));
  EXPECT_EQ(heard.interims, std::vector<std::string>{"hi there"});
  EXPECT_EQ(heard.final.text, "hi there");
  // Nothing heard: no text, nothing decoded.
  before = model_census::entry("whisper_tiny")->decodes;
  EXPECT_EQ(test::feed_in_20ms_chunks(controller, std::vector<float>(kSampleRate, 0.0f)).final.text, "");
  EXPECT_EQ(model_census::entry("whisper_tiny")->decodes, before) << "nothing decoded";
}

// Whisper reads 30 s at most: a longer utterance's interims stop at 28 s and
// its final is decoded in pieces of at most 6 s. Before that an interim comes
// every 0.5 s of audio in which more was heard (the pauses between the
// sentences give none).
TEST(WhisperRecognizer, AnUtteranceOverTwentyEightSecondsIsDecodedInPieces) {
  ASSERT_FALSE(whisper_speech().empty());
  WhisperInstall install;
  auto recognizer = sherpa_real::create_for_model(whisper_runtime(), install.english());
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
  OfflineController controller{std::move(*recognizer)};
  std::vector<float> audio;
  while (audio.size() < 30 * kSampleRate) audio.insert(audio.end(), whisper_speech().begin(), whisper_speech().end());
  const auto run = test::feed_in_20ms_chunks(controller, audio);
  std::size_t heard_steps = 0, heard_end = 0;
  for (std::size_t end = kSampleRate / 2; end <= 28 * kSampleRate; end += kSampleRate / 2) {
    std::size_t last = end;
    while (last > heard_end && audio[last - 1] == 0.0f) --last;
    if (last > heard_end) ++heard_steps, heard_end = last;
  }
  ASSERT_GE(heard_steps, 30u);
  EXPECT_LE(run.interims.size(), heard_steps);
  // Each decode of the generated model takes far less than the 0.2 s that would space them further.
  EXPECT_GE(run.interims.size(), heard_steps - 2);
  const auto pieces = offline_controller::split_segments(run.final.audio, kSampleRate, 2).size();
  ASSERT_GE(pieces, 5u);
  std::string joined;
  for (std::size_t i = 0; i < pieces; ++i) joined += (i == 0 ? "" : " ") + std::string{"hi there"};
  EXPECT_EQ(run.final.text, joined);
}

TEST(WhisperRecognizer, AFolderSherpaCannotUseIsRefusedWithAnError) {
  const fs::path generated = test::test_model_dir("whisper");
  const struct {
    const char* name;
    std::map<std::string, std::string> replace;
    std::vector<std::string> drop;
    std::string language = "en";
    SherpaError::Kind kind = SherpaError::Kind::InitializationFailed;
    std::string says;
  } cases[] = {
      {"missing decoder", {}, {"decoder.onnx"}, "en", SherpaError::Kind::ModelNotFound, "Model files not found for: whisper_tiny"},
      {"missing tokens", {}, {"tokens.txt"}, "en", SherpaError::Kind::ModelNotFound, "Model files not found for: whisper_tiny"},
      {"encoder without its metadata", {{"encoder.onnx", "encoder_no_metadata.onnx"}}, {}, "en",
       SherpaError::Kind::InitializationFailed, "encoder: missing metadata `n_mels`"},
      {"the decoder as the encoder", {{"encoder.onnx", "decoder.onnx"}}, {}, "en",
       SherpaError::Kind::InitializationFailed, "encoder: missing metadata `n_mels`"},
      {"the encoder as the decoder", {{"decoder.onnx", "encoder.onnx"}}, {}, "en",
       SherpaError::Kind::InitializationFailed, "decoder has 1 inputs, expected 6"},
      {"a language the model does not know", {}, {}, "ja", SherpaError::Kind::InitializationFailed,
       "the model does not know the language `ja`"},
      {"a tokens file that is not one", {{"tokens.txt", "encoder.onnx"}}, {}, "en",
       SherpaError::Kind::InitializationFailed, "is not a symbol and an id"},
      {"text as the encoder", {{"encoder.onnx", "tokens.txt"}}, {}, "en", SherpaError::Kind::InitializationFailed,
       "Whisper encoder cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WhisperInstall install{c.replace, c.drop};
    auto config = *resolve_model_config(install.where, "whisper_tiny_" + c.language);
    auto made = sherpa_real::create_for_model(whisper_runtime(), config);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, c.kind);
    EXPECT_NE(made.error().text().find(c.says), std::string::npos) << made.error().text();
    if (c.kind == SherpaError::Kind::InitializationFailed) {
      EXPECT_NE(made.error().text().find("Failed to create Whisper offline recognizer: "), std::string::npos);
    }
  }
  // The same files with the language left to the model load.
  WhisperInstall install;
  EXPECT_TRUE(sherpa_real::create_for_model(whisper_runtime(), *resolve_model_config(install.where, "whisper_tiny")).has_value());
}

engine::VadFactory whisper_test_vad() {
  return [](const stream::PipelineProfile& p) -> std::expected<std::unique_ptr<VoiceActivityDetector>, std::string> {
    VadSettings s{p.vad_threshold, p.vad_min_speech_ms, p.vad_min_silence_ms, p.vad_max_speech_s, false};
    auto vad = SileroVad::load(test::silero_v5_model(), s);
    if (!vad) return std::unexpected(vad.error().to_asr_error().message());
    return std::unique_ptr<VoiceActivityDetector>(std::move(*vad));
  };
}

// The engine as the application builds it (startup.cpp's model source), an
// English microphone, and only Whisper installed.
TEST(WhisperRecognizer, TheEnginesEnglishStreamRecognisesWithWhisperWhenNoZipformerIsInstalled) {
  ASSERT_FALSE(whisper_speech().empty());
  WhisperInstall install;
  auto selector = std::shared_ptr<stream::ModelSelector>(make_model_selector());
  selector->set_stream_language("en", "en", "en");
  engine::PipelineAsrEngine::Config config;
  config.runtime = whisper_runtime();
  config.models.resolve = [w = install.where](std::string_view id) { return resolve_model_config(w, id); };
  config.models.available = [w = install.where] { return sherpa_config::available_entries(w); };
  config.models.stand_in = [w = install.where](std::string_view id) { return sherpa_config::lane_stand_in(w, id); };
  config.selector = selector;
  config.vad = whisper_test_vad();
  engine::PipelineAsrEngine e{std::move(config)};
  ASSERT_EQ(e.model_for_stream(0), "whisper_tiny_en");

  std::vector<engine::StreamResult> results;
  const std::span<const float> audio{whisper_speech()};
  for (std::size_t at = 0; at < audio.size(); at += 320) {
    if (auto r = e.process_chunk(0, audio.subspan(at, std::min<std::size_t>(320, audio.size() - at)))) {
      results.push_back(std::move(*r));
    }
  }
  if (results.empty() || !results.back().is_final) {
    if (auto r = e.finalize_stream(0)) results.push_back(std::move(*r));
  }
  ASSERT_TRUE(e.has_recognizer(0));
  EXPECT_EQ(e.recognizer_label(0), "whisper_tiny_en (fp32, cpu)");
  ASSERT_FALSE(results.empty());
  EXPECT_TRUE(results.back().is_final);
  EXPECT_EQ(results.back().text, "hi there");
  const auto provenance = e.recognizer_provenance(0);
  ASSERT_TRUE(provenance);
  EXPECT_EQ(provenance->mode_label, "offline");

  // A change of the game's language is told in the models the streams run: German's own model is
  // not installed, so the game's stream goes on with Whisper in German.
  const kavrel::testing::CapturedLog log(log::Level::info);
  e.update_model_selection("en", "en", "de");
  EXPECT_EQ(e.model_for_stream(1), "whisper_tiny_de");
  std::string switched;
  for (const std::string& line : log.snapshot())
    if (line.find("for model switch") != std::string::npos) switched = line;
  EXPECT_NE(switched.find("desktop: whisper_tiny_en -> whisper_tiny_de"), std::string::npos) << switched;
  EXPECT_EQ(switched.find("fast_conformer"), std::string::npos) << switched;
  EXPECT_EQ(switched.find("zipformer"), std::string::npos) << switched;
}

}  // namespace
}  // namespace kavrel::asr
