#include "engine/zh_script/zh_script.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/common/captured_log.h"

namespace kavrel::zh_script {
namespace {

constexpr const char* kSimplified = "这是一个测试，我们说话";
constexpr const char* kTraditional = "這是一個測試，我們說話";
// The same characters in both scripts.
constexpr const char* kShared = "中文";

TEST(ZhScript, ConvertForLanguage) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"hello", "zh-Hant", "hello"},
      {kTraditional, "zh-Hant", kTraditional},
      {kTraditional, "zh", kSimplified},
      {kTraditional, "zh-CN", kSimplified},
      {kSimplified, "zh-TW", kTraditional},
      {kSimplified, "zh_Hant", kTraditional},
      {kSimplified, "zh", kSimplified},
      {kTraditional, "en", kTraditional},
      {kSimplified, "ja", kSimplified},
      {kShared, "zh-Hant", kShared},
      {"mixed 漢字 text", "zh", "mixed 汉字 text"},
      // Taiwan-standard forms one way, the general table the other.
      {"为什么在里面", "zh-TW", "為什麼在裡面"},
      {"為什麼", "zh-Hant", "為什麼"},
      {"為什麼在裡面", "zh", "为什么在里面"},
      // A NUL or a malformed byte stays where it is; the text on both sides is converted.
      {"這是\0一個測試"s, "zh", "这是\0一个测试"s},
      {"漢\xFF字 說", "zh", "汉\xFF字 说"},
      {"说\xE4", "zh-Hant", "說\xE4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " -> " + c.target);
    EXPECT_EQ(convert_for_language(c.text, c.target), c.expected);
  }
}

TEST(ZhScript, DetectsTheScript) {
  EXPECT_EQ(detect_script(kSimplified), Detected::Simplified);
  EXPECT_EQ(detect_script(kTraditional), Detected::Traditional);
  EXPECT_EQ(detect_script(kShared), Detected::Undetermined);
  EXPECT_EQ(detect_script("plain text"), Detected::Undetermined);
  EXPECT_EQ(detect_script(""), Detected::Undetermined);
}

TEST(ZhScript, EnsureTraditionalOnlyTouchesTraditionalTargets) {
  EXPECT_EQ(ensure_traditional(kSimplified, "zh-Hant"), kTraditional);
  EXPECT_EQ(ensure_traditional(kTraditional, "zh-Hant"), kTraditional);
  // A Simplified target leaves even Traditional text alone.
  EXPECT_EQ(ensure_traditional(kTraditional, "zh"), kTraditional);
  EXPECT_EQ(ensure_traditional(kSimplified, "fr"), kSimplified);
}

TEST(ZhScript, HanBlocks) {
  EXPECT_FALSE(has_han("abc ひらがな 한국어"));
  EXPECT_TRUE(has_han("x\xE3\x90\x80"));          // U+3400
  EXPECT_TRUE(has_han("\xF0\xA0\x80\x80"));        // U+20000
  EXPECT_FALSE(has_han("\xE4\xB8"));                // a cut-off sequence is no character
}

TEST(ZhScript, ConverterThatCannotBeBuiltPassesTextThroughAndWarnsOnce) {
  testing::CapturedLog log(log::Level::warn);
  Converters broken{LazyConverter{"/nonexistent/t2s.json"}, LazyConverter{"/nonexistent/s2tw.json"}};

  // Text without Han characters never builds a converter.
  EXPECT_EQ(convert_for_language("hello", "zh", broken), "hello");
  EXPECT_TRUE(log.snapshot().empty());

  EXPECT_EQ(convert_for_language(kTraditional, "zh", broken), kTraditional);
  EXPECT_EQ(convert_for_language(kTraditional, "zh", broken), kTraditional);
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[ZH-SCRIPT] OpenCC init failed, conversion disabled: ")) << lines[0];
}

TEST(ZhScript, ThreadsRacingToTheFirstUseShareOneConverter) {
  Converters fresh;
  std::vector<std::string> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        results[i] = convert_for_language(i % 2 == 0 ? kTraditional : kSimplified, i % 2 == 0 ? "zh" : "zh-TW",
                                          fresh);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i % 2 == 0 ? kSimplified : kTraditional);
}

TEST(ZhScript, StoreSideScriptsAnswersTheSecondLanguage) {
  EXPECT_EQ(store_side_scripts("en", "zh-Hant"), ScriptClass::Traditional);
  EXPECT_EQ(store_side_scripts("zh-TW", "zh"), ScriptClass::Simplified);
  EXPECT_EQ(store_side_scripts("zh", "ja"), ScriptClass::NotChinese);
}

TEST(ZhScript, ConvertTranslationResult) {
  struct Case {
    const char* name;
    const char* first;   // session languages: side 0 (microphone), side 1 (others)
    const char* second;
    std::uint8_t hint;
    const char* source;
    const char* original_language;
    const char* target_language;
    const char* mode;  // processing mode, or null
    const char* original;
    const char* translated;
    const char* want_original;
    const char* want_translated;
  };
  const std::vector<Case> cases = {
      {"desktop follows the second language", "en", "zh-Hant", 0, "desktop", "zh", "en", nullptr, kSimplified,
       "this is a test", kTraditional, "this is a test"},
      {"an untranslated message takes the converted text", "en", "zh-Hant", 0, "desktop", "zh", "zh-Hant",
       nullptr, kSimplified, kSimplified, kTraditional, kTraditional},
      {"the recognition hint wins over the side", "en", "zh-Hant", 1, "desktop", "zh", "en", nullptr,
       kTraditional, "x", kSimplified, "x"},
      {"microphone follows the first language", "zh", "zh-Hant", 0, "microphone", "zh-TW", "en", nullptr,
       kTraditional, "y", kSimplified, "y"},
      {"a non-Chinese side means Simplified", "zh-Hant", "ko", 0, "desktop", "zh", "ko", nullptr, kTraditional,
       kTraditional, kSimplified, kSimplified},
      {"same-language bypass uses the target's script", "en", "zh", 1, "desktop", "zh", "zh-TW",
       "same_language_bypass", kSimplified, kSimplified, kTraditional, kTraditional},
      {"bypass into a non-Chinese target falls back to the hint", "en", "zh-Hant", 2, "desktop", "zh", "en",
       "same_language_bypass", kSimplified, "z", kTraditional, "z"},
      {"a non-Chinese original is left alone", "en", "zh-Hant", 0, "desktop", "ja", "zh-Hant", nullptr,
       kSimplified, kSimplified, kSimplified, kSimplified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_side_scripts(c.first, c.second);
    store_recognition_hint(c.hint);
    const bool bypass = c.mode != nullptr && std::string_view(c.mode) == "same_language_bypass";
    std::string original = c.original;
    std::string translated = c.translated;
    convert_result_texts({.original_text = original,
                          .translated_text = translated,
                          .original_language = c.original_language,
                          .target_language = c.target_language,
                          .same_language_bypass = bypass,
                          .from_microphone = std::string_view(c.source) == "microphone"});
    EXPECT_EQ(original, c.want_original);
    EXPECT_EQ(translated, c.want_translated);
  }
  store_recognition_hint(0);
}

}  // namespace
}  // namespace kavrel::zh_script
