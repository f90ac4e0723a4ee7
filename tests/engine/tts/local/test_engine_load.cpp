// The load of the local synthesis engine into the service's slot: its errors
// and what they leave in the service's state, the degraded notice, a real
// CosyVoice2 load over the synthetic models, the Qwen3-TTS talker over the
// stand-in libraries; and the voice GPU tier, the cache of enrolled voices and
// the reseeding of the engine's generator.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/endpoints/endpoints.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/inference/llama/mtmd_context.h"
#include "engine/inference/llama/mtmd_gen.h"
#include "engine/tts/local/engine_files.h"
#include "engine/tts/local/engine_load.h"
#include "qwen_talker_stub.h"
#include "tests/engine/tts/cosy_model_folder.h"
#include "tests/engine/tts/scripted_resource_manager.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/qwen3_decoder.h"

namespace kavrel::tts {
namespace {

namespace fs = std::filesystem;
using inference::runtime::GpuMemory;
using namespace std::chrono_literals;

constexpr std::uint64_t kMib = 1ULL << 20U;

// Only these four fields are set, and the rest of the config keeps its defaults. The third
// argument chooses the engine: true loads CosyVoice2, false the Qwen3-TTS talker.
EngineLoadConfig config_of(bool codec_gpu, bool cosy, cosy::VoiceSampling sampling = {}, std::int32_t layers = 99) {
  EngineLoadConfig config;
  config.sampling = sampling;
  config.gpu_layers = layers;
  config.codec_gpu = codec_gpu;
  config.prefer_cosyvoice = cosy;
  return config;
}

// The stream is a temporary, so the byte is flushed and the file closed before the resize.
// resize_file then extends the file without writing its content, which keeps a 2'000'000 byte
// model file cheap. Parent folders are made first because ofstream does not create them.
void put_file(const fs::path& path, std::uintmax_t bytes = 1) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "x";
  if (bytes > 1) fs::resize_file(path, bytes);
}

cosy::VoiceSampling seeded(std::int32_t seed) {
  cosy::VoiceSampling sampling;
  sampling.seed = seed;
  return sampling;
}

// The generator is taken by reference, so every call moves the caller's stream on, and two streams
// can only be compared from equal positions. The default of 70 words runs past four 16-word ChaCha
// blocks (64 words), so a comparison also covers the step from block to block.
std::vector<std::uint32_t> draws(cosy::ChaChaRng& rng, std::size_t count = 70) {
  std::vector<std::uint32_t> out(count);
  for (auto& word : out) word = rng.next_u32();
  return out;
}

// ---------------------------------------------------------------- seeding

TEST(SeedRng, MinusOneRunsOnAndAnyOtherSeedRestartsTheSameStream) {
  auto rng = cosy::ChaChaRng::from_u64(5);
  (void)draws(rng, 3);
  // The copy is taken in mid-stream, after three draws. On a fresh generator, a wrong restart from
  // seed 5 would look the same as no reseeding at all.
  auto untouched = rng;
  cosy::sampler::seed_rng(rng, seeded(-1));
  EXPECT_EQ(draws(rng), draws(untouched)) << "-1 leaves the generator where it was";

  for (const std::int32_t seed : {0, 1234, -2}) {
    SCOPED_TRACE(seed);
    cosy::sampler::seed_rng(rng, seeded(seed));
    const auto first = draws(rng);
    (void)draws(rng, 11);  // part of a buffer is used: reseeding empties it
    cosy::sampler::seed_rng(rng, seeded(seed));
    EXPECT_EQ(draws(rng), first);
    // The seed is widened without its sign: -2 is 0xfffffffe, never 0xff..fe in 64 bits.
    auto expected = cosy::ChaChaRng::from_u64(static_cast<std::uint32_t>(seed));
    EXPECT_EQ(first, draws(expected));
  }
  auto wide = cosy::ChaChaRng::from_u64(static_cast<std::uint64_t>(-2LL));
  cosy::sampler::seed_rng(rng, seeded(-2));
  EXPECT_NE(draws(rng), draws(wide));
}

// ---------------------------------------------------------------- voice GPU tier

TEST(VoiceGpuTier, TheCodecNeedsALargeGpuWithEnoughFreeMemory) {
  using service::VoiceGpuTier;
  // The expected report lists free MiB, total MiB, needed MiB, reason and tier. The boundary rows
  // show that free memory must reach the need plus 512: 1300 + 512 = 1812, and 1020 + 512 = 1532
  // without the local LM. Bytes are rounded down to MiB, so 1811 MiB plus kMib - 1 bytes still
  // counts as 1811, and 8192 MiB plus 5 bytes as 8192. When the probe fails, the total stays empty
  // too, although the caller passed 5120.
  const struct {
    const char* why;
    std::optional<std::uint64_t> total_mib;
    std::optional<GpuMemory> probe;
    bool no_local_lm;
    VoiceGpuTier report;
  } cases[] = {
      {"no GPU", std::nullopt, GpuMemory{}, false, {std::nullopt, std::nullopt, 1300, "no_gpu_codec", 2}},
      {"5119 MiB is too small", 5119, GpuMemory{}, false, {std::nullopt, std::nullopt, 1300, "no_gpu_codec", 2}},
      {"the probe fails", 5120, std::nullopt, false, {std::nullopt, std::nullopt, 1300, "unknown_vram", 1}},
      {"1811 MiB free", 8192, GpuMemory{8192 * kMib, 1811 * kMib + kMib - 1, 0}, false,
       {1811, 8192, 1300, "low_vram", 1}},
      {"1812 MiB free", 8192, GpuMemory{8192 * kMib + 5, 1812 * kMib, 0}, false, {1812, 8192, 1300, std::nullopt, 0}},
      {"no local LM: 1531 MiB free", 6000, GpuMemory{6000 * kMib, 1531 * kMib, 0}, true,
       {1531, 6000, 1020, "low_vram", 1}},
      {"no local LM: 1532 MiB free", 6000, GpuMemory{6000 * kMib, 1532 * kMib, 0}, true,
       {1532, 6000, 1020, std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int asked = 0;
    const auto report = service::voice_gpu_tier(
        c.total_mib,
        [&] {
          ++asked;
          return c.probe;
        },
        c.no_local_lm);
    EXPECT_EQ(report, c.report);
    // An absent GPU counts as 0 MiB here. The rows with 5119 and 5120 pin the limit: the first
    // must not call the probe, the second must call it exactly once.
    EXPECT_EQ(asked, c.total_mib.value_or(0) >= 5120 ? 1 : 0) << "the probe is asked only for a large GPU";
  }
}

// The result depends on the machine that runs the test, so only relations between the fields are
// checked, not fixed values.
TEST(VoiceGpuTier, TheProcessReportIsConsistentWithWhatTheMachineHas) {
  const auto report = service::voice_gpu_tier();
  EXPECT_EQ(report.need_mib, cosy::cosy_no_local_lm().load() ? 1020U : 1300U);
  if (!inference::runtime::vram::nvidia_gpu_identity()) {
    EXPECT_EQ(report.tier, 2);
    EXPECT_EQ(report.reason, "no_gpu_codec");
  }
  // A free figure exists exactly when a probe was made and answered. Tier 2 is decided without
  // one, and unknown_vram means it gave nothing. An empty reason compares unequal to the text, so
  // tier 0 is expected to carry a figure.
  EXPECT_EQ(report.free_mib.has_value(), report.tier != 2 && report.reason != "unknown_vram");
}

// ---------------------------------------------------------------- conditioning cache

class VoiceCacheTest : public ::testing::Test {
 protected:
  // The running count becomes the embedding, so a test can read from the result which enrolment
  // produced it: a cached copy shows the old number, a new enrolment the next one. The count also
  // goes up when the enrolment fails.
  service::Enroll counting() {
    return [this](const fs::path& path) -> std::expected<cosy::SpeakerConditioning, std::string> {
      ++enrolled;
      if (fail) return std::unexpected(std::string("voiceprint: not a WAV"));
      return cosy::SpeakerConditioning{.embedding = {static_cast<float>(enrolled)},
                                       .prompt_tokens = {static_cast<std::int32_t>(path.string().size())},
                                       .prompt_features = {}};
    };
  }
  float embedding_of(const fs::path& path) {
    auto got = service::load_voice_cached(cache, path, counting());
    // GoogleTest evaluates the streamed text only when the check fails, so error() is not touched
    // on a result that holds a value. After a failure the method returns -1, which no enrolment
    // count can equal.
    EXPECT_TRUE(got.has_value()) << got.error();
    return got && !got->embedding.empty() ? got->embedding[0] : -1.0F;
  }

  testing::TempDir dir_ = testing::TempDir::create("kavrel-voice-cache-").value();
  ConditioningCache cache;
  int enrolled = 0;
  bool fail = false;
};

TEST_F(VoiceCacheTest, AVoiceIsEnrolledOnceUntilItsFileChanges) {
  const fs::path voice = dir_.path() / "serena.wav";
  const fs::path other = dir_.path() / "other.wav";
  put_file(voice);
  put_file(other);
  EXPECT_EQ(embedding_of(voice), 1.0F);
  EXPECT_EQ(embedding_of(voice), 1.0F) << "the cached copy";
  EXPECT_EQ(embedding_of(other), 2.0F) << "one entry per path";
  EXPECT_EQ(embedding_of(voice), 1.0F);

  // Replaced in place: a new modification time enrols it again, once.
  fs::last_write_time(voice, fs::last_write_time(voice) + 5s);
  // The time is moved by hand because a quick rewrite could fall within the same tick of the file
  // system's clock and go unnoticed. The stored time now differs, so the third enrolment runs, and
  // the call after it hits the cache again.
  EXPECT_EQ(embedding_of(voice), 3.0F);
  EXPECT_EQ(embedding_of(voice), 3.0F);
  // The new enrolment replaced the entry under the same path: three enrolments, but still two
  // entries.
  EXPECT_EQ(cache.entries.size(), 2U);
  EXPECT_EQ(enrolled, 3);
}

TEST_F(VoiceCacheTest, AFailedEnrolmentNamesTheFileAndIsNotCached) {
  const fs::path voice = dir_.path() / "broken.wav";
  put_file(voice);
  fail = true;
  auto first = service::load_voice_cached(cache, voice, counting());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), voice.string() + ": voiceprint: not a WAV");
  EXPECT_TRUE(cache.entries.empty());
  fail = false;
  // The failed attempt was number 1, so a result of 2 shows that the enroller really ran again.
  EXPECT_EQ(embedding_of(voice), 2.0F) << "the next request tries again";
}

TEST_F(VoiceCacheTest, AnUnreadableStatusIsCachedWithoutATimeAndHitsOnlyWhileItStaysUnreadable) {
  const fs::path gone = dir_.path() / "gone.wav";  // its status cannot be read
  EXPECT_EQ(embedding_of(gone), 1.0F);
  EXPECT_EQ(embedding_of(gone), 1.0F);
  ASSERT_EQ(cache.entries.size(), 1U);
  // An entry hits when its stored time equals the current one, and two absent times are equal.
  // That is why the second call above found the entry although the file does not exist.
  EXPECT_FALSE(cache.entries.begin()->second.modified.has_value());
  put_file(gone);
  EXPECT_EQ(embedding_of(gone), 2.0F) << "a readable time differs from none";
  fs::remove(gone);
  // The entry now holds a real time while the status is unreadable again, so it differs once more
  // and the third enrolment runs.
  EXPECT_EQ(embedding_of(gone), 3.0F);
}

// This overload takes the whole slot rather than a cache and an enroller. A default-constructed
// LocalEngine has no engine that can enrol a voice, so the answer must be an error that starts
// with the path, not a crash.
TEST(VoiceCacheEngine, AnEngineWithoutVoiceRecordingsRefusesWithThePath) {
  LocalEngine slot;
  auto got = service::load_voice_cached(slot, "/voices/serena.wav");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("/voices/serena.wav: ")) << got.error();
}

