// The on-device translator on the real ONNX Runtime with the real converted
// t5-small (scripts/model_convert/t5_onnx.py), linked by scripts/bootstrap into
// ${KAVREL_DEPS_DIR}/real-models/t5-small. Greedy decoding is deterministic: the
// expected texts and token counts are those of the numpy forward pass of the
// same weights (t5_onnx.py check).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "core/text/repeated_phrase.h"
#include "core/text/sureness.h"
#include "engine/mt/inference/encoder_decoder.h"
#include "engine/mt/local/local_mt.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/two_workers.h"

namespace kavrel::mt {
namespace {

namespace fs = std::filesystem;
using K = InferenceError::Kind;
using namespace std::chrono_literals;

fs::path model_dir() { return fs::path{KAVREL_DEPS_DIR} / "real-models" / "t5-small"; }

struct Row {
  const char* name;
  std::string target;
  std::string text;
  std::string want;
  std::uint64_t input_tokens;   // task prefix + text + end token
  std::uint64_t output_tokens;  // without the end token
};

const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {"house", "de", "The house is wonderful.", "Das Haus ist wunderbar.", 11, 5},
      {"station", "de", "Where is the train station?", "Wo ist der Bahnhof?", 12, 5},
      {"games", "de", "I like to play games with my friends.", "Ich mag Spiele mit meinen Freunden spielen.", 15, 10},
      {"thanks", "de", "Thank you very much for your help.", "Vielen Dank für Ihre Hilfe.", 14, 7},
      // The white space is normalised before the prefix goes in front.
      {"spaced", "de", "  The house \t is\n wonderful. ", "Das Haus ist wunderbar.", 11, 5},
      // Another pair takes its own prefix.
      {"french", "fr", "The house is wonderful.", "La maison est merveilleuse.", 11, 6},
  };
  return kRows;
}

class T5Real : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!present()) return;
    auto runtime = inference::init_onnxruntime_from(std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    rt_ = test::two_workers("t5-real-test").release();
    // The same model without its decoder with past: every step runs the plain decoder.
    auto tmp = testing::TempDir::create("kavrel-t5-");
    ASSERT_TRUE(tmp);
    tmp_ = new testing::TempDir(std::move(*tmp));
    no_cache_dir_ = tmp_->path() / "no-cache";
    fs::create_directories(no_cache_dir_);
    for (const char* f : {"encoder_model.onnx", "decoder_model.onnx", "tokenizer.json", "config.json"}) {
      fs::create_symlink(model_dir() / f, no_cache_dir_ / f);
    }
  }
  static void TearDownTestSuite() {
    delete std::exchange(cached_, nullptr);
    delete std::exchange(plain_, nullptr);
    delete std::exchange(rt_, nullptr);
    delete std::exchange(tmp_, nullptr);
  }
  void SetUp() override {
    if (!present()) {
      GTEST_FAIL() << "The converted t5-small is missing at " << model_dir().string()
                   << ": run scripts/bootstrap (it links the real models into " KAVREL_DEPS_DIR "/real-models)";
    }
  }
  static bool present() {
    std::error_code ec;
    return fs::exists(model_dir() / "decoder_with_past_model.onnx", ec) && fs::exists(model_dir() / "config.json", ec);
  }

  static EncoderDecoderTranslator load(const fs::path& dir) {
    EncoderDecoderTranslator t;
    t.model_dir = dir;
    t.max_decode_length = 64;
    auto done = rt_->block_on(encdec::load(t));
    EXPECT_TRUE(done.has_value());
    if (done) {
      EXPECT_TRUE(done->has_value()) << done->error().text();
    }
    return t;
  }
  // Loaded once for the suite: the model takes a few seconds to load.
  static const EncoderDecoderTranslator& cached() {
    if (!cached_) cached_ = new EncoderDecoderTranslator(load(model_dir()));
    return *cached_;
  }
  static const EncoderDecoderTranslator& plain() {
    if (!plain_) plain_ = new EncoderDecoderTranslator(load(no_cache_dir_));
    return *plain_;
  }
  // Null when nothing is loaded.
  static const EncoderDecoderEngine* engine_of(const EncoderDecoderTranslator& t) {
    auto slot = t.engine->try_read();
    return slot && (*slot)->has_value() ? &***slot : nullptr;
  }

  static std::expected<TranslationOutput, InferenceError> translate(const EncoderDecoderTranslator& t, std::string text,
                                                                    std::string source, std::string target) {
    auto done = rt_->block_on(t.translate(std::move(text), std::move(source), std::move(target)));
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }
  static std::expected<std::vector<TranslationOutput>, InferenceError> batch(const EncoderDecoderTranslator& t,
                                                                             std::vector<std::string> texts,
                                                                             std::string source, std::string target) {
    auto done = rt_->block_on(t.translate_batch(std::move(texts), std::move(source), std::move(target)));
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }

  static inline runtime::Runtime* rt_ = nullptr;
  static inline testing::TempDir* tmp_ = nullptr;
  static inline fs::path no_cache_dir_;
  static inline EncoderDecoderTranslator* cached_ = nullptr;
  static inline EncoderDecoderTranslator* plain_ = nullptr;
};

