#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/load_check.h"

#include <condition_variable>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/endpoints/endpoints.h"
#include "core/json/timestamp.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::asr::cloud::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct NamedBackend : qwen::QwenBackend {
  explicit NamedBackend(std::string id) : id_(std::move(id)) {}
  std::string engine_id() const override { return id_; }
  std::string model_id() const override { return "qwen3-asr-0.6b"; }
  std::string id_;
};

std::size_t count(const kavrel::testing::CapturedLog& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : log.snapshot()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string days_ago(int days) {
  const auto at = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  return json::format_rfc3339(json::Timestamp{std::chrono::time_point_cast<std::chrono::nanoseconds>(at)});
}

class CloudAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    set_route_settings({});
    availability::set_gpu_probe(availability::GpuProbe{});
    tier_hook::set_query_state([this] { return session_active_; });
    set_consent_folder(dir_.path());
  }
  void TearDown() override {
    // A switch thread may still be finishing: the recorder below waits for it.
    for (int i = 0; i < 60000 && switch_in_flight(); ++i) std::this_thread::sleep_for(1ms);
    reset_for_tests();
    set_route_settings({});
    availability::set_gpu_probe(std::nullopt);
    tier_hook::set_query_state(nullptr);
    (void)host::set_endpoint_override(std::nullopt);
  }

  // A usable audio gateway (the devcloud's form) and a local encoder measured slow.
  void make_wanted_with_cloud_choice() {
    ASSERT_FALSE(host::set_endpoint_override(
        SdkEndpoints{"http://127.0.0.1:9", "ws://127.0.0.1:9/v1/stream"}));
    mark_encoder_slow();
    set_choice(CloudAudioChoice::Cloud, 1);
  }

  fs::path file() const { return dir_.path() / "cloud_audio_consent.json"; }

  kavrel::testing::TempDir dir_ = kavrel::testing::TempDir::create().value();
  bool session_active_ = false;
};

