// Our Whisper decoding with the real converted whisper-tiny
// (${KAVREL_DEPS_DIR}/real-models/whisper-tiny): the language it detects in
// espeak-ng's Spanish and German, the no-speech rule on noise and silence, and
// the prompt of previous text giving a name the model does not know.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/asr/recognizers/whisper_decoder.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::whisper {
namespace {

namespace fs = std::filesystem;

fs::path model_dir() { return fs::path{KAVREL_DEPS_DIR} / "real-models" / "whisper-tiny"; }

DecoderConfig tiny(std::string language, std::string hotwords = {}) {
  test::use_bundled_onnxruntime();
  DecoderConfig config;
  config.encoder = model_dir() / "encoder.onnx";
  config.decoder = model_dir() / "decoder.onnx";
  config.tokens = model_dir() / "tokens.txt";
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
}

}  // namespace
}  // namespace kavrel::asr::whisper
