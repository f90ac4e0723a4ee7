// The engine's naming and hotword rules, which need no runtime.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/support/common/temp_dir.h"
#include "engine/asr/engine/asr_engine.h"

namespace kavrel::asr::engine {
namespace {

TEST(EngineRules, LanguageOfModelId) {
  const struct {
    const char* id;
    std::optional<std::string> language;
  } cases[] = {
      {"streaming_zipformer_en_int8", "en"},
      {"fast_conformer_de_int8", "de"},
      {"zipformer_en", "en"},             // no precision word: the suffix rule
      {"sensevoice_small", std::nullopt},
      {"paraformer_hans_fp16", "zh"},     // "hans" before the precision word
      {"whisper_KO_int8", "ko"},          // the part before the precision word is lower-cased
      {"model_zh_hans_v2", "zh"},         // "_zh_" inside the id
      {"nothing_here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_of_model(c.id), c.language) << c.id;
}

TEST(EngineRules, RecognizerLabels) {
  EXPECT_EQ(format_recognizer_label("zipformer_ja_int8", 0, 0), "zipformer_ja (int8, cpu)");
  EXPECT_EQ(format_recognizer_label("zipformer_ja_int8", 3, 0), "zipformer_ja");
  EXPECT_EQ(format_recognizer_label("model_fp16", 1, 1), "model (fp16, cuda)");
  EXPECT_EQ(format_recognizer_label("model_v2", 2, 3), "model_v2 (fp32, coreml)");
}

TEST(EngineRules, HotwordsKeepOnlyLinesTheSymbolTableEncodes) {
  auto dir = testing::TempDir::create("kavrel-hotwords-");
  ASSERT_TRUE(dir) << dir.error();
  const auto tokens = dir->path() / "tokens.txt";
  std::ofstream(tokens) << "<blk> 0\n\xE2\x96\x81HE 1\nLLO 2\n\xE2\x96\x81WOR 3\nLD 4\n";
  auto [kept, dropped] = encodable_hotwords("\xE2\x96\x81HE LLO :2.5\n\xE2\x96\x81WOR XX\n\xE2\x96\x81WOR LD\n", tokens);
  EXPECT_EQ(kept, "\xE2\x96\x81HE LLO :2.5\n\xE2\x96\x81WOR LD\n");
  EXPECT_EQ(dropped, 1u);
  auto none = encodable_hotwords("XX YY\n", tokens);
  EXPECT_EQ(none.first, "");
  EXPECT_EQ(none.second, 1u);
}

TEST(EngineRules, HotwordBiasingReportsOnlyRealChanges) {
  PipelineAsrEngine engine(PipelineAsrEngine::Config{});
  auto words = std::make_shared<const std::string>("HELLO\n");
  EXPECT_TRUE(engine.apply_hotword_biasing("en", words));
  EXPECT_FALSE(engine.apply_hotword_biasing("en", std::make_shared<const std::string>("HELLO\n")));
  EXPECT_TRUE(engine.apply_hotword_biasing("en", std::make_shared<const std::string>("WORLD\n")));
  EXPECT_TRUE(engine.apply_hotword_biasing("de", words));  // per language
  EXPECT_NE(hotword_fingerprint("A"), hotword_fingerprint("A\xFF"));
}

}  // namespace
}  // namespace kavrel::asr::engine

namespace kavrel::asr::engine {
namespace {

TEST(EngineRules, RnnlmScaleIsCappedWithoutItsLodrFst) {
  auto dir = testing::TempDir::create("kavrel-rnnlm-");
  ASSERT_TRUE(dir) << dir.error();
  const auto lm = (dir->path() / "rnnlm.onnx").string();
  const auto fst = (dir->path() / "2gram.fst").string();
  std::ofstream(lm) << "x";
  std::ofstream(fst) << "x";
  const struct {
    const char* name;
    RnnlmSelection selection;
    bool streaming;
    std::optional<std::string> lm;
    float scale;
    std::optional<std::string> lodr;
  } cases[] = {
      {"capped without lodr", {lm, std::nullopt, 0.3F, 0.0F}, true, lm, 0.1F, std::nullopt},
      {"small scale kept", {lm, std::nullopt, 0.05F, 0.0F}, true, lm, 0.05F, std::nullopt},
      {"missing lodr file", {lm, fst + ".gone", 0.5F, -0.1F}, true, lm, 0.1F, std::nullopt},
      {"with lodr", {lm, fst, 0.5F, -0.1F}, true, lm, 0.5F, fst},
      {"missing model", {lm + ".gone", fst, 0.5F, -0.1F}, true, std::nullopt, 0.0F, std::nullopt},
      {"offline model", {lm, fst, 0.5F, -0.1F}, false, std::nullopt, 0.0F, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SherpaModelConfig config;
    config.streaming = c.streaming;
    config.params = TransducerParams{};
    apply_rnnlm(config, "en", c.selection);
    const auto& p = std::get<TransducerParams>(config.params);
    EXPECT_EQ(p.lm, c.lm);
    EXPECT_FLOAT_EQ(p.lm_scale, c.scale);
    EXPECT_EQ(p.lodr_fst, c.lodr);
  }
}

}  // namespace
}  // namespace kavrel::asr::engine
