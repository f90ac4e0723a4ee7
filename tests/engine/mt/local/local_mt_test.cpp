// The on-device translation service: model records and their selection, the
// cache, the mock fallback, and the MADLAD-400 translator loaded on first use
// and run on the real ONNX Runtime with synthetic models made at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "engine/host/time_source.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/mt/inference/text_segments.h"
#include "engine/mt/local/canned.h"
#include "engine/mt/local/local_mt.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/two_workers.h"
#include "tests/support/models/madlad400_fixture.h"

namespace kavrel::mt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;
using K = LocalMtError::Kind;

}  // namespace

// Readable failures: the error's text.
void PrintTo(const LocalMtError& e, std::ostream* os) { *os << e.text(); }

namespace {

void touch(const fs::path& dir, std::initializer_list<const char*> names) {
  fs::create_directories(dir);
  for (const char* n : names) std::ofstream(dir / n) << "x";
}

MtModelConfig madlad_record(const fs::path& folder, std::string source = "auto", std::string target = "auto") {
  return {std::string(LocalMt::kMadladId), "MADLAD-400 3B", folder, std::move(source), std::move(target), 0};
}

long count_lines(const CapturedLog& log, std::string_view what) {
  const auto lines = log.snapshot();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
}

std::string mock_of(const std::string& text, const std::string& source, const std::string& target) {
  return MockTranslator(source, target).lookup(text);
}

// Eight different sentences (no sentence ends): 333 bytes, two segments.
const char* const kSentences[] = {
    "hello world this is a small test", "the team won the last round of the match",
    "where is the nearest shop and the station", "thank you very much for your help",
    "players talk in the game chat while the match goes on", "good morning how are you today",
    "we will wait here until the others arrive", "please translate this sentence into another language",
};
std::string long_text() {
  std::string out;
  for (const char* s : kSentences) out += (out.empty() ? "" : " ") + std::string(s);
  return out;
}

// ---- model records (file tests only)

TEST(MtModelConfig, FilesPresentChoosesTheEncoderAndDecoderPairOfTheFolder) {
  auto tmp = testing::TempDir::create();
  ASSERT_TRUE(tmp);
  struct Case {
    const char* name;
    std::vector<const char*> files;
    bool present;
  };
  const std::vector<Case> cases = {
      {"fp16", {"encoder_model.onnx", "encoder_model.onnx_data", "decoder_model.onnx", "tokenizer.json"}, true},
      // Beside the data file, an INT4 encoder asks for the INT4 decoder.
      {"fp16_int4_encoder",
       {"encoder_model.onnx", "encoder_model.onnx_data", "encoder_model_int4.onnx", "decoder_model.onnx",
        "tokenizer.json"},
       false},
      {"int4", {"encoder_model_int4.onnx", "decoder_model_int4.onnx", "spiece.model"}, true},
      // No data file and no quantized encoder: the plain encoder with the decoder with past.
      {"plain_with_past", {"encoder_model.onnx", "decoder_with_past_model.onnx", "tokenizer.json"}, true},
      {"plain_without_past", {"encoder_model.onnx", "decoder_model.onnx", "tokenizer.json"}, false},
      {"int8", {"encoder_model_quantized.onnx", "decoder_model_quantized.onnx", "tokenizer.json"}, true},
      {"no_tokenizer", {"encoder_model_int4.onnx", "decoder_model_int4.onnx"}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp->path() / c.name;
    fs::create_directories(dir);
    for (const char* f : c.files) touch(dir, {f});
    EXPECT_EQ(madlad_record(dir).files_present(), c.present);
  }
  // Any other id needs only its folder.
  EXPECT_TRUE((MtModelConfig{"opus-en-de", "Opus", tmp->path() / "empty", "en", "de", 0}.files_present()));
  EXPECT_FALSE((MtModelConfig{"opus-en-de", "Opus", tmp->path() / "missing", "en", "de", 0}.files_present()));
}

TEST(LocalMtSelect, PresentMadladFirstThenThePairThenAnAutoSourceThenTheMock) {
  auto tmp = testing::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path present = tmp->path() / "madlad";
  touch(present, {"encoder_model_int4.onnx", "decoder_model_int4.onnx", "tokenizer.json"});
  const MtModelConfig en_de{"opus-en-de", "Opus en-de", tmp->path(), "en", "de", 0};
  const MtModelConfig any{"any-model", "Any", tmp->path(), "auto", "fr", 0};
  struct Case {
    const char* name;
    std::vector<MtModelConfig> models;
    bool mock;
    std::string source, target;
    std::expected<std::string, LocalMtError> want;
  };
  const std::vector<Case> cases = {
      {"madlad_serves_every_pair", {en_de, madlad_record(present, "ja", "ko")}, false, "en", "de", "madlad400-3b"},
      {"absent_madlad_by_its_pair", {madlad_record(tmp->path() / "gone", "ja", "ko"), en_de}, false, "ja", "ko",
       "madlad400-3b"},
      {"exact_pair", {any, en_de}, false, "en", "de", "opus-en-de"},
      {"pair_is_case_sensitive", {en_de, any}, false, "EN", "de", "any-model"},
      {"auto_source", {en_de, any}, false, "ja", "zh", "any-model"},
      {"mock", {en_de}, true, "ja", "zh", "mock"},
      {"none", {en_de}, false, "ja", "zh",
       std::unexpected(LocalMtError(K::ModelFileNotFound, "No model found for ja -> zh"))},
      {"empty_list", {}, false, "en", "de",
       std::unexpected(LocalMtError(K::ModelFileNotFound, "No model found for en -> de"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalMt service({c.models, 16, 1min, c.mock, nullptr, nullptr, {}});
    EXPECT_EQ(service.select_model(c.source, c.target), c.want);
  }
  EXPECT_EQ(LocalMtError(K::ModelFileNotFound, "No model found for en -> de").text(),
            "Model file not found: No model found for en -> de");
}

// ---- translation without a usable model

class LocalMtService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::TempDir::create("kavrel-local-mt-");
    ASSERT_TRUE(made);
    tmp.emplace(std::move(*made));
    rt = kavrel::test::two_workers("local-mt-test");
  }

  std::expected<std::string, LocalMtError> translate(LocalMt& service, std::string text, std::string source = "en",
                                                     std::string target = "de") {
    auto done = rt->block_on(service.translate(std::move(text), std::move(source), std::move(target)));
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }
  static std::shared_ptr<TranslatorSlot> slot_for(const fs::path& folder) {
    EncoderDecoderTranslator t;
    t.model_dir = folder;
    t.max_decode_length = 512;
    return std::make_shared<TranslatorSlot>(std::move(t));
  }

  std::optional<testing::TempDir> tmp;
  std::unique_ptr<runtime::Runtime> rt;
};

TEST_F(LocalMtService, WithoutAModelEachCaseGetsItsErrorOrTheMock) {
  const fs::path missing = tmp->path() / "missing";
  const fs::path files = tmp->path() / "files";  // present as far as the record can tell
  touch(files, {"encoder_model_int4.onnx", "decoder_model_int4.onnx", "tokenizer.json"});
  const fs::path other = tmp->path() / "other";
  fs::create_directories(other);
  const std::string text = "Good game";
  const std::string mock = mock_of(text, "en", "de");
  struct Case {
    const char* name;
    std::vector<MtModelConfig> models;
    bool mock_fallback;
    bool translator;  // a translator in the slot (never loaded: the files are empty)
    std::expected<std::string, LocalMtError> want;
    const char* line;  // a line the call writes, or none
    bool configured;   // the service holds a configured record afterwards
  };
  const std::vector<Case> cases = {
      {"no_record", {}, false, false, std::unexpected(LocalMtError(K::ModelFileNotFound, "No model found for en -> de")),
       nullptr, false},
      {"no_record_mock", {}, true, false, mock, nullptr, false},
      {"files_missing", {madlad_record(missing)}, false, true,
       std::unexpected(LocalMtError(K::ModelFileNotFound, "Model files not found: " + missing.string())), nullptr,
       false},
      {"files_missing_mock", {madlad_record(missing)}, true, true, mock,
       "Model files not found for madlad400-3b, using mock fallback", true},
      {"empty_slot", {madlad_record(files)}, false, false,
       std::unexpected(LocalMtError(K::ModelNotLoaded, "MADLAD-400 engine not loaded")), "MT model configured", true},
      {"empty_slot_mock", {madlad_record(files)}, true, false, mock, "MT model configured", true},
      // Another id is the mock translator's, whatever the flag says.
      {"other_id", {{"opus-en-de", "Opus", other, "en", "de", 0}}, false, false, mock, "MT model configured: Opus",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalMt service({c.models, 16, 1min, c.mock_fallback, c.translator ? slot_for(missing) : nullptr, nullptr, {}});
    CapturedLog log(log::Level::info);
    EXPECT_EQ(translate(service, text), c.want);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
    EXPECT_EQ(service.current().has_value(), c.configured);
  }
}

TEST_F(LocalMtService, BlankTextsAreEmptyAndTouchNothing) {
  LocalMt service({{}, 16, 1min, false, nullptr, nullptr, {}});
  CapturedLog log(log::Level::trace);
  for (const char* blank : {"", "   ", " \t\n"}) {
    auto out = translate(service, blank);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "");
  }
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_FALSE(service.current());
}

TEST_F(LocalMtService, MockAnswersAreCachedByTheUntrimmedTextAndExpire) {
  auto time = std::make_shared<host::ManualTime>(1'700'000'000);
  LocalMt service({{}, 2, 10s, true, nullptr, time, {}});
  CapturedLog log(log::Level::trace);
  EXPECT_EQ(translate(service, "Hello", "en", "zh"), mock_of("Hello", "en", "zh"));
  const auto lines = log.snapshot().size();
  // Answered from the cache: nothing logged; the key holds the pair and the exact text.
  EXPECT_EQ(translate(service, "Hello", "en", "zh"), mock_of("Hello", "en", "zh"));
  EXPECT_EQ(log.snapshot().size(), lines);
  EXPECT_EQ(translate(service, "Hello ", "en", "zh"), mock_of("Hello ", "en", "zh"));
  EXPECT_EQ(translate(service, "Hello", "en", "ja"), mock_of("Hello", "en", "ja"));
  EXPECT_NE(mock_of("Hello", "en", "ja"), mock_of("Hello", "en", "zh"));
  time->advance(10s);
  EXPECT_EQ(translate(service, "Hello", "en", "ja"), mock_of("Hello", "en", "ja"));
}

// ---- the MADLAD-400 translator on the real runtime

class LocalMtMadlad : public LocalMtService {
 protected:
  static void SetUpTestSuite() {
    auto runtime = inference::init_onnxruntime_from(std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    auto made = testing::TempDir::create("kavrel-local-madlad-");
    ASSERT_TRUE(made);
    models_ = new testing::TempDir(std::move(*made));
    model_ = test::make_madlad_folder(models_->path() / "fp16");
  }
  static void TearDownTestSuite() { delete models_; }

  // A service over the model folder, nothing loaded yet.
  static LocalMt service(bool mock_fallback = false, std::vector<MtModelConfig> models = {madlad_record(model_)},
                         std::shared_ptr<TranslatorSlot> slot = slot_for(model_)) {
    return LocalMt({std::move(models), 64, 1min, mock_fallback, std::move(slot), nullptr, {}});
  }
  static TranslationStats stats_of(const LocalMt& s) {
    auto slot = s.translator()->read_blocking();
    return *(*slot)->stats->read_blocking();
  }
  static std::string joined_expectation(const std::string& text) {
    std::string out;
    for (const auto& seg : encdec::split_long_text(encdec::normalize_whitespace(text), encdec::kLongTextLimit)) {
      out += (out.empty() ? "" : " ") + test::expected_translation(model_, seg);
    }
    return out;
  }

  static inline testing::TempDir* models_ = nullptr;
  static inline fs::path model_;
};

// A model that gives nothing for a text that holds words (here the copying model, given letters its
// vocabulary lacks: it copies the unknown token, which is no text) has not translated it: an
// error, never the empty text as its translation; with the mock fallback, the mock answers.
TEST_F(LocalMtMadlad, NothingForATextOfWordsIsNoTranslation) {
  const std::string unknown = "\xE2\x98\x83\xE2\x98\x83 \xE2\x98\x83";  // snowmen
  auto s = service();
  CapturedLog log(log::Level::warn);
  auto out = translate(s, unknown);
  ASSERT_FALSE(out) << "\"" << *out << "\"";
  EXPECT_EQ(out.error(), LocalMtError(K::Inference, "the model gave no translation"));
  EXPECT_TRUE(log.contains("MADLAD-400 gave no translation for <redacted ")) << log.snapshot().size();
  EXPECT_TRUE(log.contains(" (en -> de, "));
  for (const auto& line : log.snapshot()) EXPECT_EQ(line.find(unknown), std::string::npos) << line;

  auto mocked = service(true);
  auto answered = translate(mocked, unknown);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_FALSE(answered->empty());
}

TEST_F(LocalMtMadlad, LoadsOnFirstUseTranslatesAndAnswersRepeatsFromTheCache) {
  auto s = service();
  EXPECT_FALSE(engine_loaded(**s.translator()->read_blocking()));
  const std::string text = "hello world this is a small test";
  CapturedLog log(log::Level::info);
  auto out = translate(s, text);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, test::expected_translation(model_, text));
  for (const std::string& line :
       {"[kavrel_sdk::mt::local] MT model detected: MADLAD-400 3B at " + model_.string(),
        std::string("Loading MADLAD-400 3B ONNX inference engine..."),
        std::string("MADLAD-400 ONNX inference engine loaded successfully"),
        std::string("MT model configured: MADLAD-400 3B"),
        std::string("MADLAD-400 translation: <redacted 32 chars> -> <redacted 32 chars> (")}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  for (const auto& line : log.snapshot()) EXPECT_EQ(line.find("small test"), std::string::npos) << line;
  EXPECT_EQ(stats_of(s).translations, 1U);
  ASSERT_TRUE(s.current());
  EXPECT_EQ(*s.current(), madlad_record(model_));

  // The same text and pair: from the cache, nothing run, nothing logged.
  const auto lines = log.snapshot().size();
  EXPECT_EQ(translate(s, text), out);
  EXPECT_EQ(log.snapshot().size(), lines);
  EXPECT_EQ(stats_of(s).translations, 1U);
  // Another pair: the record of any source stays configured and the model stays loaded.
  auto french = translate(s, text, "de", "fr");
  ASSERT_TRUE(french) << french.error().text();
  EXPECT_EQ(stats_of(s).translations, 2U);
  EXPECT_EQ(count_lines(log, "MADLAD-400 ONNX inference engine loaded successfully"), 1);
  EXPECT_EQ(count_lines(log, "MT model configured"), 1);
}

TEST_F(LocalMtMadlad, LongTextsGoThroughOneBatchAndShortOnesWhole) {
  auto s = service();
  ASSERT_TRUE(translate(s, "hello"));  // loaded
  std::string at_limit;
  for (std::size_t i = 0; at_limit.size() < encdec::kLongTextLimit; ++i) {
    at_limit += (at_limit.empty() ? "" : " ") + std::string(kSentences[i % 8]);
  }
  at_limit.resize(encdec::kLongTextLimit);
  if (at_limit.back() == ' ') at_limit.back() = 'a';
  const std::string text = long_text();
  ASSERT_EQ(encdec::split_long_text(text, encdec::kLongTextLimit).size(), 2U);
  std::string word;  // one word of 300 bytes, no piece repeated in a row
  for (std::uint32_t x = 7; word.size() < 300;) {
    x = x * 1103515245U + 12345U;
    word.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  struct Case {
    const char* name;
    std::string text;
    bool long_path;  // else the text goes to the model whole
  };
  const std::vector<Case> cases = {
      {"at_limit", at_limit, false},
      {"over_limit", at_limit + "b", true},
      {"long", text, true},
      // 300 bytes whose white space collapses to 180.
      {"collapses_short", std::string(60, ' ') + text.substr(0, 180) + std::string(60, '\t'), true},
      {"one_long_word", word, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string normalized = encdec::normalize_whitespace(c.text);
    const auto segments = encdec::split_long_text(normalized, encdec::kLongTextLimit);
    const bool split = c.long_path && normalized.size() > encdec::kLongTextLimit;
    const auto before = stats_of(s).translations;
    CapturedLog log(log::Level::info);
    auto out = translate(s, c.text);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, split ? joined_expectation(c.text) : test::expected_translation(model_, normalized));
    EXPECT_EQ(stats_of(s).translations - before, split ? segments.size() : 1U);
    EXPECT_EQ(log.contains("Long sentence (" + std::to_string(normalized.size()) + " chars) split into " +
                           std::to_string(segments.size()) + " segments for batch translation"),
              split);
    EXPECT_EQ(log.contains("Long sentence translation complete: " + std::to_string(segments.size()) + " segments, "),
              split);
    const bool batch = split && segments.size() > 1;
    EXPECT_EQ(log.contains("Batch translating " + std::to_string(segments.size()) + " texts (en -> de) using GPU batching"),
              batch);
    EXPECT_EQ(log.contains("Batch translation complete: " + std::to_string(segments.size()) + " texts in "), batch);
    for (const auto& line : log.snapshot()) EXPECT_EQ(line.find("match"), std::string::npos) << line;
  }
}

TEST_F(LocalMtMadlad, BatchEntriesShareTheBatchTimeAndKeepTheirOrder) {
  auto s = service();
  ASSERT_TRUE(translate(s, "hello"));
  auto slot = s.translator()->read_blocking();
  const EncoderDecoderTranslator& t = **slot;
  const std::vector<std::string> texts(kSentences, kSentences + 3);
  auto out = rt->block_on(t.translate_batch(texts, "en", "de"));
  ASSERT_TRUE(out && out->has_value()) << (out ? (*out).error().text() : "");
  ASSERT_EQ((*out)->size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& o = (**out)[i];
    EXPECT_EQ(o.translation, test::expected_translation(model_, texts[i]));
    EXPECT_EQ(o.output_tokens, test::spm_ids(model_, texts[i]).size());
    EXPECT_EQ(o.input_tokens, test::spm_ids(model_, texts[i]).size() + 2);  // the tag and the end token
    if (i > 0) {
      EXPECT_GE(o.time_ms, (**out)[i - 1].time_ms);
    }
  }
  auto none = rt->block_on(t.translate_batch({}, "en", "de"));
  ASSERT_TRUE(none && none->has_value());
  EXPECT_TRUE((*none)->empty());
}

TEST_F(LocalMtMadlad, BadInputGetsItsDocumentedErrorAndNothingIsCached) {
  auto s = service();
  ASSERT_TRUE(translate(s, "hello"));
  const std::string text = long_text();
  struct Case {
    const char* name;
    std::string text;
    std::string target;
    std::expected<std::string, LocalMtError> want;
  };
  const std::string over_cap(encdec::kMaxInputBytes + 1, 'a');
  const auto cap_error = [](std::size_t bytes) {
    return "Tokenization failed: Tokenization failed: text of " + std::to_string(bytes) +
           " bytes is over the limit of 4096 bytes";
  };
  const std::vector<Case> cases = {
      {"over_cap", over_cap, "de", std::unexpected(LocalMtError(K::Inference, cap_error(4097)))},
      // Over the cap in white space alone: refused before it is normalised.
      {"over_cap_blanks", "hi" + std::string(encdec::kMaxInputBytes, ' ') + "yo", "de",
       std::unexpected(LocalMtError(K::Inference, cap_error(4100)))},
      {"empty", "", "de", std::string()},
      {"unknown_language", "hello world", "xx",
       std::unexpected(LocalMtError(K::Inference, "Unsupported language: xx"))},
      {"unknown_language_long", text, "xx", std::unexpected(LocalMtError(K::Inference, "Unsupported language: xx"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = stats_of(s);
    for (int round = 0; round < 2; ++round) {  // an error is not cached: the second call fails the same way
      CapturedLog log(log::Level::info);
      EXPECT_EQ(translate(s, c.text, "en", c.target), c.want);
      if (!c.want) {
        EXPECT_TRUE(log.contains("MADLAD-400 inference failed: " + c.want.error().detail));
      }
    }
    EXPECT_EQ(stats_of(s), before);
  }
  EXPECT_EQ(LocalMtError(K::Inference, "Unsupported language: xx").text(), "Inference error: Unsupported language: xx");

  // With the mock fallback the same inputs get the mock's answer.
  auto with_mock = service(true);
  EXPECT_EQ(translate(with_mock, "hello world", "en", "xx"), mock_of("hello world", "en", "xx"));
}

TEST_F(LocalMtMadlad, AFolderWithoutTokenizerJsonIsDetectedButFailsToLoad) {
  const fs::path spiece_only = tmp->path() / "spiece-only";
  fs::create_directories(spiece_only);
  for (const auto& entry : fs::directory_iterator(model_)) {
    if (entry.path().filename() != "tokenizer.json") fs::copy(entry.path(), spiece_only / entry.path().filename());
  }
  const std::string load_error = "Model load failed: Model files not found at " + spiece_only.string();
  {
    auto s = service(false, {madlad_record(spiece_only)}, slot_for(spiece_only));
    CapturedLog log(log::Level::info);
    EXPECT_EQ(translate(s, "hello"), std::unexpected(LocalMtError(K::Inference, load_error)));
    EXPECT_TRUE(log.contains("MT model detected: MADLAD-400 3B at " + spiece_only.string()));
    EXPECT_TRUE(log.contains("Failed to load MADLAD-400 engine: " + load_error));
    EXPECT_FALSE(s.current());
    // Not configured: the next call tries again.
    CapturedLog again(log::Level::info);
    EXPECT_FALSE(translate(s, "hello"));
    EXPECT_TRUE(again.contains("Failed to load MADLAD-400 engine"));
  }
  {
    auto s = service(true, {madlad_record(spiece_only)}, slot_for(spiece_only));
    CapturedLog log(log::Level::info);
    EXPECT_EQ(translate(s, "hello"), mock_of("hello", "en", "de"));
    EXPECT_TRUE(log.contains("Falling back to mock translation"));
    EXPECT_TRUE(s.current());
    // Configured for any source: later pairs take the mock without a new load.
    CapturedLog later(log::Level::info);
    EXPECT_EQ(translate(s, "hello", "de", "fr"), mock_of("hello", "de", "fr"));
    EXPECT_FALSE(later.contains("Loading MADLAD-400"));
  }
}

TEST_F(LocalMtMadlad, TheRuntimeIsMadeReadyBeforeTheFirstLoadOnly) {
  int asked = 0;
  std::expected<void, std::string> answer = std::unexpected(std::string("no libonnxruntime.so"));
  LocalMt s({{madlad_record(model_)}, 16, 1min, false, slot_for(model_), nullptr, [&] {
               ++asked;
               return answer;
             }});
  EXPECT_EQ(translate(s, "hello"), std::unexpected(LocalMtError(
                                       K::Inference, "Model load failed: ONNX Runtime not available: no libonnxruntime.so")));
  EXPECT_FALSE(engine_loaded(**s.translator()->read_blocking()));
  answer = {};
  EXPECT_EQ(translate(s, "hello"), test::expected_translation(model_, "hello"));
  EXPECT_EQ(translate(s, "world"), test::expected_translation(model_, "world"));
  EXPECT_EQ(asked, 2);
}

TEST_F(LocalMtMadlad, ARecordOfOnePairIsConfiguredAgainForAnotherButLoadedOnce) {
  auto s = service(false, {madlad_record(model_, "en", "de")});
  CapturedLog log(log::Level::info);
  ASSERT_TRUE(translate(s, "hello", "en", "de"));
  ASSERT_TRUE(translate(s, "hello", "en", "fr"));
  ASSERT_TRUE(translate(s, "world", "en", "fr"));
  EXPECT_EQ(count_lines(log, "MT model configured: MADLAD-400 3B"), 3);
  EXPECT_EQ(count_lines(log, "MT model detected: "), 3);
  EXPECT_EQ(count_lines(log, "MADLAD-400 ONNX inference engine loaded successfully"), 1);
}

TEST_F(LocalMtMadlad, CallsAtOnceLoadTheModelOnceAndEachGetItsTranslation) {
  auto s = service();
  CapturedLog log(log::Level::info);
  std::vector<runtime::JoinHandle<std::expected<std::string, LocalMtError>>> running;
  for (const char* text : kSentences) running.push_back(rt->spawn(s.translate(text, "en", "de")));
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto out = running[i].join();
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ(**out, test::expected_translation(model_, kSentences[i]));
  }
  EXPECT_EQ(count_lines(log, "MADLAD-400 ONNX inference engine loaded successfully"), 1);
  EXPECT_EQ(count_lines(log, "MT model configured"), 1);
}

// Loading ahead (as a session starts): the model of the pair is loaded and its record configured
// with nothing translated, and the pair's first translation then loads nothing; a service with no
// model for the pair is left as it was.
TEST_F(LocalMtMadlad, PreparingAPairLoadsItsModelAheadAndTheFirstTranslationLoadsNothing) {
  auto s = service();
  CapturedLog log(log::Level::info);
  rt->block_on(s.prepare("en", "de"));
  EXPECT_TRUE(engine_loaded(**s.translator()->read_blocking()));
  ASSERT_TRUE(s.current());
  EXPECT_EQ(*s.current(), madlad_record(model_));
  EXPECT_EQ(stats_of(s).translations, 0U);
  EXPECT_EQ(count_lines(log, "MADLAD-400 ONNX inference engine loaded successfully"), 1);

  EXPECT_EQ(translate(s, "hello"), test::expected_translation(model_, "hello"));
  EXPECT_EQ(count_lines(log, "MADLAD-400 ONNX inference engine loaded successfully"), 1);
  EXPECT_EQ(count_lines(log, "Loading MADLAD-400 3B ONNX inference engine"), 1);

  LocalMt none({{}, 64, 1min, false, nullptr, nullptr, {}});
  rt->block_on(none.prepare("en", "de"));
  EXPECT_FALSE(none.current());
}

}  // namespace
}  // namespace kavrel::mt
