// The "system-notification" payload as the page reads it: each shape the
// engine and the application send, written by the one builder.

#include "core/contract/system_notice.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::system_notice {
namespace {

// One fixed time shared by the table and the kept-aside test, so the expected strings can hold it
// as literal digits. At 1700000000123 it is far above the 32-bit limit of 4294967295, so a
// timestamp narrowed on its way into the payload would change the text.
constexpr std::uint64_t kAt = 1'700'000'000'123ULL;

// The notices use designated initializers, which must follow the declaration order of Notice's
// members, so reordering that struct stops this table from compiling. Members a case does not name
// keep their defaults: the first case sets no auto_dismiss and still expects "autoDismiss":true.
TEST(SystemNotice, EachShapeIsWrittenAsThePageReadsIt) {
  // The text holds the whole payload in compact form, so a key that should be left out fails the
  // comparison just as a wrong value does.
  struct Case {
    const char* name;
    Notice notice;
    const char* text;
  };
  // Expected keys stand in byte order, not in the order the members are set, because
  // nlohmann::json keeps object keys sorted. In the lane-waiting case "detailParams" comes before
  // "details", since the capital P sorts below the lowercase s. A new case has to be sorted the
  // same way or the dump will not match.
  const Case cases[] = {
      {"a message key with its detail key, gone after a while",
       {.id = "ocr-slow-read", .timestamp = kAt, .type = Type::Info, .message = "ocr_slow_read",
        .detail = "ocr_slow_read_overlay_detail", .dismiss_after_ms = 12000},
       R"({"autoDismiss":true,"detail":"ocr_slow_read_overlay_detail","dismissAfterMs":12000,"id":"ocr-slow-read",)"
       R"("message":"ocr_slow_read","notificationType":"info","timestamp":1700000000123})"},
      {"no detail and no delay of its own: both left out",
       {.id = "pipeline-error", .timestamp = kAt, .type = Type::Error, .message = "pipeline_audio_error"},
       R"({"autoDismiss":true,"id":"pipeline-error","message":"pipeline_audio_error","notificationType":"error",)"
       R"("timestamp":1700000000123})"},
      {"no detail, written as null",
       {.id = "cloud-asr-cloud_asr_restored", .timestamp = kAt, .type = Type::Info, .message = "cloud_asr_restored",
        .null_detail = true, .dismiss_after_ms = 4000},
       R"({"autoDismiss":true,"detail":null,"dismissAfterMs":4000,"id":"cloud-asr-cloud_asr_restored",)"
       R"("message":"cloud_asr_restored","notificationType":"info","timestamp":1700000000123})"},
      {"a detail wins over writing it null",
       {.id = "cloud-asr-cloud_asr_reconnecting", .timestamp = kAt, .type = Type::Warning,
        .message = "cloud_asr_reconnecting", .detail = "cloud_asr_reconnecting_detail", .null_detail = true,
        .dismiss_after_ms = 12000},
       R"({"autoDismiss":true,"detail":"cloud_asr_reconnecting_detail","dismissAfterMs":12000,)"
       R"("id":"cloud-asr-cloud_asr_reconnecting","message":"cloud_asr_reconnecting","notificationType":"warning",)"
       R"("timestamp":1700000000123})"},
      {"the values the texts name and the device switch it offers",
       {.id = "mic-voice-elsewhere", .timestamp = kAt, .type = Type::Warning, .message = "mic_voice_elsewhere",
        .detail = "mic_voice_elsewhere_detail",
        .detail_params = nlohmann::json{{"device", "Built-in"}, {"alternative", "Headset"}},
        .audio_fix = nlohmann::json{{"kind", "switch_device"}, {"stream", "mic"}, {"device", "Headset"},
                                    {"isDefault", false}},
        .dismiss_after_ms = 15000},
       R"({"audioFix":{"device":"Headset","isDefault":false,"kind":"switch_device","stream":"mic"},)"
       R"("autoDismiss":true,"detail":"mic_voice_elsewhere_detail",)"
       R"("detailParams":{"alternative":"Headset","device":"Built-in"},"dismissAfterMs":15000,)"
       R"("id":"mic-voice-elsewhere","message":"mic_voice_elsewhere","notificationType":"warning",)"
       R"("timestamp":1700000000123})"},
      {"the lane-waiting notice's detail under \"details\"",
       {.id = "asr-lane-waiting", .timestamp = kAt, .type = Type::Warning, .message = "asr_lane_waiting",
        .details = "asr_lane_waiting_cloud",
        .detail_params = nlohmann::json{{"languageCodes", "ja,ko"}, {"progress", "0"}}, .dismiss_after_ms = 15000},
       R"({"autoDismiss":true,"detailParams":{"languageCodes":"ja,ko","progress":"0"},)"
       R"("details":"asr_lane_waiting_cloud","dismissAfterMs":15000,"id":"asr-lane-waiting",)"
       R"("message":"asr_lane_waiting","notificationType":"warning","timestamp":1700000000123})"},
      {"a mismatch prompt's findings",
       {.id = "lang-mismatch-suspected", .timestamp = kAt, .type = Type::Warning,
        .message = "language_mismatch_suspected", .detail = "language_mismatch_overlay_detail",
        .mismatch = nlohmann::json{{"kind", "not_desktop_lang"}, {"finals", 3}}, .dismiss_after_ms = 12000},
       R"({"autoDismiss":true,"detail":"language_mismatch_overlay_detail","dismissAfterMs":12000,)"
       R"("id":"lang-mismatch-suspected","message":"language_mismatch_suspected",)"
       R"("mismatch":{"finals":3,"kind":"not_desktop_lang"},"notificationType":"warning",)"
       R"("timestamp":1700000000123})"},
      {"a sentence that stays until dismissed",
       {.id = "asr-model-missing", .timestamp = kAt, .type = Type::Error,
        .message = "No speech-recognition model is installed for German.",
        .detail = "This build has no speech-recognition model for this language.",
        .detail_params = nlohmann::json{{"languageCodes", "de"}, {"models", nlohmann::json::array()}},
        .auto_dismiss = false},
       R"({"autoDismiss":false,"detail":"This build has no speech-recognition model for this language.",)"
       R"("detailParams":{"languageCodes":"de","models":[]},"id":"asr-model-missing",)"
       R"("message":"No speech-recognition model is installed for German.","notificationType":"error",)"
       R"("timestamp":1700000000123})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json written = payload(c.notice);
    // Comparing the dump tells a key written as null from one left out: with null_detail set and
    // no detail the text has "detail":null, while the pipeline-error case has no such key.
    EXPECT_EQ(written.dump(), c.text);
    // Parsing the expected text back shows that the pieced-together raw strings form valid JSON,
    // and compares values apart from how dump lays them out.
    EXPECT_EQ(nlohmann::json::parse(c.text), written);
  }
}

// The last path component alone reaches the detail: /home/p/kavrel/settings.json.corrupt-1 becomes
// "The old file was kept as settings.json.corrupt-1". The notice has autoDismiss false and carries
// no dismissAfterMs.
TEST(SystemNotice, AKeptAsideFileIsAWarningThatStaysAndNamesTheOldFileNotItsPath) {
  const Notice notice =
      kept_aside("settings-kept-aside", "Your settings could not be read.", "/home/p/kavrel/settings.json.corrupt-1",
                 kAt);
  EXPECT_EQ(payload(notice).dump(),
            R"({"autoDismiss":false,"detail":"The old file was kept as settings.json.corrupt-1",)"
            R"("id":"settings-kept-aside","message":"Your settings could not be read.","notificationType":"warning",)"
            R"("timestamp":1700000000123})");
}

// Brackets the call between two readings of system_clock, which needs no fake clock but does rely
// on the wall clock not being set back while the test runs.
TEST(SystemNotice, NowIsTheWallClockInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = now_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Both bounds are inclusive because the readings are cut to whole milliseconds and all three may
  // fall in the same one. The cast is there because count() is signed while now is compared as
  // unsigned.
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace kavrel::system_notice
