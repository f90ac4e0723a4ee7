// The quantised form the larger Whisper recognizers are served in (whisper-small and
// whisper-large-v3-turbo: the audio encoder's self-attention projections and first feed-forward
// layers in 8-bit weights, the decoder's linear layers in 4-bit blocks), made of whisper-tiny
// (whisper-tiny-int8-int4, linked by scripts/bootstrap under ${KAVREL_DEPS_DIR}/real-models),
// beside whisper-tiny's float form, both installed where the resource manager puts
// "asr/whisper-tiny" and decoded by the catalogue's recognizer on whatever processor runs the
// test. 8-bit products whose pair sums overflow on processors without VNNI would make the same
// files hear otherwise there, so the form is held to the float form here by the word error rate over
// espeak-ng's sentences in English, Spanish and German, never by one word.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/text/edit_distance.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/recognizers/controllers.h"
#include "engine/asr/recognizers/sherpa_recognizer.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/controller_feed.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;
using test::words_of;

// How many points of word error rate the quantised form may add to the float form's. Whisper tiny
// errs on a third of espeak-ng's words or more, and on so unsure a hearing any change to the
// products moves some of them (a sound form hears about a third of the words otherwise than the
// float form, and errs on one to three more in a hundred; bench/whisper/README.md), so the test holds the
// rate, not the words.
constexpr double kMostAddedWer = 8.0;

struct Said {
  const char* language;
  const char* text;
};

constexpr Said kSaid[] = {
    {"en", "we need backup at the north tower"},
    {"en", "the enemy is coming from the left side"},
    {"en", "fall back to the tower we need to regroup"},
    {"en", "good game everyone see you tomorrow"},
    {"en", "watch the right flank someone is coming"},
    {"en", "the sniper is on the roof of the red house"},
    {"es", "el equipo enemigo está en el puente"},
    {"es", "necesitamos ayuda en la torre norte"},
    {"es", "cuidado con el francotirador a la izquierda"},
    {"es", "buena partida a todos nos vemos mañana"},
    {"es", "vamos a atacar por la derecha ahora"},
    {"es", "tengo poca vida necesito un médico"},
    {"de", "der Gegner kommt von links"},
    {"de", "wir brauchen Hilfe am Nordturm"},
    {"de", "achtung Scharfschütze auf dem Dach"},
    {"de", "gutes Spiel alle zusammen bis morgen"},
    {"de", "wir greifen jetzt von rechts an"},
    {"de", "ich habe wenig Leben und brauche einen Arzt"},
};

fs::path real_model(const char* name) { return fs::path{KAVREL_DEPS_DIR} / "real-models" / name; }

class QuantisedWhisper : public ::testing::Test {
 protected:
  // `text` in espeak-ng's voice of `language`, 16 kHz mono, between a second of quiet on each side.
  // The resampling's dither is seeded the same every time (sox -R): on so unsure a hearing its
  // noise alone moved the quantised form's rate by several points from one run to the next.
  std::vector<float> spoken(const Said& said, std::size_t index) {
    const fs::path raw = data_.path() / fmt::format("{}-raw.wav", index);
    const fs::path wav = data_.path() / fmt::format("{}.wav", index);
    auto made = test::run_program({"espeak-ng", "-v", said.language, "-s", "150", "-w", raw.string(), said.text});
    EXPECT_TRUE(made) << made.error();
    auto resampled = test::run_program(
        {"sox", "-R", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string(), "pad", "1", "1"});
    EXPECT_TRUE(resampled) << resampled.error();
    auto read = test::read_wav(wav);
    EXPECT_TRUE(read) << (read ? "" : read.error());
    return read ? std::move(read->samples) : std::vector<float>{};
  }

  // What the catalogue's recognizer of `language` hears in each clip, with `model` installed as
  // "asr/whisper-tiny" in a data folder of its own.
  std::vector<std::string> heard(const char* model, const std::vector<std::vector<float>>& clips) {
    const fs::path data = data_.path() / model;
    const auto places = models::data_folder_places(data);
    const fs::path asr = models::installed_asr_root(places);
    fs::create_directories(asr);
    fs::create_directory_symlink(fs::canonical(real_model(model)), asr / "whisper-tiny");
    // One recognizer a language, as a lane keeps its recognizer from one utterance to the next.
    std::vector<std::string> out(clips.size());
    for (const char* language : {"en", "es", "de"}) {
      const auto config = sherpa_config::catalogue_entry(places, language);
      EXPECT_TRUE(config) << model << " " << language;
      if (!config) return {};
      auto recognizer = sherpa_real::create_for_model(test::sherpa_runtime(), *config);
      EXPECT_TRUE(recognizer.has_value()) << model << ": " << recognizer.error().text();
      if (!recognizer) return {};
      auto controller = controllers::wrap_recognizer(std::move(*recognizer));
      for (std::size_t i = 0; i < clips.size(); ++i) {
        if (std::string_view(kSaid[i].language) == language)
          out[i] = test::feed_in_20ms_chunks(*controller, clips[i]).final.text;
      }
    }
    return out;
  }

  testing::TempDir data_ = testing::TempDir::create("kavrel-quantised-whisper-").value();
};

TEST_F(QuantisedWhisper, TheQuantisedFormHearsWhatTheFloatFormHearsOnThisProcessor) {
  for (const char* name : {"whisper-tiny", "whisper-tiny-int8-int4"}) {
    for (const char* f : {"encoder.onnx", "decoder.onnx", "tokens.txt"}) {
      ASSERT_TRUE(fs::is_regular_file(real_model(name) / f))
          << "The converted " << name << " is missing at " << real_model(name).string() << ": run scripts/bootstrap";
    }
  }
  std::vector<std::vector<float>> clips;
  for (std::size_t i = 0; i < std::size(kSaid); ++i) clips.push_back(spoken(kSaid[i], i));
  ASSERT_FALSE(HasFailure());

  const auto by_float = heard("whisper-tiny", clips);
  const auto by_quantised = heard("whisper-tiny-int8-int4", clips);
  ASSERT_EQ(by_float.size(), clips.size());
  ASSERT_EQ(by_quantised.size(), clips.size());

  std::size_t said_words = 0, float_errors = 0, quantised_errors = 0, apart = 0;
  std::string lines;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto said = words_of(kSaid[i].text);
    said_words += said.size();
    float_errors += text::edit_distance(said, words_of(by_float[i]));
    quantised_errors += text::edit_distance(said, words_of(by_quantised[i]));
    apart += text::edit_distance(words_of(by_float[i]), words_of(by_quantised[i]));
    lines += fmt::format("{} \"{}\": float \"{}\", quantised \"{}\"\n", kSaid[i].language, kSaid[i].text, by_float[i],
                         by_quantised[i]);
  }
  const double float_wer = 100.0 * static_cast<double>(float_errors) / static_cast<double>(said_words);
  const double quantised_wer = 100.0 * static_cast<double>(quantised_errors) / static_cast<double>(said_words);
  RecordProperty("float_wer", fmt::format("{:.1f}", float_wer));
  RecordProperty("quantised_wer", fmt::format("{:.1f}", quantised_wer));
  RecordProperty("words_apart", static_cast<int>(apart));
  EXPECT_LE(quantised_wer, float_wer + kMostAddedWer)
      << apart << " of " << said_words << " words heard apart\n"
      << lines;
}

}  // namespace
}  // namespace kavrel::asr