// ---------------------------------------------------------------- the degraded notice

struct Events {
  std::mutex lock;
  std::vector<std::pair<std::string, json::Value>> seen;
  // The hook captures a bare pointer to this object, so it must not be called after the Events is
  // gone. The name arrives as a view and is copied into a string, since the view need not outlive
  // the call.
  std::shared_ptr<const EventHook> hook() {
    return std::make_shared<const EventHook>([this](std::string_view name, const json::Value& payload) {
      std::lock_guard hold(lock);
      seen.emplace_back(std::string(name), payload);
    });
  }
  std::size_t count() {
    std::lock_guard hold(lock);
    return seen.size();
  }
};

// The flag belongs to the caller: the first call sends the event and sets it, and the second finds
// it set and only logs. Two calls therefore give one event and two warnings.
TEST(GpuExhaustedNotice, WarnsOnEveryCallAndTellsTheHostOncePerFlag) {
  TtsSharedState shared;
  Events events;
  service::set_event_hook(shared, events.hook());
  kavrel::testing::CapturedLog log(log::Level::warn);
  bool notified = false;
  voice_out::notice_gpu_exhausted(shared, notified);
  voice_out::notice_gpu_exhausted(shared, notified);
  EXPECT_TRUE(notified);
  ASSERT_EQ(events.count(), 1U);
  EXPECT_EQ(events.seen[0].first, "voice-out-degraded");
  EXPECT_EQ(events.seen[0].second, json::Value({{"reason", "gpu_exhausted"}}));
  std::size_t warnings = 0;
  for (const auto& line : log.snapshot()) {
    if (line.find("[TTS] voice-out degraded: GPU exhausted, skipping this clip") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 2U);
}

// ---------------------------------------------------------------- loading

using Script = struct ::talker_stub;
using inference::llama::RuntimeTrust;

// Each test gets its own temporary folders, state and event list, and places_ tells the loader
// where to look. SetUp chooses the real llama runtime; a test that scripts the talker calls
// use_stubs() before its first load. Tests then change files, scripts or places_ and go through
// load(), which also checks the GPU lane.
class EngineLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All SDK endpoints are pointed at the loopback address, so no request made during a test can
    // reach a public server. TearDown removes the override, which is not part of the fixture and
    // would otherwise stay for later tests.
    ASSERT_EQ(host::set_endpoint_override(SdkEndpoints::for_api_base("http://127.0.0.1:9")), std::nullopt);
    service::set_event_hook(shared_, events_.hook());
    places_.cosy_dir = dir_.path() / "cosy";
    places_.qwen_dir = dir_.path() / "qwen";
    places_.voices = cosy::VoiceLocations{.cache_dir = dir_.path() / "voice" / "cache",
                                          .learned_voice = dir_.path() / "voice" / "my_voice.wav",
                                          .preset_dirs = {dir_.path() / "presets"}};
    fs::create_directories(places_.cosy_dir);
    use_runtime(kavrel::test::llama_runtime_dir());
  }
  void TearDown() override {
    (void)host::set_endpoint_override(std::nullopt);
    // Each successful dlopen in script() is matched by one dlclose. Engines built on these
    // libraries have to be destroyed earlier, because their handles are released by code inside
    // the libraries.
    for (void* handle : handles_) ::dlclose(handle);
  }

  void use_runtime(const fs::path& folder) {
    places_.runtime_dir = folder;
    // The trust list must move together with the folder, so that it names exactly the runtime now
    // in use.
    places_.trust = RuntimeTrust{{folder}, {}};
  }
  // The stand-in libraries, with the scripts of llama and mtmd reset to a talker that loads.
  void use_stubs() {
    // The runtime has to be switched first, because script() opens its libraries from
    // places_.runtime_dir. Both files are made larger than 1 MiB, since a file of exactly
    // 1'048'576 bytes does not count as installed.
    use_runtime(KAVREL_TALKER_STUB);
    llama_ = script("libllama.so");
    mtmd_ = script("libmtmd.so");
    ASSERT_NE(llama_, nullptr);
    ASSERT_NE(mtmd_, nullptr);
    *llama_ = Script{};
    *mtmd_ = Script{};
    mtmd_->info_type = inference::llama::mtmd_gen::kGenAudioTypeQwen3Tts;
    mtmd_->info_rate = 22050;
    put_file(places_.qwen_dir / "talker.gguf", 2'000'000);
    put_file(places_.qwen_dir / "mmproj.gguf", 2'000'000);
  }
  Script* script(const char* library) {
    // Opening the same file again yields the library already mapped, so the script changed here is
    // the one the engine meets when it opens the library itself. For the same reason its state can
    // survive from an earlier test, which is why use_stubs() resets it. RTLD_LOCAL and the lookup
    // by handle keep the two libraries' equally named talker_stub functions apart.
    void* handle = ::dlopen((places_.runtime_dir / library).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    handles_.push_back(handle);
    auto fn = reinterpret_cast<Script* (*)()>(::dlsym(handle, "talker_stub"));
    return fn != nullptr ? fn() : nullptr;
  }

  // Every load, whether it succeeds or fails, must end with the GPU lane free and with "voice" as
  // its last holder, which shows that the lane was really taken. notified_ is handed on as it
  // stands, so it carries over between loads within one test.
  std::optional<LocalEngine> load(const EngineLoadConfig& config) {
    auto engine = service::load_engine(config, shared_, notified_, places_);
    EXPECT_FALSE(inference::runtime::process_gpu_lane().current_stage().has_value()) << "the lane is given back";
    EXPECT_EQ(inference::runtime::process_gpu_lane().last_holder(), "voice");
    return engine;
  }

  testing::TempDir dir_ = testing::TempDir::create("kavrel-engine-load-").value();
  TtsSharedState shared_;
  Events events_;
  EnginePlaces places_;
  bool notified_ = false;
  std::vector<void*> handles_;
  // Both pointers lead into the loaded libraries and are valid only while handles_ keeps those
  // open.
  Script* llama_ = nullptr;
  Script* mtmd_ = nullptr;
};

