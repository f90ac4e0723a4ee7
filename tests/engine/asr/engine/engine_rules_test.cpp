// The engine's naming and hotword rules, which need no runtime.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/asr/engine/asr_engine.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/recognizers/sherpa_common.h"
#include "engine/models/model_locations.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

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

// Without a BPE vocabulary the recognizer looks each word of a line up in its
// table, every character above U+00FF on its own: a line is kept only when all
// of those symbols are there.
TEST(EngineRules, HotwordsKeepOnlyLinesTheSymbolTableEncodes) {
  auto dir = testing::TempDir::create("kavrel-hotwords-");
  ASSERT_TRUE(dir) << dir.error();
  const auto tokens = dir->path() / "tokens.txt";
  // <blk>, HE, LLO, WOR, LD, 王, 者, ▁, STRASSE, straße
  std::ofstream(tokens) << "<blk> 0\nHE 1\nLLO 2\nWOR 3\nLD 4\n\xE7\x8E\x8B 5\n\xE8\x80\x85 6\n\xE2\x96\x81 7\n"
                           "STRASSE 8\nstra\xC3\x9F" "e 9\n";
  const struct {
    const char* line;
    bool kept;
  } cases[] = {
      {"HE LLO :2.5", true},
      {"WOR XX", false},
      {"\xE7\x8E\x8B\xE8\x80\x85 :2.0", true},                  // 王者: one symbol per character
      {"\xE7\x8E\x8B\xE8\x80\x85\xE8\x8D\xA3 :2.0", false},     // 王者荣: 荣 is not in the table
      {"\xE2\x96\x81HE :1.0", true},                               // ▁HE: looked up as ▁ and HE
      {"\xE2\x96\x81WORLD", false},                                // ▁WORLD: WORLD is no symbol
      {"HE\xE7\x8E\x8BLLO", true},                                  // HE王LLO: three symbols
      {"stra\xC3\x9F" "e :3.0", true},                             // ß is below U+0100: one word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [kept, dropped] = encodable_hotwords(std::string{c.line} + "\n", tokens);
    EXPECT_EQ(kept, c.kept ? std::string{c.line} + "\n" : "");
    EXPECT_EQ(dropped, c.kept ? 0u : 1u);
  }
  // Kept lines keep their order; blank lines are neither kept nor counted.
  auto [kept, dropped] = encodable_hotwords("HE LLO :2.5\nWOR XX\n\nWOR LD\n", tokens);
  EXPECT_EQ(kept, "HE LLO :2.5\nWOR LD\n");
  EXPECT_EQ(dropped, 1u);
}