TEST_F(T5Real, ConfigGivesTheTokensLayersAndPrefixes) {
  ASSERT_NE(engine_of(cached()), nullptr);
  ASSERT_NE(engine_of(plain()), nullptr);
  const EncoderDecoderEngine& e = *engine_of(cached());
  EXPECT_EQ(e.spec.eos_token, 1);
  EXPECT_EQ(e.spec.decoder_start_token, 0);
  EXPECT_EQ(e.spec.cache_layers, 6U);
  EXPECT_TRUE(e.spec.task_prefixes);
  const std::map<std::string, std::string, std::less<>> prefixes = {
      {"translation_en_to_de", "translate English to German: "},
      {"translation_en_to_fr", "translate English to French: "},
      {"translation_en_to_ro", "translate English to Romanian: "},
  };
  EXPECT_EQ(e.spec.prefixes, prefixes);
  EXPECT_EQ(e.model_type, ModelPrecision::FP32);
  EXPECT_NE(e.decoder_with_past, nullptr);
  EXPECT_FALSE(e.needs_decoder_attention_mask);
  EXPECT_EQ(engine_of(plain())->decoder_with_past, nullptr);
}

TEST_F(T5Real, TranslatesWithAndWithoutTheCache) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    for (const EncoderDecoderTranslator* t : {&cached(), &plain()}) {
      SCOPED_TRACE(t == &cached() ? "with the cache" : "without the cache");
      auto out = translate(*t, row.text, "en", row.target);
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(out->translation, row.want);
      EXPECT_EQ(out->input_tokens, row.input_tokens);
      EXPECT_EQ(out->output_tokens, row.output_tokens);
      EXPECT_EQ(out->source_lang, "en");
      EXPECT_EQ(out->target_lang, row.target);
    }
  }
}

TEST_F(T5Real, BatchAgreesWithSingleTexts) {
  // Texts of different lengths: the shorter ones are padded in the encoder and
  // finish their decoding while the longer ones go on.
  std::vector<std::string> texts;
  std::vector<const Row*> want;
  for (const Row& row : rows()) {
    if (row.target != "de") continue;
    texts.push_back(row.text);
    want.push_back(&row);
  }
  const TranslationStats before = *cached().stats->read_blocking();
  auto out = batch(cached(), texts, "en", "de");
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]->name);
    EXPECT_EQ((*out)[i].translation, want[i]->want);
    EXPECT_EQ((*out)[i].input_tokens, want[i]->input_tokens);
    EXPECT_EQ((*out)[i].output_tokens, want[i]->output_tokens);
  }
  const TranslationStats after = *cached().stats->read_blocking();
  EXPECT_EQ(after.translations, before.translations + want.size());
}

// T5 translates the first sentence of a text and drops the rest; the text path
// goes sentence by sentence and joins the translations.
TEST_F(T5Real, TextOfSeveralSentencesComesBackWhole) {
  auto whole = translate(cached(), "Where is the bomb? Cover me.", "en", "de");
  ASSERT_TRUE(whole) << whole.error().text();
  auto first = translate(cached(), "Where is the bomb?", "en", "de");
  auto second = translate(cached(), "Cover me.", "en", "de");
  ASSERT_TRUE(first && second);
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Where is the bomb? Cover me.", first->translation + " " + second->translation},
      {"  Where is the bomb?\n\nCover me.  ", first->translation + " " + second->translation},
      {"Where is the bomb?", first->translation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = rt_->block_on(cached().translate_text(c.text, "en", "de"));
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(*out) << out->error().text();
    EXPECT_EQ((*out)->translation, c.want);
  }
  EXPECT_EQ(first->translation + " " + second->translation, "Wo ist die Bombe? Abdecken Sie mich.");
  // Whole, the model's answer lacks the second sentence: what the text path is for.
  EXPECT_EQ(whole->translation.find(second->translation), std::string::npos) << whole->translation;
  // A pair the model has no prefix for is refused on the first sentence.
  auto refused = rt_->block_on(cached().translate_text("Where is the bomb? Cover me.", "en", "ja"));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind, K::UnsupportedLanguage);
}

