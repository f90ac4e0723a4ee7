/*
 * Tests the state behind the choice between cloud and local speech recognition: settings and
 * override words, the cached availability verdict, the GPU class, the notice file and the hook
 * that wakes the tier task. Most of this state belongs to the process, so the fixtures undo what
 * their tests set, and tests put fakes in place through setters instead of using a network or a
 * real GPU. A check marks the verdict as Checking under a new generation number, and its result is
 * accepted only while that number is current. Verdicts expire by age, which the tests produce by
 * recording them with time points in the past.
 */
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "engine/asr/cloud/recheck.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "core/endpoints/endpoints.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/gpu_probe.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::asr::cloud {
namespace {

using namespace std::chrono_literals;
using availability::Verdict;

class RouteStateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Clears the verdict, any kept session and the account failure flag.
    availability::reset_and_wake();
    // The starters are lambdas, some holding references to locals of a test, so none may remain
    // installed for the next one.
    availability::set_check_starter(nullptr);
    set_route_settings({});
    set_recognizer_present(false);
    set_speech_gateway(std::nullopt);
    availability::set_gpu_probe(std::nullopt);
    notice::set_folder(std::nullopt);
  }
};

TEST_F(RouteStateTest, StartPreferenceParsesIgnoringCaseAndRefusesOthers) {
  struct Row {
    std::string_view text;
    std::optional<StartPreference> want;
  };
  // Empty text counts as the default. Blanks are not trimmed here, so " local" is refused, unlike
  // the route override words in the next test.
  for (const Row& r : {Row{"", StartPreference::Default}, Row{"DEFAULT", StartPreference::Default},
                       Row{"Cloud", StartPreference::Cloud}, Row{"local", StartPreference::Local},
                       Row{"remote", std::nullopt}, Row{" local", std::nullopt}}) {
    EXPECT_EQ(parse_start_preference(r.text), r.want) << r.text;
  }
}

TEST_F(RouteStateTest, RouteOverrideWordsAreTrimmedAndLowerCased) {
  struct Row {
    std::string_view word;
    std::uint8_t want;
  };
  // The numbers are 0 for auto, 1 for cloud, 2 for local and 3 for a word that is not understood.
  // An empty word gives 3, not 0, and "forcecloud" fails because the separator is required.
  for (const Row& r : {Row{"auto", 0}, Row{"Force-Cloud", 1}, Row{"force_cloud", 1}, Row{"CLOUD", 1},
                       Row{"  local \t", 2}, Row{"force-local", 2}, Row{"forcecloud", 3}, Row{"", 3},
                       Row{"remote", 3}}) {
    EXPECT_EQ(cloud_runtime::parse_route_override(r.word), r.want) << r.word;
  }
}

TEST_F(RouteStateTest, AFailureRecordReadsBackWithItsWallClockTime) {
  availability::FailureSlot slot;
  EXPECT_EQ(slot.read(), std::nullopt);
  // The record takes its own time from the system clock, so the test reads that clock before and
  // after and expects a value in between, both ends included.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  availability::record_failure(slot, "node_error", 30);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  auto got = slot.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reason, "node_error");
  EXPECT_EQ(got->hold_s, 30u);
  EXPECT_GE(got->at_ms, static_cast<std::uint64_t>(before));
  EXPECT_LE(got->at_ms, static_cast<std::uint64_t>(after));
  slot.clear();
  EXPECT_EQ(slot.read(), std::nullopt);
}

TEST_F(RouteStateTest, CloudNoticesGoToTheInstalledSinkAndAreLogged) {
  testing::CapturedLog log(log::Level::info);
  std::vector<CloudNoticeKind> seen;
  notice::emit_cloud_notice(CloudNoticeKind::Restored);  // no sink: only logged
  notice::install_host_sink(
      std::make_shared<const notice::NoticeSink>([&seen](CloudNoticeKind k) { seen.push_back(k); }));
  // An empty notice is neither passed on nor logged, which is why four calls leave three log
  // lines.
  notice::emit_cloud_notice(std::nullopt);
  notice::emit_cloud_notice(CloudNoticeKind::Reconnecting);
  notice::emit_cloud_notice(CloudNoticeKind::LocalFallback);
  // The sink writes into the local vector seen, so it is removed before the vector goes away.
  notice::install_host_sink(nullptr);
  EXPECT_EQ(seen, (std::vector<CloudNoticeKind>{CloudNoticeKind::Reconnecting, CloudNoticeKind::LocalFallback}));
  std::size_t lines = 0;
  for (const auto& line : log.snapshot()) lines += line.find("[ASR] cloud notice: ") != std::string::npos;
  EXPECT_EQ(lines, 3u);
  EXPECT_TRUE(log.contains("[ASR] cloud notice: Restored"));
}

