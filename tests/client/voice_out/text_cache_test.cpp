// The cache of texts being spoken: what a translation result puts in, and
// which entry leaves first once 64 ids are held.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/voice_out/text_cache.h"

namespace kavrel::client::voice_out {
namespace {

using json::Value;

Value result(Value message) { return Value{{"message", std::move(message)}}; }
Value line(const char* id, const char* source, const char* translated, const char* target) {
  return Value{{"id", id}, {"originalText", "x"}, {"translatedText", translated}, {"originalLanguage", "en"},
               {"targetLanguage", target}, {"source", source}};
}

TEST(VoiceOutTextCache, TranslationResultsOfTheMicrophoneAreRemembered) {
  Value as_array = Value::array({"arr", "x", "Bonjour", "en", "fr", "microphone", "", "", 0, true, true,
                                 Value::array(), 1.0, "", "", 7, ""});
  struct Case {
    const char* name;
    Value payload;
    const char* id;
    std::optional<Spoken> expected;
  };
  const std::vector<Case> cases = {
      {"microphone line", result(line("abc", "microphone", "Hallo", "de")), "abc", Spoken{"Hallo", "de"}},
      {"desktop line", result(line("d", "desktop", "Hallo", "de")), "d", std::nullopt},
      {"empty translation", result(line("e", "microphone", "", "de")), "e", std::nullopt},
      {"record as an array, result as a one-element array", Value::array({as_array}), "arr",
       Spoken{"Bonjour", "fr"}},
      {"unreadable message", result(Value{{"id", "u"}, {"source", 3}}), "u", std::nullopt},
      {"no message", Value{{"id", "n"}}, "n", std::nullopt},
  };
  for (const auto& c : cases) {
    TextCache cache;
    cache.note_translation(c.payload);
    EXPECT_EQ(cache.get(c.id), c.expected) << c.name;
  }
}

TEST(VoiceOutTextCache, OldestFirstInsertionLeavesFirst) {
  TextCache cache;
  for (int i = 0; i < 64; ++i) cache.put("id" + std::to_string(i), Spoken{"t", "en"});
  cache.put("id0", Spoken{"replaced", "de"});  // keeps its place in the order
  cache.put("id64", Spoken{"new", "en"});
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_FALSE(cache.get("id0"));
  EXPECT_EQ(cache.get("id1"), (Spoken{"t", "en"}));
  EXPECT_EQ(cache.get("id64"), (Spoken{"new", "en"}));
}

}  // namespace
}  // namespace kavrel::client::voice_out