// The text path holds the whole text to the input cap unless told to hold each sentence to it:
// then a text longer than the cap is translated, and only a sentence over it refused, before any
// sentence runs.
TEST_F(T5Real, TheInputCapHoldsForTheWholeTextOrForEachSentence) {
  using Cap = EncoderDecoderTranslator::InputCap;
  // Over the cap only by its white space, which the text path folds before it splits.
  const std::string spaced = "Where is the bomb?" + std::string(encdec::kMaxInputBytes, ' ') + "Cover me.";
  std::string run_on = "We hold";
  while (run_on.size() <= encdec::kMaxInputBytes) run_on += " and hold";
  run_on += ".";
  struct Case {
    const char* name;
    std::string text;
    Cap cap;
    std::optional<std::string> want;  // none: refused as over the cap
  };
  const std::vector<Case> cases = {
      {"spaced, whole text", spaced, Cap::whole_text, std::nullopt},
      {"spaced, each sentence", spaced, Cap::each_sentence, "Wo ist die Bombe? Abdecken Sie mich."},
      {"one long sentence, each sentence", "Cover me. " + run_on, Cap::each_sentence, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TranslationStats before = *cached().stats->read_blocking();
    auto out = rt_->block_on(cached().translate_text(c.text, "en", "de", c.cap));
    ASSERT_TRUE(out.has_value());
    if (c.want) {
      ASSERT_TRUE(*out) << out->error().text();
      EXPECT_EQ((*out)->translation, *c.want);
      continue;
    }
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind, K::TokenizationFailed);
    EXPECT_NE(out->error().text().find("over the limit of 4096 bytes"), std::string::npos) << out->error().text();
    // Refused before the model ran on any sentence.
    EXPECT_EQ(cached().stats->read_blocking()->translations, before.translations);
  }
}

TEST_F(T5Real, PairsWithoutAPrefixAreRefused) {
  struct Case {
    std::string source, target;
  };
  const std::vector<Case> cases = {{"en", "ja"}, {"de", "en"}, {"en", "en"}, {"auto", "ja"}, {"EN", "DE"}};
  const TranslationStats before = *cached().stats->read_blocking();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const std::string text = "Unsupported language: " + c.source + " -> " + c.target;
    auto one = translate(cached(), "The house is wonderful.", c.source, c.target);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind, K::UnsupportedLanguage);
    EXPECT_EQ(one.error().text(), text);
    auto many = batch(cached(), {"The house is wonderful.", "Where is the train station?"}, c.source, c.target);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().kind, K::UnsupportedLanguage);
    EXPECT_EQ(many.error().text(), text);
  }
  EXPECT_EQ(*cached().stats->read_blocking(), before);
}