TEST_F(RouteStateTest, TheGatewayIsConfiguredByTheEndpointSet) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // The first address alone does not configure the gateway; the second, the WebSocket address,
  // must be filled in as well.
  ASSERT_EQ(host::set_endpoint_override(SdkEndpoints{"http://127.0.0.1:9", ""}), std::nullopt);
  EXPECT_FALSE(cloud_runtime::gateway_configured());
  ASSERT_EQ(host::set_endpoint_override(SdkEndpoints{"http://127.0.0.1:9", "ws://127.0.0.1:9/v1/stream"}),
            std::nullopt);
  EXPECT_TRUE(cloud_runtime::gateway_configured());
  // The fixture does not undo the endpoint override, so the test has to.
  host::set_endpoint_override(std::nullopt);
}

TEST_F(RouteStateTest, VerdictExpiryFollowsItsKind) {
  // Taken once for all rows. The later reads use the real clock, so the ages come out slightly
  // larger than written, and each row keeps at least a second's distance from its limit.
  const auto now = Clock::now();
  struct Row {
    std::function<void()> record;
    Verdict::Kind want;
  };
  // The lifetime depends on the kind and, for failures, on the reason: a check still counts after
  // 10 s but not after 31 s, a network failure ends between 10 s and 16 s, and a quota failure
  // between 50 s and 61 s. An available verdict still holds after 500 s.
  const Row rows[] = {
      {[&] { availability::record_checking(now - 10s); }, Verdict::Kind::Checking},
      {[&] { availability::record_checking(now - 31s); }, Verdict::Kind::None},
      {[&] { availability::record_failed("network", now - 10s); }, Verdict::Kind::Failed},
      {[&] { availability::record_failed("network", now - 16s); }, Verdict::Kind::None},
      {[&] { availability::record_failed("quota", now - 50s); }, Verdict::Kind::Failed},
      {[&] { availability::record_failed("quota", now - 61s); }, Verdict::Kind::None},
      {[&] { availability::record_available(now - 500s); }, Verdict::Kind::Available},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    rows[i].record();
    EXPECT_EQ(availability::cached_verdict_now().kind, rows[i].want) << "row " << i;
  }
  // The raw cache answers the age of what it holds.
  availability::record_available(now - 120s);
  // Passing the same now makes the age exactly 120 s, with no tolerance needed.
  const auto raw = availability::cached_verdict(now);
  EXPECT_EQ(raw.kind, Verdict::Kind::Available);
  EXPECT_EQ(raw.age, std::chrono::duration_cast<Clock::duration>(120s));
}

TEST_F(RouteStateTest, StatusLabelNeedsAssistPermissionAndAConfiguredRecognizer) {
  EXPECT_EQ(availability::status_label(true), "unavailable");  // no recognizer in the engine
  set_recognizer_present(true);
  set_speech_gateway("http://127.0.0.1:1");
  EXPECT_EQ(availability::status_label(false), "unavailable");
  // Without any verdict the label is already "busy", and an available verdict does not change it.
  EXPECT_EQ(availability::status_label(true), "busy");
  availability::record_available(Clock::now());
  EXPECT_EQ(availability::status_label(true), "busy");
  // Reasons are compared with their case, so "Auth" is not "auth" and gets the general label
  // "busy".
  for (const auto& [reason, label] : {std::pair{"network", "network"}, std::pair{"auth", "unavailable"},
                                      std::pair{"quota", "unavailable"}, std::pair{"no_token", "unavailable"},
                                      std::pair{"capacity", "busy"}, std::pair{"Auth", "busy"}}) {
    availability::record_failed(reason, Clock::now());
    EXPECT_EQ(availability::status_label(true), label) << reason;
  }
  // The last stored reason gives "busy", so the change to "unavailable" comes from the hold alone.
  set_account_hold(true);
  EXPECT_EQ(availability::status_label(true), "unavailable");
  auto s = route_settings();
  // The switch is looked at before the hold: with both in effect the label is "off".
  s.cloud_assist_enabled = false;
  set_route_settings(s);
  EXPECT_EQ(availability::status_label(true), "off");
}

