// This computer's Piper voice on the real model (the bootstrap's converted en_US ljspeech voice) and
// the real sherpa-onnx: what it speaks, what it refuses, and the folders it will not load; and the
// engine load putting it in CosyVoice2's place when the CosyVoice2 files are absent.
#include "engine/tts/piper/piper_voice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/tts/local/engine_load.h"
#include "engine/tts/local/local_speech.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::tts {
namespace {

namespace fs = std::filesystem;

// Runs the Piper voice on the real model by three routes: loading and speaking directly, loading
// spoiled copies of the voice folder, and loading through the engine into a slot. The fixture lays
// out a voice folder in a temporary directory for each test, so a test can damage its own files.
// The sherpa runtime is passed straight to the voice's load in two tests, while the engine test
// registers it globally first, because the engine load takes no runtime argument.
const fs::path kRealVoice = fs::path(KAVREL_DEPS_DIR) / "real-models" / "piper-en-us-ljspeech";
const fs::path kEspeakData = "/usr/lib/x86_64-linux-gnu/espeak-ng-data";

class PiperVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_bundled_onnxruntime();
    const auto& sherpa = test::bundled_sherpa();
    ASSERT_TRUE(sherpa.has_value()) << sherpa.error().message;
    // Built from an empty shared_ptr, this pointer owns nothing and deletes nothing. The object
    // behind sherpa therefore has to outlive runtime_ and every voice loaded with it.
    runtime_ = std::shared_ptr<const inference::SherpaRuntime>(std::shared_ptr<void>{}, &*sherpa);
    // Checked before the layout because create_symlink accepts a target that does not exist; the
    // mistake would otherwise surface later as a failed model load.
    ASSERT_TRUE(fs::is_regular_file(kRealVoice / "model.onnx")) << "run scripts/bootstrap: " << kRealVoice;
    voice_ = dir_.path() / "voice";
    lay_out(voice_);
  }

  // The installed layout: the model and its tokens, with espeak-ng's data beside them.
  static void lay_out(const fs::path& folder) {
    fs::create_directories(folder);
    fs::create_symlink(kRealVoice / "model.onnx", folder / "model.onnx");
    fs::copy_file(kRealVoice / "tokens.txt", folder / "tokens.txt");
    fs::create_directory_symlink(kEspeakData, folder / "espeak-ng-data");
  }

  static double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    // An empty clip counts as silence, 0.0, where the division would give NaN.
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
  }

  testing::TempDir dir_ = testing::TempDir::create("kavrel-piper-").value();
  fs::path voice_;
  std::shared_ptr<const inference::SherpaRuntime> runtime_;
};

TEST_F(PiperVoiceTest, SpeaksEnglishAtTheModelRateAndRefusesOtherLanguages) {
  EXPECT_TRUE(piper::voice_files_present(voice_));
  EXPECT_EQ(piper::installed_languages(voice_), std::vector<std::string>{"en"});
  auto voice = piper::PiperVoice::load(voice_, runtime_, 1);
  ASSERT_TRUE(voice) << voice.error();
  EXPECT_EQ((*voice)->sample_rate(), 22050U);

  const auto short_line = (*voice)->speak("Go.", "en-US");
  // The clock starts after the short line, so the cost of a first call stays out of the printed
  // time.
  const auto started = std::chrono::steady_clock::now();
  const auto long_line = (*voice)->speak("Hold the bridge until the second team comes back from the north side.", "en");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(short_line) << short_line.error();
  ASSERT_TRUE(long_line) << long_line.error();
  // The bounds below, 2.5 s and 9.0 s, stand for 55125 and 198450 samples at this rate.
  const double long_seconds = static_cast<double>(long_line->size()) / 22050.0;
  EXPECT_GT(long_seconds, 2.5) << "a sentence of 14 words lasts seconds";
  EXPECT_LT(long_seconds, 9.0);
  EXPECT_GT(long_line->size(), 3 * short_line->size());
  EXPECT_GT(rms(*long_line), 0.02) << "speech, not silence";
  std::printf("[piper] %.2f s of speech in %lld ms on one thread\n", long_seconds, static_cast<long long>(took.count()));

  const auto german = (*voice)->speak("Halte die Brücke.", "de");
  ASSERT_FALSE(german);
  EXPECT_EQ(german.error(), "this computer's voice does not speak 'de'");
}

