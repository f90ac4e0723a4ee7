// Writing hotword entries and the dictionary's other members as YAML.

#include "engine/hotword/yaml_out.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace kavrel::hotword {
namespace {

// The writers under test emit a key and its value, so they need a mapping that is already open;
// this opens one and closes it with end_mapping(). The text is copied into the returned string
// before the emitter that owns it is gone.
std::string written(const std::vector<HotwordEntry>& entries) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  // ASSERT_TRUE can be used only in functions returning void, so a failure here is recorded and
  // the function carries on.
  EXPECT_TRUE(write_entry_list(out, "hotwords", entries));
  EXPECT_TRUE(end_mapping(out));
  return out.c_str();
}

TEST(HotwordYaml, BareEntryCarriesEveryKeyInOrder) {
  HotwordEntry e;
  e.phrase = "Ult";
  e.score = 2.5f;
  // Empty lists and absent texts are written out as [], {} and ~ and are not left away, so an
  // entry has the same seven keys whatever it holds.
  EXPECT_EQ(written({e}),
            "hotwords:\n"
            "  - phrase: Ult\n"
            "    score: 2.5\n"
            "    languages:\n      []\n"
            "    variants:\n      []\n"
            "    translations:\n      {}\n"
            "    context: ~\n"
            "    display_form: ~");
}

TEST(HotwordYaml, EntriesReadBackWithTheirValues) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<HotwordEntry> entries(4);
  entries[0] = {"flash", inf, {"en", "ko"}, {"flsh"}, {{"ko", "점멸"}, {"ja", "フラッシュ"}}, "summoner spell", "Flash"};
  // Unquoted, these texts would mean something else in YAML: a tag, an alias, a list item or null.
  // The writer has to quote them so that they come back as plain text.
  entries[1] = {"!important", -inf, {}, {"*alias", "- dash"}, {}, "null", "~"};
  // The empty display form is present, so it must read back as an empty text and not as null.
  entries[2] = {"true", std::numeric_limits<float>::quiet_NaN(), {"7"}, {}, {}, std::nullopt, ""};
  // 0.1 has no exact binary form. Enough digits must be written for the reader to arrive at the
  // same float, as the scores are compared exactly below.
  entries[3] = {"a: b # c", 0.1f, {}, {"'q'", "\"dq\""}, {{"en", "line\nbreak"}}, std::nullopt, std::nullopt};

  const YAML::Node doc = YAML::Load(written(entries));
  const YAML::Node list = doc["hotwords"];
  ASSERT_EQ(list.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const HotwordEntry& e = entries[i];
    const YAML::Node n = list[i];
    SCOPED_TRACE(e.phrase);
    EXPECT_EQ(n.size(), 7u);
    EXPECT_EQ(n["phrase"].as<std::string>(), e.phrase);
    const float score = n["score"].as<float>();
    // NaN is not equal to itself, so it needs a check of its own.
    if (std::isnan(e.score))
      EXPECT_TRUE(std::isnan(score));
    else
      EXPECT_EQ(score, e.score);
    EXPECT_EQ(n["languages"].as<std::vector<std::string>>(), e.languages);
    EXPECT_EQ(n["variants"].as<std::vector<std::string>>(), e.variants);
    // The translations sit in an unordered map, so they may be written in any order. Comparing
    // sorted maps leaves the order out.
    const auto pairs = n["translations"].as<std::map<std::string, std::string>>();
    EXPECT_EQ(pairs, (std::map<std::string, std::string>(e.translations.begin(), e.translations.end())));
    // Absent texts are null; present ones that look like null stay texts.
    for (const auto& [key, value] : {std::pair{"context", e.context}, std::pair{"display_form", e.display_form}}) {
      if (value) {
        EXPECT_FALSE(n[key].IsNull()) << key;
        EXPECT_EQ(n[key].as<std::string>(), *value);
      } else {
        EXPECT_TRUE(n[key].IsNull()) << key;
      }
    }
  }
}

TEST(HotwordYaml, DictionaryMembersAndTheFirstErrorStops) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  ASSERT_TRUE(write_optional_text(out, "created", "2026-12-01"));
  ASSERT_TRUE(write_optional_text(out, "author", std::nullopt));
  ASSERT_TRUE(write_text_list(out, "languages", {"en", "ja"}));
  ASSERT_TRUE(write_text_list(out, "empty", {}));
  ASSERT_TRUE(write_entry_list(out, "none", {}));
  ASSERT_TRUE(end_mapping(out));
  EXPECT_STREQ(out.c_str(),
               "created: 2026-12-01\n"
               "author: ~\n"
               "languages:\n  - en\n  - ja\n"
               "empty:\n  []\n"
               "none:\n  []");

  // Once the emitter has failed every step returns its first error unchanged.
  YAML::Emitter bad;
  // An anchor name with spaces is invalid and puts the emitter into its failed state, which
  // yaml-cpp keeps from then on.
  bad << YAML::BeginMap << YAML::Anchor("no spaces allowed");
  ASSERT_FALSE(bad.good());
  // The error is taken before the writers are called, so a writer that put a later error in its
  // place would fail the comparison.
  const YamlResult closed = std::unexpected(bad.GetLastError());
  EXPECT_EQ(end_mapping(bad), closed);
  EXPECT_EQ(write_text_list(bad, "languages", {"en"}), closed);
  EXPECT_EQ(write_optional_text(bad, "author", "x"), closed);
  EXPECT_EQ(write_entry_list(bad, "hotwords", {HotwordEntry{}}), closed);
}

}  // namespace
}  // namespace kavrel::hotword