// The engine's local service finds the folder through its translator record
// (the FP32 files: encoder, decoder with past, tokenizer) and loads it itself;
// its log lines name the model it loaded, T5, though the record is the one the
// engine keeps for MADLAD-400.
// The on-device translator is named in the log by the model its folder holds, whatever storage role
// (the catalogue's "mt/madlad400-int4-awq" holds T5 small) it came in.
TEST_F(T5Real, AFolderIsNamedByTheModelItHolds) {
  EXPECT_EQ(encdec::folder_model_name(model_dir()), "T5 small");
  const struct {
    const char* config;
    const char* name;
  } cases[] = {
      {R"({"model_type": "t5", "d_model": 1024, "feed_forward_proj": "gated-gelu", "vocab_size": 32128})",
       "FLAN-T5 large"},
      {R"({"model_type": "t5", "d_model": 768, "feed_forward_proj": "gated-gelu", "vocab_size": 32128})", "FLAN-T5 base"},
      {R"({"model_type": "t5", "d_model": 1024, "feed_forward_proj": "gated-gelu", "vocab_size": 256000})",
       "MADLAD-400 3B"},
      {R"({"model_type": "t5", "d_model": "512"})", "T5"},
      {R"({"model_type": "bart", "d_model": 512})", "On-device translator"},
      {R"({"model_type": )", "On-device translator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const fs::path folder = tmp_->path() / "named";
    fs::create_directories(folder);
    std::ofstream(folder / "config.json") << c.config;
    EXPECT_EQ(encdec::folder_model_name(folder), c.name);
  }
  EXPECT_EQ(encdec::folder_model_name(tmp_->path() / "nothing-here"), "On-device translator");
}

TEST_F(T5Real, LocalServiceTranslatesWithTheFolder) {
  testing::CapturedLog log(log::Level::info);
  EncoderDecoderTranslator t;
  t.model_dir = model_dir();
  // Named as the engine names its translation model's record: by the folder.
  MtModelConfig record{std::string(LocalMt::kMadladId), encdec::folder_model_name(model_dir()), model_dir(), "auto",
                       "auto", 0};
  EXPECT_TRUE(record.files_present());
  LocalMt service({{record}, 16, 1min, false, std::make_shared<TranslatorSlot>(std::move(t)), nullptr, {}});
  auto de = rt_->block_on(service.translate("Where is the train station?", "en", "de"));
  ASSERT_TRUE(de.has_value());
  ASSERT_TRUE(*de) << de->error().text();
  EXPECT_EQ(**de, "Wo ist der Bahnhof?");
  // A session's recognizers name no language: "auto" is the one language the model translates from.
  auto from_speech = rt_->block_on(service.translate("Where is the train station?", "auto", "de"));
  ASSERT_TRUE(from_speech.has_value());
  ASSERT_TRUE(*from_speech) << from_speech->error().text();
  EXPECT_EQ(**from_speech, "Wo ist der Bahnhof?");
  // Typed text of two sentences comes back with both.
  auto typed = rt_->block_on(service.translate("Where is the bomb? Cover me.", "en", "de"));
  ASSERT_TRUE(typed.has_value());
  ASSERT_TRUE(*typed) << typed->error().text();
  EXPECT_EQ(**typed, "Wo ist die Bombe? Abdecken Sie mich.");
  auto refused = rt_->block_on(service.translate("Where is the train station?", "en", "ja"));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind, LocalMtError::Kind::Inference);
  EXPECT_EQ(refused->error().detail, "Unsupported language: en -> ja");
  for (const char* line : {"MT model detected: T5 small at ", "Loading T5 small ONNX inference engine...",
                           "Model kind: T5", "T5 model loaded successfully", "T5 ONNX inference engine loaded successfully",
                           "MT model configured: T5 small", "T5 translation: <redacted",
                           "T5 inference failed: Unsupported language: en -> ja"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  EXPECT_FALSE(log.contains("MADLAD-400"));
  EXPECT_FALSE(log.contains("DirectML"));
}

// A damaged copy of the folder (links to the real files, one thing broken) behind one service: each
// translation fails in words naming what is wrong, and once the folder is repaired the same service
// loads it and translates, with no failure kept from before.
TEST_F(T5Real, ADamagedFolderIsRefusedInWordsAndTheSameServiceTakesTheRepair) {
  const fs::path dir = tmp_->path() / "damaged";
  const auto repair = [&] {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* f : {"encoder_model.onnx", "decoder_model.onnx", "decoder_with_past_model.onnx", "tokenizer.json",
                          "config.json"})
      fs::create_symlink(model_dir() / f, dir / f);
  };
  const auto write = [&](const char* name, const std::string& text) {
    fs::remove(dir / name);
    std::ofstream(dir / name) << text;
  };
  const auto config_with = [](const std::string& key, const std::string& value) {
    std::ifstream in(model_dir() / "config.json");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto at = text.find("\"" + key + "\"");
    const auto end = text.find_first_of(",}", at);
    return text.substr(0, at) + "\"" + key + "\": " + value + text.substr(end);
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"config.json missing", [&] { fs::remove(dir / "config.json"); }, "config.json"},
      {"config.json cut in the middle",
       [&] {
         std::ifstream in(model_dir() / "config.json");
         std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
         write("config.json", text.substr(0, text.size() / 2));
       },
       "not a JSON object"},
      {"a billion layers", [&] { write("config.json", config_with("num_decoder_layers", "1000000000")); },
       "num_decoder_layers is not within 1..256"},
      {"a negative end token", [&] { write("config.json", config_with("eos_token_id", "-1")); },
       "eos_token_id is not a non-negative integer"},
      {"an end token of 10^12", [&] { write("config.json", config_with("eos_token_id", "1000000000000")); },
       "eos_token_id 1000000000000 is not a token of tokenizer.json"},
      {"tokenizer.json broken", [&] { write("tokenizer.json", "{\"model\": "); }, "Failed to load tokenizer"},
      {"decoder_with_past_model.onnx missing", [&] { fs::remove(dir / "decoder_with_past_model.onnx"); },
       "lacks decoder_with_past_model.onnx"},
  };
  repair();
  MtModelConfig record{std::string(LocalMt::kMadladId), "t5-small", dir, "auto", "auto", 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderDecoderTranslator t;
    t.model_dir = dir;
    LocalMt service({{record}, 16, 1min, false, std::make_shared<TranslatorSlot>(std::move(t)), nullptr, {}});
    c.damage();
    EXPECT_TRUE(service.model_present() || service.model_damaged()) << "the damaged folder is offered";
    auto refused = rt_->block_on(service.translate("Where is the train station?", "en", "de"));
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(*refused) << "translated as \"" << **refused << "\"";
    EXPECT_NE(refused->error().text().find(c.says), std::string::npos) << refused->error().text();
    repair();
    auto healed = rt_->block_on(service.translate("Where is the train station?", "en", "de"));
    ASSERT_TRUE(healed.has_value());
    ASSERT_TRUE(*healed) << healed->error().text();
    EXPECT_EQ(**healed, "Wo ist der Bahnhof?");
  }
}

