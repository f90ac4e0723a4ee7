// The engine's sections of a quality-feedback report: read strictly from a
// "session.diagnostics" reply, written with their keys in table order.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "client/telemetry/sessions/feedback_sections.h"
#include "core/json/io.h"

namespace telemetry_sessions_feedback_sections_test {

namespace s = kavrel::client::sessions;
using J = nlohmann::json;

// A reply that reads without error, from which each case below departs by one edit. A counter the
// reader requires has to be listed here, or even the unedited case fails with a missing field.
J full_reply() {
  J capture = J::object();
  for (const char* key : {"signal_s_mic", "signal_s_desktop", "signal_s_game", "speech_s_mic", "speech_s_desktop",
                          "speech_s_game", "isolation_starts", "exclude_failures", "include_failures", "pid_repicks",
                          "pid_gone", "watchdog_game_silent_rebuilds", "watchdog_no_speech_rebuilds",
                          "watchdog_fallbacks", "elsewhere_notices", "mic_silent_diagnoses", "mic_fix_notices"})
    capture[key] = 1;
  J drops = J::object();
  for (const char* key : {"lane_gate_dropped_mic", "lane_gate_dropped_desktop", "cross_language_kept_mic",
                          "cross_language_kept_desktop", "no_speech_finals_mic", "no_speech_finals_desktop",
                          "postprocess_rejected_mic", "postprocess_rejected_desktop"})
    drops[key] = 2;
  // The doubled braces matter: nlohmann builds an object only from a list of key and value pairs,
  // so `{"asr_calls", 4}` alone would become a two-element array. The differing finals counts 3, 0
  // and 1 expose swapped fields in the exact text comparison further down.
  return J{{"lang_mismatch",
            {{"desktop_mt_finals", 3}, {"desktop_echo_finals", 0}, {"desktop_native_verdict_finals", 1},
             {"mismatch_prompt_shown", true}}},
           {"capture", capture},
           {"asr_drops", drops},
           {"asr", {{"asr_calls", 4}}}};
}

TEST(FeedbackSections, AReplyReadsStrictly) {
  struct Case {
    const char* name;
    std::function<void(J&)> edit;
    const char* error;  // "" when it reads
  };
  // Errors inside a section start with its name, while a missing section or a reply of the wrong
  // type has no such prefix. 4294967296 is one more than an unsigned 32-bit counter can hold.
  const Case cases[] = {
      {"as the engine sends it", [](J&) {}, ""},
      {"an unknown key", [](J& r) { r["asr_drops"]["later_counter"] = 5; }, ""},
      {"a missing counter", [](J& r) { r["capture"].erase("pid_gone"); }, "capture: missing field `pid_gone`"},
      {"a 32-bit counter past its range", [](J& r) { r["lang_mismatch"]["desktop_mt_finals"] = 4294967296LL; },
       "lang_mismatch: invalid value"},
      {"a 64-bit counter below 0", [](J& r) { r["capture"]["speech_s_game"] = -1; }, "capture: invalid value"},
      {"a fraction", [](J& r) { r["asr_drops"]["no_speech_finals_mic"] = 1.5; }, "asr_drops: invalid type"},
      {"a null flag", [](J& r) { r["lang_mismatch"]["mismatch_prompt_shown"] = nullptr; }, "lang_mismatch: invalid type"},
      {"a section missing", [](J& r) { r.erase("asr_drops"); }, "missing field `asr_drops`"},
      {"not an object", [](J& r) { r = J::array(); }, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one edit cannot leak into the next.
    J reply = full_reply();
    c.edit(reply);
    auto read = s::read_engine_sections(reply);
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << read.error();
      // A successful read holds no error, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(read);
    // Only the start is compared, which leaves the reader free to add detail after it.
    EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
  }
}

TEST(FeedbackSections, SectionsAreWrittenInTableOrderWithTheFlagAsABoolean) {
  auto read = s::read_engine_sections(full_reply());
  ASSERT_TRUE(read);
  // nlohmann's default object sorts its keys, which would put "desktop_echo_finals" first. The
  // expected order can therefore come only from the reader's own table, not from the reply.
  EXPECT_EQ(kavrel::json::to_text(read->lang_mismatch).value(),
            R"({"desktop_mt_finals":3,"desktop_echo_finals":0,"desktop_native_verdict_finals":1,)"
            R"("mismatch_prompt_shown":true})");
  const std::string capture = kavrel::json::to_text(read->capture).value();
  EXPECT_TRUE(capture.starts_with(R"({"signal_s_mic":1,"signal_s_desktop":1,)")) << capture;
  EXPECT_TRUE(capture.ends_with(R"("mic_silent_diagnoses":1,"mic_fix_notices":1})")) << capture;
  // A default `J()` is null, and null reads as sections full of zeros with the flag false, whereas
  // the array in the strict cases is refused as an invalid type.
  auto zeros = s::read_engine_sections(J());
  ASSERT_TRUE(zeros);
  EXPECT_TRUE(kavrel::json::to_text(zeros->asr_drops).value().ends_with(R"("postprocess_rejected_desktop":0})"));
  EXPECT_FALSE(zeros->lang_mismatch.mismatch_prompt_shown);
}

}  // namespace telemetry_sessions_feedback_sections_test
