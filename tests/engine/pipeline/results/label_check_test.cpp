// The language label of a recognition result checked against its text's
// script, and Chinese results put into Simplified Chinese.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/pipeline/results/label_check.h"
#include "engine/pipeline/results/script_class.h"
#include "engine/zh_script/zh_script.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::pipeline::results {
namespace {

using Languages = std::vector<std::string>;

std::optional<Script> script_at(char32_t c) { return script_of_char(c); }

// Probes the ends of the code point ranges and their neighbours, so that a bound moved by one
// fails a row: U+024F is Latin and U+0250 has no script, U+30FF is Kana and U+3100 has none.
// Ranges are taken whole, which is why the multiplication sign U+00D7 counts as Latin. Digits,
// white space, fullwidth letters and U+20000 have no script.
TEST(ScriptClass, RangeEdges) {
  struct Case {
    char32_t c;
    std::optional<Script> script;
  };
  const std::vector<Case> cases = {
      {U'0', std::nullopt},          {U'!', std::nullopt},        {U' ', std::nullopt},
      {U'A', Script::Latin},         {U'z', Script::Latin},       {0x00BF, std::nullopt},
      {0x00C0, Script::Latin},       {0x00D7, Script::Latin},     {0x024F, Script::Latin},
      {0x0250, std::nullopt},        {0x1EFF, Script::Latin},     {0x036F, std::nullopt},
      {0x0370, Script::Greek},       {0x0400, Script::Cyrillic},  {0x04FF, Script::Cyrillic},
      {0x0500, std::nullopt},        {0x0530, Script::Armenian},  {0x05FF, Script::Hebrew},
      {0x0600, Script::Arabic},      {0x0700, std::nullopt},      {0x077F, Script::Arabic},
      {0x0900, Script::Devanagari},  {0x0E7F, Script::Thai},      {0x10A0, Script::Georgian},
      {0x3040, Script::Kana},        {0x30FF, Script::Kana},      {0x3100, std::nullopt},
      {0x1100, Script::Hangul},      {0x3160, Script::Hangul},    {0x3130, std::nullopt},
      {0xAC00, Script::Hangul},      {0xD7AF, Script::Hangul},    {0xD7B0, std::nullopt},
      {0x3400, Script::Han},         {0x4DBF, Script::Han},       {0x4DC0, std::nullopt},
      {0x9FFF, Script::Han},         {0xF900, Script::Han},       {0xFAFF, Script::Han},
      {0x20000, std::nullopt},       {0x3000, std::nullopt},      {0xFF21, std::nullopt},
  };
  for (const auto& c : cases) {
    // The cast makes the trace print the code point as a number; C++20 deletes the operator that
    // would stream a char32_t to a narrow stream.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(script_at(c.c), c.script);
  }
}

// The lookup goes by the part before "-" or "_" and ignores letter case: "EN-us" is read as "en"
// and "ja_JP" as "ja". The order of the scripts is compared too, so Han before Kana for Japanese
// is part of what is expected.
TEST(ScriptClass, LanguagesByPrimarySubtag) {
  const auto scripts = [](std::string_view code) -> std::optional<std::vector<Script>> {
    const auto found = expected_scripts(code);
    if (!found) return std::nullopt;
    return std::vector<Script>(found->begin(), found->end());
  };
  EXPECT_EQ(scripts("en"), (std::vector{Script::Latin}));
  EXPECT_EQ(scripts("EN-us"), (std::vector{Script::Latin}));
  EXPECT_EQ(scripts("ja_JP"), (std::vector{Script::Han, Script::Kana}));
  EXPECT_EQ(scripts("ko"), (std::vector{Script::Hangul, Script::Han}));
  EXPECT_EQ(scripts("zh-Hant"), (std::vector{Script::Han}));
  EXPECT_EQ(scripts("yue"), (std::vector{Script::Han}));
  EXPECT_EQ(scripts("mk"), (std::vector{Script::Cyrillic}));
  EXPECT_EQ(scripts("fa"), (std::vector{Script::Arabic}));
  EXPECT_EQ(scripts("ka"), (std::vector{Script::Georgian}));
  // Near misses that must not be matched loosely: "eng" is not cut down to "en", " en" is not
  // trimmed, and "bg" has no entry although "mk" has one.
  for (const char* unknown : {"sw", "", "auto", "e", "eng", "bg", " en"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(scripts(unknown), std::nullopt);
  }
}

// A label is kept when one character of the text belongs to a script of its language, and also
// when there is nothing to judge by: no label, a language without known scripts, or a text in
// which no character has a script. Otherwise it is rejected. A replacement then needs exactly two
// languages, a label that matches one of them, and text that fits the scripts of the other.
TEST(LabelCheck, LabelsAgainstScripts) {
  struct Case {
    const char* name;
    std::optional<std::string> label;
    std::string text;
    Languages languages;
    bool keep;
    // Empty both for a kept label and for a rejected one without a fitting alternative; `keep`
    // tells the two apart.
    std::optional<std::string> replacement = std::nullopt;
  };
  // Matching is by primary subtag, and the replacement is one too: "EN_gb" matches "en", and
  // "ja-JP" comes back as "ja". In "ok ですか" labelled zh the text holds Latin and Kana, while zh
  // takes Han and ko takes Hangul or Han, so neither fits and no replacement is given.
  const std::vector<Case> cases = {
      {"kana labelled en goes to ja", "en", "こんにちは", {"ja", "en"}, false, "ja"},
      {"the other's primary subtag", "en", "こんにちは", {"ja-JP", "en-US"}, false, "ja"},
      {"label case and region ignored", "EN_gb", "カタカナ", {"ja", "en"}, false, "ja"},
      {"pair matched on its second entry", "ja", "hello there", {"en", "ja"}, false, "en"},
      {"latin labelled ja", "ja", "hello there", {"ja", "en"}, false, "en"},
      {"kana labelled zh, en no better", "zh", "ひらがな", {"zh", "en"}, false, std::nullopt},
      {"hangul labelled zh", "zh", "안녕하세요", {"zh", "ko"}, false, "ko"},
      {"hangul labelled zh without ko", "zh", "안녕하세요", {"zh", "en"}, false, std::nullopt},
      {"cyrillic labelled ko", "ko", "привет", {"ko", "ru"}, false, "ru"},
      {"label outside the pair", "fr", "こんにちは", {"ja", "en"}, false, std::nullopt},
      {"three languages: no pair", "en", "こんにちは", {"ja", "en", "ko"}, false, std::nullopt},
      {"one language: no pair", "en", "こんにちは", {"ja"}, false, std::nullopt},
      {"label without a subtag", "auto", "こんにちは", {"ja", "auto"}, true},
      {"other without a subtag", "en", "こんにちは", {"auto", "en"}, false, std::nullopt},
      {"yue on latin", "yue", "nei hou", {"yue", "en"}, false, "en"},
      {"han labelled ja", "ja", "漢字", {"ja", "en"}, true},
      {"han labelled ko", "ko", "韓國", {"ko", "en"}, true},
      {"digits and punctuation", "ko", "123, 456!", {"ko", "en"}, true},
      {"language without scripts", "sw", "こんにちは", {"sw", "ja"}, true},
      {"empty text", "en", "", {"ja", "en"}, true},
      {"white space only", "ja", " \t\u3000", {"ja", "en"}, true},
      {"malformed bytes only", "en", "\xFF\xFE\xE3\x81", {"ja", "en"}, true},
      {"mixed: one fitting character is enough", "en", "OKです", {"ja", "en"}, true},
      {"mixed labelled ja", "ja", "OKです", {"ja", "en"}, true},
      {"mixed, neither fits", "zh", "ok ですか", {"zh", "ko"}, false, std::nullopt},
      {"no label", std::nullopt, "こんにちは", {"ja", "en"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LabelVerdict verdict = check_label(c.label, c.text, c.languages);
    EXPECT_EQ(verdict.keep, c.keep);
    EXPECT_EQ(verdict.replacement, c.replacement);
  }
}

// A converter that cannot be built: conversion is skipped.
zh_script::LazyConverter& missing_converter() {
  // One object serves the whole test run, so the returned reference stays valid after the call.
  static zh_script::LazyConverter converter("no-such-conversion.json");
  return converter;
}

zh_script::LazyConverter& to_simplified() { return zh_script::process_converters().to_simplified; }

// Owns the strings that one repair works on. The tests read the outcome from these members after
// the call, so a Message must outlive the LabelledResult made from it.
struct Message {
  std::uint32_t stream = 0;
  std::string text;
  std::optional<std::string> label;
  // Decides the label only when `text` is empty: beside the text "thanks", Japanese gated text
  // does not unseat "en".
  std::optional<std::string> gated_text = std::nullopt;

  LabelledResult fields() { return {stream, text, label, gated_text}; }
};

// A changed label gives exactly one log line, with the old and the new label; a label left alone
// gives none. No row ends up with a Chinese label, so the converter that cannot be built has no
// part in what is logged.
TEST(RepairLabel, RoutesAndLogsInDebugForm) {
  struct Case {
    Message message;
    Languages languages;
    std::optional<std::string> label;
    std::string log;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {{0, "ありがとう", "en"}, {"ja", "en"}, "ja",
       R"([LID] stream 0 label Some("en") does not fit the text's script; routing as Some("ja"))"},
      {{2, "ありがとう", "zh"}, {"zh", "en"}, std::nullopt,
       R"([LID] stream 2 label Some("zh") does not fit the text's script; routing as None)"},
      {{1, "ありがとう", "ja"}, {"ja", "en"}, "ja", ""},
      {{1, "ありがとう", std::nullopt}, {"ja", "en"}, std::nullopt, ""},
      // A finalize marker: the empty text leaves the gated text to be tested.
      {{1, "", "en", "ありがとう"}, {"ja", "en"}, "ja",
       R"([LID] stream 1 label Some("en") does not fit the text's script; routing as Some("ja"))"},
      {{1, "", "en", std::nullopt}, {"ja", "en"}, "en", ""},
      {{1, "thanks", "en", "ありがとう"}, {"ja", "en"}, "en", ""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.message.text + " / " + c.message.gated_text.value_or("-"));
    RecognitionLanguages languages;
    languages.replace(c.languages);
    testing::CapturedLog log(log::Level::info);
    repair_label(c.message.fields(), languages, missing_converter());
    EXPECT_EQ(c.message.label, c.label);
    const auto lines = log.snapshot();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.log);
    }
  }
}

constexpr const char* kTraditional = "這是一個測試";
constexpr const char* kSimplified = "这是一个测试";

// Conversion goes by the label as it stands after the repair. With zh-TW and en set, "en" on Han
// text first becomes "zh", and only that makes the text due for conversion; with ru and en the
// label is dropped and the text stays Traditional. The label itself is not adapted to the
// converted text: "zh-TW" stays "zh-TW".
TEST(RepairLabel, ChineseLabelsGetSimplifiedText) {
  struct Case {
    const char* name;
    Message message;
    Languages languages;
    std::string text;
    std::optional<std::string> gated_text;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {"traditional label, text and gated text converted", {0, kTraditional, "zh-TW", "說話"}, {"zh-TW", "en"},
       kSimplified, "说话", "zh-TW"},
      {"simplified label", {0, kTraditional, "zh"}, {"zh", "en"}, kSimplified, std::nullopt, "zh"},
      {"mixed text keeps its other characters", {0, "OK 這是", "zh-Hant"}, {}, "OK 这是", std::nullopt, "zh-Hant"},
      {"repaired to zh, then converted", {0, kTraditional, "en"}, {"zh-TW", "en"}, kSimplified, std::nullopt, "zh"},
      {"yue is not converted", {0, kTraditional, "yue"}, {}, kTraditional, std::nullopt, "yue"},
      {"ja is not converted", {0, kTraditional, "ja"}, {}, kTraditional, std::nullopt, "ja"},
      {"no label, no conversion", {0, kTraditional, std::nullopt}, {}, kTraditional, std::nullopt, std::nullopt},
      {"label dropped, no conversion", {0, kTraditional, "en"}, {"ru", "en"}, kTraditional, std::nullopt,
       std::nullopt},
      {"finalize marker: gated text converted", {0, "", "zh-TW", "說話"}, {}, "", "说话", "zh-TW"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    RecognitionLanguages languages;
    languages.replace(c.languages);
    repair_label(c.message.fields(), languages, to_simplified());
    EXPECT_EQ(c.message.text, c.text);
    EXPECT_EQ(c.message.gated_text, c.gated_text);
    EXPECT_EQ(c.message.label, c.label);
  }
}

// A converter that fails to build is no error for the caller: text and gated text pass through
// unconverted, and the label, which fits the Han text, stays.
TEST(RepairLabel, ConverterThatCannotBeBuiltLeavesTheText) {
  Message message{0, kTraditional, "zh-TW", "說話"};
  RecognitionLanguages languages;
  repair_label(message.fields(), languages, missing_converter());
  EXPECT_EQ(message.text, kTraditional);
  EXPECT_EQ(message.gated_text, "說話");
  EXPECT_EQ(message.label, "zh-TW");
}

// The languages are read at each call, not kept from an earlier one. Hangul labelled "en" loses
// its label while the other language is ja, and becomes "ko" once the same object holds ko and en.
TEST(RepairLabel, FollowsReplacedRecognitionLanguages) {
  RecognitionLanguages languages;
  languages.replace({"ja", "en"});
  Message first{0, "안녕", "en"};
  repair_label(first.fields(), languages, missing_converter());
  EXPECT_EQ(first.label, std::nullopt);

  languages.replace({"ko", "en"});
  EXPECT_EQ(languages.get(), (Languages{"ko", "en"}));
  Message second{0, "안녕", "en"};
  repair_label(second.fields(), languages, missing_converter());
  EXPECT_EQ(second.label, "ko");
}

}  // namespace
}  // namespace kavrel::pipeline::results
