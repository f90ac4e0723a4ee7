/*
 * Checks how the local speech model is chosen, demoted, refused and loaded, using stub files, fake
 * GPU probes and captured log lines, so that no real model runs. The fixture points the storage
 * folders at a temporary directory; tests fill the slot folders there and read back what
 * model_select and loader answer. The published choice, the refusal texts, the route settings and
 * the GPU probe outlive a test, and the fixture's TearDown does not reset them, so a test that
 * depends on one sets its own starting value. Route verdicts take explicit instants, which lets
 * ten minutes pass without waiting.
 */
#include "engine/asr/qwen/model_select.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/log/filter.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/bias_terms.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/gpu_probe.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;

// The process's log filter at debug while it lives (the choice's note is below info).
struct DebugFilter {
  DebugFilter() { log::set_filter(*log::parse_filter("debug")); }
  // Sets info rather than the filter that was there before, so two of these must not overlap: the
  // first to end would switch debug off for the other.
  ~DebugFilter() { log::set_filter(*log::parse_filter("info")); }
};

// Creates the parent folders and replaces a file that exists. The default text makes the file
// non-empty, which the slot checks require; the stream closes at the end of the statement, so the
// content is on disk before the next check.
void write_file(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Matching uses the part before the first '-' or '_', ignoring case and a leading space: "EN-us"
// is read as en. The extended set holds other languages than the core one, not a superset, so it
// refuses "en". "-fr" has nothing before its separator and is refused.
TEST(QwenLanguages, CoreAndExtendedSets) {
  EXPECT_TRUE(language_supported("EN-us"));
  EXPECT_FALSE(language_supported_extended("en"));
  EXPECT_TRUE(language_supported_extended(" yue_HK"));
  EXPECT_TRUE(language_supported("pt-BR"));
  EXPECT_FALSE(language_supported("nl"));
  EXPECT_FALSE(language_supported("-fr"));
}

// Gives each test its own empty storage tree. The directory is a member, so it exists before SetUp
// and is destroyed after TearDown has detached the storage folders from it.
class ModelSelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_select::set_storage_dirs(storage::storage_dirs(dir_.path()));
  }
  // Runs also when a failed ASSERT leaves the test body early. The backend loader has to go
  // because a test installs one that captures its own locals by reference.
  void TearDown() override {
    model_select::set_storage_dirs(std::nullopt);
    loader::set_backend_loader(nullptr);
    loader::set_llama_runtime_dir(std::nullopt);
  }
  fs::path content() const { return dir_.path() / "content"; }
  testing::TempDir dir_ = testing::TempDir::create().value();
};

// Builds the slots up file by file, so each answer can be tied to the file written just before it.
TEST_F(ModelSelectTest, SlotChecksReadTheRoleFolders) {
  EXPECT_FALSE(model_select::small_decoder_installed());
  EXPECT_FALSE(model_select::large_decoder_files().has_value());
  const auto small_dec = content() / "speech/standard/decoder";
  write_file(small_dec / "decoder.gguf");
  EXPECT_FALSE(model_select::small_decoder_installed()) << "a slot without its manifest is not installed";
  write_file(small_dec / "slot.json", "{}");
  EXPECT_TRUE(model_select::small_decoder_installed());

  const auto large_enc = content() / "speech/large/encoder";
  for (const char* f : {"mmproj.gguf", "vocab.gguf", "tokenizer/tokenizer.json", "qwen-encoder.json"})
    write_file(large_enc / f);
  // The answer has three states: no value while the encoder slot is incomplete, false when the
  // encoder is complete but the decoder is missing, and a value of true once both are there.
  EXPECT_EQ(model_select::large_decoder_files(), std::optional<bool>(false));
  EXPECT_TRUE(model_select::large_encoder_installed());
  write_file(content() / "speech/large/decoder/decoder.gguf");
  write_file(content() / "speech/large/decoder/qwen-decoder.json");
  EXPECT_TRUE(model_select::large_decoder_installed());
  // An empty file does not count.
  write_file(large_enc / "vocab.gguf", "");
  // The decoder files are still in place here; the encoder's empty file alone takes the answer
  // back to no value.
  EXPECT_FALSE(model_select::large_decoder_files().has_value());
  EXPECT_FALSE(model_select::large_encoder_installed());
}

