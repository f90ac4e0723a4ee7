// The voice synthesis engine loaded for real: the synthetic speech-token model
// (scripts/test_models/cosy_lm.py) on the bundled llama.cpp libraries and the
// synthetic acoustic models (tests/support/models/cosy_acoustic_models.py) on
// ONNX Runtime. The parallel load and its log line, which failure wins, the
// warm tier (drop and reload), the service's engine slot, the model file set
// with its role-named files, the residency report and the voice-out
// preferences path.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/endpoints/endpoints.h"
#include "engine/inference/llama/llama_runtime.h"
#include "engine/tts/cosy/cosy_engine.h"
#include "engine/tts/cosy/cosy_load.h"
#include "engine/tts/local/local_engine.h"
#include "engine/tts/local/local_speech.h"
#include "engine/tts/cosy/split_lm.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/service/tts_service.h"
#include "engine/tts/voice_out/voice_out_prefs.h"
#include "engine/tts/voiceprint/voiceprint.h"
#include "tests/engine/tts/cosy_lm_fixture.h"
#include "tests/engine/tts/cosy_model_folder.h"
#include "tests/engine/tts/cosy_test_models.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/qwen3_decoder.h"
#include "tests/support/models/test_models.h"

namespace kavrel::tts::cosy {
namespace {

namespace fs = std::filesystem;
using inference::llama::LlamaRuntime;
using inference::llama::RuntimeTrust;
using namespace std::chrono_literals;

using test::shared_runtime;

// Returns a pointer that is never null: when the folder cannot be made the error is recorded and
// the process aborts, since an ASSERT cannot leave a function that returns a value and callers
// dereference the result at once. The heap holder lets a fixture declare the member first and fill
// it in SetUp.
std::unique_ptr<testing::TempDir> temp_dir(const char* prefix) {
  auto made = testing::TempDir::create(prefix);
  if (!made) {
    ADD_FAILURE() << made.error();
    std::abort();
  }
  return std::make_unique<testing::TempDir>(std::move(*made));
}

// Joins the captured lines with a newline after each, so that one regex or find covers the whole
// log and a failure message can print it.
std::string joined(const kavrel::testing::CapturedLog& log) {
  std::string all;
  for (const std::string& line : log.snapshot()) all += line + "\n";
  return all;
}

// Opening the stream creates the file, and would empty one that already has content; a path that
// exists is enough for the lookup under test.
void touch(const fs::path& path) { std::ofstream(path) << ""; }

// Every test runs without a synthesis gateway (a loopback API base has none) unless it sets one.
class CosyEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(test_models::folder().empty()); }
  void SetUp() override {
    ASSERT_EQ(host::set_endpoint_override(SdkEndpoints::for_api_base("http://127.0.0.1:9")), std::nullopt);
    // The folder comes first because the model files are laid out in it and the voice paths below
    // are built from it. The voice folders themselves are not made here; write_voice_wav creates
    // the parents of each recording it writes.
    dir_ = temp_dir("kavrel-cosy-engine-");
    lay_out_model_folder(dir_->path());
    where_ = VoiceLocations{.cache_dir = dir_->path() / "voice" / "cache",
                            .learned_voice = dir_->path() / "voice" / "my_voice.wav",
                            .preset_dirs = {dir_->path() / "presets"}};
  }
  // The override outlives a test, so it is cleared here; otherwise a gateway set by one test would
  // decide the route of the next.
  void TearDown() override { (void)host::set_endpoint_override(std::nullopt); }

  // Looks the names up again on each call, so a load sees what a test has removed, renamed or
  // rewritten since SetUp.
  CosyModelFiles files() const { return CosyModelFiles::in_dir(dir_->path()); }
  // Uses the context size of 2048 that the first test reads back from the engine.
  std::expected<CosyEngine, CosyError> load() const {
    return CosyEngine::load(shared_runtime(), files(), where_, 2048);
  }

  // Owns the folder that files() and where_ point into, so it has to live as long as any engine
  // loaded from them.
  std::unique_ptr<testing::TempDir> dir_;
  VoiceLocations where_;
};