TEST_F(CloudAudio, ConsentFileReadsStrictlyAndFallsBackToTheDefaultRecord) {
  struct Row {
    std::string_view text;
    ConsentFile want;
  };
  const ConsentFile decided{"cloud", "2026-01-02T03:04:05+00:00", 2, std::nullopt};
  const Row rows[] = {
      {R"({"choice":"cloud","decided_at":"2026-01-02T03:04:05+00:00","copy_version":2,"extra":[1]})", decided},
      {R"({"choice":"Cloud"})", ConsentFile{"Cloud", std::nullopt, 0, std::nullopt}},
      {R"({})", {}},
      {R"({"choice":"cloud","choice":"local"})", {}},
      {R"({"choice":1})", {}},
      {R"({"copy_version":-1})", {}},
      {R"({"copy_version":4294967296})", {}},
      {R"({"copy_version":1.5})", {}},
      {R"({"choice":"cloud"} x)", {}},
      {R"({"choice":)", {}},
      {R"(["cloud"])", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(consent_from_json(r.text), r.want) << r.text;
}

TEST_F(CloudAudio, ConsentFileIsWrittenIndentedInItsOrderWithAbsentKeysLeftOut) {
  EXPECT_EQ(consent_to_json(ConsentFile{"local", "2026-01-02T03:04:05.120+00:00", 3, "2026-01-01T00:00:00+00:00"}),
            "{\n  \"choice\": \"local\",\n  \"decided_at\": \"2026-01-02T03:04:05.120+00:00\",\n"
            "  \"copy_version\": 3,\n  \"slow_encoder_at\": \"2026-01-01T00:00:00+00:00\"\n}");
  EXPECT_EQ(consent_to_json(ConsentFile{}), "{\n  \"copy_version\": 0\n}");
}

TEST_F(CloudAudio, AnOtherCaseChoiceIsUndecidedAndSavingItDeletesTheFile) {
  write_all(file(), R"({"choice": "Cloud", "copy_version": 1})");
  set_consent_folder(dir_.path());
  EXPECT_EQ(consent_choice(), CloudAudioChoice::Undecided);
  save_consent_file(consent_record());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CloudAudio, ChoosingStoresTheAnswerAndLogsOnlyAChange) {
  kavrel::testing::CapturedLog log(log::Level::info);
  const auto generation = consent_generation();
  EXPECT_TRUE(set_choice(CloudAudioChoice::Cloud, 4));
  EXPECT_FALSE(set_choice(CloudAudioChoice::Cloud, 4));
  EXPECT_EQ(consent_generation(), generation + 2) << "every call raises the generation";
  EXPECT_EQ(count(log, "[ASR] cloud audio choice -> cloud"), 1U);

  const ConsentFile stored = consent_from_json(read_all(file()));
  EXPECT_EQ(stored.choice, "cloud");
  EXPECT_EQ(stored.copy_version, 4U);
  ASSERT_TRUE(stored.decided_at);
  EXPECT_TRUE(stored.decided_at->ends_with("+00:00")) << *stored.decided_at;
  EXPECT_TRUE(json::parse_rfc3339(*stored.decided_at));

  // The next process reads it back.
  set_consent_folder(dir_.path());
  EXPECT_EQ(consent_choice(), CloudAudioChoice::Cloud);

  EXPECT_TRUE(set_choice(CloudAudioChoice::Local, 4));
  EXPECT_EQ(count(log, "[ASR] cloud audio choice -> local"), 1U);
}

TEST_F(CloudAudio, WithdrawingConsentKeepsTheSlowMarkAndDeletesAFileLeftEmpty) {
  set_choice(CloudAudioChoice::Cloud, 1);
  mark_encoder_slow();
  EXPECT_TRUE(set_choice(CloudAudioChoice::Undecided, 7));
  const ConsentFile kept = consent_from_json(read_all(file()));
  EXPECT_FALSE(kept.choice);
  EXPECT_FALSE(kept.decided_at);
  EXPECT_EQ(kept.copy_version, 0U);
  EXPECT_TRUE(kept.slow_encoder_at);

  auto record = consent_record();
  record.slow_encoder_at.reset();
  save_consent_file(record);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CloudAudio, WithdrawnConsentHoldsWhenTheFileCannotBeDeleted) {
  set_choice(CloudAudioChoice::Cloud, 1);
  // A folder in the file's place: neither removed nor replaced.
  fs::remove(file());
  fs::create_directories(file() / "stuck");
  EXPECT_TRUE(set_choice(CloudAudioChoice::Undecided, 1));
  EXPECT_EQ(consent_choice(), CloudAudioChoice::Undecided);
  set_consent_folder(dir_.path());
  EXPECT_EQ(consent_choice(), CloudAudioChoice::Undecided) << "the next run reads no consent either";
}

TEST_F(CloudAudio, WithoutAFolderTheChoiceLivesInMemoryOnly) {
  set_consent_folder(std::nullopt);
  EXPECT_TRUE(set_choice(CloudAudioChoice::Local, 1));
  EXPECT_EQ(consent_choice(), CloudAudioChoice::Local);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(CloudAudio, EncoderVerdictFollowsTheSlowMarkTheGpuAndTheForecast) {
  struct Row {
    std::optional<std::string> mark;
    availability::GpuProbe gpu;
    BusyKind busy;
    bool session;
    EncoderVerdict want;
  };
  const availability::GpuProbe plain{};
  const Row rows[] = {
      {days_ago(13), plain, BusyKind::Room, false, EncoderVerdict::SlowEncoder},
      {days_ago(15), plain, BusyKind::Room, false, EncoderVerdict::Fine},
      {days_ago(-2), plain, BusyKind::Room, false, EncoderVerdict::SlowEncoder},
      {"not a time", plain, BusyKind::Room, false, EncoderVerdict::Fine},
      {days_ago(15), plain, BusyKind::BusyGpu, true, EncoderVerdict::BusyGpu},
      {std::nullopt, plain, BusyKind::BusyVram, false, EncoderVerdict::Fine},
      {std::nullopt, plain, BusyKind::BusyCpu, true, EncoderVerdict::BusyCpu},
      {days_ago(1), availability::GpuProbe{true, std::uint64_t{512} << 20}, BusyKind::Room, false,
       EncoderVerdict::Integrated},
      {std::nullopt, availability::GpuProbe{true, std::uint64_t{512} << 20, true}, BusyKind::Room, false,
       EncoderVerdict::NoEncoderGpu},
      {std::nullopt, availability::GpuProbe{false, 0, false, "Intel(R) UHD Graphics 620"}, BusyKind::Room, false,
       EncoderVerdict::Integrated},
      {days_ago(1), availability::GpuProbe{false, 0, false, std::nullopt, true}, BusyKind::Room, false,
       EncoderVerdict::ProbeFailed},
      {std::nullopt, availability::GpuProbe{true, std::uint64_t{8} << 30}, BusyKind::Room, false,
       EncoderVerdict::Fine},
  };
  for (const Row& r : rows) {
    ConsentFile file;
    file.slow_encoder_at = r.mark;
    save_consent_file(file);
    availability::set_gpu_probe(r.gpu);
    set_busy_kind(r.busy);
    session_active_ = r.session;
    EXPECT_EQ(encoder_slow_verdict(), r.want) << r.mark.value_or("no mark") << " busy " << int(r.busy);
  }
}

TEST_F(CloudAudio, GatewayCheckHonoursHoldsUnsupportedAndTheRouteOverride) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints{"http://127.0.0.1:9", "ws://127.0.0.1:9/v1/stream"}));
  EXPECT_EQ(audio_gateway_url(), "ws://127.0.0.1:9/v1/audio");
  EXPECT_TRUE(audio_gateway_usable());
  EXPECT_EQ(route_settings().route_override, RouteOverride::Auto) << "an unset override becomes automatic";

  const auto now = std::chrono::steady_clock::now();
  struct Row {
    std::string reason;
    std::chrono::seconds ago;
    bool usable;
  };
  for (const Row& r : {Row{"network", 14s, false}, Row{"network", 15s, true}, Row{"timeout", 59s, false},
                       Row{"timeout", 60s, true}}) {
    set_failure_hold(r.reason, now - r.ago);
    EXPECT_EQ(audio_gateway_usable(), r.usable) << r.reason << " " << r.ago.count();
  }
  mark_unsupported();
  EXPECT_FALSE(audio_gateway_usable()) << "unsupported, whatever the expired hold says";
  reset_for_tests();
  set_consent_folder(dir_.path());

  auto settings = route_settings();
  settings.route_override = RouteOverride::Local;
  set_route_settings(settings);
  EXPECT_FALSE(audio_gateway_usable());
  settings.route_override = RouteOverride::Auto;
  settings.cloud_assist_enabled = false;
  set_route_settings(settings);
  EXPECT_FALSE(audio_gateway_usable());
}