// publish_choice answers whether the choice itself changed, while the pin in its second argument
// is stored either way.
TEST_F(ModelSelectTest, PublishingNotesAChangeOnceBelowInfo) {
  const DebugFilter debug;
  testing::CapturedLog log(log::Level::debug);
  // Two captures of the same run at different levels: the first proves that the note is written,
  // the second that it stays below info.
  testing::CapturedLog info(log::Level::info);
  model_select::ModelChoice large{&QWEN3_ASR_1_7B, model_select::LargeNotChosen::None, model_select::AsrRoute::Split};
  EXPECT_TRUE(model_select::publish_choice(large, true));
  EXPECT_TRUE(model_select::choice_pinned());
  // The same choice again answers false and writes no note, yet its pin flag replaces the earlier
  // true.
  EXPECT_FALSE(model_select::publish_choice(large, false));
  EXPECT_FALSE(model_select::choice_pinned());
  // The route is left out here, and the note below shows that the default is local.
  model_select::ModelChoice small{&QWEN3_ASR_0_6B, model_select::LargeNotChosen::VramFree};
  EXPECT_TRUE(model_select::publish_choice(small, false));
  const auto lines = log.snapshot();
  // Three publishes but two notes, as the middle one repeated the first.
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("[ASR-MODE] Qwen3-ASR choice") != l.npos; }), 2);
  EXPECT_TRUE(log.contains("[ASR-MODE] Qwen3-ASR choice, not loaded until a language routes to it: qwen3-asr-1.7b (split)"));
  EXPECT_TRUE(log.contains("Qwen3-ASR choice, not loaded until a language routes to it: qwen3-asr-0.6b (local; large not "
                           "chosen: vram_free)"));
  // A choice is no load: a session of other recognizers never runs it, and its reader at the
  // default level does not meet it.
  EXPECT_TRUE(info.snapshot().empty()) << info.snapshot().front();
}

// Counts lines, not occurrences: a line holding the text twice counts once.
std::size_t count_lines_with(const testing::CapturedLog& log, std::string_view needle) {
  const auto lines = log.snapshot();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
}

// Three conditions must hold together: assist is enabled, the preference is not Local, and the GPU
// is not a capable one. Preferring Cloud does not override a capable GPU, as the last row shows.
TEST(CloudAssist, AppliesOffCapableGpusUnlessTheUserStartsLocally) {
  using cloud::StartPreference;
  const cloud::availability::GpuProbe none = kavrel::testing::failed_gpu();  // no usable GPU
  const cloud::availability::GpuProbe capable = kavrel::testing::gpu_with_vram(12ull << 30);
  // Reports 8 GiB and is still expected to behave like no GPU at all in both of its rows.
  const cloud::availability::GpuProbe integrated =
      kavrel::testing::gpu_probe({.vram_total = 8ull << 30, .name = "Intel(R) UHD Graphics 630"});
  struct Case {
    cloud::availability::GpuProbe gpu;
    StartPreference preference;
    bool enabled;
    bool applies;
  } cases[] = {
      {none, StartPreference::Default, true, true},       {integrated, StartPreference::Default, true, true},
      {capable, StartPreference::Default, true, false},   {none, StartPreference::Cloud, true, true},
      {none, StartPreference::Local, true, false},        {integrated, StartPreference::Local, true, false},
      {none, StartPreference::Default, false, false},     {capable, StartPreference::Cloud, true, false},
  };
  // All three settings are written for every row, so no row depends on the one before it.
  for (const auto& c : cases) {
    cloud::availability::set_gpu_probe(c.gpu);
    cloud::set_start_preference(c.preference);
    cloud::set_cloud_assist_enabled(c.enabled);
    EXPECT_EQ(cloud::cloud_assist_applies(), c.applies)
        << cloud::start_preference_name(c.preference) << " enabled=" << c.enabled
        << " class=" << cloud::availability::gpu_class_name(cloud::availability::encoder_gpu_class());
    EXPECT_EQ(cloud::route_settings().start_preference, c.preference) << "the snapshot reads the same settings";
  }
  // Empty settings are the defaults. The checks after it confirm that the three single getters see
  // them too, and later tests start from them.
  cloud::set_route_settings({});
  cloud::availability::set_gpu_probe(std::nullopt);
  EXPECT_EQ(cloud::start_preference(), StartPreference::Default);
  EXPECT_TRUE(cloud::cloud_assist_enabled());
  EXPECT_TRUE(cloud::auto_download());
}