TEST_F(CosyEngineTest, BothStagesLoadInParallelAndTheLanguageModelSpeaks) {
  // The capture starts before the load because the timing and warm-up lines are written during it.
  kavrel::testing::CapturedLog log(log::Level::debug);
  auto engine = load();
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  // The times vary from run to run, so the pattern accepts any digits, and it accepts either
  // execution provider at the end.
  EXPECT_TRUE(std::regex_search(joined(log),
                                std::regex(R"(\[TTS\] cosy engine: lm \d+ ms, acoustic \d+ ms in parallel, \d+ ms wall, on (Cpu|DirectML))")))
      << joined(log);
  EXPECT_TRUE(log.contains("[TTS] cosy LM kernels warmed in ")) << "the route is warmed before it is kept";
  EXPECT_EQ(engine->context_size(), 2048);
  // Loading opens both speech stages but not the enrolment models; those wait for the first enroll
  // call.
  EXPECT_FALSE(engine->enrollers().has_value());
  EXPECT_TRUE(engine->acoustic().front && engine->acoustic().estimator && engine->acoustic().vocoder);
  EXPECT_EQ(engine->acoustic().dynamic_estimator_path, dir_->path() / "flow_estimator.dynamic.onnx");

  ASSERT_NE(engine->lm(), nullptr);
  // generate draws from the caller's generator, so the fixed seed keeps the run repeatable. The
  // per-token callback does nothing here, as the tokens are read from the result.
  auto rng = ChaChaRng::from_u64(7);
  auto spoken = engine->lm()->generate("hello", rng, [](std::uint32_t) {});
  ASSERT_TRUE(spoken.has_value()) << spoken.error().text();
  EXPECT_FALSE(spoken->tokens.empty());
}

TEST_F(CosyEngineTest, TheWarmTierDropsTheLanguageModelAndBringsItBack) {
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // The slot takes ownership of the engine on the heap, so the reference taken below stays good
  // while the slot lives.
  auto slot = LocalEngine::cosy(std::make_unique<CosyEngine>(std::move(*loaded)));
  EXPECT_EQ(slot.sample_rate, 24000);
  EXPECT_TRUE(slot.any_voice);
  CosyEngine& engine = *slot.cosy_engine();
  // Kept as a raw address to compare after the drop: the same address shows that the session was
  // left in place and not swapped for another.
  const inference::Session* front = engine.acoustic().front.get();
  {
    kavrel::testing::CapturedLog log(log::Level::debug);
    engine.drop_lm();
    EXPECT_EQ(engine.lm(), nullptr);
    EXPECT_EQ(engine.acoustic().front.get(), front) << "the acoustic sessions stay";
    EXPECT_TRUE(log.contains("[TTS] cosy engine: LM dropped (warm tier), acoustic sessions kept"));
  }
  {
    // A second capture starts empty, so the line of the first drop cannot be mistaken for one from
    // the second.
    kavrel::testing::CapturedLog log(log::Level::debug);
    engine.drop_lm();
    EXPECT_FALSE(log.contains("LM dropped")) << "nothing to drop twice";
  }
  {
    kavrel::testing::CapturedLog log(log::Level::debug);
    // Goes through the slot, the way back from warm to hot: it reloads the dropped model inside
    // the engine, and the reloaded model must warm its kernels and speak as the first one did.
    ASSERT_TRUE(slot.ensure_resident().has_value());
    ASSERT_NE(engine.lm(), nullptr);
    EXPECT_TRUE(std::regex_search(joined(log), std::regex(R"(\[TTS\] cosy engine: LM reloaded in \d+ ms \(warm -> hot\))")))
        << joined(log);
    EXPECT_TRUE(log.contains("[TTS] cosy LM kernels warmed in "));
    auto rng = ChaChaRng::from_u64(7);
    EXPECT_TRUE(engine.lm()->generate("hello", rng, [](std::uint32_t) {}).has_value());
  }
  {
    kavrel::testing::CapturedLog log(log::Level::debug);
    // An unchanged address together with an empty log shows that ensure_lm returned early; a
    // reload would have logged its time.
    VoiceLm* held = engine.lm();
    ASSERT_TRUE(engine.ensure_lm().has_value());
    EXPECT_EQ(engine.lm(), held);
    EXPECT_TRUE(log.snapshot().empty()) << "a resident route does nothing and logs nothing";
  }
  // The model goes away while the engine is warm: bringing it back reports the model's error.
  engine.drop_lm();
  // Removed after the drop, so the next ensure_lm has to read a file that is gone. The engine must
  // then stay without a model and not keep a half-loaded one.
  fs::remove(dir_->path() / "llm.q4_k_m.gguf");
  auto failed = engine.ensure_lm();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CosyError::Kind::Lm);
  EXPECT_EQ(engine.lm(), nullptr);
  // Asks again after a failure, this time through the slot. The slot's error is plain text and
  // must equal the engine's own error text, stage prefix included.
  auto resident = slot.ensure_resident();
  ASSERT_FALSE(resident.has_value());
  EXPECT_EQ(resident.error(), failed.error().text());
  EXPECT_TRUE(resident.error().starts_with("lm: ")) << resident.error();
}