// The letter case of a symbol table decides how hotword phrases are written
// for it; the special symbols ("<blk>", "<unk>") are no evidence.
TEST(EngineRules, SymbolTableCase) {
  auto dir = testing::TempDir::create("kavrel-symbols-");
  ASSERT_TRUE(dir) << dir.error();
  const struct {
    const char* table;
    SymbolCase expected;
  } cases[] = {
      {"<blk> 0\n<unk> 1\n\xE2\x96\x81" "enemy 2\nteam 3\n", SymbolCase::Lower},
      {"<blk>\t0\n\xE2\x96\x81THE\t-1.5\nS\t-2.0\n", SymbolCase::Upper},  // a BPE vocabulary's tabs
      {"<blk> 0\n\xE2\x96\x81The 1\n\xE2\x96\x81the 2\n", SymbolCase::Mixed},
      {"<blk> 0\n<sos/eos> 1\n\xE4\xBD\xA0 2\n\xE5\xA5\xBD 3\n", SymbolCase::Uncased},  // characters without case
      {"\xD0\xBF\xD1\x80\xD0\xB8 0\n", SymbolCase::Lower},                              // Cyrillic
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const auto path = dir->path() / "tokens.txt";
    std::ofstream(path) << c.table;
    EXPECT_EQ(symbol_table_case(path), c.expected);
  }
  EXPECT_EQ(symbol_table_case(dir->path() / "missing.txt"), SymbolCase::Uncased);
  // Full Unicode lower-casing; the boost suffix passes unchanged.
  EXPECT_EQ(lower_cased("ENEMY JUNGLER :2.0\n\xD0\x9F\xD0\xA0\xD0\x98 :1.5\n"),
            "enemy jungler :2.0\n\xD0\xBF\xD1\x80\xD0\xB8 :1.5\n");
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

namespace kavrel::asr::engine {
namespace {

TEST(EngineRules, ModelLanguagePrefersTheConfigurationThenTheIdThenTheFamily) {
  PipelineAsrEngine::Config config;
  config.models.resolve = [](std::string_view id) -> std::optional<SherpaModelConfig> {
    if (id != "custom_de_model") return std::nullopt;
    SherpaModelConfig c;
    c.id = std::string{id};
    c.language = "fr";
    return c;
  };
  PipelineAsrEngine engine(std::move(config));
  const struct {
    const char* id;
    std::optional<std::string> language;
    bool warns;
  } cases[] = {
      {"custom_de_model", "fr", false},  // the configuration wins over the "_de_" in the id
      {"fast_conformer_de_int8", "de", false},
      {"sensevoice_small", "zh", false},
      {"bilingual_small", "zh", false},
      {"mystery_model", std::nullopt, true},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log(log::Level::warn);
    EXPECT_EQ(engine.model_language(c.id), c.language) << c.id;
    const auto lines = log.snapshot();
    EXPECT_EQ(lines.size(), c.warns ? 1u : 0u) << c.id;
    if (c.warns && !lines.empty()) {
      EXPECT_NE(lines[0].find("Unknown language for model_id: mystery_model"), lines[0].npos);
    }
  }
}

TEST(EngineRules, Fp16AddOnDefersOnlyInt8FilesOfItsLanguage) {
  note_fp16_addon_pending("asr/fast-conformer-de-fp16");
  note_fp16_addon_pending("asr/zipformer-en-fp16");
  const struct {
    const char* id;
    const char* path;
    bool deferred;
  } cases[] = {
      {"fast_conformer_de_int8", "/m/model.int8.onnx", true},
      {"streaming_zipformer_en_int8", "/m/encoder-epoch-99-int8.onnx", true},
      {"fast_conformer_de_fp16", "/m/model.fp16.onnx", false},  // not an INT8 file
      {"fast_conformer_de_int8", "/m/model.onnx", false},       // FP32
      {"whisper_ko_int8", "/m/model.int8.onnx", false},         // no add-on for the language
      {"fast_conformer_fr_int8", "/m/model.int8.onnx", false},  // add-on not downloading
      {"mystery", "/m/model.int8.onnx", false},                 // no language
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PipelineAsrEngine::defer_for_fp16_addon(c.id, c.path), c.deferred) << c.id << " " << c.path;
  }
  note_fp16_addon_arrived("asr/fast-conformer-de-fp16");
  note_fp16_addon_arrived("asr/zipformer-en-fp16");
  EXPECT_FALSE(PipelineAsrEngine::defer_for_fp16_addon("fast_conformer_de_int8", "/m/model.int8.onnx"));
  EXPECT_EQ(fp16_addon_for_language("DE"), "asr/fast-conformer-de-fp16");
  EXPECT_EQ(fp16_addon_for_language("ko"), std::nullopt);
}

TEST(EngineRules, ProviderContextOffersNoGpuAndLogsItsSnapshot) {
  EXPECT_EQ(verdict_debug(inference::VerdictState::no_verdict), "None");
  EXPECT_EQ(verdict_debug(inference::VerdictState::pass), "Some(true)");
  EXPECT_EQ(verdict_debug(inference::VerdictState::fail), "Some(false)");
  ProviderContext sample;
  sample.concurrent = 2;
  sample.gpu_streams = 1;
  sample.dml_validated = inference::VerdictState::pass;
  EXPECT_EQ(describe_provider_context(sample),
            "[EP] auto-provider context: concurrent=2 gpu_available=false sherpa_dml_capable=false "
            "dml_validated=Some(true) gpu_streams=1");

  PipelineAsrEngine engine(PipelineAsrEngine::Config{});
  testing::CapturedLog log(log::Level::info);
  const auto context = engine.provider_context();
  EXPECT_EQ(context.concurrent, 0u);
  EXPECT_FALSE(context.gpu_available);
  EXPECT_FALSE(context.sherpa_dml_capable);
  EXPECT_FALSE(context.gpu_lane);
  EXPECT_EQ(context.gpu_lane_builds, 0u);
  const auto lines = log.snapshot();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(describe_provider_context(context)), lines.back().npos);
}

TEST(EngineRules, SelectionWithoutRecognizersOnlyLogs) {
  PipelineAsrEngine::Config config;
  config.selector = std::make_shared<stream::ModelSelector>(
      "en", std::vector<std::string>{"streaming_zipformer_en_int8", "fast_conformer_de_int8"});
  PipelineAsrEngine engine(std::move(config));
  testing::CapturedLog log(log::Level::info);
  engine.update_model_selection("de", "auto", "auto");  // both streams change model, nothing is registered
  EXPECT_EQ(engine.model_for_stream(0), "fast_conformer_de_int8");
  EXPECT_EQ(engine.model_for_stream(1), "fast_conformer_de_int8");
  EXPECT_FALSE(engine.has_recognizer(0));
  EXPECT_EQ(engine.builds_started(), 0u);
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find("Clearing recognizers"), line.npos);
    EXPECT_EQ(line.find("Scheduling background swap"), line.npos);
  }
  bool updated = false;
  for (const auto& line : log.snapshot()) {
    updated |= line.find("Pipeline ASR model selection updated: mic=fast_conformer_de_int8, "
                         "desktop=fast_conformer_de_int8") != line.npos;
  }
  EXPECT_TRUE(updated);
}

