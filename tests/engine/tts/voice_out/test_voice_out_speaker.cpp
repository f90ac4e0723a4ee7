/*
 * Checks how SynthesisSpeaker decides whether a text can be spoken, and what it passes on to the
 * synthesis side behind SynthesisPort. A test first sets the public fields of a scripted port,
 * hands the port to a speaker, calls the speaker and then reads what the port recorded. speak()
 * and ready_for() answer with an optional reason, where an empty one means success, and code_of()
 * turns both outcomes into text for the case tables. prewarm() gives no answer, so it is judged by
 * the prepare calls that arrive. A second port with nothing behind it shows that a lack of binding
 * settles the outcome before anything else is asked.
 */
#include "engine/tts/voice_out/voice_out_speaker.h"

#include <gtest/gtest.h>

#include "engine/models/engine_knowledge.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kavrel::tts {
namespace {

// A synthesis service whose answers each test sets, recording what reached it.
class ScriptedSynthesis final : public SynthesisPort {
 public:
  // The defaults describe a port on which everything succeeds: bound, loaded, nothing missing,
  // submissions accepted. A test therefore changes only the condition it is about.
  std::optional<VoiceOutBinding> voice = VoiceOutBinding{"warm", 1.0};
  std::expected<QueueAnswer, std::string> answer = QueueAnswer::Accepted;
  bool loaded = true;
  std::vector<std::string> missing;
  // Two different numbers, so that swapping the pair on the way through would be noticed.
  SpeakerCounters count{7, 9};

  std::vector<SynthesisRequest> submitted;
  std::vector<std::string> prepared;