// The two stages load in parallel, so either can fail first in time. The last case removes a file
// from each and still expects the language model's error, which makes the reported error
// independent of timing.
TEST_F(CosyEngineTest, AFailedLoadReportsItsStageAndTheLanguageModelFirst) {
  // Each case lists the files to take away, then the error kind and the start of the text that
  // must come back. The tokenizer counts as part of the language model stage, so its error carries
  // both prefixes.
  const struct {
    const char* why;
    std::vector<const char*> removed;
    CosyError::Kind kind;
    const char* prefix;
  } cases[] = {
      {"no language model", {"llm.q4_k_m.gguf"}, CosyError::Kind::Lm, "lm: "},
      {"no tokenizer", {"tokenizer.json"}, CosyError::Kind::Lm, "lm: tokenizer: "},
      {"no vocoder", {"hift.onnx"}, CosyError::Kind::Acoustic, "acoustic: "},
      {"both fail", {"llm.q4_k_m.gguf", "flow_front.onnx"}, CosyError::Kind::Lm, "lm: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The files are renamed and put back at the end of the pass, so one folder serves all the
    // cases. An ASSERT that fails in between ends the test, and the next test gets a folder of its
    // own.
    for (const char* name : c.removed) fs::rename(dir_->path() / name, dir_->path() / (std::string(name) + ".away"));
    kavrel::testing::CapturedLog log(log::Level::debug);
    auto engine = load();
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().kind(), c.kind);
    EXPECT_TRUE(engine.error().text().starts_with(c.prefix)) << engine.error().text();
    // The timing line belongs to a load in which both stages succeeded, so it must be absent even
    // when just one stage failed.
    EXPECT_FALSE(log.contains("[TTS] cosy engine: lm "));
    for (const char* name : c.removed) fs::rename(dir_->path() / (std::string(name) + ".away"), dir_->path() / name);
  }
}

TEST_F(CosyEngineTest, WithASynthesisGatewayTheEngineTakesTheSplitRoute) {
  // Replaces the loopback base set in SetUp. It has to happen before the load, because the route
  // is chosen while the engine loads.
  ASSERT_EQ(host::set_endpoint_override(SdkEndpoints::production()), std::nullopt);
  kavrel::testing::CapturedLog log(log::Level::info);
  auto engine = load();
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  // The cast gives null for any other kind of voice model, so the next assertion fails if the load
  // took the plain local route.
  auto* split = dynamic_cast<SplitLm*>(engine->lm());
  ASSERT_NE(split, nullptr);
  ASSERT_NE(split->client(), nullptr);
  // Not signed in, the warm-up cannot reach the gateway: the local model is loaded at once.
  EXPECT_TRUE(log.contains("[TTS] split: not connected at load (not signed in); local until it is"));
  EXPECT_TRUE(split->local_loaded());
}

TEST_F(CosyEngineTest, TheBackgroundThreadLoadsTheRealModel) {
  kavrel::testing::CapturedLog log(log::Level::debug);
  // Starts the load on a thread of its own and returns the receiving end at once; an error here
  // means that the thread could not be started, not that the model failed to load.
  auto rx = split::spawn_voice_lm_load(files().lm(), shared_runtime(), 1024);
  ASSERT_TRUE(rx.has_value()) << rx.error();
  // Has two layers: the optional is empty until the thread delivers, and the value inside it holds
  // either the model or the load error. That is why the model is reached below through two stars.
  std::optional<VoiceLmOutcome> outcome;
  while (!(outcome = rx->try_take()) && !rx->abandoned()) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(outcome.has_value()) << "the thread ended without an outcome";
  ASSERT_TRUE(outcome->has_value()) << outcome->error().text();
  EXPECT_TRUE(log.contains("[TTS] cosy LM kernels warmed in "));
  EXPECT_TRUE(log.contains("[TTS] voice LM: local model loaded in the background in "));
  auto rng = ChaChaRng::from_u64(3);
  EXPECT_TRUE((**outcome)->generate("hello", rng, [](std::uint32_t) {}).has_value());
  // Destroys the loaded model before the wait for the thread to finish.
  outcome.reset();
  while (!rx->abandoned()) std::this_thread::sleep_for(5ms);  // the thread has let go of its end
}

