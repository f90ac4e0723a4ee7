// Our Whisper decoding with the real converted whisper-tiny
// (${KAVREL_DEPS_DIR}/real-models/whisper-tiny): the language it detects in
// espeak-ng's Spanish and German, the no-speech rule on noise, the prompt of
// previous text giving a name the model does not know; and through the
// catalogue's recognizer and the offline controller, the detected language and
// the interims paced by their decode time. Also the same model converted with
// every layer's cross-attention keys and values in one tensor each
// (real-models/whisper-tiny-sherpa, sherpa-onnx's layout): it decodes as the
// per-layer, per-head layout does.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/recognizers/controllers.h"
#include "engine/asr/recognizers/sherpa_recognizer.h"
#include "engine/asr/recognizers/whisper_decoder.h"
#include "engine/inference/ort/model_metadata.h"
#include "engine/models/model_locations.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::whisper {
namespace {

namespace fs = std::filesystem;

fs::path model_dir() { return fs::path{KAVREL_DEPS_DIR} / "real-models" / "whisper-tiny"; }
fs::path sherpa_layout_dir() { return fs::path{KAVREL_DEPS_DIR} / "real-models" / "whisper-tiny-sherpa"; }

DecoderConfig tiny(std::string language, std::string hotwords = {}, const fs::path& folder = model_dir()) {
  test::use_bundled_onnxruntime();
  DecoderConfig config;
  config.encoder = folder / "encoder.onnx";
  config.decoder = folder / "decoder.onnx";
  config.tokens = folder / "tokens.txt";
  config.language = std::move(language);
  config.hotwords = std::move(hotwords);
  config.threads = 2;
  return config;
}

// espeak-ng's `voice` saying `text`, 16 kHz, with a quarter second of silence around it.
std::vector<float> spoken(const std::string& voice, const std::string& text) {
  auto dir = testing::TempDir::create("kavrel-whisper-voice-");
  if (!dir) {
    ADD_FAILURE() << dir.error();
    return {};
  }
  const fs::path raw = dir->path() / "raw.wav";
  const fs::path wav = dir->path() / "speech.wav";
  if (auto ok = test::run_program({"espeak-ng", "-v", voice, "-s", "140", "-w", raw.string(), text}); !ok) {
    ADD_FAILURE() << ok.error();
    return {};
  }
  if (auto ok = test::run_program({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                                   wav.string()});
      !ok) {
    ADD_FAILURE() << ok.error();
    return {};
  }
  auto read = test::read_wav(wav);
  if (!read) {
    ADD_FAILURE() << read.error();
    return {};
  }
  std::vector<float> out(4000, 0.0f);
  out.insert(out.end(), read->samples.begin(), read->samples.end());
  out.resize(out.size() + 4000, 0.0f);
  return out;
}

DecodeResult decoded(const DecoderConfig& config, const std::vector<float>& audio) {
  auto decoder = Decoder::open(config);
  if (!decoder) {
    ADD_FAILURE() << decoder.error();
    return {};
  }
  auto result = (*decoder)->decode(audio);
  if (!result) {
    ADD_FAILURE() << result.error();
    return {};
  }
  ::testing::Test::RecordProperty("heard", result->text);
  std::cout << "heard \"" << result->text << "\" in " << result->language << " (no speech "
            << result->no_speech_prob << ", average log-probability " << result->avg_logprob << ")\n";
  return std::move(*result);
}

bool has_word(const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; }

TEST(WhisperTiny, DetectsTheLanguageSpoken) {
  const struct {
    const char* voice;
    const char* text;
    const char* word;  // one word the model hears right
  } cases[] = {
      {"es", "¿Dónde está el enemigo? Necesitamos ayuda en el puente.", "enemigo"},
      {"de", "Achtung, der Gegner ist hinter dem Haus. Wir müssen jetzt schnell gehen.", "Gegner"},
      {"en", "we need backup at the north tower", "backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    const auto audio = spoken(c.voice, c.text);
    const DecodeResult detected = decoded(tiny(""), audio);
    EXPECT_EQ(detected.language, c.voice);
    EXPECT_TRUE(has_word(detected.text, c.word)) << detected.text;
    // Given, the language is the one decoded in.
    EXPECT_EQ(decoded(tiny(c.voice), audio).language, c.voice);
  }
}

TEST(WhisperTiny, NoiseWithoutSpeechGivesNoWords) {
  std::mt19937 random{7};
  std::normal_distribution<float> white{0.0f, 0.05f};
  std::vector<float> hiss(3 * 16000);
  for (float& v : hiss) v = white(random);
  // A low rumble: white noise through a one-pole low-pass.
  std::vector<float> rumble(3 * 16000);
  float state = 0.0f;
  for (float& v : rumble) v = state = 0.98f * state + 0.3f * white(random);
  for (const auto* clip : {&hiss, &rumble}) {
    const DecodeResult result = decoded(tiny("en"), *clip);
    EXPECT_TRUE(result.silence);
    EXPECT_EQ(result.text, "");
    EXPECT_GT(result.no_speech_prob, kNoSpeechThreshold);
  }
}

TEST(WhisperTiny, ThePromptGivesANameTheModelDoesNotKnow) {
  const auto audio = spoken("en", "we will meet at Quorrin after the first round");
  const DecodeResult plain = decoded(tiny("en"), audio);
  EXPECT_FALSE(has_word(plain.text, "Quorrin")) << plain.text;
  auto prompted_config = tiny("en", "Quorrin :2.0\nCaptain Orlo\n");
  auto decoder = Decoder::open(prompted_config);
  ASSERT_TRUE(decoder) << decoder.error();
  EXPECT_EQ((*decoder)->prompt_tokens(), (*decoder)->tokens().encode(" Quorrin, Captain Orlo").size());
  const DecodeResult prompted = decoded(prompted_config, audio);
  EXPECT_TRUE(has_word(prompted.text, "Quorrin")) << prompted.text;
  EXPECT_FALSE(prompted.silence);
  EXPECT_TRUE(prompted.vocabulary_words);
  // Words of a sentence without the vocabulary's names are heard as without it.
  for (const char* sentence : {"drop me a rifle", "heal up before the next fight"}) {
    const auto other = spoken("en", sentence);
    const DecodeResult alone = decoded(tiny("en"), other);
    const DecodeResult with = decoded(prompted_config, other);
    EXPECT_EQ(with.text, alone.text) << sentence;
    EXPECT_FALSE(with.vocabulary_words) << sentence;
  }
}

// The cross-attention keys and values laid out once per utterance, per layer
// and head, with a decoder that gives out only each step's self-attention keys
// and values (written into our caches), give the very decode of the layout
// that splits one tensor of all layers and hands the whole caches in and out
// at every step: the same tokens, language and scores, bit for bit.
TEST(WhisperTiny, BothLayoutsOfTheCrossKeysDecodeAlike) {
  test::use_bundled_onnxruntime();
  for (const fs::path& folder : {model_dir(), sherpa_layout_dir()}) {
    auto decoder = inference::read_model_metadata(folder / "decoder.onnx");
    ASSERT_TRUE(decoder) << decoder.error();
    // tokens, two caches, the offset, and the cross inputs: 4 layers' keys and values, or one tensor of each.
    EXPECT_EQ(decoder->inputs.size(), folder == model_dir() ? 12u : 6u) << folder;
    ASSERT_EQ(decoder->outputs.size(), 3u) << folder;
    EXPECT_EQ(decoder->outputs[1].name, folder == model_dir() ? "out_n_layer_self_k_new" : "out_n_layer_self_k_cache");
  }
  const struct {
    const char* name;
    const char* voice;
    const char* text;
    const char* language;
    const char* hotwords;
  } cases[] = {
      {"English", "en", "we need backup at the north tower, two snipers on the roof", "en", ""},
      {"German detected", "de", "Achtung, der Gegner ist hinter dem Haus.", "", ""},
      {"English with a prompt", "en", "we will meet at Quorrin after the first round", "en", "Quorrin\nCaptain Orlo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audio = spoken(c.voice, c.text);
    const DecodeResult heads = decoded(tiny(c.language, c.hotwords), audio);
    const DecodeResult sherpa = decoded(tiny(c.language, c.hotwords, sherpa_layout_dir()), audio);
    ASSERT_FALSE(heads.tokens.empty());
    EXPECT_EQ(heads.tokens, sherpa.tokens);
    EXPECT_EQ(heads.text, sherpa.text);
    EXPECT_EQ(heads.language, sherpa.language);
    EXPECT_EQ(heads.no_speech_prob, sherpa.no_speech_prob);
    EXPECT_EQ(heads.avg_logprob, sherpa.avg_logprob);
  }
}

// An encoder of one layout beside a decoder of the other is refused in words
// naming the encoder output the decoder does not take.
TEST(WhisperTiny, AnEncoderAndADecoderOfDifferentLayoutsAreRefused) {
  const struct {
    fs::path encoder, decoder;
    const char* missing;
  } cases[] = {
      {model_dir(), sherpa_layout_dir(), "`cross_k_0`"},
      {sherpa_layout_dir(), model_dir(), "`n_layer_cross_k`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    DecoderConfig config = tiny("en");
    config.encoder = c.encoder / "encoder.onnx";
    config.decoder = c.decoder / "decoder.onnx";
    auto decoder = Decoder::open(config);
    ASSERT_FALSE(decoder);
    EXPECT_NE(decoder.error().find(std::string{"the decoder takes no input "} + c.missing), std::string::npos)
        << decoder.error();
    auto encoder_meta = inference::read_model_metadata(config.encoder);
    auto decoder_meta = inference::read_model_metadata(config.decoder);
    ASSERT_TRUE(encoder_meta && decoder_meta);
    auto checked = inference::check_whisper(*encoder_meta, *decoder_meta, "en");
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find(std::string{"the decoder takes no input "} + c.missing), std::string::npos)
        << checked.error();
  }
}

// The catalogue's "whisper_tiny" (language left to the model) in a data folder of its own.
class WhisperTinyController : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("kavrel-whisper-controller-");
    ASSERT_TRUE(dir) << dir.error();
    data_.emplace(std::move(*dir));
    const fs::path asr = models::installed_asr_root(places());
    fs::create_directories(asr);
    fs::create_directory_symlink(fs::canonical(model_dir()), asr / "whisper-tiny");
  }
  models::ModelPlaces places() const { return models::data_folder_places(data_->path()); }
  std::unique_ptr<OfflineController> controller(std::string_view id) const {
    auto config = resolve_model_config(places(), id);
    if (!config) {
      ADD_FAILURE() << "no " << id;
      return nullptr;
    }
    auto recognizer = sherpa_real::create_for_model(test::sherpa_runtime(), *config);
    if (!recognizer) {
      ADD_FAILURE() << recognizer.error().text();
      return nullptr;
    }
    return std::make_unique<OfflineController>(std::move(*recognizer));
  }
  std::optional<testing::TempDir> data_;
};

TEST_F(WhisperTinyController, TheDetectedLanguageIsTheControllers) {
  auto detecting = controller("whisper_tiny");
  ASSERT_NE(detecting, nullptr);
  EXPECT_EQ(detecting->last_language(), std::nullopt) << "nothing decoded yet";
  const auto es = spoken("es", "¿Dónde está el enemigo? Necesitamos ayuda en el puente.");
  (void)detecting->accept_waveform(es);
  const auto final = detecting->finalize();
  EXPECT_NE(final.text.find("enemigo"), std::string::npos) << final.text;
  EXPECT_EQ(detecting->last_language(), "es");
  const auto confidence = detecting->last_confidence();
  ASSERT_TRUE(confidence);
  EXPECT_GT(*confidence, 0.0f);
  EXPECT_LE(*confidence, 1.0f);
  // The English lane's recognizer says its own language.
  auto english = controller("whisper_tiny_en");
  ASSERT_NE(english, nullptr);
  english->accept_waveform(es);
  (void)english->finalize();
  EXPECT_EQ(english->last_language(), "en");
}

// Fed faster than real time, in 20 ms chunks: the first interim comes once
// half a second is heard, every later one after at least 0.5 s of new audio and
// at least 2.5 times the previous decode's time of it, none while only silence
// arrives; and on an idle machine or a loaded one alike, the final is whole.
TEST_F(WhisperTinyController, InterimsArePacedByTheirDecodeTimeAndSkipTheSilence) {
  auto paced = controller("whisper_tiny_en");
  ASSERT_NE(paced, nullptr);
  auto audio = spoken("en", "we need backup at the north tower, the enemy is coming from the left side");
  ASSERT_FALSE(audio.empty());
  const std::size_t speech_end = audio.size();
  audio.resize(audio.size() + 3 * 16000, 0.0f);
  struct Interim {
    std::size_t at;
    double seconds;
  };
  std::vector<Interim> interims;
  for (std::size_t at = 0; at < audio.size(); at += 320) {
    const auto chunk = std::span<const float>{audio}.subspan(at, std::min<std::size_t>(320, audio.size() - at));
    if (auto text = paced->accept_waveform(chunk)) {
      EXPECT_FALSE(text->empty());
      interims.push_back({at + chunk.size(), paced->last_decode_seconds()});
    }
  }
  ASSERT_FALSE(interims.empty());
  EXPECT_LE(interims.front().at, std::size_t{4000 + 16000});
  for (std::size_t i = 1; i < interims.size(); ++i) {
    const double gap = static_cast<double>(interims[i].at - interims[i - 1].at) / 16000.0;
    EXPECT_GE(gap + 1e-6, std::max(0.5, 2.5 * interims[i - 1].seconds)) << "interim " << i;
  }
  // The 3 s of silence after the voice give none: the last one comes within one step of its end.
  const double step = std::max(0.5, 2.5 * (interims.size() > 1 ? interims[interims.size() - 2].seconds : 0.0));
  EXPECT_LT(interims.back().at, speech_end + static_cast<std::size_t>(step * 16000) + 320);
  const auto final = paced->finalize();
  EXPECT_NE(final.text.find("backup"), std::string::npos) << final.text;
}

}  // namespace
}  // namespace kavrel::asr::whisper
