// A language's hotwords as the recognisers' hotwords text.

#include "engine/hotword/asr_integration.h"

#include <gtest/gtest.h>

#include "engine/hotword/manager.h"
#include "tests/engine/hotword/phrases.h"

namespace kavrel::hotword {
namespace {

using testing_util::entry;

std::string exported(std::vector<HotwordEntry> entries, std::string_view language, bool japanese) {
  auto m = HotwordManager::from_entries(std::move(entries), {});
  auto e = asr_integration::export_hotwords(*m, language, japanese);
  EXPECT_EQ(e.has_text, e.text != nullptr);
  return e.text ? *e.text : "<none>";
}

TEST(HotwordExport, LinesOfTokensAndClampedScores) {
  const struct {
    std::vector<HotwordEntry> entries;
    std::string language;
    std::string text;
  } cases[] = {
      {{entry("Overwatch"), entry("straße", {}, 5.0f), entry("王者 荣耀", {}, 0.0f), entry("Ult", {}, 3.14f)},
       "en",
       "OVERWATCH :2.0\nSTRASSE :4.5\n王者 荣耀 :0.5\nULT :3.1\n"},
      {{entry("東京"), entry("ゲーム　開始"), entry("ＶＡＬＯＲＡＮＴ"), entry("Valorantの")},
       "ja",
       "東 京 :2.0\nゲ ー ム 開 始 :2.0\nＶ Ａ Ｌ Ｏ Ｒ Ａ Ｎ Ｔ :2.0\n"},
      {{entry("Valorant")}, "ja", ""},               // present and empty
      {{entry("noob", {"en"})}, "fr", "<none>"},     // nothing for the language
      {{entry("ace", {"fr"}), entry("gg")}, "fr", "GG :2.0\nACE :2.0\n"},  // every language first
      {{entry("a", {}, 0.25f), entry("b", {}, 0.75f), entry("c", {}, 2.25f)}, "en", "A :0.5\nB :0.8\nC :2.2\n"},
  };
  for (const auto& c : cases) {
    const bool japanese = asr_integration::is_japanese(c.language);
    EXPECT_EQ(exported(c.entries, c.language, japanese), c.text) << c.language;
  }
  ExportSettings settings;
  settings.default_score = 3.0f;
  auto m = HotwordManager::from_entries({entry("a"), entry("b")}, settings);
  const auto e = asr_integration::export_hotwords(*m, "en", false);
  EXPECT_EQ(e.count, 2u);
  EXPECT_EQ(e.score, 3.0f);
  const auto none = asr_integration::export_hotwords(*HotwordManager::from_entries({}, {}), "en", false);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.score, 0.0f);
}

TEST(HotwordExport, JapaneseCodesAndTextFingerprint) {
  for (auto [code, ja] : {std::pair{"ja", true}, {"JA", true}, {"Japanese", true}, {"ja-JP", false}, {"en", false}})
    EXPECT_EQ(asr_integration::is_japanese(code), ja) << code;
  const auto a = std::make_shared<const std::string>("GG :2.0\n");
  EXPECT_EQ(asr_integration::text_fingerprint(a),
            asr_integration::text_fingerprint(std::make_shared<const std::string>("GG :2.0\n")));
  EXPECT_NE(asr_integration::text_fingerprint(a), asr_integration::text_fingerprint(nullptr));
  EXPECT_EQ(asr_integration::text_fingerprint(nullptr),
            asr_integration::text_fingerprint(std::make_shared<const std::string>()));
}

}  // namespace
}  // namespace kavrel::hotword