// Runs the acoustic half of the load alone, without the language model or the engine around it.
TEST_F(CosyEngineTest, TheTimedAcousticLoadOpensTheRealStageOrPassesItsErrorOn) {
  auto loaded = engine::timed_acoustic_load(files().acoustic());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_TRUE(loaded->stage.front && loaded->stage.estimator && loaded->stage.vocoder);
  // A copy in which one path changes while the others stay valid, so the failure can be put down
  // to the estimator. The missing file surfaces as an ONNX Runtime error and not as a kind of its
  // own.
  AcousticModelPaths missing = files().acoustic();
  missing.estimator = dir_->path() / "nowhere.onnx";
  auto failed = engine::timed_acoustic_load(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AcousticError::Kind::Ort) << failed.error().text();
}

// An exception inside a load thread must reach the caller as a std::runtime_error that names the
// thread. std::bad_alloc does not derive from that type, so if it came through unchanged it would
// pass the catch below and fail the test.
TEST_F(CosyEngineTest, AThreadThatThrowsEndsTheLoadWithItsName) {
  const struct {
    bool lm_throws;
    const char* text;
  } cases[] = {{true, "lm thread"}, {false, "acoustic thread"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Taken fresh for each case, so that one step throws while the other does its real work.
    LoadSteps steps = standard_steps();
    if (c.lm_throws) {
      steps.load_lm = [](const LlamaRuntime&, const LmModelPaths&, const VoiceLmLoad&) -> VoiceLmOutcome {
        throw std::bad_alloc();
      };
    } else {
      steps.load_acoustic = [](const AcousticModelPaths&) -> std::expected<AcousticSessions, AcousticError> {
        throw std::bad_alloc();
      };
    }
    try {
      (void)CosyEngine::load(shared_runtime(), files(), where_, 2048, steps);
      // Reached when load returns instead of throwing, whether with an engine or with an error
      // value.
      ADD_FAILURE() << "the load returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// A mono 16-bit WAV of a two-tone sound; `channels` is what its header declares.
void write_voice_wav(const fs::path& path, std::uint32_t rate, double seconds, std::uint16_t channels = 1) {
  // At 8000 Hz and 1.5 seconds this is 12000 samples. A rate of 0 gives no samples, so the loop
  // and its division by the rate are never entered.
  const auto count = static_cast<std::uint32_t>(rate * seconds);
  std::string data;
  for (std::uint32_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The two amplitudes add up to 11000 at most, well inside the 16-bit range, so the cast cannot
    // overflow.
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 180 * t) +
                                             3000 * std::sin(2 * 3.14159265358979 * 620 * t));
    // WAV samples are stored low byte first, and so are the header fields built by the two helpers
    // below.
    data.push_back(static_cast<char>(v & 0xFF));
    data.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  // The 36 counts the header bytes after the RIFF size field: 4 for WAVE, 24 for the format chunk
  // and 8 for the data chunk's header. With 12000 samples the data is 24000 bytes and the field
  // holds 24036. The channel count changes the header fields alone; the samples written stay mono,
  // so 0 channels gives a byte rate and block size of 0 over real data.
  std::string wav = "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(channels) +
                    u32(rate) + u32(rate * 2 * channels) + u16(static_cast<std::uint16_t>(2 * channels)) + u16(16) + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << wav;
}

// The engine's own enrolment: the enrolment models of its file set, opened by the first
// enrolment, and voiceprints cached in the voice folders it was loaded with.
TEST_F(CosyEngineTest, EnrolmentRunsTheEnrolmentModelsOfTheFileSetAndCachesInTheVoiceFolders) {
  auto engine = load();
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  kavrel::testing::CapturedLog log(log::Level::info);

  // A recording at a rate the models do not take is resampled to both of theirs.
  const fs::path eight_khz = dir_->path() / "recordings" / "low.wav";
  write_voice_wav(eight_khz, 8000, 1.5);
  auto first = engine->enroll(eight_khz);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->embedding.size(), 192U);
  ASSERT_FALSE(first->prompt_tokens.empty());
  // The prompt's features and tokens have to cover the same stretch of sound: each token goes with
  // 160 feature values, so 10 tokens need 1600.
  EXPECT_EQ(first->prompt_features.size(), 160 * first->prompt_tokens.size());
  EXPECT_TRUE(log.contains("[TTS] cosy enroller opened in ")) << joined(log);
  EXPECT_TRUE(log.contains("[TTS] enrolled " + eight_khz.string() + " in ")) << joined(log);
  EXPECT_FALSE(engine->enrollers().has_value()) << "the enrolment models close after a success";
  // Asks the same function that names voiceprints for the path, then checks that a recording given
  // by path is cached under the "file" subfolder.
  const fs::path cached = voiceprint::cache_path(eight_khz, where_);
  EXPECT_TRUE(cached.string().starts_with((where_.cache_dir / "file").string())) << cached;
  ASSERT_TRUE(fs::exists(cached));

  // Enrolled again from the voiceprint file, with no model opened.
  {
    // A capture of its own, so the "enrolled" line of the first run cannot satisfy or spoil the
    // check below.
    kavrel::testing::CapturedLog reuse(log::Level::info);
    auto again = engine->enroll(eight_khz);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(again->prompt_tokens, first->prompt_tokens);
    EXPECT_EQ(again->embedding, first->embedding);
    EXPECT_FALSE(reuse.contains("[TTS] enrolled ")) << joined(reuse);
    EXPECT_FALSE(engine->enrollers().has_value());
  }

  // The learned voice of the engine's voice folders has its own voiceprint name.
  write_voice_wav(where_.learned_voice, 24000, 1.2);
  // The path equals where_.learned_voice, which is what gives it the fixed name directly in the
  // cache folder instead of an entry under "file".
  ASSERT_TRUE(engine->enroll(where_.learned_voice).has_value());
  EXPECT_TRUE(fs::exists(where_.cache_dir / "my_voice.cond"));

  // One header that must be refused: the rate and channel count it declares, and the reason
  // expected at the end of the error text.
  struct Broken {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    const char* reason;
  };
  for (const Broken& c : {Broken{"rate0.wav", 0, 1, "header declares a sample rate of 0"},
                          Broken{"channels0.wav", 16000, 0, "header declares 0 channels"}}) {
    const fs::path path = dir_->path() / "recordings" / c.name;
    write_voice_wav(path, c.rate, 1.5, c.channels);
    auto refused = engine->enroll(path);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().kind(), CosyError::Kind::Audio) << c.name;
    EXPECT_EQ(refused.error().text(), "audio: " + path.string() + ": " + c.reason);
    // A refused recording must leave no voiceprint behind, or a later enrolment could find it in
    // place of the error.
    EXPECT_FALSE(fs::exists(voiceprint::cache_path(path, where_))) << c.name;
  }

  // A clip under a second fails in the models, which stay open for the next try.
  const fs::path short_clip = dir_->path() / "recordings" / "short.wav";
  // Half a second at 16000 Hz is 8000 samples. The header is valid, so the clip passes the checks
  // that refused the two files above and fails later, at the length check.
  write_voice_wav(short_clip, 16000, 0.5);
  auto too_short = engine->enroll(short_clip);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().text(), "voiceprint: clip shorter than 1 s");
  // The opposite of the success case, where the enrolment models were closed again.
  EXPECT_TRUE(engine->enrollers().has_value());
}

