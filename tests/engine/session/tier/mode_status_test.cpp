// The recognition mode status, the decoder gate code, the low-capability notice and the warm-up stage.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/mode_selector.h"
#include "engine/asr/qwen/loader.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/session/tier/mode_status.h"
#include "engine/session/tier/tier_context.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/fresh_process.h"
#include "tests/support/common/gpu_probe.h"
#include "tier_test_support.h"

namespace kavrel::session::tier {
namespace {

namespace availability = asr::cloud::availability;

// Checks the mode status, the decoder gate code, the low-capability notice and the reported
// warm-up stage, which all read process-wide state. There is no fixture, so a test that changes a
// shared flag or the GPU lane sets it back before it ends. The notice can be sent only once per
// process and is therefore tested in a fresh one, where its flag is known to be unused.
TEST(ModeStatus, WithoutTheRunTimeTheLegacyModeRuns) {
  // A folder without the libraries (the build tree's own llama.cpp folder would be found otherwise).
  asr::qwen::loader::set_llama_runtime_dir("/nonexistent/kavrel-llama");
  records::ModelSettings settings;
  settings.asr_mode = "standard";
  settings.asr_backend = "auto";
  const auto text = json::to_text(mode_status(settings)).value();
  // The comparison is on the text, so key order and explicit nulls are fixed as well. The
  // configured mode stays standard while the running mode falls back to legacy, which lets a
  // reader see both the choice and why it is not in effect.
  EXPECT_EQ(text,
            R"({"mode":"legacy","configured_mode":"standard","session_tier":null,"backend":"auto",)"
            R"("switch_enabled":false,"switch_disabled_reason":"required components are missing",)"
            R"("reason_code":"no_runtime","reason_free_gb":null,"reason_needed_gb":null,"reason_total_gb":null,)"
            R"("reason_self_gb":null,"limited_mode":false,"available_modes":[)"
            R"({"id":"standard","label":"Standard","description":"Highest accuracy, with a slightly longer delay.","experimental":false},)"
            R"({"id":"legacy","label":"Legacy","description":"Faster response, and lighter on limited devices.","experimental":false}]})");

  struct Row {
    bool legacy;
    bool standard;
    std::optional<std::string> tier;
  };
  // Neither flag gives no tier, and legacy wins when both are set.
  for (const Row& r : {Row{false, false, std::nullopt}, Row{false, true, "standard"}, Row{true, true, "legacy"}}) {
    asr::g_session_tier_legacy = r.legacy;
    asr::g_session_tier_standard = r.standard;
    EXPECT_EQ(mode_status(settings).session_tier, r.tier);
  }
  // The flags are globals that later tests in this process would otherwise read.
  asr::g_session_tier_legacy = false;
  asr::g_session_tier_standard = false;
}

TEST(ModeStatus, DecoderGateFollowsTheFetchWhenNothingIsInstalled) {
  decoder_fetch_in_flight() = false;
  // With no decoder installed, the fetch switch is the only thing that differs between the two
  // answers.
  EXPECT_EQ(decoder_gate_code(), "QWEN_LOCAL_DECODER_REQUIRED");
  decoder_fetch_in_flight() = true;
  EXPECT_EQ(decoder_gate_code(), "QWEN_LOCAL_DECODER_DOWNLOADING");
  decoder_fetch_in_flight() = false;
}

// The notice's flag is kept for the life of the process: the test runs in a fresh one.
TEST(ModeStatus, LowCapabilityNoticeIsSentOncePerProcess) {
  kavrel::testing::expect_in_fresh_process([] {
    kavrel::testing::CapturedLog log(log::Level::info);
    auto sink = std::make_shared<tier_test::RecordingSink>();
    availability::set_gpu_probe(kavrel::testing::gpu_with_vram(2ull << 30));
    // A local start preference or cloud assist switched off sends nothing, whatever the hardware.
    asr::cloud::set_route_settings({.cloud_assist_enabled = true, .start_preference = asr::cloud::StartPreference::Local});
    // The GPU is already the weak one, so the silence here can only come from the route settings.
    note_low_capability(sink, true);
    asr::cloud::set_route_settings({.cloud_assist_enabled = false});
    note_low_capability(sink, true);
    // A capable GPU neither.
    asr::cloud::set_route_settings({});
    availability::set_gpu_probe(kavrel::testing::gpu_with_vram(8ull << 30));
    note_low_capability(sink, true);
    // The silent cases must not use up the one notice either; if they did, the event expected
    // below would never be sent.
    EXPECT_TRUE(sink->events().empty());

    availability::set_gpu_probe(kavrel::testing::gpu_with_vram(2ull << 30));
    note_low_capability(sink, false);
    // Conditions are unchanged from the call before, so the flag alone suppresses this one.
    note_low_capability(sink, false);
    ASSERT_EQ(sink->events().size(), 1U);
    EXPECT_EQ(sink->events()[0].first, "asr-hardware-limited");
    // The cloud is unavailable because this fresh process has configured neither a recognizer nor
    // a gateway.
    EXPECT_EQ(sink->events()[0].second,
              json::Value::parse(R"({"reason":"low_vram","cloud":"unavailable","running":"legacy"})"));
    EXPECT_TRUE(log.contains(
        R"([ASR-MODE] low-capability hardware: asr-hardware-limited {"reason":"low_vram","cloud":"unavailable","running":"legacy"})"));
    availability::set_gpu_probe(std::nullopt);
  });
}

TEST(ModeStatus, WarmUpStageIsTheProcessLanesReportedStage) {
  auto& lane = inference::runtime::process_gpu_lane();
  EXPECT_EQ(gpu_warmup_stage(), std::nullopt);
  {
    // While the lane is held, the holder's name is the stage. The guard gives the lane back at the
    // end of the block, and the stage goes with it.
    auto held = lane.acquire("voice");
    EXPECT_EQ(gpu_warmup_stage(), "voice");
  }
  EXPECT_EQ(gpu_warmup_stage(), std::nullopt);
  // A stage can also be reported while nobody holds the lane.
  lane.set_reported_stage("speech");
  EXPECT_EQ(gpu_warmup_stage(), "speech");
  // The lane is shared by the whole process, so a stage left here would show up in later tests.
  lane.set_reported_stage(std::nullopt);
}

}  // namespace
}  // namespace kavrel::session::tier
