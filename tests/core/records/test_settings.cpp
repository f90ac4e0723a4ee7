// Settings and model defaults, their JSON form, and the small fixed records.

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "core/records/pipeline_init_status.h"
#include "core/records/settings.h"

namespace json = kavrel::json;
using kavrel::records::ModelSettings;
using kavrel::records::PipelineInitStatus;
using kavrel::records::Settings;

using Langs = std::vector<std::string>;

// These literals matter beyond a fresh start: a field absent from the JSON takes the same value,
// so changing one also changes how shorter texts are read.
TEST(Settings, Defaults) {
  const Settings s = Settings::defaults();
  EXPECT_EQ(s.native, "en");
  EXPECT_EQ(s.mic_language, "auto");
  EXPECT_EQ(s.desktop_language, "auto");
  EXPECT_EQ(s.enabled_languages, (Langs{"en", "zh", "ja", "ko", "vi"}));
  // This list starts empty, unlike enabled_languages, which starts with five entries.
  EXPECT_TRUE(s.recognition_languages.empty());
  EXPECT_FALSE(s.multi_language_enabled);
  EXPECT_FALSE(s.conversation_mode);

  const ModelSettings m = ModelSettings::defaults();
  EXPECT_EQ(m.asr_mode, "standard");
  EXPECT_EQ(m.asr_backend, "sherpa-local");
  EXPECT_EQ(m.asr_model_id, "sherpa/streaming_zipformer_en_int8");
  EXPECT_EQ(m.mt_model_id, "madlad400-int4-awq");

  EXPECT_EQ(kavrel::cloud::default_domains(), (Langs{"gaming", "general"}));
}

// Defaults are filled in field by field: {"native": "ja"} changes one member and keeps the five
// enabled languages. Unknown keys such as "later_field" are skipped.
TEST(Settings, MissingFieldsTakeTheirDefaults) {
  struct Case {
    const char* text;
    Settings expected;
  };
  Settings only_native;
  only_native.native = "ja";
  Settings emptied;
  // An empty list that is given must stay distinct from an absent one, or a list the user emptied
  // would come back with five languages.
  emptied.enabled_languages.clear();
  // The values are positional: native, microphone, desktop, enabled languages, recognition
  // languages, then the two flags. Swapping two members of the same type in the struct would still
  // compile and silently change what this means.
  Settings full{"ko", "ko", "en", {"ko"}, {"ko", "en"}, true, true};
  const Case cases[] = {
      {"{}", Settings{}},
      {R"({"native": "ja"})", only_native},
      {R"({"enabled_languages": []})", emptied},  // an empty list stays empty
      {R"({"native": "ko", "mic_language": "ko", "desktop_language": "en", "enabled_languages": ["ko"],
           "recognition_languages": ["ko", "en"], "multi_language_enabled": true,
           "conversation_mode": true, "later_field": 1})",
       full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<Settings>(c.text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.expected);
    EXPECT_EQ(*json::from_value<Settings>(json::Value::parse(c.text)), c.expected);
  }
  // Only absence is forgiven. A value of the wrong type fails, and a lone string is not taken as a
  // list of one.
  EXPECT_EQ(json::from_text<Settings>(R"({"enabled_languages": "en"})").error().message,
            "invalid type: string \"en\", expected a sequence");
}

TEST(Settings, RoundTrips) {
  Settings s;
  s.recognition_languages = {"zh"};
  s.conversation_mode = true;
  auto text = json::to_text(s);
  ASSERT_TRUE(text);
  // The whole text is compared, so the key order is fixed and fields that still hold their
  // defaults must be written too.
  EXPECT_EQ(*text,
            R"({"native":"en","mic_language":"auto","desktop_language":"auto",)"
            R"("enabled_languages":["en","zh","ja","ko","vi"],"recognition_languages":["zh"],)"
            R"("multi_language_enabled":false,"conversation_mode":true})");
  EXPECT_EQ(*json::from_text<Settings>(*text), s);

  ModelSettings m;
  m.asr_mode = "cloud";
  EXPECT_EQ(*json::from_text<ModelSettings>(*json::to_text(m)), m);
  // Every other field of m holds its default, so a text that names only asr_mode must read back as
  // an equal record.
  EXPECT_EQ(*json::from_text<ModelSettings>(R"({"asr_mode": "cloud"})"), m);
}