// The slot's engine speaking whole texts, with voices enrolled from recordings by the real enrolment models.
class LocalSpeechTest : public CosyEngineTest {
 protected:
  // The order matters: the base lays out the folder, then the embedding rows and the preset
  // recording are written, and the engine is loaded last because it reads the rows while loading.
  void SetUp() override {
    CosyEngineTest::SetUp();
    // The task row in the mode that ends a sentence once the end may be drawn: without a built-in
    // prompt (the tests speak French) the draws stay short.
    std::vector<float> rows(2 * kLmWidth, 0.0F);
    // The buffer holds two rows end to end, so index kLmWidth + 1 is element 1 of the second row.
    // The first row sets element 0, the second sets elements 1 and 3, and the rest stay zero.
    rows[0] = 1.0F;
    rows[kLmWidth + 1] = 1.0F;
    rows[kLmWidth + 3] = 1.0F;
    std::ofstream(dir_->path() / "llm_embedding.f32.bin", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(float)));
    write_voice_wav(where_.preset_recording("serena"), 24000, 1.5);
    // The callback reads slot_ when it is called, not when it is made, so the cache can be built
    // before the slot is filled below. No voice may be loaded until then.
    cache_ = std::make_unique<VoiceCache>([this](const fs::path& path) { return slot_.cosy_engine()->enroll(path); });
    // Leaves the engine argument unused: enrolment goes through the cache, whose callback reaches
    // the same engine by way of slot_.
    voices_.conditioning = [this](CosyEngine&, const fs::path& path) { return cache_->load(path); };
    voices_.preset_recording = [this](std::string_view name) { return where_.preset_recording(name); };
    auto engine = load();
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    slot_ = LocalEngine::cosy(std::make_unique<CosyEngine>(std::move(*engine)));
  }
  void TearDown() override {
    // Clears the cancel token that a test may have set on this thread; left in place, it would end
    // the next test's synthesis early.
    cancel::enter_scope(nullptr);
    CosyEngineTest::TearDown();
  }

  std::unique_ptr<VoiceCache> cache_;
  VoiceSource voices_;
  // Members are destroyed in reverse order and before those of the base class, so the engine goes
  // first and the model folder last.
  LocalEngine slot_;
};