TEST_F(CloudAudio, TheRouteIsWantedOnlyWithConsentAndAReasonUnlessTheDeveloperForcesIt) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints{"http://127.0.0.1:9", "ws://127.0.0.1:9/v1/stream"}));
  set_choice(CloudAudioChoice::Cloud, 1);
  EXPECT_FALSE(wants_cloud_audio()) << "an adequate encoder keeps the audio here";
  mark_encoder_slow();
  EXPECT_TRUE(wants_cloud_audio());
  set_choice(CloudAudioChoice::Local, 1);
  EXPECT_FALSE(wants_cloud_audio());

  kavrel::testing::CapturedLog log(log::Level::info);
  EXPECT_TRUE(set_developer_override(true));
  EXPECT_FALSE(set_developer_override(true));
  EXPECT_EQ(count(log, "[ASR] cloud audio developer override -> force"), 1U);
  // Only a build with the development doors lets the override stand in for consent.
  if (!override_bypasses_consent()) {
    EXPECT_FALSE(wants_cloud_audio()) << "the player chose local; the override must not send audio";
    return;
  }
  EXPECT_TRUE(wants_cloud_audio());
  set_failure_hold("network");
  EXPECT_FALSE(wants_cloud_audio()) << "forced, the gateway must still be usable";
}