TEST_F(RouteStateTest, NoCheckStartsWithoutTheCloudRecognizer) {
  // Neither a recognizer nor a starter is set at this point.
  EXPECT_FALSE(availability::spawn_cloud_first_check(true, 8, true));
  EXPECT_EQ(availability::cached_verdict_now().kind, Verdict::Kind::None) << "nothing was marked as checking";
  std::vector<availability::CheckRequest> asked;
  availability::set_check_starter([&](const availability::CheckRequest& r) {
    asked.push_back(r);
    return true;
  });
  const auto before = availability::verdict_generation();
  EXPECT_TRUE(availability::spawn_cloud_first_check(false, 3, true));
  ASSERT_EQ(asked.size(), 1U);
  // The request carries the generation that the check will have to present with its result, one
  // higher than before the call.
  EXPECT_EQ(asked[0].generation, before + 1);
  EXPECT_FALSE(asked[0].cpu_only);
  EXPECT_EQ(asked[0].timeout_s, 3U);
  EXPECT_TRUE(asked[0].notice);
  EXPECT_EQ(availability::cached_verdict_now().kind, Verdict::Kind::Checking);
  // A running check is fresh: no second one starts.
  EXPECT_FALSE(availability::spawn_cloud_first_check(false, 3, false));
  EXPECT_EQ(asked.size(), 1U);
}

TEST_F(RouteStateTest, AStarterThatCannotStartStoresTheSpawnFailure) {
  availability::set_check_starter([](const availability::CheckRequest&) { return false; });
  EXPECT_FALSE(availability::spawn_cloud_first_check(false, 8, false));
  const Verdict v = availability::cached_verdict_now();
  // The refusal replaces the Checking state; otherwise the verdict would claim a running check
  // until it expired.
  EXPECT_EQ(v.kind, Verdict::Kind::Failed);
  EXPECT_EQ(v.reason, "spawn");
}

// A kept session stand-in that tells when it is dropped.
struct DropFlag {
  // Shared with the deleter, so the flag can still be written if the session outlives this object.
  std::shared_ptr<bool> dropped = std::make_shared<bool>(false);
  availability::KeptSession session() const {
    auto flag = dropped;
    // The int is a dummy with an address of its own. The pointer must not be null, since a smart
    // pointer does not call its deleter for null.
    return availability::KeptSession(new int(0), [flag](void* p) {
      *flag = true;
      delete static_cast<int*>(p);
    });
  }
};

TEST_F(RouteStateTest, OnlyTheCurrentCheckStoresItsResultAndKeepsItsSession) {
  // Claims success but runs nothing, so the verdict stays at Checking and the test can deliver the
  // result itself.
  availability::set_check_starter([](const availability::CheckRequest&) { return true; });
  ASSERT_TRUE(availability::spawn_cloud_first_check(false, 8, false));
  const auto gen = availability::verdict_generation();

  // An outdated check's session is dropped and the verdict stays as it is.
  DropFlag stale;
  // The session is handed over even when the result is refused, so the refusing call must destroy
  // it; the test holds no other copy.
  EXPECT_FALSE(availability::store_check_result(gen - 1, std::nullopt, stale.session()));
  EXPECT_TRUE(*stale.dropped);
  EXPECT_EQ(availability::cached_verdict_now().kind, Verdict::Kind::Checking);

  DropFlag kept;
  EXPECT_TRUE(availability::store_check_result(gen, std::nullopt, kept.session()));
  EXPECT_FALSE(*kept.dropped);
  EXPECT_EQ(availability::cached_verdict_now().kind, Verdict::Kind::Available);

  // Taking the session leaves the verdict; a second take finds nothing.
  auto taken = availability::take_kept_session();
  EXPECT_TRUE(taken);
  EXPECT_FALSE(availability::take_kept_session());
  EXPECT_EQ(availability::cached_verdict_now().kind, Verdict::Kind::Available);
  taken.reset();
  EXPECT_TRUE(*kept.dropped);
}