TEST_F(PiperVoiceTest, AFolderThatCannotLoadIsRefusedNamingWhatIsWrong) {
  // Each spoil function damages one thing in an otherwise complete folder, and says is the part of
  // the error that has to name it. The lambdas capture nothing, so they convert to plain function
  // pointers.
  const struct {
    const char* name;
    void (*spoil)(const fs::path&);
    const char* says;
  } cases[] = {
      {"no tokens", [](const fs::path& f) { fs::remove(f / "tokens.txt"); }, "tokens.txt is missing"},
      {"tokens without Piper's symbols",
       [](const fs::path& f) {
         fs::remove(f / "tokens.txt");
         std::ofstream(f / "tokens.txt") << "a 1\nb 2\n";
       },
       "which a Piper voice needs"},
      {"no espeak-ng data", [](const fs::path& f) { fs::remove(f / "espeak-ng-data"); }, "espeak-ng data folder"},
      {"not a model",
       [](const fs::path& f) {
         // The link has to go first: a stream opened on it would follow it and overwrite the real
         // model.
         fs::remove(f / "model.onnx");
         std::ofstream(f / "model.onnx") << "not an onnx file";
       },
       "model.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps one case's damage out of the next, and lay_out needs the names free
    // because its links cannot replace existing entries.
    const fs::path folder = dir_.path() / c.name;
    lay_out(folder);
    c.spoil(folder);
    auto voice = piper::PiperVoice::load(folder, runtime_, 1);
    ASSERT_FALSE(voice);
    EXPECT_NE(voice.error().find(c.says), std::string::npos) << voice.error();
  }
  // voice_ is intact here, so the null runtime is the only cause left for the refusal.
  EXPECT_FALSE(piper::PiperVoice::load(voice_, nullptr, 1)) << "no sherpa-onnx, no voice";
}

TEST_F(PiperVoiceTest, TheEngineLoadPutsThePiperVoiceInCosyVoice2sPlace) {
  piper::set_sherpa_runtime(runtime_);
  TtsSharedState shared;
  EnginePlaces places;
  // Neither this folder nor no-runtime is ever created, so CosyVoice2 is preferred by the config
  // yet has no files to load.
  places.cosy_dir = dir_.path() / "no-cosyvoice";
  places.piper_dir = voice_;
  places.runtime_dir = dir_.path() / "no-runtime";
  EngineLoadConfig config;
  config.prefer_cosyvoice = true;
  bool notified = false;
  auto slot = service::load_engine(config, shared, notified, places);
  ASSERT_TRUE(slot) << shared.last_error.get().value_or("");
  ASSERT_NE(slot->piper_voice(), nullptr);
  EXPECT_EQ(slot->sample_rate, 22050);
  EXPECT_FALSE(slot->any_voice);

  VoiceSource voices;
  SlotVoice speaking(*slot, voices);
  std::size_t delivered = 0;
  auto spoken = speaking.speak({.text = "Enemy on the roof.", .language = "en", .sampling = {}, .max_frames = 300,
                                .voice = std::nullopt},
                               [&](std::span<const float> s) { delivered += s.size(); });
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_GT(*spoken, 22050U / 2);
  // The count returned by speak and the sizes handed to the callback must agree, so no chunk is
  // lost or delivered twice.
  EXPECT_EQ(delivered, *spoken);
  const auto stats = speaking.take_stats();
  ASSERT_TRUE(stats);
  // Multiplying first keeps the milliseconds: 33075 samples give 1500, while dividing first would
  // give 1000.
  EXPECT_EQ(stats->audio_ms, *spoken * 1000 / 22050);

  // Without the voice's files nothing loads, and the error says why.
  places.piper_dir = dir_.path() / "no-piper";
  EXPECT_FALSE(service::load_engine(config, shared, notified, places));
  EXPECT_TRUE(shared.last_error.get().has_value());
  // The registration is global to the process, so it is taken back for whatever runs next.
  piper::set_sherpa_runtime(nullptr);
}

}  // namespace
}  // namespace kavrel::tts
