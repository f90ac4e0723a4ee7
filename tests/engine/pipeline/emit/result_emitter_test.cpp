/*
 * Follows a translated message to the host sink: an optional language-mismatch prompt, the text of
 * the payload, and the log line left when the payload can't be written. It also covers utterance
 * ids, the choice of the spoken language and the hand-off of finals to voice-out. `sample_verdict`
 * and `plain_message` supply base values that tests alter one field at a time. `ScriptedContext`
 * answers the emitter's questions and records what reaches it, while a plain `ResultContext`
 * stands in where its default behaviour is under test. Events are kept as serialised text, so
 * exact comparisons also notice absent or extra keys.
 */
#include "engine/pipeline/emit/result_emitter.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host/event_sink.h"
#include "engine/zh_script/zh_script.h"
#include "core/log/filter.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::pipeline {
namespace {

// The events a sink received, as name and compact payload text.
class EventTextSink final : public host::EventSink {
 public:
  // Serialises during the call, so the stored entry doesn't depend on the payload living on
  // afterwards.
  void emit(std::string_view name, const json::Value& payload) override {
    events.emplace_back(std::string(name), payload.dump());
  }
  std::vector<std::pair<std::string, std::string>> events;
};

// Apart from `echo_tagged` and `echo_any`, both 5, each count has a value of its own, so a count
// written under another's key shows in the exact texts below.
MismatchVerdict sample_verdict() {
  MismatchVerdict v;
  v.rule = "echo_majority";
  v.kind = MismatchVerdict::Kind::AlreadyTarget;
  v.desktop_language = "ja";
  v.native_language = "en";
  v.detected_language = "en";
  v.finals = 6;
  v.mt_finals = 1;
  v.echo_tagged = 5;
  v.echo_target_lang = 4;
  v.echo_any = 5;
  v.native_verdicts = 3;
  return v;
}

// Supplies the verdict a test sets and keeps the two voice-out routes apart: checks made for a
// binding go to `checked_targets`, finals queued without one go to `spoken`.
class ScriptedContext final : public ResultContext {
 public:
  std::optional<MismatchVerdict> verdict;
  int verdict_calls = 0;
  std::vector<std::optional<std::string>> checked_targets;
  std::vector<std::string> spoken;

