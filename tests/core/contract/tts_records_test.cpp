/*
 * Checks how the text-to-speech operations read their arguments and write their replies. Argument
 * documents are parsed to a Value and passed to read_args, which yields either a filled struct or
 * an InvalidArgs error whose exact wording is compared. Replies go the other way, through reply or
 * serialize_voice_list, and their dumped text is compared in full, key order included. The cases
 * also fix where null counts as "not given" and where it is refused, a difference that varies from
 * key to key.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/contract/tts_records.h"
#include "core/json/op_reply.h"

namespace kavrel::ops::records {
namespace {

using json::Value;

// "" when the argument document reads, else the invalid_args message.
template <class T>
std::string args_refusal(const char* text) {
  // The text becomes a Value before read_args sees it, so these cases cover the shape of a
  // finished document. Faults that exist just in the text, such as a repeated key, are tested
  // through json::from_text instead.
  auto r = read_args<T>(Value::parse(text));
  // The empty string stands for success, so a document that is read by mistake shows up in the
  // table as "" against the expected message.
  if (r) return "";
  // This has to be an EXPECT: the ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  EXPECT_EQ(r.error().code(), OpErrorCode::InvalidArgs) << text;
  return r.error().message();
}

// The function pointer lets one table mix argument types, since args_refusal<CheckVoiceArgs> and
// args_refusal<CancelArgs> have the same signature once instantiated.
struct TtsRefusalCase {
  const char* name;
  std::string (*read)(const char*);
  const char* text;
  const char* error;
};

TEST(TtsRecords, ArgumentRefusals) {
  // Messages are compared whole, so the wording is part of what is fixed here, down to the list of
  // allowed names: one name stands alone, two are joined by "or", and three or more follow "one
  // of". The speed 1e300 is valid JSON and fits a double, but exceeds the float maximum of about
  // 3.4e38. For synthesize, a null speed, split or priority is refused although each may be left
  // out.
  const std::vector<TtsRefusalCase> cases = {
      {"check_voice without path", args_refusal<CheckVoiceArgs>, "{}", "missing field `path`"},
      {"check_voice path not text", args_refusal<CheckVoiceArgs>, R"({"path":3})",
       "invalid type: integer `3`, expected a string"},
      {"check_voice null path", args_refusal<CheckVoiceArgs>, R"({"path":null})", "invalid type: null, expected a string"},
      {"check_voice extra key", args_refusal<CheckVoiceArgs>, R"({"path":"/a.wav","lang":"en"})",
       "unknown field `lang`, expected `path`"},
      {"speak_session without enabled", args_refusal<SpeakSessionArgs>, R"({"stream":"mic"})",
       "missing field `enabled`"},
      {"speak_session unknown key", args_refusal<SpeakSessionArgs>, R"({"enabled":true,"rate":1})",
       "unknown field `rate`, expected one of `enabled`, `stream`, `language`, `voice`, `speed`, `presynth`"},
      {"speak_session speed as text", args_refusal<SpeakSessionArgs>, R"({"enabled":true,"speed":"fast"})",
       "invalid type: string \"fast\", expected f32"},
      {"speak_session speed beyond f32", args_refusal<SpeakSessionArgs>, R"({"enabled":true,"speed":1e300})",
       "invalid value: floating point `1e+300`, expected f32"},
      {"speak_session enabled as text", args_refusal<SpeakSessionArgs>, R"({"enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"voice as a bare variant name", args_refusal<SpeakSessionArgs>, R"({"enabled":true,"voice":"preset"})",
       "invalid type: unit variant, expected newtype variant"},
      {"voice of an unknown kind", args_refusal<SpeakSessionArgs>, R"({"enabled":true,"voice":"robot"})",
       "unknown variant `robot`, expected one of `preset`, `learned`, `file`"},
      {"voice with two keys", args_refusal<SpeakSessionArgs>,
       R"({"enabled":true,"voice":{"preset":"serena","file":"/a.wav"}})",
       "invalid value: map, expected map with a single key"},
      {"voice with no key", args_refusal<SpeakSessionArgs>, R"({"enabled":true,"voice":{}})",
       "invalid value: map, expected map with a single key"},
      {"voice as a number", args_refusal<SpeakSessionArgs>, R"({"enabled":true,"voice":7})",
       "invalid type: integer `7`, expected string or map"},
      {"voice carrying a number", args_refusal<SpeakSessionArgs>, R"({"enabled":true,"voice":{"preset":1}})",
       "invalid type: integer `1`, expected a string"},
      {"cancel id not text", args_refusal<CancelArgs>, R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {"cancel extra key", args_refusal<CancelArgs>, R"({"all":true})", "unknown field `all`, expected `id`"},
      {"arguments not an object", args_refusal<CancelArgs>, R"("a")", "arguments must be a JSON object, not a string"},
      {"residency without mode", args_refusal<ResidencyArgs>, "{}", "missing field `mode`"},
      {"residency unknown mode", args_refusal<ResidencyArgs>, R"({"mode":"always"})",
       "unknown variant `always`, expected one of `off`, `on_demand`, `session`"},
      {"synthesize without lang", args_refusal<SynthesizeArgs>, R"({"id":"a","text":"hi"})", "missing field `lang`"},
      {"synthesize unknown priority", args_refusal<SynthesizeArgs>,
       R"({"id":"a","text":"hi","lang":"en","priority":"urgent"})",
       "unknown variant `urgent`, expected `normal` or `preview`"},
      {"synthesize null priority", args_refusal<SynthesizeArgs>, R"({"id":"a","text":"hi","lang":"en","priority":null})",
       "invalid type: null, expected string or map"},
      {"synthesize null speed", args_refusal<SynthesizeArgs>, R"({"id":"a","text":"hi","lang":"en","speed":null})",
       "invalid type: null, expected f32"},
      {"synthesize null split", args_refusal<SynthesizeArgs>, R"({"id":"a","text":"hi","lang":"en","split":null})",
       "invalid type: null, expected a boolean"},
      {"presynth without text", args_refusal<PresynthArgs>, R"({"lang":"en"})", "missing field `text`"},
      {"presynth null speed", args_refusal<PresynthArgs>, R"({"text":"a","lang":"en","speed":null})",
       "invalid type: null, expected f32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

// Keys that are absent stay empty here instead of receiving a default, so the code that takes
// these arguments can tell "not given" from a chosen value. SynthesizeArgs differs: it fills in
// its speed, split and priority.
TEST(TtsRecords, SpeakSessionArgsRead) {
  auto only_enabled = read_args<SpeakSessionArgs>(Value::parse(R"({"enabled":true})"));
  ASSERT_TRUE(only_enabled) << only_enabled.error().message();
  // The positional members follow the order enabled, stream, language, voice, speed, presynth.
  // Inserting a member in the struct shifts these initializers.
  EXPECT_EQ(*only_enabled, (SpeakSessionArgs{true, {}, {}, {}, {}, {}}));

  // null stands for "not given" on every key but "enabled".
  auto nulls = read_args<SpeakSessionArgs>(Value::parse(
      R"({"enabled":false,"stream":null,"language":null,"voice":null,"speed":null,"presynth":null})"));
  // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no value
  // after a refusal.
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(*nulls, (SpeakSessionArgs{false, {}, {}, {}, {}, {}}));

  auto full = read_args<SpeakSessionArgs>(Value::parse(
      R"({"enabled":true,"stream":"mic","language":"de","voice":{"preset":"serena"},"speed":2,"presynth":false})"));
  ASSERT_TRUE(full) << full.error().message();
  // The speed is given as the integer 2 and reads as the float 2.0, so callers need not write a
  // decimal point.
  EXPECT_EQ(*full, (SpeakSessionArgs{true, "mic", "de", VoiceSource(PresetVoice{"serena"}), 2.0F, false}));

  // A key given twice is refused where the text is still at hand.
  auto twice = json::from_text<SpeakSessionArgs>(R"({"enabled":true,"enabled":false})");
  ASSERT_FALSE(twice);
  // The error from json::from_text has message as a data member, while the operation error from
  // read_args has it as a function.
  EXPECT_EQ(twice.error().message, "duplicate field `enabled`");
}

TEST(TtsRecords, CancelAndSynthesizeRead) {
  // Three ways to give no id, including a null in place of the whole argument object. Other
  // non-objects are not let through: the refusal table has the string "a" turned down.
  for (const char* text : {"null", "{}", R"({"id":null})"}) {
    auto read = read_args<CancelArgs>(Value::parse(text));
    ASSERT_TRUE(read) << text;
    EXPECT_FALSE(read->id.has_value()) << text;
  }
  EXPECT_EQ(read_args<CancelArgs>(Value::parse(R"({"id":"a"})"))->id, "a");

  auto defaults = read_args<SynthesizeArgs>(Value::parse(R"({"id":"a","text":"hi","lang":"pt-BR"})"));
  ASSERT_TRUE(defaults) << defaults.error().message();
  // Leaving keys out gives no voice, speed 1.0, split true and normal priority.
  EXPECT_EQ(*defaults, (SynthesizeArgs{"a", "hi", "pt-BR", {}, 1.0F, true, SynthPriority::Normal}));

  // A variant without contents may be written as a bare string or as a one-key map holding null,
  // and both give Preview. A voice kind carries a text, which is why the refusal table rejects a
  // bare "preset".
  for (const char* priority : {R"("preview")", R"({"preview":null})"}) {
    const std::string text = std::string(R"({"id":"a","text":"hi","lang":"en","voice":{"learned":"my_voice"},)") +
                             R"("speed":0.5,"split":false,"priority":)" + priority + "}";
    auto read = read_args<SynthesizeArgs>(Value::parse(text));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, (SynthesizeArgs{"a", "hi", "en", VoiceSource(LearnedVoice{"my_voice"}), 0.5F, false,
                                     SynthPriority::Preview}));
  }

  auto presynth = read_args<PresynthArgs>(Value::parse(R"({"text":"a","lang":"en","voice":null})"));
  ASSERT_TRUE(presynth) << presynth.error().message();
  // A null voice reads as no voice, while a null speed is refused for the same arguments; leaving
  // the speed out is what gives 1.0.
  EXPECT_EQ(*presynth, (PresynthArgs{"a", "en", {}, 1.0F}));

  auto residency = read_args<ResidencyArgs>(Value::parse(R"({"mode":"session","prewarm_on_speech":null})"));
  ASSERT_TRUE(residency) << residency.error().message();
  EXPECT_EQ(*residency, (ResidencyArgs{Residency::Session, {}}));
}

TEST(TtsRecords, SpeakSessionReplyIsWrittenInKeyOrder) {
  // The members are given in declaration order but expected in byte order, so "presynth" comes
  // before "speed" and "stream". The speed 1.25 is exact in binary, so widening the float to a
  // double adds no stray digits to the text.
  auto written = reply(SpeakSessionReply{true, "mic", "follow", VoiceFile{"/v/a.wav"}, 1.25F, false});
  ASSERT_TRUE(written);
  EXPECT_EQ(written->dump(),
            R"({"enabled":true,"language":"follow","presynth":false,"speed":1.25,"stream":"mic",)"
            R"("voice":{"file":"/v/a.wav"}})");

  // JSON has no NaN, so the speed comes out as null and the reply still succeeds. The empty stream
  // and language are also written as null, not left out, so the reply keeps its full set of keys.
  auto nan = reply(SpeakSessionReply{false, {}, {}, PresetVoice{"serena"},
                                     std::numeric_limits<float>::quiet_NaN(), true});
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->dump(),
            R"({"enabled":false,"language":null,"presynth":true,"speed":null,"stream":null,)"
            R"("voice":{"preset":"serena"}})");

  // A voice that is not UTF-8 cannot be written.
  auto bad = reply(SpeakSessionReply{true, "mic", "follow", PresetVoice{"\xff"}, 1.0F, true});
  // The failure comes back as an error result with the code Engine, in contrast to the InvalidArgs
  // of a refused argument. Just the prefix of the message is compared.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), OpErrorCode::Engine);
  EXPECT_TRUE(bad.error().message().starts_with("serialising reply: ")) << bad.error().message();
}

TEST(TtsRecords, VoiceListOrder) {
  struct ListCase {
    const char* name;
    std::vector<std::string> presets;
    // Three states: empty means the learned voice is not listed, false lists it as not ready, and
    // true lists it as ready.
    std::optional<bool> learned_ready;
    const char* reply;
  };
  // With no presets the list falls back to "serena", and does so even when a learned voice is
  // listed, as the third case shows. Presets keep the order given, "nova" before "ash", without
  // being sorted, and the learned voice follows them.
  const std::vector<ListCase> cases = {
      {"nothing installed", {}, std::nullopt, R"([{"label":"serena","ready":true,"voice":{"preset":"serena"}}])"},
      {"presets in the order given",
       {"nova", "ash"},
       std::nullopt,
       R"([{"label":"nova","ready":true,"voice":{"preset":"nova"}},)"
       R"({"label":"ash","ready":true,"voice":{"preset":"ash"}}])"},
      {"learned voice not ready yet",
       {},
       false,
       R"([{"label":"serena","ready":true,"voice":{"preset":"serena"}},)"
       R"({"label":"my_voice","ready":false,"voice":{"learned":"my_voice"}}])"},
      {"learned voice after the presets",
       {"nova"},
       true,
       R"([{"label":"nova","ready":true,"voice":{"preset":"nova"}},)"
       R"({"label":"my_voice","ready":true,"voice":{"learned":"my_voice"}}])"},
  };
  for (const auto& c : cases) {
    auto written = serialize_voice_list(voice_list(c.presets, c.learned_ready));
    ASSERT_TRUE(written) << c.name;
    EXPECT_EQ(written->dump(), c.reply) << c.name;
  }
  // This entry is built by hand to put the invalid byte in the label alone; the voice itself is
  // valid text, so the label must be what stops the writing.
  auto bad = serialize_voice_list({{PresetVoice{"a"}, "\xfe", true}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("serialising reply: ")) << bad.error().message();
}

}  // namespace
}  // namespace kavrel::ops::records
