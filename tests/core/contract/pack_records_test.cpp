// Content-pack records: a pack of the signed manifest, the pack state file and
// the slots the application owns.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/contract/enums.h"
#include "core/contract/pack_records.h"
#include "core/json/record.h"

namespace json = kavrel::json;
namespace rec = kavrel::ops::records;
using kavrel::ops::OwnedSlot;
using kavrel::ops::PackSlotKind;

namespace record_fixtures {

// The manifest's claims as the pack code hands them over: the "packs" list, read at once.
struct Claims {
  // The wrapper exists so that the entries are read as one list, where a single bad entry fails
  // the whole read.
  std::vector<rec::PackEntry> packs;
};

}  // namespace record_fixtures

// The specialisation has to come before the first use that reads or writes Claims, since a
// template may not be specialised after it has been instantiated.
template <>
struct kavrel::json::Describe<record_fixtures::Claims> {
  using T = record_fixtures::Claims;
  static constexpr std::string_view name = "Claims";
  // Ties the JSON key "packs" to the member by pointer.
  static constexpr auto fields = std::tuple{field("packs", &T::packs)};
};
KAVREL_JSON_DECLARE(record_fixtures::Claims);
KAVREL_JSON_DEFINE(record_fixtures::Claims);

namespace {

// The loops below compare this pointer by address, not by its characters. A row that expects
// success must therefore name kReads itself; a separate "" literal need not have the same address.
constexpr const char* kReads = "";

// Checks entries inside the list and not alone, because the behaviour that matters is what one bad
// pack does to the good ones beside it.
TEST(PackEntryJson, TheManifestsPacksReadAsAWhole) {
  // Has all nine keys, and serves both as a row of its own and as the valid neighbour of the
  // broken entries.
  const std::string good =
      R"({"id":"p1","key":"hotword/games/g1/en","kind":"hotword","game_id":"g1","lang":"en","version":"3",)"
      R"("filename":"hotwords.yaml","size":120,"sha256":"ab12"})";
  // Has just the six required keys and a kind that is not a known name; the kind is plain text in
  // this record, so it must read.
  const std::string bare =
      R"({"id":"p2","key":"ocr_chat/g1","kind":"brand_new_kind","game_id":"g1","version":"1","filename":"chat.json"})";
  struct Case {
    std::string packs;
    const char* error;
  };
  // The third row shows that null is taken like an absent key for "lang", "size" and "sha256". In
  // the rows built from the good pack, the error belongs to the second entry and still fails the
  // list. A version of 3 without quotes is refused: numbers are not turned into text.
  const Case cases[] = {
      {"[" + good + "," + bare + "]", kReads},
      {"[]", kReads},
      {R"([{"id":"p2","key":"k","kind":"k","game_id":"g","lang":null,"version":"1","filename":"f","size":null,"sha256":null}])", kReads},
      {"[" + good + R"(,{"id":"p3","kind":"k","game_id":"g","version":"1","filename":"f"}])", "missing field `key`"},
      {"[" + good + R"(,{"id":"p3","key":"k","kind":"k","game_id":"g","version":"1","filename":"f","size":1.5}])",
       "invalid type: floating point `1.5`, expected u64"},
      {"[" + good + R"(,{"id":"p3","key":"k","kind":"k","game_id":"g","version":"1","filename":"f","size":-1}])",
       "invalid value: integer `-1`, expected u64"},
      {R"([{"id":"p3","key":"k","kind":"k","game_id":"g","version":3,"filename":"f"}])",
       "invalid type: integer `3`, expected a string"},
      {R"([{"id":"p3","id":"p4","key":"k","kind":"k","game_id":"g","version":"1","filename":"f"}])", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packs);
    // The text reader is needed here, because the row with two "id" keys can be refused only while
    // the repetition is still visible.
    auto r = json::from_text<record_fixtures::Claims>(R"({"packs":)" + c.packs + "}");
    if (c.error == kReads) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      // Must be fatal: the next line asks for the error, which exists only when the read failed.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto r = json::from_text<record_fixtures::Claims>(R"({"packs":[)" + good + "," + bare + "]}");
  // Stops the test before the indexing below if an entry is missing.
  ASSERT_EQ(r->packs.size(), 2u);
  EXPECT_EQ(r->packs[0], (rec::PackEntry{"p1", "hotword/games/g1/en", "hotword", "g1", "en", "3", "hotwords.yaml", 120,
                                         "ab12"}));
  // Without "lang", "size" and "sha256" all three are none; an unknown kind reads.
  EXPECT_EQ(r->packs[1].lang, std::nullopt);
  EXPECT_EQ(r->packs[1].size, std::nullopt);
  EXPECT_EQ(r->packs[1].sha256, std::nullopt);
  EXPECT_EQ(r->packs[1].kind, "brand_new_kind");
}

// Here a missing or mistyped field in one pack refuses the state as a whole, while an unknown
// top-level key such as "note" is passed over.
TEST(PackStateJson, ReadsEveryKeyOrFailsTheWholeFile) {
  // The install time is negative on purpose, to show that the field is signed while "size" is not.
  const std::string pack =
      R"({"version":"3","id":"p1","kind":"hotword","sub":"s","size":120,"files":["hotwords.yaml"],"installed_at":-1})";
  struct Case {
    std::string text;
    const char* error;
  };
  // Size -1 fails as an "invalid value" for u64, yet installed_at fails only on a fraction. An
  // empty array is not taken for an empty map of packs. The last row is cut off in the middle, so
  // it is a syntax error and not a field error.
  const Case cases[] = {
      {R"({"schema":1,"packs":{"hotword/games/g1/en":)" + pack + R"(,"ocr_chat/g1":)" + pack + "}}", kReads},
      {R"({"packs":{},"schema":1,"note":"x"})", kReads},
      {R"({"schema":1,"packs":{"a":{"version":"3","id":"p1","kind":"k","sub":"s","size":1,"installed_at":0}}})",
       "missing field `files`"},
      {R"({"schema":1,"packs":{"a":{"version":"3","id":"p1","kind":"k","sub":"s","size":-1,"files":[],"installed_at":0}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"schema":1,"packs":{"a":{"version":"3","id":"p1","kind":"k","sub":"s","size":1,"files":[],"installed_at":1.5}}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"schema":1,"packs":{"a":{"version":"3","id":"p1","kind":"k","sub":"s","size":1,"files":[2],"installed_at":0}}})",
       "invalid type: integer `2`, expected a string"},
      {R"({"schema":1,"packs":[]})", "invalid type: sequence, expected a map"},
      {R"({"packs":{}})", "missing field `schema`"},
      {R"({"schema":1,"schema":2,"packs":{}})", "duplicate field `schema`"},
      {R"({"schema":1,"packs":{"a":)", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::from_text<rec::PackState>(c.text);
    if (c.error == kReads) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // "*" means that the read must fail but its wording is left open; a syntax error's text
      // comes from the JSON parser.
      if (std::string_view(c.error) != "*") {
        EXPECT_EQ(r.error().message, c.error);
      }
    }
  }
  // Reads the first row again to look at its values, since the loop checks only that it reads.
  auto r = json::from_text<rec::PackState>(cases[0].text);
  ASSERT_EQ(r->packs.size(), 2u);
  // at() throws when the key is absent, so a lost pack fails the test instead of adding an empty
  // entry.
  EXPECT_EQ(r->packs.at("ocr_chat/g1").installed_at, -1);  // signed
  EXPECT_EQ(r->packs.at("ocr_chat/g1").files, std::vector<std::string>{"hotwords.yaml"});
}

// Compares the file's whole text, so indentation, key order and the final newline are all part of
// what is fixed.
TEST(PackStateJson, FileTextIsIndentedSchemaFirstPacksInKeyOrder) {
  // The schema is not set here, so the 1 in the expected text is the record's own default.
  rec::PackState state;
  // This pack is added first but must be written second: "hotword/..." sorts before
  // "ocr_chat/...", so insertion order has no effect on the file.
  state.packs["ocr_chat/g1"] = {"1", "p2", "ocr_chat", "s2", 5, {"chat.json"}, 1700000000};
  state.packs["hotword/games/g1/en"] = {"3", "p1", "hotword", "s1", 120, {"a.yaml", "b.yaml"}, 0};
  const std::string text = rec::pack_state_file_text(state);
  EXPECT_EQ(text,
            "{\n"
            "  \"schema\": 1,\n"
            "  \"packs\": {\n"
            "    \"hotword/games/g1/en\": {\n"
            "      \"version\": \"3\",\n"
            "      \"id\": \"p1\",\n"
            "      \"kind\": \"hotword\",\n"
            "      \"sub\": \"s1\",\n"
            "      \"size\": 120,\n"
            "      \"files\": [\n"
            "        \"a.yaml\",\n"
            "        \"b.yaml\"\n"
            "      ],\n"
            "      \"installed_at\": 0\n"
            "    },\n"
            "    \"ocr_chat/g1\": {\n"
            "      \"version\": \"1\",\n"
            "      \"id\": \"p2\",\n"
            "      \"kind\": \"ocr_chat\",\n"
            "      \"sub\": \"s2\",\n"
            "      \"size\": 5,\n"
            "      \"files\": [\n"
            "        \"chat.json\"\n"
            "      ],\n"
            "      \"installed_at\": 1700000000\n"
            "    }\n"
            "  }\n"
            "}\n");
  // Reading the text back must give an equal state, so the layout loses nothing.
  EXPECT_EQ(*json::from_text<rec::PackState>(text), state);
}

TEST(OwnedSlotJson, WrittenWithSortedKeysAndNoNullLanguage) {
  struct Case {
    OwnedSlot slot;
    const char* text;
  };
  // Rows with and without a language: "en" gives a "lang" key, none leaves the key out and does
  // not write null.
  const Case cases[] = {
      {{PackSlotKind::Hotword, "g1", "en"}, R"({"game":"g1","kind":"hotword","lang":"en"})"},
      {{PackSlotKind::OcrChat, "g1", std::nullopt}, R"({"game":"g1","kind":"ocr_chat"})"},
      {{PackSlotKind::ScreenChat, "g2", std::nullopt}, R"({"game":"g2","kind":"screen_chat"})"},
      {{PackSlotKind::NpcProfile, "g2", "ja"}, R"({"game":"g2","kind":"npc_profile","lang":"ja"})"},
      {{PackSlotKind::Rnnlm, "g3", "ko"}, R"({"game":"g3","kind":"rnnlm","lang":"ko"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_value(c.slot).dump(), c.text);
    // Reading the same text back proves that the absent key returns as no language and that each
    // written kind name maps to its own enum value.
    EXPECT_EQ(*json::from_text<OwnedSlot>(c.text), c.slot) << c.text;
  }
}

}  // namespace