TEST_F(CloudAudio, OneOfferPerSessionThroughTheHook) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints{"http://127.0.0.1:9", "ws://127.0.0.1:9/v1/stream"}));
  std::vector<std::pair<std::string, bool>> offers;
  install_offer_hook(std::make_shared<const OfferHook>(
      [&](std::string_view reason, bool before) { offers.emplace_back(reason, before); }));
  auto runtime = std::make_shared<qwen::QwenRuntimeState>();

  on_engine_start(runtime);
  EXPECT_TRUE(offers.empty()) << "no reason: no offer";

  kavrel::testing::CapturedLog log(log::Level::info);
  on_encoder_measured_slow();
  on_encoder_measured_slow();
  EXPECT_EQ(offers, (std::vector<std::pair<std::string, bool>>{{"slow_encoder", false}}));
  EXPECT_EQ(count(log, "[ASR] the local encoder measured slow; recorded for this device"), 1U);
  EXPECT_EQ(count(log, "[ASR] cloud audio offered (slow_encoder)"), 1U);

  // A new engine start may offer again; one after a pre-start offer does not.
  on_engine_start(runtime);
  EXPECT_EQ(offers.size(), 2U);
  set_pre_start_offered(true);
  on_engine_start(runtime);
  EXPECT_EQ(offers.size(), 2U);

  announce_offer("busy_vram", true);
  EXPECT_EQ(offers.back(), (std::pair<std::string, bool>{"busy_vram", true}));
  EXPECT_TRUE(log.contains("[ASR] cloud audio offered (busy_vram, before the start)"));

  // Decided or forced: no offer.
  set_choice(CloudAudioChoice::Local, 1);
  clear_offered();
  EXPECT_FALSE(maybe_offer());
  set_choice(CloudAudioChoice::Undecided, 1);
  set_developer_override(true);
  EXPECT_FALSE(claim_offer_reason());
}

TEST_F(CloudAudio, TheSwitchRunsOnceOnItsOwnThreadForAnotherInstalledBackend) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> moves;
  bool release = false;
  set_audio_mover([&](const std::shared_ptr<qwen::QwenRuntimeState>&, std::string_view trigger) {
    std::unique_lock held(lock);
    moves.emplace_back(trigger);
    cv.notify_all();
    cv.wait(held, [&] { return release; });
  });
  auto runtime = std::make_shared<qwen::QwenRuntimeState>();
  make_wanted_with_cloud_choice();

  EXPECT_FALSE(spawn_audio_switch(runtime, "session_start")) << "no backend installed";
  runtime->publish_backend(std::make_shared<NamedBackend>("qwen3-asr-vulkan"));
  on_engine_start(runtime);
  {
    std::unique_lock held(lock);
    cv.wait(held, [&] { return !moves.empty(); });
  }
  EXPECT_EQ(moves, std::vector<std::string>{"session_start"});
  EXPECT_FALSE(spawn_audio_switch(runtime, "slow_encoder")) << "one switch at a time";
  {
    std::lock_guard held(lock);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 60000 && switch_in_flight(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(switch_in_flight());

  runtime->publish_backend(std::make_shared<NamedBackend>(std::string(kCloudAudioModelId)));
  EXPECT_FALSE(spawn_audio_switch(runtime, "slow_encoder")) << "already on the route";
}

TEST_F(CloudAudio, ARunStartDropsACloudAudioBackendThatIsNoLongerWanted) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  qwen::QwenRuntimeState runtime;
  runtime.publish_backend(std::make_shared<NamedBackend>(std::string(kCloudAudioModelId)));
  make_wanted_with_cloud_choice();
  EXPECT_FALSE(drop_unwanted_backend(runtime)) << "still wanted";
  kavrel::testing::CapturedLog log(log::Level::info);
  set_choice(CloudAudioChoice::Local, 1);
  EXPECT_TRUE(drop_unwanted_backend(runtime));
  EXPECT_FALSE(runtime.has_backend());
  EXPECT_TRUE(log.contains("[ASR] cloud audio not wanted for this start; the tier decision plans again"));

  runtime.publish_backend(std::make_shared<NamedBackend>("qwen3-asr-vulkan"));
  EXPECT_FALSE(drop_unwanted_backend(runtime)) << "a local backend stays";
}