// Defaults apply at two levels: a missing section, or a missing field inside a given section. The
// mode is read as a plain string, so "legacy" passes. An empty array for a section gives its
// defaults, while a number or a bare string in the wrong place is refused.
TEST(EngineSettings, SectionsTakeTheirDefaultsAndOnlyKindsAndRepeatsFail) {
  using kavrel::records::EngineSettings;
  EngineSettings only_native;
  only_native.languages.native = "ja";
  EngineSettings legacy_mode;
  legacy_mode.models.asr_mode = "legacy";
  struct Case {
    const char* text;
    std::optional<EngineSettings> expected;  // nothing: refused with `error`
    const char* error;
  } cases[] = {
      {"{}", EngineSettings{}, nullptr},
      {R"({"languages": {"native": "ja"}})", only_native, nullptr},
      {R"({"models": {"asr_mode": "legacy"}, "extra": [1]})", legacy_mode, nullptr},
      {R"([{"native": "ja"}])", only_native, nullptr},  // array form: the sections in order
      {R"({"languages": {}, "languages": {}})", std::nullopt, "duplicate field `languages`"},
      {R"({"languages": {"native": 1}})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"models": []})", EngineSettings{}, nullptr},
      {R"({"models": "standard"})", std::nullopt,
       "invalid type: string \"standard\", expected struct ModelSettings"},
  };
  // Surplus elements of the array form fail, also when read from a value.
  auto surplus = json::from_value<EngineSettings>(json::Value::parse(R"([{}, {}, 3])"));
  // There are two sections, so the 3 is surplus. The object form differs: there an unknown key
  // such as "extra" is skipped.
  ASSERT_FALSE(surplus);
  EXPECT_EQ(surplus.error().message, "invalid length 3, expected fewer elements in array");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the text reader is used in this loop. A parsed Value would have merged the repeated
    // "languages" key, and that case could not fail.
    auto read = json::from_text<EngineSettings>(c.text);
    if (!c.expected) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
      // A refused case must leave here, because `*read` below needs a value.
      continue;
    }
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, *c.expected);
  }
}

// The mode can be given as a word, as a map with that word as its key and null as its value, or as
// a boolean, where true means Auto and false means Off. Words are case-sensitive, and the number 1
// does not count as true.
TEST(DevRecordingMode, WordsAndBooleansReadAndUnknownWordsFail) {
  using kavrel::records::DevRecordingMode;
  const struct {
    const char* text;
    std::optional<DevRecordingMode> expected;  // nothing: refused with `error`
    const char* error;
  } cases[] = {
      {R"("auto")", DevRecordingMode::Auto, nullptr},
      {R"("off")", DevRecordingMode::Off, nullptr},
      {R"({"auto": null})", DevRecordingMode::Auto, nullptr},
      {"true", DevRecordingMode::Auto, nullptr},
      {"false", DevRecordingMode::Off, nullptr},
      {R"("on")", std::nullopt, "unknown variant `on`, expected `auto` or `off`"},
      {R"("Auto")", std::nullopt, "unknown variant `Auto`, expected `auto` or `off`"},
      {"1", std::nullopt, "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_text = json::from_text<DevRecordingMode>(c.text);
    auto from_value = json::from_value<DevRecordingMode>(json::Value::parse(c.text));
    if (!c.expected) {
      ASSERT_FALSE(from_text);
      // Both readers must refuse with the same message, so the wording cannot depend on which path
      // the input took.
      EXPECT_EQ(from_text.error().message, c.error);
      ASSERT_FALSE(from_value);
      EXPECT_EQ(from_value.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(from_text) << from_text.error().text();
    EXPECT_EQ(*from_text, *c.expected);
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, *c.expected);
  }
  // Writing always uses the word: an input of true reads as Auto and goes out again as "auto".
  EXPECT_EQ(*json::to_text(DevRecordingMode::Auto), R"("auto")");
  EXPECT_EQ(*json::to_text(DevRecordingMode::Off), R"("off")");
}

TEST(PipelineInitStatus, Json) {
  const PipelineInitStatus s{"pipeline-asr", "loading", "Initializing Silero VAD pipeline..."};
  EXPECT_EQ(*json::to_text(s),
            R"({"component":"pipeline-asr","status":"loading","message":"Initializing Silero VAD pipeline..."})");
  // Compares the whole record after a round trip, so a field that was written but not read back
  // would show.
  EXPECT_EQ(*json::from_text<PipelineInitStatus>(*json::to_text(s)), s);
}
