/*
 * Checks when a recognized line is translated, into which language and from which source. The
 * first tests call `decide_language` on hand-made settings; the later ones send results through a
 * whole loop in a `Harness` and read what came out: host events, recorded events, the contexts
 * given to later stages and the voice-out submissions. The mismatch watch is shared by the whole
 * process and reset when a `Harness` is built, so suspicion must be raised after that. Reading
 * `recorded()` ends the recording, so it comes after the results a test wants to see there.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loop_fixture.h"

namespace kavrel::pipeline::loop {
namespace {

using testing::Harness;
using testing::result;

TEST(LanguageDecision, TranslateFlagByDetectedLanguageAndScript) {
  struct Case {
    const char* name;
    std::string native;
    std::optional<std::string> detected;
    std::string text;
    bool transcription_only;
    bool translate;
  };
  // A matching label is not enough: the text's script must agree too. "EN" with Cyrillic text is
  // translated although the codes match, while "zh" with Han text counts as already being
  // "zh-Hant".
  const std::vector<Case> cases = {
      {"same code, Latin text", "en", "en", "nice one", false, false},
      {"case ignored", "en", "EN", "nice one", false, false},
      {"same code but Cyrillic text", "en", "EN", "привет", false, true},
      {"other language", "en", "ja", "ありがとう", false, true},
      {"no detected language", "en", std::nullopt, "nice one", false, true},
      {"Simplified label, Traditional target, Han text", "zh-Hant", "zh", "你好", false, false},
      {"Simplified label, Traditional target, Latin text", "zh-Hant", "zh-CN", "hello", false, true},
      {"transcription only", "en", "ja", "ありがとう", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanguageSettings settings;
    settings.native = c.native;
    // No row uses "ko", so a target wrongly taken from the partner would show.
    settings.partner = "ko";
    settings.transcription_only = c.transcription_only;
    const LanguageDecision d = decide_language(settings, 1, c.text, c.detected);
    EXPECT_EQ(d.target, c.native);
    // The label comes back as given, so "EN" keeps its case even though the comparison ignores it.
    EXPECT_EQ(d.detected, c.detected);
    EXPECT_EQ(d.translate, c.translate);
  }
}

// A recognizer told its lane's language (Whisper on a Spanish lane) detects none: the lane's
// language is the source, so that a translator does not take the text for English; a lane in the
// target's own language names it as well, and the translation client answers with the line itself.
TEST(LanguageDecision, WithoutADetectionTheRecognizersLanguageIsTheSource) {
  struct Case {
    const char* name;
    std::optional<std::string> recognized_in;
    std::string text;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"another language", "es", "necesitamos un médico", "es"},
      {"the lane's language is the target", "en", "we need a healer now", "en"},
      {"case kept as told", "EN", "we need a healer now", "EN"},
      {"a lane told auto", "auto", "we need a healer now", "auto"},
      {"no language at all", std::nullopt, "we need a healer now", "auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanguageSettings settings;
    settings.native = "de";
    settings.partner = "en";
    settings.conversation = true;
    // The microphone lane: the player's speech goes to the other players' language.
    const LanguageDecision d = decide_language(settings, 0, c.text, std::nullopt, c.recognized_in);
    EXPECT_EQ(d.target, "en");
    EXPECT_EQ(d.detected, std::nullopt);
    // In these rows a missing detection keeps translation on, even where the lane's language
    // equals the target "en".
    EXPECT_TRUE(d.translate);
    EXPECT_EQ(d.source, c.source);
  }
}

TEST(LanguageDecision, ConversationModeSendsTheUsersSpeechToThePartner) {
  LanguageSettings settings;
  settings.native = "en";
  settings.partner = "ja";
  settings.conversation = true;
  // The speaker's "en" matches the native language, but the target here is the partner's "ja", so
  // the line is translated.
  const LanguageDecision mic = decide_language(settings, 0, "hello", std::string("en"));
  EXPECT_EQ(mic.target, "ja");
  EXPECT_TRUE(mic.translate);
  EXPECT_EQ(mic.source, "en");
  // Neither a detection nor a recognizer language is given, which leaves "auto".
  EXPECT_EQ(decide_language(settings, 0, "hello", std::nullopt).source, "auto");
}

TEST(SameLanguageBypass, FirstNativeFinalNotifiesOnceAndIsNotTranslated) {
  Harness h;
  h.loop->handle(result(0, true, "good luck", "en"));
  // The clock moves on so that the two finals differ in time: the one notice carries `kWallStart`,
  // which ties it to the first final.
  h.advance(1000);
  h.loop->handle(result(0, true, "have fun", "en"));

  const auto notices = h.sink->named("system-notification");
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0],
            (json::Value{{"id", "mt-same-language"},
                         {"timestamp", testing::kWallStart},
                         {"notificationType", "info"},
                         {"message", "same_language_skipped"},
                         {"detail", "same_language_skipped_detail"},
                         {"autoDismiss", true},
                         {"dismissAfterMs", 10000}}));
  std::vector<std::string> skipped;
  for (const auto& e : h.recorded())
    if (e.type == "mt_skipped") skipped.push_back(e.stream + " " + e.reason.value_or(""));
  EXPECT_EQ(skipped, (std::vector<std::string>{"mic same_language", "mic same_language"}));
  // Skipping translation does not drop the line: both finals still reach the later stages.
  ASSERT_EQ(h.later->contexts.size(), 2U);
  EXPECT_FALSE(h.later->contexts[0].language.translate);
  // The microphone final went to voice out without a target, under its message id.
  ASSERT_EQ(h.voice_out->submitted.size(), 2U);
  EXPECT_EQ(h.voice_out->submitted[0].id, h.sink->named("asr-result")[0]["Final"]["utterance_id"]);
  EXPECT_FALSE(h.voice_out->submitted[0].target.has_value());
}

// The mismatch watch latches its verdict: five desktop finals in the native language.
void raise_suspicion() {
  lang_mismatch::set_context("ja", "en", false);
  for (int i = 0; i < 5; ++i) {
    TranslatedMessage m;
    m.id = "earlier-" + std::to_string(i);
    m.source = "desktop";
    m.is_final = true;
    m.original_text = m.translated_text = "well played";
    m.original_language = "en";
    m.processing_mode = "same_language_bypass";
    (void)lang_mismatch::check_desktop_final(m);
  }
  // `ASSERT_TRUE` leaves only this helper when it fails; the calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(lang_mismatch::suspected());
}

TEST(SameLanguageBypass, CasesWithoutANotice) {
  struct Case {
    const char* name;
    std::uint32_t stream;
    std::string detected;
    std::string text;
    bool transcription_only;
    bool suspected;
    bool multi_language;
    const char* reason;
  };
  // Native "en", partner "ja".
  const std::vector<Case> cases = {
      {"desktop speech in the user's own language", 1, "en", "well played", false, false, false, "same_language"},
      {"mismatch detector already raised its notice", 0, "en", "well played", false, true, false, "same_language"},
      {"Chinese label of another script", 0, "zh-TW", "加油", false, false, false, "same_language"},
      {"transcription only", 0, "ja", "well played", true, false, false, "transcription_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.languages->transcription_only = c.transcription_only;
    h.languages->multi_language = c.multi_language;
    if (c.suspected) raise_suspicion();
    // The row labelled "zh-TW" needs a native "zh"; against the harness's "en" the line would be
    // in another language and not count as a bypass.
    if (c.detected.starts_with("zh")) h.languages->native = "zh";
    h.loop->handle(result(c.stream, true, c.text, c.detected));
    EXPECT_TRUE(h.sink->named("system-notification").empty());
    ASSERT_FALSE(h.later->contexts.empty());
    EXPECT_FALSE(h.later->contexts.back().language.translate);
    const auto events = h.recorded();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "mt_skipped");
    EXPECT_EQ(events.back().reason, c.reason);
    // The microphone row is detected as "ja", so no same-language match explains the skip; unlike
    // a bypassed final, it is not handed to voice out.
    if (c.transcription_only) {
      EXPECT_TRUE(h.voice_out->submitted.empty());
    }
  }
}

TEST(SameLanguageBypass, DesktopFinalsSetTheMismatchContext) {
  Harness h;
  h.languages->multi_language = true;
  // An interim on stream 2 is enough to set the context; no final is needed.
  h.loop->handle(result(2, false, "incoming"));
  const auto context = h.mismatch->context();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->partner, "ja");
  EXPECT_EQ(context->native, "en");
  EXPECT_TRUE(context->multi_language);
}

TEST(VoiceOutHandOff, TranslatedMicrophoneFinalCarriesItsTarget) {
  Harness h;
  h.languages->conversation = true;
  h.loop->handle(result(0, false, "where are", "en"));
  h.advance(300);
  h.loop->handle(result(0, true, "where are you", "en"));
  ASSERT_EQ(h.voice_out->submitted.size(), 1U);
  // The id dates from the interim that opened the message, so it holds `kWallStart` and not the
  // final's time 300 ms later.
  EXPECT_EQ(h.voice_out->submitted[0].id, format_message_id(0, testing::kWallStart));
  EXPECT_EQ(h.voice_out->submitted[0].target, "ja");
  EXPECT_EQ(h.voice_out->submitted[0].detected, "en");
  // Desktop finals and interims are not handed over.
  h.loop->handle(result(1, true, "over here", "ja"));
  EXPECT_EQ(h.voice_out->submitted.size(), 1U);
}

}  // namespace
}  // namespace kavrel::pipeline::loop