  std::optional<VoiceOutBinding> binding() const override { return voice; }
  SpeakerCounters counters() const override { return count; }
  std::expected<QueueAnswer, std::string> submit(SynthesisRequest request) override {
    // Recorded before the answer is given, so a refused or failed submission still counts as
    // having reached the port.
    submitted.push_back(std::move(request));
    return answer;
  }
  bool engine_loaded() const override { return loaded; }
  std::vector<std::string> missing_engine_resources() const override { return missing; }
  void prepare(std::string_view text, std::string_view, const VoiceOutBinding&) override {
    prepared.emplace_back(text);
  }
};

// An empty optional reads "spoken" for ready_for() too, where it only means that nothing stands in
// the way.
std::string code_of(std::optional<VoiceOutReason> r) { return r ? std::string(reason_code(*r)) : "spoken"; }

// The base is what stands before the first '-' or '_', so "zh-TW" is judged as "zh" and "ja-JP-x"
// as "ja". It has to match exactly: "enx" does not pass for "en", and "EN" is not lowered. "-en"
// has nothing before its separator.
TEST(VoiceOutLanguage, BaseMustBeOneOfTheTenTwoLetterCodes) {
  struct Case {
    const char* code;
    bool spoken;
  } cases[] = {
      {"zh", true},      {"zh-TW", true},  {"pt_BR", true}, {"ru", true},   {"yue", false},
      {"zho-Hans", false}, {"enx", false}, {"EN", false},   {"", false},    {"-en", false},
      {"nl", false},     {"e", false},     {"ja-JP-x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(speaks_language(c.code), c.spoken) << c.code;
}

// The binding is checked first, then the language, then the answer to the submission. The first
// row breaks two conditions at once and must report the earlier one. A failed submission becomes
// "unloaded" whatever its error text says, while a refusal is "busy".
TEST(VoiceOutSpeak, ChecksRunInTheirFixedOrder) {
  struct Case {
    const char* name;
    bool bound;
    const char* language;
    std::expected<QueueAnswer, std::string> answer;
    const char* code;
    bool reaches_queue;
  } cases[] = {
      {"no binding wins over a bad language", false, "yue", QueueAnswer::Accepted, "stale", false},
      {"no binding", false, "en", QueueAnswer::Accepted, "stale", false},
      {"unsupported language", true, "yue", QueueAnswer::Accepted, "unsupported_language", false},
      {"submission fails", true, "en", std::unexpected(std::string("engine gone")), "unloaded", true},
      {"queue refuses", true, "en", QueueAnswer::Refused, "busy", true},
      {"accepted", true, "en-US", QueueAnswer::Accepted, "spoken", true},
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<ScriptedSynthesis>();
    if (!c.bound) service->voice.reset();
    service->answer = c.answer;
    SynthesisSpeaker speaker(service);
    EXPECT_EQ(code_of(speaker.speak("hello", c.language, "u1", 0)), c.code) << c.name;
    // Shows that the two early checks stop the call before the port is asked to submit anything.
    EXPECT_EQ(service->submitted.size(), c.reaches_queue ? 1u : 0u) << c.name;
  }
}

// The id is built from the utterance and the segment: index 3 gives "utt-9-seg-3", and no index
// gives "utt-9-final". Voice and speed are taken from the port's binding, not passed in by the
// caller.
TEST(VoiceOutSpeak, SubmitsTextLanguageIdAndTheBindingsVoice) {
  auto service = std::make_shared<ScriptedSynthesis>();
  service->voice = VoiceOutBinding{"bright", 1.5};
  SynthesisSpeaker speaker(service);
  ASSERT_FALSE(speaker.speak("one", "de", "utt-9", 3));
  ASSERT_FALSE(speaker.speak("two", "de", "utt-9", std::nullopt));
  ASSERT_EQ(service->submitted.size(), 2u);
  EXPECT_EQ(service->submitted[0].id, "utt-9-seg-3");
  EXPECT_EQ(service->submitted[0].text, "one");
  EXPECT_EQ(service->submitted[0].language, "de");
  EXPECT_EQ(service->submitted[0].voice.voice, "bright");
  EXPECT_EQ(service->submitted[0].voice.speed, 1.5);
  EXPECT_EQ(service->submitted[1].id, "utt-9-final");
  // The largest 32-bit unsigned value; going through a signed int would print it as -1.
  EXPECT_EQ(request_id("u", 4294967295u), "u-seg-4294967295");
}

// Binding, then language, then engine. An engine that is loaded while files are still missing
// gives the same "unloaded" as one that is not loaded, so callers cannot tell these apart by the
// code.
TEST(VoiceOutReadyFor, ChecksRunInTheirFixedOrder) {
  struct Case {
    const char* name;
    bool bound;
    const char* language;
    bool loaded;
    std::vector<std::string> missing;
    const char* code;
  } cases[] = {
      {"no binding first", false, "xx", false, {"tts/cosyvoice2-0_5b"}, "stale"},
      {"language before engine", true, "yue", false, {}, "unsupported_language"},
      {"engine not loaded", true, "fr", false, {}, "unloaded"},
      {"files still being installed", true, "fr", true, {"runtime/llama-vulkan-tts"}, "unloaded"},
      {"ready", true, "fr", true, {}, "spoken"},
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<ScriptedSynthesis>();
    if (!c.bound) service->voice.reset();
    service->loaded = c.loaded;
    service->missing = c.missing;
    SynthesisSpeaker speaker(service);
    EXPECT_EQ(code_of(speaker.ready_for(c.language)), c.code) << c.name;
  }
}

TEST(VoiceOutPrewarm, PreparesOnlyWhenEveryConditionHolds) {
  // Every comparison with NaN is false, so a check that only rejects speeds below 0.5 or above 2.0
  // would let it through; the row for it guards against that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 2000 characters of two bytes each: within the limit although 4000 bytes long.
  std::string two_thousand;
  for (int i = 0; i < 2000; ++i) two_thousand += "\xC3\xA9";
  // The edge rows show that both speed limits, 0.5 and 2.0, are included and that 2000 characters
  // still pass while 2001 do not. The blank text ends in bytes beyond ASCII, so looking for ASCII
  // spaces alone would take it for real text.
  struct Case {
    const char* name;
    bool bound;
    double speed;
    const char* language;
    std::string text;
    bool prepared;
  } cases[] = {
      {"all good", true, 1.0, "en", "hi", true},
      {"speed at the low end", true, 0.5, "en", "hi", true},
      {"speed at the high end", true, 2.0, "en", "hi", true},
      {"2000 characters", true, 1.0, "fr", two_thousand, true},
      {"2001 characters", true, 1.0, "fr", two_thousand + "x", false},
      {"no binding", false, 1.0, "en", "hi", false},
      {"unsupported language", true, 1.0, "yue", "hi", false},
      {"blank text", true, 1.0, "en", " \t\xE3\x80\x80", false},
      {"speed too low", true, 0.49, "en", "hi", false},
      {"speed too high", true, 2.01, "en", "hi", false},
      {"speed not a number", true, nan, "en", "hi", false},
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<ScriptedSynthesis>();
    if (c.bound) service->voice = VoiceOutBinding{"v", c.speed};
    else service->voice.reset();
    SynthesisSpeaker speaker(service);
    speaker.prewarm(c.text, c.language);
    EXPECT_EQ(service->prepared.size(), c.prepared ? 1u : 0u) << c.name;
  }
}

TEST(VoiceOutSpeaker, PassesBindingAndCountersThrough) {
  auto service = std::make_shared<ScriptedSynthesis>();
  SynthesisSpeaker speaker(service);
  EXPECT_EQ(speaker.binding()->voice, "warm");
  EXPECT_EQ(speaker.counters().first, 7u);
  EXPECT_EQ(speaker.counters().second, 9u);
}

// A synthesis side with no service behind it: no binding, every submission refused, no engine
// loaded and both engine resources missing.
class NoSynthesis final : public SynthesisPort {
 public:
  std::optional<VoiceOutBinding> binding() const override { return std::nullopt; }
  SpeakerCounters counters() const override { return {}; }
  std::expected<QueueAnswer, std::string> submit(SynthesisRequest /*request*/) override {
    // Not reached through speak() in the test below, because the absent binding ends the call
    // first.
    return std::unexpected(std::string("no synthesis service"));
  }
  bool engine_loaded() const override { return false; }
  std::vector<std::string> missing_engine_resources() const override {
    return {std::begin(models::kSynthesisEngineResources), std::end(models::kSynthesisEngineResources)};
  }
  void prepare(std::string_view /*text*/, std::string_view /*language*/, const VoiceOutBinding& /*binding*/) override {}
};

// Both calls report "stale" although the engine is also not loaded and its resources are missing:
// the binding check comes before those.
TEST(VoiceOutSpeaker, WithoutASynthesisServiceNothingIsSpoken) {
  SynthesisSpeaker speaker(std::make_shared<NoSynthesis>());
  EXPECT_FALSE(speaker.binding());
  EXPECT_EQ(code_of(speaker.speak("hi", "en", "u", 1)), "stale");
  EXPECT_EQ(code_of(speaker.ready_for("en")), "stale");
}

}  // namespace
}  // namespace kavrel::tts