// One long sequence in which each step starts from the selection the previous one left, so the
// order of the calls matters.
TEST_F(ModelSelectTest, SelectionDemotionAndTheRefusalTexts) {
  using model_select::AsrRoute;
  using model_select::LargeNotChosen;
  // An earlier test may have left another choice published; the "nothing changed" checks need this
  // known start.
  model_select::publish_choice(model_select::ModelChoice{}, false);
  const DebugFilter debug;
  testing::CapturedLog log(log::Level::debug);
  // select_model answers whether the model changed, not whether the call was accepted.
  EXPECT_FALSE(model_select::select_model(QWEN3_ASR_0_6B, LargeNotChosen::None, AsrRoute::Local, false));
  EXPECT_EQ(count_lines_with(log, "Qwen3-ASR choice"), 0u) << "nothing changed from the initial selection";
  // With the standard model already selected there is nothing to demote: the answer is false and
  // no line is logged.
  EXPECT_FALSE(model_select::demote_large(LargeNotChosen::Assets, "files not on disk"));
  EXPECT_EQ(count_lines_with(log, "not used this start"), 0u);

  EXPECT_TRUE(model_select::select_model(QWEN3_ASR_1_7B, LargeNotChosen::None, AsrRoute::Split, true));
  // The exchange reads the mark and clears it in one step, so it cannot be mistaken for the mark
  // of a later selection.
  EXPECT_TRUE(model_select::large_mark().exchange(false)) << "the caller asked for the mark";
  EXPECT_FALSE(model_select::select_model(QWEN3_ASR_1_7B, LargeNotChosen::None, AsrRoute::Split, false));
  EXPECT_EQ(count_lines_with(log, "Qwen3-ASR choice, not loaded until a language routes to it: qwen3-asr-1.7b (split)"), 1u);

  // With the large model selected its own refusal text counts, not the standard model's.
  model_select::set_standard_refusal("llama.cpp files missing");
  // The standard model's refusal is stored but hidden while the large model is selected; it shows
  // up again after the demotion below.
  EXPECT_EQ(model_select::current_refusal(), std::nullopt);
  model_select::set_large_refusal("refused at load");
  EXPECT_EQ(model_select::current_refusal(), std::optional<std::string>("refused at load"));

  // Demotion replaces the model and the reason in one call and logs once, at a level that a reader
  // at info also sees for the same kind of line.
  EXPECT_TRUE(model_select::demote_large(LargeNotChosen::CloudUnavailable, "no decoder to run on"));
  EXPECT_TRUE(log.contains("[ASR-MODE] qwen3-asr-1.7b not used this start (cloud_unavailable: no decoder to run on); "
                           "the session runs qwen3-asr-0.6b"));
  const auto demoted = model_select::current_choice();
  EXPECT_EQ(demoted.spec, &QWEN3_ASR_0_6B);
  EXPECT_EQ(demoted.reason, LargeNotChosen::CloudUnavailable);
  EXPECT_EQ(demoted.route, AsrRoute::Split) << "the route stays";
  EXPECT_EQ(model_select::current_refusal(), std::optional<std::string>("llama.cpp files missing"));

  // The 0.6B model is the demoted one already: only the reason and the route change (logged, answered false).
  EXPECT_FALSE(model_select::select_model(QWEN3_ASR_0_6B, LargeNotChosen::VramFree, AsrRoute::Local, false));
  EXPECT_TRUE(log.contains("Qwen3-ASR choice, not loaded until a language routes to it: qwen3-asr-0.6b (local; large "
                           "not chosen: vram_free)"));

  // Logged by the process's first failure only (another test of this process may have had it).
  model_select::note_large_failure("Qwen3-ASR runtime error: first");
  model_select::note_large_failure("Qwen3-ASR runtime error: second");
  EXPECT_LE(count_lines_with(log, "; the base model serves for the rest of this run"), 1u);
  // The second failure's text must not appear at all, whether or not an earlier test already used
  // up the single line.
  EXPECT_EQ(count_lines_with(log, "second"), 0u);
  EXPECT_TRUE(model_select::preference_state().large_failed);
  // The large model's refusal text outlives its demotion: current_refusal no longer returns it,
  // but the preference state still does.
  EXPECT_EQ(model_select::preference_state().refusal_note, std::optional<std::string>("refused at load"));

  // Both refusal texts would otherwise reach the next test, since the fixture does not clear them.
  model_select::set_large_refusal(std::nullopt);
  model_select::set_standard_refusal(std::nullopt);
  model_select::publish_choice(model_select::ModelChoice{}, false);
}