TEST_F(LocalSpeechTest, TextBecomesAudioThroughTheRealModelsAndASeedReproducesIt) {
  kavrel::testing::CapturedLog log(log::Level::debug);
  const std::string text = "Bonjour, le renard rapide. Il revient.";
  // No voice is passed, so the preset recording is used, as the check on last_speaker_path
  // confirms.
  auto first = tts::synthesize(slot_, voices_, text, "fr", VoiceSampling{.seed = 5}, 900, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_FALSE(first->empty());
  EXPECT_EQ(first->size() % acoustic::kSamplesPerFrame, 0U);
  for (const float v : *first) ASSERT_TRUE(std::isfinite(v));
  EXPECT_EQ(slot_.last_speaker_path, where_.preset_recording("serena").string());
  ASSERT_TRUE(slot_.last_stats.has_value());
  // Whole milliseconds at 24000 samples a second: 36000 samples give 1500. The multiplication
  // comes first so that the integer division loses less than a millisecond.
  EXPECT_EQ(slot_.last_stats->audio_ms, first->size() * 1000 / 24000);

  auto again = tts::synthesize(slot_, voices_, text, "fr", VoiceSampling{.seed = 5}, 900, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // Compares every sample exactly, so the seed must fix the whole run, including the noise and the
  // order of draws.
  EXPECT_EQ(*first, *again);
  auto other = tts::synthesize(slot_, voices_, text, "fr", VoiceSampling{.seed = 6}, 900, std::nullopt);
  ASSERT_TRUE(other.has_value()) << other.error().text();
  EXPECT_NE(*first, *other);

  // The streaming form hands the same audio over piece by piece.
  std::vector<float> streamed;
  std::size_t chunks = 0;
  // The samples are copied out inside the callback. The number returned must match the whole
  // audio, and the joined pieces must equal the one-shot result for the same seed, wherever the
  // cuts fall.
  auto count = speak_streaming(slot_, voices_, text, "fr", VoiceSampling{.seed = 5}, 900, std::nullopt,
                               [&](std::span<const float> samples) {
                                 ++chunks;
                                 streamed.insert(streamed.end(), samples.begin(), samples.end());
                               });
  ASSERT_TRUE(count.has_value()) << count.error().text();
  EXPECT_EQ(*count, first->size());
  EXPECT_EQ(streamed, *first);
  EXPECT_GE(chunks, 1U);
  EXPECT_TRUE(log.contains("[TTS] cosy: ")) << joined(log);
  // A word of the spoken text must not appear in the log, even at debug level.
  EXPECT_EQ(joined(log).find("renard"), std::string::npos);
}

TEST_F(LocalSpeechTest, FailuresComeBackAsTheBindingsCallFailedErrorWithTheEngineText) {
  // No preset installed and no voice given: the conditioning error of the missing recording.
  fs::remove(where_.preset_recording("serena"));
  // Nothing has been enrolled in this test yet, so the cache has no earlier voice to offer and
  // must try the missing file.
  auto missing = tts::synthesize(slot_, voices_, "Hello.", "fr", VoiceSampling{.seed = 1}, 900, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), inference::llama::LlamaError::Kind::CallFailed);
  // Searched for anywhere in the text, since the calls above the enrolment may put their own
  // prefix in front.
  EXPECT_NE(missing.error().text().find("voiceprint: io: "), std::string::npos) << missing.error().text();

  // A cancelled thread ends the run early without an error.
  write_voice_wav(where_.preset_recording("serena"), 24000, 1.5);
  // The flag is set before synthesis begins, so no audio is made. The result is a success holding
  // an empty vector, which lets callers tell a cancelled run from a failed one.
  auto token = std::make_shared<std::atomic<bool>>(true);
  cancel::enter_scope(token);
  auto cancelled = tts::synthesize(slot_, voices_, "Hello there. Again.", "fr", VoiceSampling{.seed = 1}, 900, std::nullopt);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text();
  EXPECT_TRUE(cancelled->empty());
}

TEST_F(LocalSpeechTest, TheRequestRunSpeaksThroughTheSlot) {
  // Works on the fixture's slot itself, not on a copy: dropping the model through slot_ below
  // changes what the voice reports.
  SlotVoice voice(slot_, voices_);
  EXPECT_EQ(voice.sample_rate(), 24000U);
  EXPECT_TRUE(voice.any_voice());
  EXPECT_TRUE(voice.resident());
  std::size_t delivered = 0;
  auto spoken = voice.speak({.text = "Hello there.", .language = "fr", .sampling = {.seed = 3}, .max_frames = 900,
                             .voice = std::nullopt},
                            [&](std::span<const float> samples) { delivered += samples.size(); });
  ASSERT_TRUE(spoken.has_value()) << spoken.error();
  EXPECT_EQ(*spoken, delivered);
  // Taking the statistics empties them, so the second call finds nothing; a request cannot pick up
  // the figures of the one before.
  EXPECT_TRUE(voice.take_stats().has_value());
  EXPECT_FALSE(voice.take_stats().has_value());
  slot_.cosy_engine()->drop_lm();
  // Resident means that the language model is loaded; the engine is still in the slot at this
  // point.
  EXPECT_FALSE(voice.resident());
}

TEST(CosyModelFiles, RoleNamedFilesAreUsedWhereTheyExist) {
  const auto dir = temp_dir("kavrel-cosy-files-");
  const fs::path root = dir->path();
  // The folder is still empty, so this shows the default names, which are returned whether or not
  // the files exist.
  auto plain = CosyModelFiles::in_dir(root);
  // Paired by index with the names below, so a change to one list needs the same change at the
  // same place in the other.
  const std::vector<fs::path> in_order{plain.llm, plain.embed_tokens, plain.llm_embedding, plain.tokenizer,
                                       plain.flow_front, plain.flow_estimator, plain.vocoder,
                                       plain.flow_estimator_dynamic, plain.campplus, plain.speech_tokenizer,
                                       plain.mel_whisper128, plain.mel_matcha80};
  const std::vector<fs::path> names{"llm.q4_k_m.gguf", "embed_tokens.f16.bin", "llm_embedding.f32.bin",
                                    "tokenizer.json", "flow_front.onnx", "flow_estimator.onnx", "hift.onnx",
                                    "flow_estimator.dynamic.onnx", "campplus.onnx", "speech_tokenizer_v2.onnx",
                                    "mel_filters_whisper128.f32.bin", "mel_filters_matcha80.f32.bin"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(in_order[i], root / names[i]);

  for (const char* name : {"hift.onnx", "vocoder.onnx", "voiceprint.onnx", "speech-tokenizer.onnx", "mel-128.f32.bin",
                           "mel-80.f32.bin", "flow_front.onnx"})
    touch(root / name);
  // Looked up again because the choice is made when in_dir runs; plain keeps its old paths. With
  // voiceprint.onnx now present, campplus moves from campplus.onnx to that file.
  auto named = CosyModelFiles::in_dir(root);
  EXPECT_EQ(named.vocoder, root / "vocoder.onnx") << "beside hift.onnx, vocoder.onnx wins";
  EXPECT_EQ(named.campplus, root / "voiceprint.onnx");
  EXPECT_EQ(named.speech_tokenizer, root / "speech-tokenizer.onnx");
  EXPECT_EQ(named.mel_whisper128, root / "mel-128.f32.bin");
  EXPECT_EQ(named.mel_matcha80, root / "mel-80.f32.bin");
  EXPECT_EQ(named.flow_front, root / "flow_front.onnx");
  EXPECT_EQ(service::model_file_alias(root, "flow_front.onnx"), root / "flow_front.onnx") << "no alias";

  const auto lm = named.lm();
  EXPECT_EQ(lm.gguf, root / "llm.q4_k_m.gguf");
  EXPECT_EQ(lm.tokenizer, root / "tokenizer.json");
  const auto acoustic = named.acoustic();
  EXPECT_EQ(acoustic.vocoder, root / "vocoder.onnx");
  EXPECT_EQ(acoustic.dynamic_estimator, root / "flow_estimator.dynamic.onnx");
  EXPECT_EQ(named.enroller().campplus, root / "voiceprint.onnx");
  EXPECT_EQ(named.enroller().matcha_filters, root / "mel-80.f32.bin");
}

TEST(TtsResidency, TheListenerHearsEachChangeOnceOutsideTheLocks) {
  TtsShared shared;
  // Also puts the state at Loading before the listener exists, so the first Loading of the loop
  // below is not a change and goes unheard.
  TtsService::set_active_engine(shared, EngineState::Loading);  // no listener: nothing to call
  std::vector<std::string> heard;
  shared.set_listener(std::make_shared<const EngineStateListener>([&](std::string_view name) {
    heard.emplace_back(name);
    // Both locks are free while the listener runs: it reads the state and registers itself again.
    EXPECT_EQ(state_name(shared.current_state()), name);
    std::shared_ptr<const EngineStateListener> self;
    {
      // The lock covers the copy of the pointer and is released with this block, before
      // set_listener is called.
      std::lock_guard lock(shared.listener_lock);
      self = shared.engine_state_listener;
    }
    shared.set_listener(std::move(self));
  }));
  for (auto state : {EngineState::Loading, EngineState::Hot, EngineState::Hot, EngineState::Warm,
                     EngineState::Failed, EngineState::Unloaded, EngineState::Unloaded})
    TtsService::set_active_engine(shared, state);
  // Seven states are set and four are heard: the first Loading, the second Hot and the second
  // Unloaded repeat the state already held.
  EXPECT_EQ(heard, (std::vector<std::string>{"hot", "warm", "failed", "unloaded"}));
  EXPECT_EQ(shared.current_state(), EngineState::Unloaded);
}

TEST(VoiceOutPrefs, ThePathIsInTheDataFolderWhichIsCreated) {
  const auto dir = temp_dir("kavrel-voice-prefs-");
  const fs::path data = dir->path() / "data";
  platform::PathEnv env;
  // Answers for one variable and reports all others as unset, so the result does not depend on the
  // environment of the machine.
  env.getenv = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data.string();
    return std::nullopt;
  };
  // A home folder is on offer here too, which shows that XDG_DATA_HOME takes precedence over it.
  env.passwd_home = [] { return std::optional<std::string>("/home/nobody"); };
  EXPECT_EQ(voice_out::prefs_path(env), data / "kavrel" / "voice_out_prefs.json");
  // Neither data nor the folder inside it existed before, so asking for the path has to create
  // both levels.
  EXPECT_TRUE(fs::is_directory(data / "kavrel"));

  // No home folder at all: beside the working folder.
  platform::PathEnv homeless;
  homeless.getenv = [](std::string_view) { return std::optional<std::string>(); };
  homeless.passwd_home = [] { return std::optional<std::string>(); };
  // The working folder belongs to the whole process, so it is saved here and put back before any
  // expectation runs. The folder check happens first and uses a full path, while the path found
  // stays relative and is compared as text.
  const fs::path before = fs::current_path();
  fs::current_path(dir->path());
  const fs::path found = voice_out::prefs_path(homeless);
  const bool made = fs::is_directory(dir->path() / "kavrel");
  fs::current_path(before);
  EXPECT_EQ(found, fs::path(".") / "kavrel" / "voice_out_prefs.json");
  EXPECT_TRUE(made);
}

}  // namespace
}  // namespace kavrel::tts::cosy