TEST_F(EngineLoadTest, AFailedLoadLeavesNoEngineAndRecordsItsText) {
  // Saved here because use_runtime() overwrites runtime_dir in every round of the loop.
  const fs::path bundled = places_.runtime_dir;
  const fs::path empty = dir_.path() / "empty-runtime";
  fs::create_directories(empty);
  cosy::lay_out_model_folder(places_.cosy_dir);
  // The folder is complete except for these two files. The error has to name both, not just the
  // first one found, and lists them in its own order rather than the order of removal.
  fs::remove(places_.cosy_dir / "mel_filters_matcha80.f32.bin");
  fs::remove(places_.cosy_dir / "llm_embedding.f32.bin");
  const std::string library(inference::llama::kMtmdLibrary);
  const struct {
    const char* why;
    fs::path runtime;
    bool cosy;
    std::string text;  // empty: only the prefix is checked
    std::string prefix;
  } cases[] = {
      {"no runtime", empty, true, "", "llama.cpp runtime not found: "},
      {"two CosyVoice2 files missing", bundled, true,
       "llama.cpp call failed: cosyvoice2 payload incomplete in " + places_.cosy_dir.string() +
           ": missing llm_embedding.f32.bin, mel_filters_matcha80.f32.bin",
       ""},
      {"a runtime without the multimodal library", bundled, false,
       "llama.cpp runtime not found: " + (bundled / library).string() + " (runtime predates the Qwen3-TTS merge?)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    use_runtime(c.runtime);
    // A new capture for each case keeps the lines of earlier rounds out. The info level is needed
    // because the line about loading is checked for absence, which would prove nothing if it were
    // filtered out.
    kavrel::testing::CapturedLog log(log::Level::info);
    auto engine = load(config_of(true, c.cosy));
    EXPECT_FALSE(engine.has_value());
    const auto text = shared_.last_error.get();
    ASSERT_TRUE(text.has_value());
    if (!c.text.empty()) {
      EXPECT_EQ(*text, c.text);
    }
    // In the rows with an exact text the prefix is empty, and every string starts with the empty
    // string, so this check only matters for the first row.
    EXPECT_TRUE(text->starts_with(c.prefix)) << *text;
    EXPECT_TRUE(log.contains("[TTS] engine load failed: " + *text));
    EXPECT_FALSE(log.contains("[TTS] loading")) << "nothing was opened";
    EXPECT_FALSE(shared_.engine_kind.get().has_value());
  }
  EXPECT_EQ(events_.count(), 0U) << "without the engine's files or runtime no GPU is blamed";
  EXPECT_FALSE(notified_);
}

TEST_F(EngineLoadTest, AStageThatFailsOrThrowsFailsTheLoadWithItsText) {
  cosy::lay_out_model_folder(places_.cosy_dir);
  // The real LM step is kept and only the acoustic step is replaced, so the failure arises in one
  // stage while the other does its normal work on the synthetic models.
  const auto real = cosy::standard_steps();
  const struct {
    const char* why;
    std::function<std::expected<cosy::AcousticSessions, cosy::AcousticError>(const cosy::AcousticModelPaths&)> acoustic;
    std::string text;
  } cases[] = {
      {"the acoustic stage fails",
       [](const cosy::AcousticModelPaths&) -> std::expected<cosy::AcousticSessions, cosy::AcousticError> {
         return std::unexpected(cosy::AcousticError::message("no vocoder session"));
       },
       ""},
      {"the acoustic thread throws",
       [](const cosy::AcousticModelPaths&) -> std::expected<cosy::AcousticSessions, cosy::AcousticError> {
         // The exception must not escape from the load. It is turned into a fixed text, "acoustic
         // thread", and its own message does not appear in the error.
         throw std::runtime_error("out of memory");
       },
       "llama.cpp call failed: acoustic thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    places_.cosy_steps = cosy::LoadSteps{real.load_lm, c.acoustic};
    kavrel::testing::CapturedLog log(log::Level::info);
    EXPECT_FALSE(load(config_of(false, true)).has_value());
    const auto text = shared_.last_error.get();
    ASSERT_TRUE(text.has_value());
    if (c.text.empty()) {
      EXPECT_TRUE(text->starts_with("llama.cpp call failed: ")) << *text;
      EXPECT_NE(text->find("no vocoder session"), std::string::npos) << *text;
    } else {
      EXPECT_EQ(*text, c.text);
    }
    // Unlike a load with missing files, this one gets past the check of the folder, so the loading
    // line is written before the failure line.
    EXPECT_TRUE(log.contains("[TTS] loading cosyvoice2 from "));
    EXPECT_TRUE(log.contains("[TTS] engine load failed: " + *text));
  }
}

TEST_F(EngineLoadTest, AFailedGpuLoadWithEverythingInstalledSendsTheDegradedNoticeOncePerFlag) {
  use_stubs();
  llama_->context_null = true;  // the talker's context cannot be made
  const EngineLoadConfig on = config_of(true, false);
  const EngineLoadConfig off = config_of(false, false);

  // The load without the GPU codec comes first, while the flag is still clear, so that the missing
  // event can only be due to the setting.
  EXPECT_FALSE(load(off).has_value());
  EXPECT_EQ(events_.count(), 0U) << "the codec was not on the GPU";
  EXPECT_FALSE(notified_);
  const auto text = shared_.last_error.get();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("llama.cpp call failed: ")) << *text;

  EXPECT_FALSE(load(on).has_value());
  EXPECT_FALSE(load(on).has_value());
  EXPECT_EQ(events_.count(), 1U) << "once until the caller clears its flag";
  EXPECT_TRUE(notified_);
  notified_ = false;
  // Clearing the flag arms the notice again. The event count over the loads so far is 0, 1, 1 and
  // now 2.
  EXPECT_FALSE(load(on).has_value());
  EXPECT_EQ(events_.count(), 2U);

  // The same failure with a talker file too small to count blames nothing.
  notified_ = false;
  // Exactly 1 MiB is still too small. The flag was cleared just before, so a count that stays at 2
  // shows that the file check, and not the flag, held the notice back.
  fs::resize_file(places_.qwen_dir / "mmproj.gguf", 1'048'576);
  EXPECT_FALSE(load(on).has_value());
  EXPECT_EQ(events_.count(), 2U);
}

TEST_F(EngineLoadTest, TheTalkerLoadsWithTheConfiguredSettingsAndItsCodecRate) {
  use_stubs();
  kavrel::testing::CapturedLog log(log::Level::info);
  // The layer count of 12 differs from the default of 99, so finding 12 in the stub shows that the
  // setting was passed through.
  const EngineLoadConfig config =
      config_of(true, false, cosy::VoiceSampling{.top_k = 30, .top_p = 0.9F, .temperature = 0.7F, .seed = 9}, 12);
  auto engine = load(config);
  ASSERT_TRUE(engine.has_value()) << shared_.last_error.get().value_or("");
  // This is the rate that use_stubs() wrote into the mtmd script, so the engine takes its rate
  // from the library rather than from a constant.
  EXPECT_EQ(engine->sample_rate, 22050);
  EXPECT_FALSE(engine->any_voice);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<cosy::QwenTalker>>(engine->engine));
  EXPECT_EQ(shared_.engine_kind.get(), EngineKind::Qwen3Tts);
  EXPECT_FALSE(shared_.last_error.get().has_value());
  EXPECT_EQ(llama_->model_gpu_layers, 12);
  EXPECT_EQ(llama_->n_ctx, 768U);
  EXPECT_TRUE(mtmd_->mtmd_use_gpu);
  EXPECT_TRUE(log.contains("[TTS] loading talker=" + (places_.qwen_dir / "talker.gguf").string() +
                           " mmproj=" + (places_.qwen_dir / "mmproj.gguf").string() +
                           " bin=" + places_.runtime_dir.string() + " gpu_layers=12 codec_gpu=true"));
  engine.reset();  // the talker's handles go before the stand-ins are closed
}