TEST_F(CloudAudio, PreStartOfferOutcomes) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints{"http://127.0.0.1:9", "ws://127.0.0.1:9/v1/stream"}));
  std::vector<bool> before_start;
  install_offer_hook(std::make_shared<const OfferHook>(
      [&](std::string_view, bool before) { before_start.push_back(before); }));
  const auto start = begin_session_epoch();
  const auto never = [] { return false; };

  // Without a standing reason the machine's load is measured: room gives no reason to offer, a
  // short video memory does.
  load_check::LoadSample sample;
  sample.gpu_known = true;
  sample.free_vram_mb = 6000;
  sample.cpu_known = true;
  sample.cpu_others = 12.5F;
  sample.processors = 8;
  load_check::set_sampler([&](std::uint64_t) { return sample; });
  {
    kavrel::testing::CapturedLog forecast(log::Level::info);
    EXPECT_EQ(prestart_offer(start, false, never), PreStartOutcome::NoOffer) << "no reason";
    EXPECT_TRUE(forecast.contains("[ASR] pre-start forecast: room (free_vram_mb=Some(6000) demand_mb=1024 "
                                  "gpu_others_pct=None cpu_busy_pct=Some(13.0) logical_cpus=8)"));
    sample.free_vram_mb = 300;
    (void)prestart_offer(start, true, never);
    EXPECT_TRUE(forecast.contains("[ASR] pre-start forecast: busy_vram (free_vram_mb=Some(300) demand_mb=0 "));
    EXPECT_EQ(busy_kind(), BusyKind::BusyVram);
  }
  load_check::set_sampler(std::nullopt);
  before_start.clear();
  mark_encoder_slow();
  set_choice(CloudAudioChoice::Local, 1);
  EXPECT_EQ(prestart_offer(start, false, never), PreStartOutcome::Skipped);
  set_choice(CloudAudioChoice::Cloud, 1);
  EXPECT_EQ(prestart_offer(start, false, never), PreStartOutcome::NoOffer) << "decided: nothing to ask";
  set_choice(CloudAudioChoice::Undecided, 1);
  EXPECT_EQ(prestart_offer(start, false, [] { return true; }), PreStartOutcome::Cancelled);
  EXPECT_EQ(prestart_offer(start - 1, false, never), PreStartOutcome::Cancelled) << "an older start";
  EXPECT_TRUE(before_start.empty());

  kavrel::testing::CapturedLog log(log::Level::info);
  EXPECT_EQ(prestart_offer(start, false, never), PreStartOutcome::Offered);
  EXPECT_EQ(before_start, std::vector<bool>{true});
  EXPECT_TRUE(log.contains("[ASR] pre-start cloud audio offer: Offered (choice undecided)"));
  // The engine start of the same session does not offer again.
  on_engine_start(std::make_shared<qwen::QwenRuntimeState>());
  EXPECT_EQ(before_start.size(), 1U);
}

// Nobody answers the question: the offer returns as soon as it is put (a start that waited for the
// answer would block here), and an answer that comes later is an ordinary change of the choice that
// makes the route wanted.
TEST_F(CloudAudio, APreStartOfferNeverHoldsTheStartForItsAnswer) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints{"http://127.0.0.1:9", "ws://127.0.0.1:9/v1/stream"}));
  mark_encoder_slow();
  std::atomic<int> offers{0};
  install_offer_hook(std::make_shared<const OfferHook>([&](std::string_view, bool before) {
    EXPECT_TRUE(before);
    ++offers;
  }));
  const auto start = begin_session_epoch();
  EXPECT_EQ(prestart_offer(start, true, [] { return false; }), PreStartOutcome::Offered);
  EXPECT_EQ(offers.load(), 1);
  EXPECT_FALSE(wants_cloud_audio()) << "undecided";
  {
    std::lock_guard lock(pre_start_lock());
    EXPECT_TRUE(set_choice(CloudAudioChoice::Cloud, 1));
  }
  EXPECT_TRUE(wants_cloud_audio());
}

TEST_F(CloudAudio, TheLastFallBackIsReportedUntilTheNextEngineStart) {
  EXPECT_FALSE(fallback_diagnostic());
  record_fallback("gateway_lost", "local");
  EXPECT_EQ(fallback_diagnostic(), "cloud_audio_fallback=gateway_lost->local");
  on_engine_start(std::make_shared<qwen::QwenRuntimeState>());
  EXPECT_FALSE(fallback_diagnostic());
}

}  // namespace
}  // namespace kavrel::asr::cloud::audio
