#include "core/contract/enums.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::ops {
namespace {

using json::Value;

// Each word reads as the variant of its position (as a string and as a
// one-key object with null), writes back as itself, and any other word fails
// with a message that lists exactly these words.
template <class E>
void check_words(std::initializer_list<std::string_view> words, std::string_view expected_list) {
  int i = 0;
  for (const std::string_view w : words) {
    SCOPED_TRACE(std::string(w));
    const auto from_string = json::from_value<E>(Value(std::string(w)));
    ASSERT_TRUE(from_string.has_value()) << from_string.error().message;
    EXPECT_EQ(static_cast<int>(*from_string), i);
    const auto from_object = json::from_value<E>(Value{{std::string(w), nullptr}});
    ASSERT_TRUE(from_object.has_value()) << from_object.error().message;
    EXPECT_EQ(*from_object, *from_string);
    EXPECT_EQ(to_word(*from_string), w);
    EXPECT_EQ(json::to_value(*from_string), Value(std::string(w)));
    ++i;
  }
  const auto unknown = json::from_value<E>(Value("zz"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown variant `zz`, expected " + std::string(expected_list));
}

TEST(Enums, EveryWordRoundTrips) {
  check_words<InputModality>({"typed", "ocr"}, "`typed` or `ocr`");
  check_words<ActivationMode>({"auto", "manual"}, "`auto` or `manual`");
  check_words<SynthPriority>({"normal", "preview"}, "`normal` or `preview`");
  check_words<Residency>({"off", "on_demand", "session"}, "one of `off`, `on_demand`, `session`");
  check_words<AutoOcrMode>({"screen", "chat"}, "`screen` or `chat`");
  check_words<AutoOcrOutput>({"popup", "app"}, "`popup` or `app`");
  check_words<CaptureBackend>({"gdi", "dxgi", "x11"}, "one of `gdi`, `dxgi`, `wgc`, `x11`");
  check_words<AutoOcrStopReason>({"stopped", "popup_closed", "app_exit"},
                                 "one of `stopped`, `popup_closed`, `app_exit`");
  check_words<AutoOcrPauseReason>({"selecting"}, "`selecting`");
  check_words<RecordsMode>({"off", "public", "diagnostics"}, "one of `off`, `public`, `diagnostics`");
  check_words<UtteranceAudioMode>({"off", "mic", "all"}, "one of `off`, `mic`, `all`");
  check_words<HostWindowMode>({"windowed", "borderless", "fullscreen"},
                              "one of `windowed`, `borderless`, `fullscreen`");
  check_words<ForegroundMode>({"exclusive", "borderless", "windowed"},
                              "one of `exclusive`, `borderless`, `windowed`");
  check_words<ResourceCategory>({"asr", "lid", "mt", "hotword", "voice_profile", "npc_profile", "rnnlm", "runtime",
                                 "segmenter", "other"},
                                "one of `asr`, `lid`, `mt`, `hotword`, `voice_profile`, `npc_profile`, `rnnlm`, "
                                "`runtime`, `segmenter`, `other`");
  check_words<PackSlotKind>({"hotword", "npc_profile", "rnnlm", "ocr_chat", "screen_chat"},
                            "one of `hotword`, `npc_profile`, `rnnlm`, `ocr_chat`, `screen_chat`");
  check_words<SelectionPurpose>({"region", "snapshot"}, "`region` or `snapshot`");
  check_words<DropReason>({"low_confidence", "target_language", "outside_candidates", "native_mixed", "chat_layout",
                           "duplicate"},
                          "one of `low_confidence`, `target_language`, `outside_candidates`, `native_mixed`, "
                          "`chat_layout`, `duplicate`");
  check_words<CaptureOutcome>({"frame", "no_frame", "secure_desktop", "setup_failed", "lost", "unsupported",
                               "occluded", "unavailable"},
                              "one of `frame`, `no_frame`, `secure_desktop`, `setup_failed`, `lost`, `unsupported`, "
                              "`occluded`, `unavailable`");
  check_words<SessionPhase>({"preparing", "audio_started", "idle"}, "one of `preparing`, `audio_started`, `idle`");
  check_words<CaptureSourceKind>({"live", "frozen"}, "`live` or `frozen`");
}

// The utterance outcome never refuses a word: one it does not know is Other,
// so a record carrying a newer outcome still reads.
TEST(Enums, UtteranceOutcomeReadsUnknownWordsAsOther) {
  const std::pair<Value, UtteranceOutcome> cases[] = {
      {Value("translated"), UtteranceOutcome::Translated},
      {Value("empty"), UtteranceOutcome::Empty},
      {Value("retried"), UtteranceOutcome::Other},
      {Value("Translated"), UtteranceOutcome::Other},
      {Value{{"retried", nullptr}}, UtteranceOutcome::Other},
      {Value{{"dropped", nullptr}}, UtteranceOutcome::Dropped},
  };
  for (const auto& [value, outcome] : cases) {
    SCOPED_TRACE(value.dump());
    const auto read = json::from_value<UtteranceOutcome>(value);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, outcome);
  }
  EXPECT_EQ(to_word(UtteranceOutcome::Other), "other");
  // Only the word is forgiven: other kinds and shapes are still refused.
  EXPECT_EQ(json::from_value<UtteranceOutcome>(Value(3)).error().message,
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(json::from_value<UtteranceOutcome>(Value{{"retried", 1}}).error().message,
            "invalid type: integer `1`, expected unit");
}

TEST(Enums, ReadingFailuresOfADataLessWord) {
  const std::pair<Value, std::string> cases[] = {
      {Value("Auto"), "unknown variant `Auto`, expected `auto` or `manual`"},
      {Value(" auto"), "unknown variant ` auto`, expected `auto` or `manual`"},
      {Value{{"Auto", nullptr}}, "unknown variant `Auto`, expected `auto` or `manual`"},
      {Value{{"auto", 7}}, "invalid type: integer `7`, expected unit"},
      {Value{{"auto", "x"}}, "invalid type: string \"x\", expected unit"},
      {Value{{"auto", Value::object()}}, "invalid type: map, expected unit"},
      {Value::object(), "invalid value: map, expected map with a single key"},
      {Value{{"a", nullptr}, {"b", nullptr}}, "invalid value: map, expected map with a single key"},
      {Value{{"auto", nullptr}, {"manual", nullptr}}, "invalid value: map, expected map with a single key"},
      {Value(7), "invalid type: integer `7`, expected string or map"},
      {Value(-3), "invalid type: integer `-3`, expected string or map"},
      {Value(true), "invalid type: boolean `true`, expected string or map"},
      {Value(nullptr), "invalid type: null, expected string or map"},
      {Value::array({"auto"}), "invalid type: sequence, expected string or map"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(value.dump());
    const auto read = json::from_value<ActivationMode>(value);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, message);
  }
}

TEST(Enums, CaptureBackendReadsWgcAsDxgi) {
  for (const Value& v : {Value("wgc"), Value{{"wgc", nullptr}}}) {
    const auto read = json::from_value<CaptureBackend>(v);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, CaptureBackend::Dxgi);
    EXPECT_EQ(json::to_value(*read), Value("dxgi"));
  }
  const auto upper = json::from_value<CaptureBackend>(Value("WGC"));
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().message, "unknown variant `WGC`, expected one of `gdi`, `dxgi`, `wgc`, `x11`");
}

TEST(VoiceSource, ReadsAndWritesItsOneKeyObject) {
  const std::pair<Value, VoiceSource> cases[] = {
      {Value{{"preset", "serena"}}, PresetVoice{"serena"}},
      {Value{{"learned", "my_voice"}}, LearnedVoice{"my_voice"}},
      {Value{{"file", "/tmp/me.wav"}}, VoiceFile{"/tmp/me.wav"}},
      {Value{{"preset", ""}}, PresetVoice{""}},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    const auto read = json::from_value<VoiceSource>(value);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(json::to_value(*read), value);
    const auto text = json::to_text(*read);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, value.dump());
  }
  EXPECT_EQ(default_voice_source(), VoiceSource(PresetVoice{"serena"}));
  EXPECT_EQ(json::debug_string(VoiceSource(VoiceFile{"a.wav"})), "File(\"a.wav\")");
}