// With no model on disk the streams hold placeholders that wait for one: a language change names
// what they run (none), not the catalogue's models they would load, and a stand-in that goes
// away is not told as the chosen model being installed.
TEST(EngineRules, TheLogNamesWhatTheStreamsRunWhileNothingIsInstalled) {
  auto data = testing::TempDir::create();
  ASSERT_TRUE(data.has_value()) << data.error();
  const models::ModelPlaces places = models::data_folder_places(data->path());
  auto stand_in = std::make_shared<std::optional<std::string>>();
  auto stand_in_lock = std::make_shared<std::mutex>();
  PipelineAsrEngine::Config config;
  config.models.resolve = [places](std::string_view id) { return resolve_model_config(places, id); };
  config.models.stand_in = [stand_in, stand_in_lock](std::string_view id) -> std::optional<std::string> {
    std::lock_guard lock(*stand_in_lock);
    return id == "fast_conformer_de_int8" ? *stand_in : std::nullopt;
  };
  config.selector = std::shared_ptr<stream::ModelSelector>(make_model_selector());
  config.selector->set_stream_language("en", "en", "en");
  PipelineAsrEngine engine(config);
  testing::CapturedLog log(log::Level::info);
  const std::uint32_t streams[] = {0, 1};
  engine.preload_models(streams);
  EXPECT_FALSE(engine.has_recognizer(0));

  engine.update_model_selection("en", "ja", "de");
  std::string switched;
  for (const auto& line : log.snapshot())
    if (line.find("for model switch") != line.npos) switched = line;
  EXPECT_NE(switched.find("(mic: none installed -> none installed, desktop: none installed -> none installed)"),
            switched.npos)
      << switched;
  for (const auto& line : log.snapshot()) {
    if (line.find("Pipeline ASR model selection updated") == line.npos) continue;
    EXPECT_NE(line.find("mic=none installed, desktop=none installed"), line.npos) << line;
  }

  // A stand-in (its files absent here too; a name no other test's stand-in gives) serves the
  // game's lane, then goes away. Told once for the process: the next initialisation's engine
  // finds the same stand-in and says nothing.
  const auto set_stand_in = [&](std::optional<std::string> model) {
    std::lock_guard lock(*stand_in_lock);
    *stand_in = std::move(model);
  };
  const auto asked_until = [&](std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log.contains(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      (void)engine.model_for_stream(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  const auto lines_with = [&](std::string_view text) {
    const auto lines = log.snapshot();
    return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  set_stand_in("whisper_rules_de");
  // The note names the model that runs, never the chosen one that has nothing installed.
  const std::string_view told = "[ASR] the chosen recognizer has no model files installed; streams that choose it run "
                                "whisper_rules_de";
  EXPECT_TRUE(asked_until(told));
  {
    PipelineAsrEngine next(config);
    next.update_model_selection("en", "ja", "de");
    EXPECT_EQ(next.model_for_stream(1), "whisper_rules_de");
  }
  EXPECT_EQ(lines_with(told), 1);
  set_stand_in(std::nullopt);
  EXPECT_TRUE(asked_until("[ASR] the chosen recognizer has no model files installed and no installed model stands "
                          "in for it; streams that choose it wait for one"));
  EXPECT_FALSE(log.contains("is installed; streams that choose it run it"));
  EXPECT_FALSE(log.contains("fast_conformer_de_int8"));
}

}  // namespace
}  // namespace kavrel::asr::engine