// The model's folder deleted while the service holds the model: the next translation finds it gone,
// the loaded model is let go of (its memory given back) and its translations forgotten; once the
// folder is back, the same service loads it again and translates.
TEST_F(T5Real, AFolderDeletedLetsGoOfTheLoadedModelAndItLoadsAgainWhenItIsBack) {
  const fs::path dir = tmp_->path() / "deleted";
  const auto install = [&] {
    fs::create_directories(dir);
    for (const char* f : {"encoder_model.onnx", "decoder_model.onnx", "decoder_with_past_model.onnx", "tokenizer.json",
                          "config.json"})
      fs::create_symlink(model_dir() / f, dir / f);
  };
  install();
  EncoderDecoderTranslator t;
  t.model_dir = dir;
  MtModelConfig record{std::string(LocalMt::kMadladId), "t5-small", dir, "auto", "auto", 0};
  LocalMt service({{record}, 16, 1min, false, std::make_shared<TranslatorSlot>(std::move(t)), nullptr, {}});
  const auto loaded = [&] {
    auto slot = service.translator()->try_read();
    return slot && (*slot)->has_value() && engine_loaded(***slot);
  };
  const auto translate = [&](const char* text) {
    auto done = rt_->block_on(service.translate(text, "en", "de"));
    EXPECT_TRUE(done.has_value());
    return done.value_or(std::unexpected(LocalMtError(LocalMtError::Kind::Inference, "not run")));
  };
  ASSERT_EQ(translate("Where is the train station?").value_or(""), "Wo ist der Bahnhof?");
  ASSERT_TRUE(loaded());

  testing::CapturedLog log(log::Level::info);
  fs::remove_all(dir);
  // Not answered from the cache of the model that is gone.
  const auto gone = translate("Where is the train station?");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, LocalMtError::Kind::ModelFileNotFound) << gone.error().text();
  EXPECT_FALSE(loaded());
  EXPECT_TRUE(log.contains("MT model released: t5-small (its files are gone)"));

  install();
  EXPECT_EQ(translate("Where is the train station?").value_or(""), "Wo ist der Bahnhof?");
  EXPECT_TRUE(loaded());
}