TEST(VoiceSource, ReadingFailures) {
  const std::pair<Value, std::string> cases[] = {
      {Value("preset"), "invalid type: unit variant, expected newtype variant"},
      {Value("file"), "invalid type: unit variant, expected newtype variant"},
      {Value("robot"), "unknown variant `robot`, expected one of `preset`, `learned`, `file`"},
      {Value{{"Preset", "serena"}}, "unknown variant `Preset`, expected one of `preset`, `learned`, `file`"},
      {Value{{"preset", 5}}, "invalid type: integer `5`, expected a string"},
      {Value{{"preset", nullptr}}, "invalid type: null, expected a string"},
      {Value{{"learned", Value::object()}}, "invalid type: map, expected a string"},
      {Value{{"preset", "a"}, {"file", "b"}}, "invalid value: map, expected map with a single key"},
      {Value::object(), "invalid value: map, expected map with a single key"},
      {Value(5), "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(value.dump());
    const auto read = json::from_value<VoiceSource>(value);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, message);
  }
  // The text reader gives the same texts, with the position of the fault.
  const auto from_text = json::from_text<VoiceSource>(R"(  "preset")");
  ASSERT_FALSE(from_text.has_value());
  EXPECT_EQ(from_text.error().message, "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(from_text.error().column, 3u);
  const auto good_text = json::from_text<VoiceSource>(R"({"learned": "me"})");
  ASSERT_TRUE(good_text.has_value());
  EXPECT_EQ(*good_text, VoiceSource(LearnedVoice{"me"}));
}

TEST(OwnedSlot, ReadsObjectAndArrayForms) {
  const std::pair<Value, OwnedSlot> good[] = {
      {Value{{"kind", "ocr_chat"}, {"game", "cs2"}}, {PackSlotKind::OcrChat, "cs2", std::nullopt}},
      {Value{{"kind", "hotword"}, {"game", "cs2"}, {"lang", "en"}}, {PackSlotKind::Hotword, "cs2", "en"}},
      {Value{{"kind", "rnnlm"}, {"game", "g"}, {"lang", nullptr}}, {PackSlotKind::Rnnlm, "g", std::nullopt}},
      {Value{{"kind", {{"screen_chat", nullptr}}}, {"game", "g"}}, {PackSlotKind::ScreenChat, "g", std::nullopt}},
      {Value::array({"npc_profile", "g"}), {PackSlotKind::NpcProfile, "g", std::nullopt}},
      {Value::array({"hotword", "g", "ja"}), {PackSlotKind::Hotword, "g", "ja"}},
  };
  for (const auto& [value, expected] : good) {
    SCOPED_TRACE(value.dump());
    const auto read = json::from_value<OwnedSlot>(value);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, expected);
  }
  const auto text = json::to_text(OwnedSlot{PackSlotKind::ScreenChat, "cs2", "en"});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"kind":"screen_chat","game":"cs2","lang":"en"})");
}