  std::optional<MismatchVerdict> desktop_verdict(const TranslatedMessage&) override {
    ++verdict_calls;
    return verdict;
  }
  // Passes text and language through unchanged with the kind Speak, so whatever a binding reports
  // is what `voice_out_final` was given. The target is recorded because the caller may turn it
  // into "no target" first.
  std::optional<SegmentCheck> check_segment(const std::optional<std::string>& target, std::string_view text,
                                            std::string_view language) override {
    checked_targets.push_back(target);
    return SegmentCheck{SegmentCheck::Kind::Speak, std::string(text), std::string(language)};
  }
  void enqueue_final(std::string_view text, std::string_view language) override {
    spoken.push_back(std::string(text) + "|" + std::string(language));
  }
};

// A final desktop message, the one combination that lets a mismatch prompt through. Optional
// fields stay unset, so tests that want them in the payload have to fill them in.
TranslatedMessage plain_message() {
  TranslatedMessage m;
  m.id = "m1";
  m.utterance_id = "stream-1-5-1";
  m.timestamp = 1700000000000;
  m.source = "desktop";
  m.original_text = "hola";
  m.original_language = "es";
  m.translated_text = "hello";
  m.target_language = "en";
  m.is_final = true;
  m.recognition_final = true;
  return m;
}

// The prompt needs all three at once: the source "desktop" in exactly that spelling, a final
// message and a verdict. The result itself is sent in every case.
TEST(TranslationResult, PromptPrecedesTheResultOnlyForFinalDesktopMessages) {
  struct Case {
    const char* name;
    const char* source;
    bool is_final;
    bool has_verdict;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"final desktop with verdict", "desktop", true, true, {"system-notification", "translation-result"}},
      {"final desktop without verdict", "desktop", true, false, {"translation-result"}},
      {"interim desktop", "desktop", false, true, {"translation-result"}},
      {"final microphone", "microphone", true, true, {"translation-result"}},
      {"source is matched exactly", "Desktop", true, true, {"translation-result"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTextSink sink;
    ScriptedContext ctx;
    // The interim, microphone and "Desktop" cases do have a verdict waiting, so a missing prompt
    // there is due to the message and not to a lack of verdict.
    if (c.has_verdict) ctx.verdict = sample_verdict();
    TranslatedMessage m = plain_message();
    m.source = c.source;
    m.is_final = c.is_final;
    emit_translation_result(&sink, ctx, m);
    std::vector<std::string> names;
    for (const auto& e : sink.events) names.push_back(e.first);
    // Comparing the names as a list fixes the order too: the notification comes before the result
    // it belongs to.
    EXPECT_EQ(names, c.want);
  }
}

TEST(TranslationResult, PromptPayloadAndLogLine) {
  // The capture has to exist before the emission, or the prompt's line would be missed.
  testing::CapturedLog log(log::Level::info);
  EventTextSink sink;
  ScriptedContext ctx;
  ctx.verdict = sample_verdict();
  emit_translation_result(&sink, ctx, plain_message());
  ASSERT_EQ(sink.events.size(), 2u);

  // The prompt is stamped with the time of the run, which can't be known in advance. It is checked
  // to be later than the message's own timestamp and then set to 0 so that the rest can be
  // compared exactly.
  json::Value prompt = json::Value::parse(sink.events[0].second);
  EXPECT_GT(prompt.at("timestamp").get<std::uint64_t>(), 1700000000000u);
  prompt["timestamp"] = 0;
  // The JSON library writes object keys in sorted order, which keeps this text stable. The kind
  // reads "already_target" here, but "AlreadyTarget" in the log line below.
  EXPECT_EQ(prompt.dump(),
            R"({"autoDismiss":true,"detail":"language_mismatch_overlay_detail","dismissAfterMs":12000,)"
            R"("id":"lang-mismatch-suspected","message":"language_mismatch_suspected","mismatch":{)"
            R"("desktopLanguage":"ja","detectedLanguage":"en","echoAny":5,"echoTagged":5,"echoTargetLang":4,)"
            R"("finals":6,"kind":"already_target","mtFinals":1,"nativeLanguage":"en","nativeVerdicts":3,)"
            R"("rule":"echo_majority"},"notificationType":"warning","timestamp":0})");

  bool logged = false;
  for (const auto& line : log.snapshot()) {
    // Searching for a part of the line leaves its prefix free; the run of spaces before "finals"
    // belongs to the expected text.
    if (line.find("[LANG-MISMATCH] prompt: rule=echo_majority kind=AlreadyTarget desktop=ja native=en "
                  "detected=Some(\"en\")          finals=6 mt_finals=1 echo_tagged=5 echo_target_lang=4 "
                  "echo_any=5 native_verdicts=3") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST(TranslationResult, PromptWithoutDetectedLanguageLeavesTheKeyOut) {
  MismatchVerdict v = sample_verdict();
  v.kind = MismatchVerdict::Kind::NotDesktopLang;
  v.detected_language.reset();
  // Builds the prompt directly with a given time, so neither sink nor clock is involved and the
  // timestamp can be compared as it is.
  const json::Value p = mismatch_prompt(v, 42);
  EXPECT_EQ(p.at("timestamp"), 42);
  EXPECT_EQ(p.at("mismatch").at("kind"), "not_desktop_lang");
  EXPECT_FALSE(p.at("mismatch").contains("detectedLanguage"));
}

TEST(TranslationResult, PayloadText) {
  TranslatedMessage bare = plain_message();
  // JSON has no notation for NaN, so the confidence is written as null while its key stays.
  bare.confidence = std::numeric_limits<float>::quiet_NaN();

  TranslatedMessage full = plain_message();
  full.speaker = "Player2";
  full.speaker_color = "#ff0000";
  // Three quarters is exact in binary; a value such as 0.7f would show extra digits once widened
  // to double.
  full.confidence = 0.75f;
  full.translated_chars = 5;
  full.processing_mode = "cloud";
  full.domain_used = "gaming";
  // The first entry becomes segId 3, original "ho", translated "he", frozen, boundary "punct". The
  // second has no boundary kind, and its key is left out instead of being written as null.
  full.segments = {{3, "ho", "he", true, "punct"}, {4, "la", "llo", false, std::nullopt}};

  // Two kinds of absence: speaker, speakerColor and confidence stay as null, whereas domainUsed,
  // processingMode, segments and translatedChars disappear when unset.
  EXPECT_EQ(translation_result_payload(bare).dump(),
            R"({"message":{"asrFinal":true,"confidence":null,"id":"m1","isFinal":true,"originalLanguage":"es",)"
            R"("originalText":"hola","source":"desktop","speaker":null,"speakerColor":null,"targetLanguage":"en",)"
            R"("timestamp":1700000000000,"translatedText":"hello","utteranceId":"stream-1-5-1"}})");
  EXPECT_EQ(translation_result_payload(full).dump(),
            R"({"message":{"asrFinal":true,"confidence":0.75,"domainUsed":"gaming","id":"m1","isFinal":true,)"
            R"("originalLanguage":"es","originalText":"hola","processingMode":"cloud","segments":[)"
            R"({"boundaryKind":"punct","isFrozen":true,"originalText":"ho","segId":3,"translatedText":"he"},)"
            R"({"isFrozen":false,"originalText":"la","segId":4,"translatedText":"llo"}],"source":"desktop",)"
            R"("speaker":"Player2","speakerColor":"#ff0000","targetLanguage":"en","timestamp":1700000000000,)"
            R"("translatedChars":5,"translatedText":"hello","utteranceId":"stream-1-5-1"}})");
}

TEST(TranslationResult, ChineseOriginalIsConvertedBeforeEmission) {
  // These settings live outside the message and the context, so they must be stored before the
  // emission, and they stay in force after this test.
  zh_script::store_side_scripts("en", "zh-Hant");
  zh_script::store_recognition_hint(0);
  EventTextSink sink;
  ResultContext ctx;
  TranslatedMessage m = plain_message();
  m.original_language = "zh";
  m.target_language = "zh-Hant";
  m.original_text = "这是一个测试";
  // Both texts start out in simplified script, so the checks below show that the original is
  // converted as well as the translation.
  m.translated_text = m.original_text;
  emit_translation_result(&sink, ctx, m);
  // A single event for a final desktop message also shows that the plain context gives no mismatch
  // verdict.
  ASSERT_EQ(sink.events.size(), 1u);
  const json::Value msg = json::Value::parse(sink.events[0].second).at("message");
  EXPECT_EQ(msg.at("originalText"), "這是一個測試");
  EXPECT_EQ(msg.at("translatedText"), "這是一個測試");
}

TEST(TranslationResult, UnwritablePayloadIsLoggedAndDropped) {
  testing::CapturedLog log(log::Level::warn);
  EventTextSink sink;
  ResultContext ctx;
  TranslatedMessage m = plain_message();
  // The byte 0xFF can't occur in valid UTF-8, which makes serialising fail. The space after the
  // escape matters: without it the "b" of "byte" would be read as a further hex digit.
  m.translated_text = "bad \xFF byte";
  emit_translation_result(&sink, ctx, m);
  EXPECT_TRUE(sink.events.empty());
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find("Failed to emit 'translation-result': serialize 'translation-result': ") !=
              std::string::npos)
      << lines[0];
  // The line may name the event and the error but must not repeat what was said; "bad" is the
  // first word of that text.
  EXPECT_EQ(lines[0].find("bad"), std::string::npos);

  // Without a sink nothing happens at all.
  emit_translation_result(nullptr, ctx, plain_message());
}

// An id is made of the stream, the wall clock in milliseconds and a count that starts at 1 for
// each stream. Stream 0 asking in between leaves stream 1 to go on with 2, and equal times still
// give distinct ids.
TEST(UtteranceId, CountsPerStreamAndStampsWallClock) {
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point t{milliseconds(1234567)};
  UtteranceCounters counters;
  EXPECT_EQ(next_utterance_id(counters, 1, t), "stream-1-1234567-1");
  EXPECT_EQ(next_utterance_id(counters, 0, t), "stream-0-1234567-1");
  EXPECT_EQ(next_utterance_id(counters, 1, t), "stream-1-1234567-2");
  EXPECT_EQ(next_utterance_id(counters, 1, t), "stream-1-1234567-3");
  // A time before the epoch is written as 0, so -5 ms gives "stream-7-0-1" and no second minus
  // sign enters the id.
  const std::chrono::system_clock::time_point before_epoch{milliseconds(-5)};
  EXPECT_EQ(next_utterance_id(counters, 7, before_epoch), "stream-7-0-1");
}

// The fit is consulted only when detected and configured language agree in their base code,
// regardless of case: "zh-CN" and "ZH-tw" agree. A text that fits then gives "auto"; one that
// doesn't gives the detected language and is not accepted. With "ja" against "en" the result is
// "ja" and accepted without regard to the text, and with no detected language it is "auto".
TEST(VoiceOutLanguage, Table) {
  // The text fits a language when it starts with that language's code.
  const lang::ScriptFit fits = [](std::string_view text, std::string_view language) {
    return text.starts_with(language);
  };
  struct Case {
    std::optional<std::string> detected;
    const char* configured;
    const char* text;
    const char* want;
    bool accepts;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "en", "anything", "auto", true},
      {"en", "en", "en text", "auto", true},
      {"EN", "en", "en text", "auto", true},
      {"en", "en", "other", "en", false},
      {"zh-CN", "ZH-tw", "ZH-tw text", "auto", true},
      {"zh-CN", "ZH-tw", "none", "zh-CN", false},
      {"ja", "en", "en text", "ja", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.detected.value_or("-")) + "/" + c.configured + "/" + c.text);
    EXPECT_EQ(lang::voice_out_language(c.detected, c.configured, c.text, fits), c.want);
    EXPECT_EQ(lang::voice_out_accepts(c.detected, c.configured, c.text, fits), c.accepts);
  }
}

// Has a fixed target and keeps the text of each check reported to it, which shows that the outcome
// came back to the binding.
class FakeBinding final : public VoiceOutBinding {
 public:
  explicit FakeBinding(std::optional<std::string> target) : target_(std::move(target)) {}
  std::optional<std::string> target_language() const override { return target_; }
  void report(const SegmentCheck& check) override { reported.push_back(check.text); }
  std::vector<std::string> reported;

 private:
  std::optional<std::string> target_;
};

// Binding and state are open fields, so one handle can be moved through all the situations within
// a test.
class FakeHandle final : public VoiceOutHandle {
 public:
  std::shared_ptr<VoiceOutBinding> binding;
  bool state = false;
  std::shared_ptr<VoiceOutBinding> current_binding() override { return binding; }
  bool has_state() const override { return state; }
};

// With a binding the final is checked and the outcome reported to it. Without one it is queued on
// the context, provided the handle has state, and is otherwise dropped.
TEST(VoiceOutFinal, BindingStateOrNothing) {
  ScriptedContext ctx;
  FakeHandle handle;

  handle.binding = std::make_shared<FakeBinding>("follow");
  voice_out_final(&handle, ctx, /*skip=*/true, "skipped", "en");
  voice_out_final(&handle, ctx, false, "one", "en");
  // Two calls but one check: the skipped final never got as far as the context.
  ASSERT_EQ(ctx.checked_targets.size(), 1u);
  EXPECT_EQ(ctx.checked_targets[0], std::nullopt);  // "follow" counts as no target
  // The cast holds because the binding was created as a `FakeBinding` just above. It has to be
  // read before the next assignment replaces that object.
  EXPECT_EQ(static_cast<FakeBinding&>(*handle.binding).reported, std::vector<std::string>{"one"});

  handle.binding = std::make_shared<FakeBinding>("de");
  voice_out_final(&handle, ctx, false, "two", "en");
  EXPECT_EQ(ctx.checked_targets.back(), "de");
  // With a binding nothing is queued, even though the context answered Speak.
  EXPECT_TRUE(ctx.spoken.empty());

  handle.binding = nullptr;
  voice_out_final(&handle, ctx, false, "three", "en");
  EXPECT_TRUE(ctx.spoken.empty());  // no state: nothing to hand off
  handle.state = true;
  voice_out_final(&handle, ctx, false, "four", "en");
  EXPECT_EQ(ctx.spoken, std::vector<std::string>{"four|en"});
}

TEST(VoiceOutFinal, WithoutSynthesisTheHandOffOnlySaysSo) {
  testing::CapturedLog log(log::Level::debug);
  // The filter applies beyond this test's own objects. It is opened to debug so that the line
  // expected below isn't filtered out before the capture sees it.
  log::set_filter(*log::parse_filter("debug"));
  ResultContext ctx;
  FakeHandle handle;
  // State without a binding leads to the context's own queueing, which in the plain
  // `ResultContext` just writes a log line.
  handle.state = true;
  voice_out_final(&handle, ctx, false, "secret words", "en");
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find("no voice-out port is installed for this run") != std::string::npos) << lines[0];
  // The words to be spoken must stay out of the log.
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::pipeline