TEST_F(EngineLoadTest, TheServiceEnsuresItsEngineThroughTheseLoads) {
  use_stubs();
  // The context is not run until the end of the test, so work handed to its executor waits for
  // io.run().
  boost::asio::io_context io;
  auto manager = std::make_shared<test::ScriptedManager>(::kavrel::resources::QueueOutcome::Queued);
  const auto loading = service::engine_loading(config_of(false, false), shared_, notified_, places_, manager,
                                               io.get_executor());
  EXPECT_TRUE(loading.probe.resources_usable(EngineKind::Qwen3Tts));
  EXPECT_FALSE(loading.probe.resources_usable(EngineKind::CosyVoice2)) << "no CosyVoice2 files";

  std::optional<LocalEngine> slot;
  llama_->context_null = true;
  // The first attempt fails through the script. The slot stays empty, and the state and error are
  // recorded for the caller to read.
  EXPECT_EQ(service::ensure_engine(shared_, "fr", slot, loading), service::EnsureResult::EngineUnavailable);
  EXPECT_FALSE(slot.has_value());
  EXPECT_EQ(shared_.engine_state, EngineState::Failed);
  const auto failed = shared_.last_error.get();
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("llama.cpp call failed: ")) << *failed;

  llama_->context_null = false;
  // The same loading object is used again after a failure: the Failed state does not block a new
  // attempt, and success moves it to Hot.
  EXPECT_EQ(service::ensure_engine(shared_, "fr", slot, loading), service::EnsureResult::Ready);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->sample_rate, 22050);
  EXPECT_EQ(shared_.engine_state, EngineState::Hot);
  EXPECT_FALSE(shared_.last_error.get().has_value()) << "a load that succeeds clears the earlier error";
  EXPECT_EQ(shared_.engine_kind.get(), EngineKind::Qwen3Tts);

  // A missing projector: nothing is loaded, and asking for the files goes to the resource manager.
  slot.reset();
  fs::remove(places_.qwen_dir / "mmproj.gguf");
  // The probe looks at the disk at each call. The same object answered true for this engine before
  // the projector was removed.
  EXPECT_FALSE(loading.probe.resources_usable(EngineKind::Qwen3Tts));
  loading.probe.fetch_missing(EngineKind::Qwen3Tts);
  // run() carries out what the fetch left on the executor and returns once nothing is pending, so
  // the manager's list is read only after it.
  io.run();
  EXPECT_EQ(manager->asked, std::vector<std::string>{"tts/qwen3-tts-0_6b"});
}