TEST(OwnedSlot, ReadingFailures) {
  const std::pair<Value, std::string> cases[] = {
      {Value{{"kind", "hotword"}, {"game", "g"}, {"extra", 1}}, "unknown field `extra`, expected one of `kind`, `game`, `lang`"},
      {Value{{"kind", "hotword"}}, "missing field `game`"},
      {Value{{"game", "g"}}, "missing field `kind`"},
      {Value{{"kind", "ocr"}, {"game", "g"}},
       "unknown variant `ocr`, expected one of `hotword`, `npc_profile`, `rnnlm`, `ocr_chat`, `screen_chat`"},
      {Value{{"kind", "hotword"}, {"game", 7}}, "invalid type: integer `7`, expected a string"},
      {Value::array({"hotword"}), "invalid length 1, expected struct OwnedSlot with 3 elements"},
      {Value("hotword"), "invalid type: string \"hotword\", expected struct OwnedSlot"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(value.dump());
    const auto read = json::from_value<OwnedSlot>(value);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, message);
  }
}

TEST(Enums, WordsAloneForCategoriesAndSlotKinds) {
  EXPECT_EQ(resource_category_from_word("voice_profile"), ResourceCategory::VoiceProfile);
  EXPECT_EQ(resource_category_from_word("other"), ResourceCategory::Other);
  EXPECT_EQ(resource_category_from_word("tts"),
            std::unexpected(std::string("unknown variant `tts`, expected one of `asr`, `lid`, `mt`, `hotword`, "
                                        "`voice_profile`, `npc_profile`, `rnnlm`, `runtime`, `segmenter`, `other`")));
  EXPECT_EQ(pack_slot_kind_from_word("screen_chat"), PackSlotKind::ScreenChat);
  EXPECT_EQ(pack_slot_kind_from_word("Hotword").error(),
            "unknown variant `Hotword`, expected one of `hotword`, `npc_profile`, `rnnlm`, `ocr_chat`, `screen_chat`");
}

}  // namespace
}  // namespace kavrel::ops