// Verdicts differ by their text: "unsupported" holds for the run, "busy" for 600 seconds,
// "network" changes nothing, and no text means the route works.
TEST(LargeRouteVerdicts, RefusalsAreRememberedForTenMinutesOrTheRun) {
  namespace av = cloud::availability;
  const auto t0 = cloud::Clock::now();
  using std::chrono::seconds;
  testing::CapturedLog log(log::Level::info);

  av::record_route_verdict(av::stream_route(), "/v1/stream-17b", "unsupported", t0);
  // Repeating a refusal that still holds writes no second line.
  av::record_route_verdict(av::stream_route(), "/v1/stream-17b", "unsupported", t0 + seconds(5));
  EXPECT_EQ(count_lines_with(log, "[ASR-MODE] the large model's route /v1/stream-17b is not available (unsupported) for this "
                            "run"),
            1u);
  // A million seconds is more than eleven days, far beyond the ten minutes of a transient refusal.
  EXPECT_EQ(av::unsupported_verdict(t0 + seconds(1'000'000)), av::VerdictState::Unavailable);
  EXPECT_EQ(av::large_route_refusal(t0 + seconds(1'000'000)), std::optional<std::string>("unsupported"));

  av::record_route_verdict(av::audio_route(), "/v1/audio-17b", std::nullopt, t0);
  av::record_route_verdict(av::audio_route(), "/v1/audio-17b", "network", t0);
  EXPECT_EQ(av::audio_route_verdict(t0), av::VerdictState::Available) << "a network failure says nothing of the route";

  av::record_route_verdict(av::audio_route(), "/v1/audio-17b", "busy", t0);
  // The refusal holds while its age is below 600 seconds; at exactly 600 the answer is Unknown,
  // not Available, because nothing has shown that the route works.
  EXPECT_EQ(av::audio_route_verdict(t0 + seconds(599)), av::VerdictState::Unavailable);
  EXPECT_EQ(av::audio_route_verdict(t0 + seconds(600)), av::VerdictState::Unknown);
  EXPECT_EQ(av::audio_route_verdict(t0 - seconds(1)), av::VerdictState::Unavailable) << "an instant before counts as fresh";
  av::record_route_verdict(av::audio_route(), "/v1/audio-17b", "busy", t0 + seconds(300));  // fresh: no line, restarts
  // The refusal at 300 restarted the period, which now ends at 900. Counted from t0 it would have
  // ended at 600, and this check at 800 would fail.
  EXPECT_EQ(av::audio_route_verdict(t0 + seconds(800)), av::VerdictState::Unavailable);
  EXPECT_EQ(count_lines_with(log, "/v1/audio-17b is not available (busy)"), 1u);
  av::record_route_verdict(av::audio_route(), "/v1/audio-17b", "busy", t0 + seconds(900));  // expired: logged again
  EXPECT_EQ(count_lines_with(log, "/v1/audio-17b is not available (busy)"), 2u);

  av::reset_and_wake();  // the availability reset clears the transient refusals
  // Only one second after the last refusal, so without the reset this would still be Unavailable.
  EXPECT_EQ(av::audio_route_verdict(t0 + seconds(901)), av::VerdictState::Unknown);
  EXPECT_EQ(av::unsupported_verdict(t0 + seconds(901)), av::VerdictState::Unavailable) << "'unsupported' stays";
  // A success is what lifts "unsupported" within a run. It also leaves no refusal behind for later
  // tests.
  av::record_route_verdict(av::stream_route(), "/v1/stream-17b", std::nullopt, t0);
  EXPECT_EQ(av::large_route_refusal(t0), std::nullopt);
}

// The first argument says whether local use is wanted. Files, preference and language are each
// sufficient at first; then one condition at a time is taken away.
TEST_F(ModelSelectTest, LocalQwenNeedsALanguageItKnowsEvenWithEverythingInstalled) {
  const auto small_dec = content() / "speech/standard/decoder";
  write_file(small_dec / "decoder.gguf");
  write_file(small_dec / "slot.json", "{}");
  cloud::set_start_preference(cloud::StartPreference::Local);
  EXPECT_TRUE(loader::local_qwen_available(true, "en-US"));
  EXPECT_FALSE(loader::local_qwen_available(false, "en")) << "not wanted";
  // "auto" names no language, so it is refused like the unsupported ones.
  for (const char* unknown : {"nl", "pl", "fa", "auto"}) EXPECT_FALSE(loader::local_qwen_available(true, unknown));
  cloud::set_route_settings({});
  cloud::availability::set_gpu_probe(kavrel::testing::failed_gpu());
  // Files and language are the same as in the successful call; only the start preference and the
  // GPU differ.
  EXPECT_FALSE(loader::local_qwen_available(true, "en")) << "cloud assist serves a machine whose GPU failed";
  cloud::availability::set_gpu_probe(std::nullopt);
}