TEST_F(RouteStateTest, EveryReplacementClosesTheKeptSession) {
  struct Row {
    const char* name;
    std::function<void()> replace;
    Verdict::Kind after;
    bool generation_moves;
  };
  // An expiry drops the verdict and its session but leaves the generation alone; the other four
  // replacements move it, so a check still running can no longer store its result. An age limit of
  // 0 s expires any available verdict.
  const Row rows[] = {
      {"forget", [] { availability::forget_verdict(); }, Verdict::Kind::None, true},
      {"reset", [] { availability::reset_and_wake(); }, Verdict::Kind::None, true},
      {"store failure", [] { availability::record_failed("quota", Clock::now()); }, Verdict::Kind::Failed, true},
      {"store available", [] { availability::record_available(Clock::now()); }, Verdict::Kind::Available, true},
      {"expire at its age", [] { availability::expire_available(0s); }, Verdict::Kind::None, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    availability::set_check_starter([](const availability::CheckRequest&) { return true; });
    // Removes the verdict left by the previous row, so that a fresh one cannot keep the next check
    // from starting.
    availability::forget_verdict();
    ASSERT_TRUE(availability::spawn_cloud_first_check(false, 8, false));
    DropFlag kept;
    ASSERT_TRUE(availability::store_check_result(availability::verdict_generation(), std::nullopt, kept.session()));
    // Read after the result is stored, so that a change seen below comes from the replacement and
    // not from the check.
    const auto gen = availability::verdict_generation();
    r.replace();
    EXPECT_TRUE(*kept.dropped);
    EXPECT_EQ(availability::cached_verdict_now().kind, r.after);
    EXPECT_EQ(availability::verdict_generation() != gen, r.generation_moves);
  }
}

TEST_F(RouteStateTest, SessionStartForgetsOnlyAFailureAndExpiryOnlyAnOldAvailableVerdict) {
  availability::record_failed("capacity", Clock::now());
  const auto gen = availability::verdict_generation();
  // Forgets the failure without moving the generation, unlike forget_verdict().
  availability::invalidate_cached_verdict();
  EXPECT_EQ(availability::cached_verdict_now().kind, Verdict::Kind::None);
  EXPECT_EQ(availability::verdict_generation(), gen);

  availability::record_available(Clock::now() - 100s);
  // An available verdict survives this call, even one 100 s old; it goes through
  // expire_available() once its age passes the given limit, as the 121 s case shows.
  availability::invalidate_cached_verdict();
  EXPECT_EQ(availability::cached_verdict_now().kind, Verdict::Kind::Available);
  availability::expire_available(120s);
  EXPECT_EQ(availability::cached_verdict_now().kind, Verdict::Kind::Available) << "100 s old";
  availability::record_available(Clock::now() - 121s);
  availability::expire_available(120s);
  EXPECT_EQ(availability::cached_verdict_now().kind, Verdict::Kind::None);

  // Gives access to the shared atomic flag itself, so assigning to the result sets it for the
  // whole process.
  availability::account_failure() = true;
  availability::reset_and_wake();
  EXPECT_FALSE(availability::account_failure().load());
}

TEST_F(RouteStateTest, TheCloudIsConfiguredOnlyWithAGatewayTheSwitchOnAndNoLocalOverride) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  EXPECT_FALSE(is_configured()) << "no recognizer";
  // The conditions are met one after another, so each failed check points at the one that is still
  // absent.
  set_recognizer_present(true);
  ASSERT_EQ(host::set_endpoint_override(SdkEndpoints{"http://127.0.0.1:9", ""}), std::nullopt);
  EXPECT_FALSE(is_configured()) << "no gateway";
  ASSERT_EQ(host::set_endpoint_override(SdkEndpoints{"http://127.0.0.1:9", "ws://127.0.0.1:9/v1/stream"}),
            std::nullopt);
  EXPECT_TRUE(is_configured());
  EXPECT_EQ(route_settings().route_override, RouteOverride::Auto) << "an override never set becomes auto";
  auto s = route_settings();
  s.route_override = RouteOverride::Local;
  set_route_settings(s);
  EXPECT_FALSE(is_configured());
  // Asking for the cloud by override does not outweigh the switch: with cloud assist off the cloud
  // counts as not configured.
  s.route_override = RouteOverride::Cloud;
  s.cloud_assist_enabled = false;
  set_route_settings(s);
  EXPECT_FALSE(is_configured());
  host::set_endpoint_override(std::nullopt);
}

