/*
 * Checks how a stream gets its recognizer model, from the catalogue up to the full selector. The
 * catalogue maps languages to models, LidDrivenStrategy keeps a confident language per stream and
 * falls back to a default, and ModelSelector adds explicit languages, Qwen preferences and a cache
 * of backends. Stream 0 follows the microphone setting and streams 1 and 2 the desktop setting.
 * The tests set the languages first and then ask for the backend, since a language change drops
 * cached backends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/asr/stream/model_selector.h"
#include "engine/models/legacy_models.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::asr::stream {
namespace {

// Matches a whole line, not a part of one. The snapshot is kept in a local so that both iterators
// refer to the same list.
bool logged(const testing::CapturedLog& log, const std::string& line) {
  auto lines = log.snapshot();
  return std::ranges::find(lines, line) != lines.end();
}

TEST(ModelCatalogue, FindsAndFiltersModels) {
  auto c = ModelCatalogue::build();
  EXPECT_EQ(c.entries().size(), 18u);
  EXPECT_EQ(c.find("de"), "fast_conformer_de_int8");
  EXPECT_EQ(c.find("zh"), "streaming_zipformer_zh_int8");
  EXPECT_EQ(c.find("ko"), std::nullopt);
  EXPECT_EQ(c.model_for("ja", {"zipformer_ja_int8"}), "zipformer_ja_int8");
  // For the catalogue an empty list allows no model. The strategy's model_for_stream, tested
  // further down, takes an empty list as no restriction.
  EXPECT_EQ(c.model_for("ja", {}), std::nullopt);
  EXPECT_EQ(c.model_for("ja", {"zipformer_ru_int8"}), std::nullopt);
}

TEST(LidDrivenStrategy, ConfidentReportsSetTheStreamLanguage) {
  testing::CapturedLog log(log::Level::info);
  LidDrivenStrategy s("en");
  // The false flag keeps this report from counting, even at a confidence of 0.9, so the stream
  // still uses the default language's model.
  s.on_language_detected(1, "ja", false, 0.9F);
  EXPECT_EQ(s.stream_language(1), std::nullopt);
  EXPECT_EQ(s.model_for_stream(1, {}), "streaming_zipformer_en_int8");

  s.on_language_detected(1, "ja", true, 0.8F);
  // A confidence of 0.7 is too low to replace "ja", while 0.8 was enough to set it. Of the three
  // reports only two change the language, which is the count checked below.
  s.on_language_detected(1, "ru", true, 0.7F);
  s.on_language_detected(1, "ru", true, 0.95F);
  auto lines = log.snapshot();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("Language changed") != l.npos; }), 2);
  // The two spaces are intended: the previous language is empty on the first change.
  EXPECT_TRUE(logged(log, "[LidDrivenStrategy] Stream 1: Language changed  -> ja"));
  EXPECT_TRUE(logged(log, "[LidDrivenStrategy] Stream 1: Language changed ja -> ru"));
  EXPECT_EQ(s.stream_language(1), "ru");
}

TEST(LidDrivenStrategy, ModelForStreamFallsBackToTheDefaultLanguage) {
  LidDrivenStrategy s("en");
  s.on_language_detected(1, "ja", true, 1.0F);
  struct Case {
    std::vector<std::string> allowed;
    std::optional<std::string> model;
  };
  // The stream's language is "ja" and the default is "en". The "ja" model is taken when the list
  // is empty or names it. If only the "en" model is allowed, the default language supplies it, and
  // if neither is allowed there is no model.
  for (const auto& c : {Case{{}, "zipformer_ja_int8"}, Case{{"zipformer_ja_int8"}, "zipformer_ja_int8"},
                        Case{{"streaming_zipformer_en_int8"}, "streaming_zipformer_en_int8"},
                        Case{{"zipformer_ru_int8"}, std::nullopt}}) {
    EXPECT_EQ(s.model_for_stream(1, c.allowed), c.model);
  }
}

TEST(LidDrivenStrategy, ModelSwitchAndClearing) {
  testing::CapturedLog log(log::Level::info);
  LidDrivenStrategy s("en");
  // Without a confident language there is nothing to compare with, so no model calls for a switch.
  // Stream 3 below is the same case.
  EXPECT_FALSE(s.needs_model_switch(1, "anything"));
  s.on_language_detected(1, "yue", true, 1.0F);
  s.on_language_detected(2, "de", true, 1.0F);
  // "yue" is served by sensevoice_small, and the Chinese zipformer does not do for it, although
  // the two codes count as related elsewhere.
  EXPECT_FALSE(s.needs_model_switch(1, "sensevoice_small"));
  EXPECT_TRUE(s.needs_model_switch(1, "streaming_zipformer_zh_int8"));
  EXPECT_FALSE(s.needs_model_switch(2, "fast_conformer_de_int8"));
  EXPECT_TRUE(s.needs_model_switch(2, "fast_conformer_fr_int8"));
  EXPECT_FALSE(s.needs_model_switch(3, "fast_conformer_fr_int8"));

  // Stream 3 has no language to clear and so logs nothing, which is why only one "Cleared" line is
  // counted.
  s.clear_stream_logged(3);
  s.clear_stream_logged(2);
  EXPECT_EQ(s.stream_language(2), std::nullopt);
  auto lines = log.snapshot();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("Cleared") != l.npos; }), 1);
  EXPECT_TRUE(logged(log, "[LidDrivenStrategy] Cleared confident language for stream 2"));
}

// Every model of the catalogue, used as the installed set so that availability does not limit the
// choice. It is filled during static initialization, before the tests run.
const std::vector<std::string> kAllModels = [] {
  std::vector<std::string> out;
  const auto catalogue = ModelCatalogue::build();
  for (const auto& [lang, model] : catalogue.entries()) out.push_back(model);
  return out;
}();

// Qwen3-ASR as a test configures it: "ko", "en" and "zh" in the extended set, "en" and "zh" in the base set.
QwenLanguageSupport test_qwen() {
  // The order matters: the base set comes first and the extended set second. Only "ko" tells them
  // apart.
  return {[](std::string_view l) { return l == "en" || l == "zh"; },
          [](std::string_view l) { return l == "en" || l == "zh" || l == "ko"; }};
}

TEST(ModelSelector, ExplicitLanguagesReachTheStrategyAndTheLog) {
  testing::CapturedLog log(log::Level::info);
  ModelSelector sel("en", kAllModels);
  sel.set_stream_language("EN", "ja", "ru");
  // Puts a value in the cache so that the check after the next call can show that setting
  // languages drops it.
  sel.cache_backend(0, "x");
  sel.set_stream_language("en", "auto", "de");
  EXPECT_EQ(sel.cached_backend(0), std::nullopt);
  EXPECT_TRUE(logged(log, "[LidDrivenStrategy] Cleared confident language for stream 0"));
  EXPECT_TRUE(logged(log, "Desktop + game streams explicitly set to language: de"));
  EXPECT_FALSE(logged(log, "-> model")) << "the engine names the model as the stream runs it";
  EXPECT_TRUE(logged(log, "Model selector updated: default_language=en, mic=auto, desktop=de"));
  // The microphone is on "auto", so stream 0 reports the default language.
  EXPECT_EQ(sel.stream_languages(0), "en");
  // Both streams follow the one desktop setting.
  for (std::uint32_t s : {1u, 2u}) {
    EXPECT_EQ(sel.stream_languages(s), "de");
    EXPECT_EQ(sel.stream_backend(s), "fast_conformer_de_int8");
    EXPECT_EQ(sel.decision(s), BackendDecision::catalogue);
  }
}

TEST(ModelSelector, BackendRules) {
  struct Case {
    const char* name;
    const char* desktop;
    bool prefer_qwen, force_local, base_set, qwen_available;
    std::vector<std::string> available;
    std::optional<std::string> backend;
    // Empty when no rule settled the choice: either the strategy's proposal was used as it stood,
    // or there was no model at all.
    std::optional<BackendDecision> decision;
  };
  // The Whisper lane of a language is named by its default on this computer (base or small).
  const std::string ko = models::whisper_lane_id("ko"), pt = models::whisper_lane_id("pt-BR");
  // Without a preference the catalogue wins over Qwen, so "en" stays on its zipformer and "ko",
  // which has no catalogue model, goes to Qwen. Forcing local or having no Qwen route sends "ko"
  // to Whisper. For "xx" neither knows the language, so the default "en" supplies the model. With
  // only a Russian model installed, "de" gets nothing.
  const Case cases[] = {
      {"no catalogue model, Qwen supports it", "ko", false, false, false, true, kAllModels, "qwen-local",
       BackendDecision::qwen},
      {"forced local: Whisper hears it", "ko", false, true, false, true, kAllModels, ko,
       BackendDecision::catalogue},
      {"forced local, a language Whisper does not know: the strategy's proposal", "xx", false, true, false, true,
       kAllModels, "streaming_zipformer_en_int8", std::nullopt},
      {"catalogue model beats Qwen unless preferred", "en", false, false, false, true, kAllModels,
       "streaming_zipformer_en_int8", BackendDecision::catalogue},
      {"Qwen preferred", "en", true, false, false, true, kAllModels, "qwen-local", BackendDecision::qwen},
      {"outside Qwen's base set", "de", false, false, true, true, kAllModels, "fast_conformer_de_int8",
       BackendDecision::catalogue_base_set},
      {"model not installed, nothing else allowed", "de", false, false, false, true, {"zipformer_ru_int8"},
       std::nullopt, std::nullopt},
      {"Qwen route not built: never chosen", "ko", false, false, false, false, kAllModels, ko,
       BackendDecision::catalogue},
      {"a regional code: Whisper in its language", "pt-BR", false, false, false, false, kAllModels,
       pt, BackendDecision::catalogue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A default-made QwenLanguageSupport holds no predicates, which stands for a Qwen route that
    // was not built.
    ModelSelector sel("en", c.available, c.qwen_available ? test_qwen() : QwenLanguageSupport{});
    sel.set_prefer_qwen(c.prefer_qwen);
    sel.set_force_local(c.force_local);
    sel.set_qwen_base_set(c.base_set);
    sel.set_stream_language("en", "auto", c.desktop);
    EXPECT_EQ(sel.stream_backend(1), c.backend);
    EXPECT_EQ(sel.decision(1), c.decision);
  }
}

TEST(ModelSelector, PreferredQwenLanguageWinsForEveryStream) {
  ModelSelector sel("de", kAllModels, test_qwen());
  sel.set_stream_language("de", "ja", "ru");
  sel.set_prefer_qwen(true);
  sel.cache_backend(1, "x");
  // The list is lowercased and keeps its order. Its first entry, "en", is one Qwen supports, so
  // with Qwen preferred it overrides the separate "ja" and "ru" settings for all three streams.
  // The call also drops the cached backend.
  sel.set_languages({"EN", "de"});
  EXPECT_EQ(sel.cached_backend(1), std::nullopt);
  EXPECT_EQ(sel.languages_snapshot(), (std::vector<std::string>{"en", "de"}));
  for (std::uint32_t s : {0u, 1u, 2u}) {
    EXPECT_EQ(sel.stream_languages(s), "en");
    EXPECT_EQ(sel.stream_backend(s), "qwen-local");
  }
  // Forcing local lifts that override, and stream 0 returns to its own "ja" and the model for it.
  sel.set_force_local(true);
  EXPECT_EQ(sel.stream_languages(0), "ja");
  EXPECT_EQ(sel.stream_backend(0), "zipformer_ja_int8");
}

// A stream without a language of its own asks the detecting stand-in about the model chosen for
// it; a stream with one, or one Qwen3-ASR takes, never does.
TEST(ModelSelector, OnlyAutoStreamsRunTheDetectingStandIn) {
  ModelSelector sel("en", kAllModels, test_qwen());
  std::vector<std::string> asked;
  sel.set_detecting_stand_in([&](std::string_view id) -> std::optional<std::string> {
    // Copied into a string, because the view may not outlive the call.
    asked.emplace_back(id);
    if (id == "streaming_zipformer_en_int8") return "whisper_base_auto";
    return std::nullopt;
  });
  sel.set_stream_language("en", "auto", "en");
  EXPECT_EQ(sel.stream_backend(0), "whisper_base_auto");
  EXPECT_EQ(sel.stream_backend(1), "streaming_zipformer_en_int8");
  EXPECT_EQ(asked, (std::vector<std::string>{"streaming_zipformer_en_int8"}));
  // The default language without a model of its own: its Whisper lane is what the stand-in is asked about.
  sel.set_stream_language("pt", "auto", "ko");
  // Emptied so that the last check sees only the questions asked after the language change.
  asked.clear();
  const std::string pt = models::whisper_lane_id("pt");
  EXPECT_EQ(sel.stream_backend(0), pt);
  EXPECT_EQ(sel.stream_backend(1), "qwen-local");
  EXPECT_EQ(asked, (std::vector<std::string>{pt}));
}

TEST(ModelSelector, UnknownDesktopLanguageLogsUnknownModel) {
  testing::CapturedLog log(log::Level::info);
  ModelSelector sel("en", kAllModels, test_qwen());
  // "ko" has no catalogue model. The log line names just the language, and the backend is worked
  // out when stream 2 asks for it.
  sel.set_stream_language("en", "auto", "ko");
  EXPECT_TRUE(logged(log, "Desktop + game streams explicitly set to language: ko"));
  EXPECT_EQ(sel.stream_backend(2), "qwen-local");
}

}  // namespace
}  // namespace kavrel::asr::stream
