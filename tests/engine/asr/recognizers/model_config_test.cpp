// The hotwords setter on a Whisper record: the transducers' hotwords text becomes
// the phrases of Whisper's prompt as running text writes them.

#include "engine/asr/recognizers/model_config.h"

#include <gtest/gtest.h>

namespace kavrel::asr {
namespace {

std::string whisper_text(std::string hotwords) {
  SherpaModelConfig config;
  config.family = ModelFamily::Whisper;
  config.params = WhisperParams{};
  sherpa_config::set_hotwords(config, std::make_shared<const std::string>(std::move(hotwords)), 10.0f);
  const auto& text = std::get<WhisperParams>(config.params).hotwords;
  return text ? *text : "<none>";
}

TEST(WhisperHotwords, ThePromptGetsWrittenPhrasesBestScoredLast) {
  // Output runs from the lowest score to the highest, and ties keep their input order: APEX
  // LEGENDS and MVP at 3.0 both follow HEADSHOT at 2.0. VALORANT, given at 2.0 and 4.5, appears
  // once at 4.5 and so lands after GG. A line without a score gets 0.0, not the 10.0 passed to the
  // setter.
  const struct {
    const char* what;
    std::string hotwords, prompt;
  } cases[] = {
      {"capitals re-written, initials kept", "TRYNDAMERE :4.5\nGG :2.5\nKHA'ZIX :4.5\n",
       "GG :2.5\nTryndamere :4.5\nKha'zix :4.5\n"},
      {"a phrase once, at its best score", "GG :2.5\nVALORANT :2.0\nGG :2.5\nVALORANT :4.5\n",
       "GG :2.5\nValorant :4.5\n"},
      {"several words, the order of equal scores kept", "APEX LEGENDS :3.0\nHEADSHOT :2.0\nMVP :3.0\n",
       "Headshot :2.0\nApex Legends :3.0\nMVP :3.0\n"},
      {"other scripts", "東 京 :2.0\nСНАЙПЕР :2.0\nSTRASSE :2.0\n힐 러 :2.0\n",
       "東京 :2.0\nСнайпер :2.0\nStrasse :2.0\n힐러 :2.0\n"},
      {"a line without a score, blank lines", "\nvalorant\n\n", "valorant :0.0\n"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper_text(c.hotwords), c.prompt) << c.what;

  SherpaModelConfig config;
  config.params = WhisperParams{};
  // Null in stays null, unlike empty text.
  sherpa_config::set_hotwords(config, nullptr, 2.0f);
  EXPECT_EQ(std::get<WhisperParams>(config.params).hotwords, nullptr);
}

}  // namespace
}  // namespace kavrel::asr