// FLAN-T5 small into English (the tests' model, linked beside t5-small by scripts/bootstrap): what
// greedy decoding gives alone and what the translator gives.
class FlanReal : public T5Real {
 protected:
  static fs::path flan_dir() { return fs::path{KAVREL_DEPS_DIR} / "real-models" / "flan-t5-small-en"; }
  static const EncoderDecoderTranslator& flan() {
    if (!flan_) flan_ = new EncoderDecoderTranslator(load(flan_dir()));
    return *flan_;
  }
  static void TearDownTestSuite() {
    delete std::exchange(flan_, nullptr);
    T5Real::TearDownTestSuite();
  }
  static inline EncoderDecoderTranslator* flan_ = nullptr;
  struct Greedy {
    std::string text;
    bool repeated = false;
  };
  static Greedy greedy(const EncoderDecoderTranslator& t, const std::string& text, const std::string& source,
                       const std::string& target, std::size_t beams = 1) {
    const EncoderDecoderEngine& e = *engine_of(t);
    auto input = encdec::model_input(e, text, source, target);
    EXPECT_TRUE(input);
    auto enc = e.tokenizer.encode_with_special_tokens(*input);
    EXPECT_TRUE(enc);
    auto hidden = encdec::encode(e, enc->ids, enc->attention_mask);
    EXPECT_TRUE(hidden);
    Greedy g;
    auto ids = beams == 1 ? encdec::decode_with_past(e, 64, *hidden, enc->attention_mask, &g.repeated)
                          : encdec::decode_beams(e, 64, *hidden, enc->attention_mask, beams);
    EXPECT_TRUE(ids);
    g.text = e.tokenizer.decode(*ids, true).value_or("?");
    return g;
  }
};

// A greedy decoding of a callout that gives nothing but white space or dots, stopped on its
// repetition: the translator decodes it again with beams that start with a word, and the player
// gets that translation, or, where the beams say a phrase over and over with words between its
// copies, the refusal: never the runaway.
TEST_F(FlanReal, ACalloutWhoseGreedyDecodingRepeatsItselfIsDecodedAgainWithBeams) {
  const struct {
    const char* text;
    const char* source;
    bool translated;
  } cases[] = {{"Grenade par-dessus le mur !", "fr", true}, {"Keine Heilung, spar deine Tränke.", "de", false}};
  const auto has_letters = [](const std::string& t) {
    return std::ranges::any_of(t, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Greedy alone = greedy(flan(), c.text, c.source, "en");
    EXPECT_TRUE(alone.repeated) << alone.text;
    EXPECT_FALSE(has_letters(alone.text)) << alone.text;
    testing::CapturedLog log(log::Level::info);
    auto out = translate(flan(), c.text, c.source, "en");
    EXPECT_TRUE(log.contains("Greedy decoding ran into a repetition; decoded again with 4 beams"));
    if (!c.translated) {
      ASSERT_FALSE(out) << out->translation;
      EXPECT_EQ(out.error(), InferenceError::decoding_failed(std::string(text::kRepeatedItselfText)));
      continue;
    }
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(has_letters(out->translation)) << out->translation;
    EXPECT_GT(out->output_tokens, 0U);
  }
  // A callout greedy decoding translates is not decoded again.
  testing::CapturedLog log(log::Level::info);
  auto plain = translate(flan(), "Der Gegner kommt von links.", "de", "en");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->translation, greedy(flan(), "Der Gegner kommt von links.", "de", "en").text);
  EXPECT_FALSE(log.contains("decoded again"));
}

// Callouts FLAN-T5 small runs away on: greedy without the copies' guard, "Bezug" gives "for the
// sex of the sex of ..." to the length limit. The translator stops such a decoding at the third
// copy and decodes it again with beams, and what still says a phrase over and over is refused in
// words the player's line is marked with; a line that says its words three times itself may be
// translated so.
TEST_F(FlanReal, ARunawayDecodingIsStoppedAndWhatStillRepeatsItselfIsRefused) {
  const EncoderDecoderEngine& e = *engine_of(flan());
  const auto unguarded = [&](const std::string& text) {
    auto input = encdec::model_input(e, text, "de", "en");
    auto enc = e.tokenizer.encode_with_special_tokens(*input);
    auto hidden = encdec::encode(e, enc->ids, enc->attention_mask);
    EXPECT_TRUE(hidden);
    auto ids = encdec::decode_with_past(e, 64, *hidden, enc->attention_mask, nullptr, 1000);
    EXPECT_TRUE(ids);
    return e.tokenizer.decode(*ids, true).value_or("");
  };
  const std::string loop = unguarded("Bezug");
  ASSERT_GE(text::most_repeats_in_a_row(loop), 3U) << loop;
  {
    testing::CapturedLog log(log::Level::info);
    auto out = translate(flan(), "Bezug", "de", "en");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_LT(text::most_repeats_in_a_row(out->translation), 3U) << out->translation;
    EXPECT_FALSE(out->translation.empty());
    EXPECT_TRUE(log.contains("Decode stopped early: a phrase of "));
    EXPECT_TRUE(log.contains("Greedy decoding ran into a repetition; decoded again with 4 beams"));
  }
  // Greedy gives nothing for these and the beams the callout over and over with a mark between,
  // or twice with a word made up ("Sanitäter - a symphony - a symphony"): refused, or not stood
  // behind.
  for (const char* text : {"Wegzug", "Sanit\xC3\xA4ter"}) {
    SCOPED_TRACE(text);
    testing::CapturedLog log(log::Level::warn);
    auto out = translate(flan(), text, "de", "en");
    if (out) {
      EXPECT_LT(out->confidence, text::kSureEnough) << out->translation;
      continue;
    }
    EXPECT_EQ(out.error(), InferenceError::decoding_failed(std::string(text::kRepeatedItselfText)));
    EXPECT_NE(out.error().text().find(text::kRepeatedItselfText), std::string::npos) << out.error().text();
    EXPECT_TRUE(log.contains("Translation refused: a phrase "));
  }
  // Out of English: what the line says three times the translation may say three times.
  EncoderDecoderTranslator out_of_english = load(model_dir());
  out_of_english.num_beams = encdec::kShortLineBeams;
  out_of_english.beams_up_to_input_tokens = encdec::kShortLineTokens;
  for (const char* text : {"go go go", "push push push"}) {
    SCOPED_TRACE(text);
    auto out = translate(out_of_english, text, "en", "de");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(text::most_repeats_in_a_row(out->translation), 3U) << out->translation;
  }
}