TEST_F(EngineLoadTest, CosyVoiceLoadsFromItsFolderWithRoleNamesAndASeededGenerator) {
  cosy::lay_out_model_folder(places_.cosy_dir);
  // The vocoder now carries its role name instead of "hift.onnx". The load must accept it, and
  // files() must report the path that was really found.
  fs::rename(places_.cosy_dir / "hift.onnx", places_.cosy_dir / "vocoder.onnx");
  // A different kind is stored beforehand, so the later check proves that the load overwrites it.
  shared_.engine_kind.set(EngineKind::Qwen3Tts);
  kavrel::testing::CapturedLog log(log::Level::info);
  auto engine = load(config_of(false, true, seeded(-1)));
  ASSERT_TRUE(engine.has_value()) << shared_.last_error.get().value_or("");
  EXPECT_TRUE(log.contains("[TTS] loading cosyvoice2 from " + places_.cosy_dir.string()));
  EXPECT_EQ(shared_.engine_kind.get(), EngineKind::CosyVoice2);
  EXPECT_EQ(engine->sample_rate, 24000);
  EXPECT_TRUE(engine->any_voice);
  EXPECT_TRUE(engine->conditionings.entries.empty());
  cosy::CosyEngine* cosy = engine->cosy_engine();
  ASSERT_NE(cosy, nullptr);
  EXPECT_EQ(cosy->files().vocoder, places_.cosy_dir / "vocoder.onnx");
  EXPECT_EQ(cosy->context_size(), 2048);
  // The load seeds even from -1 (as the 32-bit pattern all ones).
  auto expected = cosy::ChaChaRng::from_u64(0xFFFFFFFFU);
  // The streams agree only if the load seeds the generator and then draws nothing from it. This
  // differs from seed_rng, where -1 leaves the generator alone.
  EXPECT_EQ(draws(cosy->rng()), draws(expected));

  // The warm tier's drop tells the GPU tier that the codec needs less memory; the reload takes it back.
  EXPECT_FALSE(cosy::cosy_no_local_lm().load());
  // The flag belongs to the process, not to this engine, so voice_gpu_tier() sees the change
  // without being given the engine: the need falls from 1300 to 1020 MiB. ensure_resident() brings
  // the LM back and clears the flag again.
  cosy->drop_lm();
  EXPECT_TRUE(cosy::cosy_no_local_lm().load());
  EXPECT_EQ(service::voice_gpu_tier().need_mib, 1020U);
  ASSERT_TRUE(engine->ensure_resident().has_value());
  EXPECT_FALSE(cosy::cosy_no_local_lm().load());
  EXPECT_EQ(service::voice_gpu_tier().need_mib, 1300U);
}

}  // namespace
}  // namespace kavrel::tts