TEST_F(RouteStateTest, GpuClassFollowsTheProbe) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  using availability::EncoderGpuClass;
  using kavrel::testing::gpu_probe;
  const std::string intel = "Intel(R) UHD Graphics 630";
  struct Row {
    const char* name;
    availability::GpuProbe probe;
    EncoderGpuClass want;
  };
  // The rows fix the order of the rules. Less than 1 GiB or an integrated name gives Integrated
  // unless the probe is exempt; then less than 4.5 GiB gives Small, and only after that does a
  // failed validation count. An exempt GPU skips the first rule but not the size rule, so 1 GiB
  // less one byte becomes Small. The bound is 4.5 * 1,073,741,824 = 4,831,838,208 bytes, and
  // exactly that much is Capable.
  const Row rows[] = {
      // This platform's identity: nothing known, so only the validation verdict decides.
      {"nothing known", gpu_probe({}), EncoderGpuClass::Capable},
      {"nothing known, validation failed", kavrel::testing::failed_gpu(), EncoderGpuClass::FailedValidation},
      {"under 1 GiB", gpu_probe({.vram_total = kGiB - 1}), EncoderGpuClass::Integrated},
      {"under 1 GiB, exempt", gpu_probe({.vram_total = kGiB - 1, .exempt = true}), EncoderGpuClass::Small},
      {"integrated name, plenty of memory", gpu_probe({.vram_total = 16 * kGiB, .name = intel}),
       EncoderGpuClass::Integrated},
      {"integrated name, exempt", gpu_probe({.vram_total = 16 * kGiB, .name = intel, .exempt = true}),
       EncoderGpuClass::Capable},
      {"4 GiB", gpu_probe({.vram_total = 4 * kGiB}), EncoderGpuClass::Small},
      {"4 GiB, validation failed", gpu_probe({.vram_total = 4 * kGiB, .validation_failed = true}),
       EncoderGpuClass::Small},
      {"exactly 4.5 GiB", gpu_probe({.vram_total = 4'831'838'208ull}), EncoderGpuClass::Capable},
      {"one byte under 4.5 GiB", gpu_probe({.vram_total = 4'831'838'207ull}), EncoderGpuClass::Small},
  };
  for (const Row& r : rows) {
    availability::set_gpu_probe(r.probe);
    EXPECT_EQ(availability::encoder_gpu_class(), r.want) << r.name;
  }
}

TEST(GpuNames, IntegratedAdaptersAreRecognisedByName) {
  struct Row {
    const char* name;
    bool integrated;
  };
  // The maker's name does not settle it: Intel Arc is not integrated, and a Radeon name with
  // "Graphics" is, unless it also carries a model such as RX 6800 XT. Case and outer blanks are
  // ignored, and an empty name is not integrated.
  for (const Row& r : {Row{"Intel(R) UHD Graphics 630", true}, Row{"Intel HD Graphics 520", true},
                       Row{"  intel iris xe  ", true}, Row{"Intel Arc A770", false},
                       Row{"AMD Radeon(TM) Graphics", true}, Row{"AMD Radeon RX 6800 XT Graphics", false},
                       Row{"Radeon", false}, Row{"NVIDIA GeForce RTX 4070", false}, Row{"", false}})
    EXPECT_EQ(availability::integrated_gpu_name(r.name), r.integrated) << '"' << r.name << '"';
}

TEST_F(RouteStateTest, CloudAssistIsWantedForEveryClassButCapable) {
  struct Row {
    StartPreference preference;
    bool enabled;
    availability::GpuProbe probe;
    bool wanted;
  };
  // An empty probe classes as Capable and a failed one as FailedValidation, so the two differ in
  // the validation alone.
  const availability::GpuProbe failed = kavrel::testing::failed_gpu();
  const availability::GpuProbe capable = kavrel::testing::gpu_probe({});
  // The Local preference and the switch being off each rule out assistance even for a failed GPU.
  // With a capable GPU the default preference does not want it either.
  for (const Row& r : {Row{StartPreference::Local, true, failed, false}, Row{StartPreference::Default, true, failed, true},
                       Row{StartPreference::Cloud, true, failed, true}, Row{StartPreference::Default, false, failed, false},
                       Row{StartPreference::Default, true, capable, false}}) {
    set_start_preference(r.preference);
    set_cloud_assist_enabled(r.enabled);
    availability::set_gpu_probe(r.probe);
    EXPECT_EQ(availability::cloud_assist_wanted(), r.wanted)
        << start_preference_name(r.preference) << " enabled=" << r.enabled;
  }
}

// Returns an empty string for a file that cannot be opened, so a comparison with the expected text
// fails instead of throwing.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(RouteStateTest, NoticeFileRoundTripsInItsFixedForm) {
  auto dir = testing::TempDir::create().value();
  // The test does not create this subfolder, so the first write has to.
  notice::set_folder(dir.path() / "kavrel");
  // No file exists yet, and that reads as the defaults rather than as an error.
  EXPECT_FALSE(notice::load_notice_state().hardware_default_shown);
  notice::mark_hardware_default_shown();
  const auto path = *notice::notice_path();
  // Compares the whole text: two blanks of indent, this order of fields and no line break at the
  // end.
  EXPECT_EQ(read_all(path),
            "{\n  \"schema_version\": 1,\n  \"shown\": false,\n  \"shown_at\": null,\n  \"hardware_default_shown\": true\n}");
  EXPECT_TRUE(notice::load_notice_state().hardware_default_shown);
  // Rewrites the file with a time of showing and must keep the hardware flag set before, which is
  // checked below.
  notice::mark_shown();
  const auto shown = notice::load_notice_state();
  ASSERT_TRUE(shown.shown_at);
  // The time is written in UTC with a numeric offset, not with a "Z".
  EXPECT_TRUE(shown.shown_at->ends_with("+00:00")) << *shown.shown_at;
  EXPECT_TRUE(shown.hardware_default_shown);
  // Removes the file itself instead of writing defaults into it.
  notice::reset_notice();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RouteStateTest, AFaultyNoticeFileReadsAsDefaults) {
  auto dir = testing::TempDir::create().value();
  notice::set_folder(dir.path());
  // A doubled key, a number in place of a boolean, an array at the top and a cut-off object each
  // make the file read as defaults, even where the flag itself says true.
  for (std::string_view text : {"{\"hardware_default_shown\": true, \"hardware_default_shown\": true}",
                                "{\"hardware_default_shown\": 1}", "[true]", "{\"hardware_default_shown\": true"}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read.
    std::ofstream(*notice::notice_path()) << text;
    EXPECT_FALSE(notice::load_notice_state().hardware_default_shown) << text;
  }
  // An unknown field alone does not make the file faulty.
  std::ofstream(*notice::notice_path()) << R"({"hardware_default_shown": true, "other": 3})";
  EXPECT_TRUE(notice::load_notice_state().hardware_default_shown);
}

TEST_F(RouteStateTest, TierHookCountsItsWorkAndRunsTheLatestHook) {
  std::vector<std::function<void()>> spawned;
  // Collects the work instead of running it, so the test can look at the count between the notice
  // and the hook's run.
  tier_hook::set_spawner([&](std::function<void()> work) { spawned.push_back(std::move(work)); });
  tier_hook::install(nullptr);
  // The counter is shared by the process, so the checks below compare with its value at this point
  // instead of with 0.
  const auto before = tier_hook::tier_work();
  // With no hook installed there is nothing to spawn.
  tier_hook::notify();
  EXPECT_TRUE(spawned.empty());
  int first = 0;
  int second = 0;
  tier_hook::install([&] { ++first; });
  // Replaces the first hook rather than adding to it.
  tier_hook::install([&] {
    ++second;
    tier_hook::add_tier_work(-1);
  });
  tier_hook::notify();
  // The count rises at the notice, before the work has run, and the hook lowers it again when it
  // is done. Every installed hook has to do so, or the work would look pending for good.
  EXPECT_EQ(tier_hook::tier_work(), before + 1);
  ASSERT_EQ(spawned.size(), 1u);
  spawned[0]();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(tier_hook::tier_work(), before);
  // Hook and spawner refer to locals of this test, so both are removed here; the fixture does not
  // do it.
  tier_hook::install(nullptr);
  tier_hook::set_spawner(nullptr);
}

TEST_F(RouteStateTest, CloudAudioRecheckWithdrawsAnUnwantedRoute) {
  struct Backend : qwen::QwenBackend {
    // This engine id is what makes the backend count as the cloud route, although its model id is
    // that of a local-looking model.
    std::string engine_id() const override { return std::string(kCloudAudioModelId); }
    std::string model_id() const override { return "qwen3-asr-0.6b"; }
  };
  qwen::QwenRuntimeState runtime;
  // With no backend published there is nothing to drop, and the call says so with false.
  EXPECT_FALSE(audio::drop_unwanted_backend(runtime));
  runtime.publish_backend(std::make_shared<Backend>());
  EXPECT_TRUE(backend_is_cloud_route(runtime));
  EXPECT_TRUE(audio::drop_unwanted_backend(runtime));
  EXPECT_FALSE(runtime.has_backend());
}

// The re-check of the availability after a failure: its delay, and whether it wakes the tier task
// once the failure's hold has run out.
class CloudRecheck : public ::testing::Test {
 protected:
  void SetUp() override {
    tier_hook::set_spawner([this](std::function<void()> work) { woken_.push_back(std::move(work)); });
    // Does nothing but give back the count, as a tier hook must.
    tier_hook::install([] { tier_hook::add_tier_work(-1); });
    // Reads busy_ at each call, so a test can change the answer by setting the member.
    tier_hook::set_query_state([this] { return busy_; });
  }
  void TearDown() override {
    // Runs the collected work so that each notice's count is given back. The hook is still
    // installed at this point.
    for (auto& work : woken_) work();
    availability::forget_verdict();
    tier_hook::install(nullptr);
    tier_hook::set_spawner(nullptr);
    tier_hook::set_query_state(nullptr);
  }

  bool busy_ = true;
  std::vector<std::function<void()>> woken_;
};

TEST_F(CloudRecheck, ANetworkFailureIsLookedAtAgainSoonerThanOthers) {
  const struct {
    Verdict verdict;
    Clock::duration delay;
  } cases[] = {
      {{Verdict::Kind::Failed, 0s, "network"}, 15s},
      {{Verdict::Kind::Failed, 0s, "quota"}, 60s},
      {{Verdict::Kind::Failed, 0s, "auth"}, 60s},
      {{Verdict::Kind::Available, 0s, ""}, 60s},
      {{Verdict::Kind::None, 0s, ""}, 60s},
  };
  // The delays match how long such failures are held: 15 s for the network and 60 s for the rest.
  // A verdict that is no failure also gets 60 s.
  for (const auto& c : cases) EXPECT_EQ(availability::recheck_delay(c.verdict), c.delay) << c.verdict.reason;
}

TEST_F(CloudRecheck, WakesTheTierTaskOnlyForABusySessionWithoutAFreshVerdict) {
  const auto now = Clock::now();
  const struct {
    const char* why;
    bool busy;
    std::function<void()> cache;
    bool woken;
  } cases[] = {
      {"the failure's hold ran out", true, [&] { availability::record_failed("network", now - 16s); }, true},
      {"nothing cached", true, [] { availability::forget_verdict(); }, true},
      {"a fresh failure", true, [&] { availability::record_failed("network", now - 10s); }, false},
      {"the cloud answered meanwhile", true, [&] { availability::record_available(now); }, false},
      {"no session is busy", false, [&] { availability::record_failed("quota", now - 61s); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    busy_ = c.busy;
    c.cache();
    // The vector keeps growing over the cases, so each one counts just what it added.
    const std::size_t before = woken_.size();
    EXPECT_EQ(availability::recheck_after_hold(), c.woken);
    EXPECT_EQ(woken_.size() - before, c.woken ? 1u : 0u);
  }
}

TEST_F(CloudRecheck, TheThreadLooksAgainAfterItsDelay) {
  // At 20 s old the network failure no longer counts, and busy_ is still true, so both conditions
  // for waking the task hold.
  availability::record_failed("network", Clock::now() - 20s);
  // A delay of -1 s makes the whole wait (delay + 1 s) nothing.
  availability::recheck_thread(-1s);
  EXPECT_EQ(woken_.size(), 1u);
}

}  // namespace
}  // namespace kavrel::asr::cloud