// Beam search with one beam is the greedy decoding; with four, the plain sentences come out as
// greedy gives them, and a translator set to beams decodes every text with them.
TEST_F(T5Real, BeamSearchOfOneBeamIsTheGreedyDecoding) {
  const EncoderDecoderEngine& e = *engine_of(cached());
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    auto input = encdec::model_input(e, row.text, "en", row.target);
    ASSERT_TRUE(input);
    auto enc = e.tokenizer.encode_with_special_tokens(*input);
    ASSERT_TRUE(enc);
    auto hidden = encdec::encode(e, enc->ids, enc->attention_mask);
    ASSERT_TRUE(hidden);
    auto greedy = encdec::decode_with_past(e, 64, *hidden, enc->attention_mask);
    auto one = encdec::decode_beams(e, 64, *hidden, enc->attention_mask, 1);
    auto four = encdec::decode_beams(e, 64, *hidden, enc->attention_mask, 4);
    ASSERT_TRUE(greedy && one && four);
    EXPECT_EQ(*one, *greedy);
    EXPECT_EQ(e.tokenizer.decode(*four, true).value_or(""), row.want);
  }
  EncoderDecoderTranslator beams = load(model_dir());
  beams.num_beams = 4;
  auto out = translate(beams, "Where is the train station?", "en", "de");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->translation, "Wo ist der Bahnhof?");
}

// Greedy, t5-small turns "I need ammo, please." into "I do not need ammo" in French; the engine's
// translator out of English decodes such a short line with beams and keeps its meaning. A line
// longer than the limit is decoded greedily.
TEST_F(T5Real, AShortLineOutOfEnglishIsDecodedWithBeams) {
  const auto negated = [](const std::string& t) {
    return t.find("n'") != std::string::npos || t.find(" pas ") != std::string::npos;
  };
  auto greedy = translate(cached(), "I need ammo, please.", "en", "fr");
  ASSERT_TRUE(greedy) << greedy.error().text();
  EXPECT_TRUE(negated(greedy->translation)) << greedy->translation;
  EncoderDecoderTranslator engine_like = load(model_dir());
  engine_like.num_beams = encdec::kShortLineBeams;
  engine_like.beams_up_to_input_tokens = encdec::kShortLineTokens;
  auto beams = translate(engine_like, "I need ammo, please.", "en", "fr");
  ASSERT_TRUE(beams) << beams.error().text();
  EXPECT_FALSE(negated(beams->translation)) << beams->translation;
  EXPECT_NE(beams->translation.find("ammo"), std::string::npos) << beams->translation;
  // Over the limit: as greedy gives it.
  engine_like.beams_up_to_input_tokens = 5;
  auto longer = translate(engine_like, "I need ammo, please.", "en", "fr");
  ASSERT_TRUE(longer) << longer.error().text();
  EXPECT_EQ(longer->translation, greedy->translation);
}

}  // namespace
}  // namespace kavrel::mt