// The stub library cannot be loaded, so presence is decided by the file. The decoder slot stays
// empty here, which shows that this verdict speaks of the runtime and not of the model files.
TEST_F(ModelSelectTest, RuntimePresenceAndTheStandardVerdict) {
  const auto rt = dir_.path() / "runtime/llama";
  loader::set_llama_runtime_dir(rt);
  EXPECT_EQ(model_select::standard_verdict(), std::optional<std::string>("no_runtime"));
  EXPECT_FALSE(loader::llama_runtime_present());
  write_file(rt / "libllama.so");
  EXPECT_TRUE(loader::llama_runtime_present());
  EXPECT_FALSE(model_select::standard_verdict().has_value());
}

// Walks load_for_tier through its early returns, then a failure, then a load by an installed hook.
// Returning early counts as success: the caller gets an error only when a load was tried and
// failed.
TEST_F(ModelSelectTest, LoadForTierChecksGenerationSwitchAndCloudAssistFirst) {
  QwenRuntimeState runtime;
  const auto gen = runtime.generation();
  cloud::RouteSettings settings;
  cloud::set_route_settings(settings);
  // The GPU failed its validation run: cloud assist applies.
  cloud::availability::set_gpu_probe(kavrel::testing::failed_gpu());
  {
    testing::CapturedLog log(log::Level::info);
    EXPECT_TRUE(loader::load_for_tier(runtime, "", gen).has_value());
    EXPECT_TRUE(log.contains("[ASR] no cloud serves this hardware's Standard tier; nothing local loads"));
    EXPECT_FALSE(runtime.swap_in_progress.load()) << "released on every early return";
    EXPECT_FALSE(runtime.has_backend());
  }
  EXPECT_TRUE(loader::load_for_tier(runtime, "", gen + 1).has_value()) << "a superseded load does nothing";
  // Stands for a switch running elsewhere. A call that did not take the flag must not release it,
  // or two loads could run at once.
  runtime.swap_in_progress = true;
  EXPECT_TRUE(loader::load_for_tier(runtime, "", gen).has_value()) << "another switch is running";
  EXPECT_TRUE(runtime.swap_in_progress.load()) << "the other switch's flag is left alone";
  // Nothing else clears it here, and while it is set the failing load below would return early
  // with success.
  runtime.swap_in_progress = false;

  // Starting locally, with nothing on disk: the sherpa-onnx fallback refuses and its error comes back.
  settings.start_preference = cloud::StartPreference::Local;
  cloud::set_route_settings(settings);
  {
    testing::CapturedLog log(log::Level::info);
    auto failed = loader::load_for_tier(runtime, "", gen);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR unavailable: ")) << failed.error().fmt();
    // The flag is released on the error path too; otherwise no later load could start.
    EXPECT_FALSE(runtime.swap_in_progress.load());
  }

  // The two ids differ on purpose of the check below: backend_model_id returns the engine id, not
  // the model id.
  struct Backend : QwenBackend {
    std::string engine_id() const override { return "qwen3-asr-vulkan"; }
    std::string model_id() const override { return "qwen3-asr-0.6b"; }
  };
  std::string seen_bias;
  // The hook replaces the real load and has to publish the backend itself; returning no text
  // reports success. The biasing text is copied because the view may not outlive the call.
  loader::set_backend_loader([&](QwenRuntimeState& r, std::string_view bias) -> std::optional<std::string> {
    seen_bias = std::string(bias);
    r.publish_backend(std::make_shared<Backend>());
    return std::nullopt;
  });
  EXPECT_TRUE(loader::load_for_tier(runtime, "Ashe,Zed", gen).has_value());
  EXPECT_EQ(seen_bias, "Ashe,Zed");
  EXPECT_EQ(runtime.biasing_text(), "Ashe,Zed");
  EXPECT_EQ(runtime.backend_model_id(), std::optional<std::string>("qwen3-asr-vulkan"));
  seen_bias.clear();
  // The old generation is still accepted, since publishing a backend does not advance it.
  EXPECT_TRUE(loader::load_for_tier(runtime, "other", gen).has_value());
  EXPECT_TRUE(seen_bias.empty()) << "a published backend needs no load";
  // Publishing null is what advances the generation, so a load that began with the old number can
  // no longer publish.
  runtime.publish_backend(nullptr);
  EXPECT_EQ(runtime.generation(), gen + 1) << "publishing none discards loads in progress";
  cloud::set_route_settings({});
  cloud::availability::set_gpu_probe(std::nullopt);
}

}  // namespace
}  // namespace kavrel::asr::qwen
