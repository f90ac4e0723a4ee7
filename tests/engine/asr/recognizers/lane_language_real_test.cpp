// The engine's lanes in languages other than English, with the real openai/whisper-tiny (linked by
// scripts/bootstrap into ${KAVREL_DEPS_DIR}/real-models/whisper-tiny) installed where the resource
// manager puts "asr/whisper-tiny" and no model of any one language beside it. A lane set to a
// language runs Whisper told that language; a lane on "auto" runs Whisper that detects it, and
// its finals name the language heard. espeak-ng renders the speech in its voice of the language.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/asr/engine/asr_engine.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/vad/silero_vad.h"
#include "tests/engine/asr/vad/vad_test_support.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/runtimes/whisper_engine.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;

fs::path model_dir() { return fs::path{KAVREL_DEPS_DIR} / "real-models" / "whisper-tiny"; }

// `text` in espeak-ng's voice of `language`, 16 kHz mono, between a second of quiet on each side.
std::expected<std::vector<float>, std::string> spoken(const std::string& language, const std::string& text,
                                                      const fs::path& dir) {
  const fs::path raw = dir / (language + "-raw.wav"), wav = dir / (language + ".wav");
  if (auto made = test::run_program({"espeak-ng", "-v", language, "-s", "150", "-w", raw.string(), text}); !made)
    return std::unexpected(made.error());
  if (auto made = test::run_program({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string(), "pad", "1", "1"});
      !made)
    return std::unexpected(made.error());
  auto read = test::read_wav(wav);
  if (!read) return std::unexpected(read.error());
  return std::move(read->samples);
}

class LaneLanguageReal : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"encoder.onnx", "decoder.onnx", "tokens.txt"}) {
      ASSERT_TRUE(fs::is_regular_file(model_dir() / f))
          << "The converted whisper-tiny is missing at " << model_dir().string() << ": run scripts/bootstrap";
    }
    const fs::path asr = models::installed_asr_root(places());
    fs::create_directories(asr);
    fs::create_directory_symlink(fs::canonical(model_dir()), asr / "whisper-tiny");
  }
  models::ModelPlaces places() const { return models::data_folder_places(data_.path()); }

  // The engine as the application builds it over these model folders, the microphone's lane and
  // the game's set to the given languages.
  std::unique_ptr<engine::PipelineAsrEngine> engine(const std::string& mic, const std::string& desktop) const {
    auto selector = std::shared_ptr<stream::ModelSelector>(make_model_selector({}, places()));
    selector->set_stream_language("en", mic, desktop);
    return std::make_unique<engine::PipelineAsrEngine>(test::engine_config(places(), selector));
  }

  // The finals of one stream fed `audio` in 20 ms chunks, then ended.
  static std::vector<engine::StreamResult> finals_of(engine::PipelineAsrEngine& e, std::uint32_t stream,
                                                     std::span<const float> audio) {
    std::vector<engine::StreamResult> finals;
    for (std::size_t at = 0; at < audio.size(); at += 320) {
      auto r = e.process_chunk(stream, audio.subspan(at, std::min<std::size_t>(320, audio.size() - at)));
      if (r && r->is_final) finals.push_back(std::move(*r));
    }
    if (auto r = e.finalize_stream(stream); r && r->is_final) finals.push_back(std::move(*r));
    return finals;
  }

  testing::TempDir data_ = *testing::TempDir::create("kavrel-lane-language-");
};

TEST_F(LaneLanguageReal, AnAutoLaneNamesTheLanguageWhisperHeard) {
  const struct {
    std::string language, text;
  } cases[] = {
      {"en", "We need backup at the north tower, the enemy is coming from the left side."},
      // whisper-tiny tells espeak-ng's German from Dutch and Swedish on some sentences only, and on
      // this one wherever the utterance starts within its window.
      {"de", "Achtung, der Gegner ist hinter dem Haus."},
  };
  auto e = engine("auto", "es");
  ASSERT_EQ(e->model_for_stream(0), "whisper_tiny_auto");
  ASSERT_EQ(e->model_for_stream(1), "whisper_tiny_es");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    auto audio = spoken(c.language, c.text, data_.path());
    ASSERT_TRUE(audio) << audio.error();
    const auto finals = finals_of(*e, 0, *audio);
    ASSERT_FALSE(finals.empty());
    for (const auto& f : finals) {
      EXPECT_EQ(f.language, c.language) << "heard \"" << f.text << "\"";
    }
  }
  // A lane told its language names none of its own: its language is the one it was set to.
  auto audio = spoken("es", cases[0].text, data_.path());
  ASSERT_TRUE(audio) << audio.error();
  const auto finals = finals_of(*e, 1, *audio);
  ASSERT_FALSE(finals.empty());
  EXPECT_FALSE(finals.front().text.empty());
  EXPECT_EQ(finals.front().language, std::nullopt);
}

}  // namespace
}  // namespace kavrel::asr
