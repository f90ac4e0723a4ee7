// The on-device translator on the real ONNX Runtime, with synthetic models and
// a SentencePiece tokenizer made at test time.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <thread>
#include <variant>

#include "core/runtime/runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "core/text/repeated_phrase.h"
#include "engine/mt/inference/encoder_decoder.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/madlad400_fixture.h"

namespace kavrel::mt {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using K = InferenceError::Kind;

// Writes files with the single byte "x". That is enough for tests that recognise a folder by its
// file names, but nothing made here can be loaded as a model.
void touch(const fs::path& dir, std::initializer_list<const char*> names) {
  fs::create_directories(dir);
  for (const char* n : names) std::ofstream(dir / n) << "x";
}

// ---- folder recognition (file tests only)

TEST(MadladFolder, LayoutsChooseTheirFiles) {
  auto tmp = testing::TempDir::create();
  ASSERT_TRUE(tmp);
  // The expected file names are what the functions answer, which is not the same as what exists:
  // past can name a file that the folder does not have.
  struct Case {
    const char* name;
    std::vector<const char*> files;
    ModelPrecision type;
    std::string encoder, decoder;
    std::optional<std::string> past;
    bool present;
  };
  // The names next to the encoder decide the type: encoder_model.onnx alone means FP32,
  // encoder_model.onnx_data beside it means FP16, and encoder_model_data.bin means INT4. The INT4
  // rows report decoder_with_past_model_int4.onnx even where it was not created, and the folder
  // still counts as present. The INT8 rows report a decoder with past just when its file is there.
  const std::vector<Case> cases = {
      {"fp16",
       {"encoder_model.onnx", "encoder_model.onnx_data", "decoder_model.onnx", "decoder_with_past_model.onnx",
        "tokenizer.json"},
       ModelPrecision::FP16, "encoder_model.onnx", "decoder_model.onnx", "decoder_with_past_model.onnx", true},
      {"int4",
       {"encoder_model_int4.onnx", "decoder_model_int4.onnx", "decoder_with_past_model_int4.onnx", "tokenizer.json"},
       ModelPrecision::INT4, "encoder_model_int4.onnx", "decoder_model_int4.onnx",
       "decoder_with_past_model_int4.onnx", true},
      // A plain encoder next to the INT4 files is the preferred INT4 encoder.
      {"int4_plain_encoder",
       {"encoder_model_int4.onnx", "encoder_model.onnx", "decoder_model_int4.onnx", "tokenizer.json"},
       ModelPrecision::INT4, "encoder_model.onnx", "decoder_model_int4.onnx", "decoder_with_past_model_int4.onnx",
       true},
      {"int4_data_bin", {"encoder_model.onnx", "encoder_model_data.bin", "decoder_model.onnx", "tokenizer.json"},
       ModelPrecision::INT4, "encoder_model.onnx", "decoder_model.onnx", "decoder_with_past_model_int4.onnx", true},
      {"int8", {"encoder_model_quantized.onnx", "decoder_model_quantized.onnx", "tokenizer.json"},
       ModelPrecision::INT8, "encoder_model_quantized.onnx", "decoder_model_quantized.onnx", std::nullopt, true},
      {"int8_with_past",
       {"encoder_model_quantized.onnx", "decoder_model_quantized.onnx", "decoder_with_past_model_quantized.onnx",
        "tokenizer.json"},
       ModelPrecision::INT8, "encoder_model_quantized.onnx", "decoder_model_quantized.onnx",
       "decoder_with_past_model_quantized.onnx", true},
      {"fp32", {"encoder_model.onnx", "decoder_model.onnx", "tokenizer.json"}, ModelPrecision::FP32,
       "encoder_model.onnx", "decoder_model.onnx", std::nullopt, true},
      // spiece.model does not stand in for tokenizer.json here.
      {"no_tokenizer_json", {"encoder_model.onnx", "decoder_model.onnx", "spiece.model"}, ModelPrecision::FP32,
       "encoder_model.onnx", "decoder_model.onnx", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp->path() / c.name;
    fs::create_directories(dir);
    // touch() takes an initializer_list, which cannot be built from a vector, so the files are
    // made one at a time.
    for (const char* f : c.files) touch(dir, {f});
    EXPECT_EQ(encdec::detect_model_type(dir), c.type);
    EXPECT_EQ(encdec::encoder_file(dir), c.encoder);
    EXPECT_EQ(encdec::decoder_file(dir), c.decoder);
    EXPECT_EQ(encdec::decoder_with_past_file(dir), c.past);
    EXPECT_EQ(encdec::model_files_present(dir), c.present);
  }
}

TEST(MadladFolder, MetadataPrecisionWinsOnlyAsAnExactString) {
  auto tmp = testing::TempDir::create();
  ASSERT_TRUE(tmp);
  struct Case {
    const char* name;
    std::string metadata;
    ModelPrecision type;
    const char* line;  // a line the detection writes, or none
  };
  // The folder holds FP16 files in each row, so a result of FP16 means that the metadata was
  // passed over and the file names decided. Matching is case-sensitive: "INT8" is taken, "int4" is
  // not. An unknown string is logged, while a number or broken JSON falls back without a word.
  const std::vector<Case> cases = {
      {"int8", R"({"precision": "INT8"})", ModelPrecision::INT8, "Model type detected from metadata.json: INT8"},
      {"lower", R"({"precision": "int4"})", ModelPrecision::FP16,
       "Unknown precision in metadata.json: int4, falling back to file detection"},
      {"number", R"({"precision": 4})", ModelPrecision::FP16, nullptr},
      {"broken", R"({"precision": )", ModelPrecision::FP16, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp->path() / c.name;
    touch(dir, {"encoder_model.onnx", "encoder_model.onnx_data", "decoder_model.onnx", "tokenizer.json"});
    std::ofstream(dir / "metadata.json") << c.metadata;
    // The capture starts after the files are written and just before detection, so what it holds
    // comes from that one call.
    CapturedLog log(log::Level::info);
    EXPECT_EQ(encdec::detect_model_type(dir), c.type);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
    // A row without a line demands silence at info level and above, not merely the absence of one
    // known message.
    if (!c.line) {
      EXPECT_TRUE(log.snapshot().empty());
    }
  }
  // INT8 named by the metadata in a folder of FP16 files: the INT8 files are missing.
  EXPECT_FALSE(encdec::model_files_present(tmp->path() / "int8"));
}

// ---- greedy choice

std::uint16_t half_of(float f) {
  // Exact for the values used here (small integers, halves, zeros, NaN).
  if (std::isnan(f)) return 0x7E00;
  // Zero needs its own branch because frexp() returns 0 with exponent 0 for it, from which the
  // formula below would build a number that is not zero. The sign is kept so that +0 and -0 stay
  // different bit patterns.
  if (f == 0.0f) return std::signbit(f) ? 0x8000 : 0x0000;
  int exp = 0;
  // A half float stores 1.x times a power of two with an exponent bias of 15. frexp() gives half
  // of that 1.x, so the exponent is one too high and 14 is added in place of 15. For 3.0, m is
  // 0.75 and exp is 2: the exponent field is 16, the fraction is 0.5 * 1024 = 512, and the bits
  // are 0x4200.
  const float m = std::frexp(std::fabs(f), &exp);  // f = m * 2^exp, m in [0.5, 1)
  const auto bits = static_cast<std::uint16_t>(((exp + 14) << 10) | static_cast<int>((m * 2 - 1) * 1024));
  return static_cast<std::uint16_t>(bits | (f < 0 ? 0x8000 : 0));
}

TEST(MadladPick, LargestWithTheLaterIndexOnTiesAndNaN) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> logits;
    std::int64_t want;
  };
  // The scan moves on to a later value unless that value is smaller. Two 3.0 at indexes 1 and 3
  // therefore give 3, and since a comparison with NaN is false, a NaN neither keeps its place nor
  // is passed over: index 1 wins in both NaN rows.
  const std::vector<Case> cases = {
      {{1.0f, 3.0f, 0.5f, 3.0f, 2.0f}, 3},
      {{nan, 0.5f}, 1},
      {{0.5f, nan}, 1},
      {{-1.0f, -0.5f, -2.0f}, 1},
      {{0.0f, -0.0f, -1.0f}, 1},  // +0 equals -0: the later wins
      {{7.0f}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encdec::pick_token(c.logits, static_cast<std::int64_t>(c.logits.size())), c.want);
    std::vector<std::uint16_t> half;
    for (float f : c.logits) half.push_back(half_of(f));
    // The half-float version must choose the same index from the same values, so a model's number
    // format does not change which token is picked.
    EXPECT_EQ(encdec::pick_token_f16(half, static_cast<std::int64_t>(half.size())), c.want);
  }
  // Only the last V values count; V = 0 is the end token.
  const std::vector<float> two_rows{9.0f, 0.0f, 1.0f, 2.0f};
  // With V = 2 the values are two rows, and the last row {1, 2} gives index 1. A search over the
  // whole list would have found the 9 at index 0.
  EXPECT_EQ(encdec::pick_token(two_rows, 2), 1);
  EXPECT_EQ(encdec::pick_token({}, 0), encdec::EOS_TOKEN);
}

// The tokens that would begin one copy too many of a phrase the decoding ends with.
TEST(MadladCopies, TheTokenThatBeginsOneCopyTooManyIsBanned) {
  // A token is banned when adding it would start copy number copies + 1 of a phrase that the
  // tokens already end with. After 1 2 1 2 with two copies allowed, a 1 would start a third "1 2".
  struct Case {
    const char* name;
    std::vector<std::int64_t> tokens;
    std::size_t copies;
    std::vector<std::int64_t> banned;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, 2, {}},
      {"one token twice", {7, 5, 5}, 2, {5}},
      {"one token twice, three allowed", {7, 5, 5}, 3, {}},
      {"one token three times, three allowed", {5, 5, 5}, 3, {5}},
      {"a pair twice", {1, 2, 1, 2}, 2, {1}},
      {"a pair and a half", {1, 2, 1, 2, 1}, 2, {2}},  // "2 1" twice: a "2" begins its third copy
      // "1 2 3 4" twice, and "2 3 4" twice with a token between: a "2" begins its third copy.
      {"a phrase of four twice", {9, 1, 2, 3, 4, 1, 2, 3, 4}, 2, {1, 2}},
      {"twice in two ways", {3, 3, 3, 3}, 2, {3}},  // "3 3" twice and "3" twice: one ban
      {"no copy at the end", {1, 2, 3, 1, 2, 4}, 2, {}},
      {"one copy allowed", {1, 2}, 1, {2, 1}},  // no phrase may come again
      {"a phrase of three twice, a token between", {1, 2, 3, 8, 1, 2, 3}, 2, {1}},
      {"a phrase of three twice, one after", {1, 2, 3, 8, 1, 2, 3, 7}, 2, {1}},
      {"a phrase of two twice, a token between", {1, 2, 8, 1, 2}, 2, {}},
  };
  std::vector<std::int64_t> banned{42};  // cleared by the call
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    encdec::tokens_past_copies(c.tokens, c.copies, banned);
    // Vectors compare in order, so the order of the bans is fixed too. With {1, 2} and one copy
    // allowed, the 2 that would repeat the one-token phrase comes before the 1 that would repeat
    // the pair.
    EXPECT_EQ(banned, c.banned);
  }
  // The shortest phrase whose copy `t` would begin one too many of.
  // The shortest phrase whose copy `t` would begin one too many of, and the tokens that stay.
  using Stop = text::CopyTooMany;
  // Stop holds the phrase length and how many tokens to keep. Of the two copies counted at the
  // end, the later one goes: four 3s keep three. In the next check 9 1 2 3 4 1 2 3 4 followed by a
  // 1 repeats a phrase of four, and keeping five leaves 9 1 2 3 4.
  EXPECT_EQ(encdec::copy_too_many(std::vector<std::int64_t>{3, 3, 3, 3}, 2, 3), (Stop{1, 3}));
  EXPECT_EQ(encdec::copy_too_many(std::vector<std::int64_t>{9, 1, 2, 3, 4, 1, 2, 3, 4}, 2, 1), (Stop{4, 5}));
  // The same tokens followed by a 2 match the shorter phrase "2 3 4", whose copies have the 1
  // between them. The cut still falls after the first 4, so five tokens stay.
  EXPECT_EQ(encdec::copy_too_many(std::vector<std::int64_t>{9, 1, 2, 3, 4, 1, 2, 3, 4}, 2, 2), (Stop{3, 5}));
  EXPECT_EQ(encdec::copy_too_many(std::vector<std::int64_t>{9, 1, 2, 3, 4, 1, 2, 3, 4}, 2, 3), std::nullopt);
  EXPECT_EQ(encdec::copy_too_many(std::vector<std::int64_t>{1, 2, 1, 2}, 3, 1), std::nullopt);
  // With a token or two between the copies: a phrase of three tokens or more.
  EXPECT_EQ(encdec::copy_too_many(std::vector<std::int64_t>{9, 1, 2, 3, 8, 1, 2, 3, 7}, 2, 1), (Stop{3, 4}));
  EXPECT_EQ(encdec::copy_too_many(std::vector<std::int64_t>{9, 1, 2, 3, 8, 7, 1, 2, 3}, 2, 1), (Stop{3, 4}));
  // Three tokens between the copies are one too many for them to count as repeats of each other.
  EXPECT_EQ(encdec::copy_too_many(std::vector<std::int64_t>{1, 2, 3, 8, 7, 6, 1, 2, 3}, 2, 1), std::nullopt);
  EXPECT_EQ(encdec::copy_too_many(std::vector<std::int64_t>{1, 2, 8, 1, 2, 7}, 2, 1), std::nullopt);
  // A model input that says a phrase three times lets its translation say it as often.
  EXPECT_EQ(encdec::phrase_copies(std::vector<std::int64_t>{}), encdec::kPhraseCopies);
  EXPECT_EQ(encdec::phrase_copies(std::vector<std::int64_t>{4, 8, 15, 1}), encdec::kPhraseCopies);
  // "8 6" comes three times in a row, which raises the allowance to 3. In the next check "4 5 6"
  // comes three times with one token between, and copies spaced like that count as well.
  EXPECT_EQ(encdec::phrase_copies(std::vector<std::int64_t>{4, 8, 6, 8, 6, 8, 6, 1}), 3U);
  EXPECT_EQ(encdec::phrase_copies(std::vector<std::int64_t>{4, 5, 6, 1, 4, 5, 6, 2, 4, 5, 6}), 3U);
  // Nine equal tokens are nine copies of a one-token phrase. The allowance grows with the input
  // and has no upper limit at this size.
  EXPECT_EQ(encdec::phrase_copies(std::vector<std::int64_t>(9, 7)), 9U);
}

// ---- on the real runtime

class Madlad : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture. The ONNX Runtime library must be loaded before
  // a test opens a session, and the folder and the task runtime are made here because the static
  // helpers below use both pointers without checking them.
  static void SetUpTestSuite() {
    auto runtime = inference::init_onnxruntime_from(std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    auto tmp = testing::TempDir::create("kavrel-madlad-");
    ASSERT_TRUE(tmp);
    tmp_ = new testing::TempDir(std::move(*tmp));
    // release() hands the runtime over to the raw pointer, so TearDownTestSuite() owns the task of
    // deleting it.
    rt_ = runtime::Runtime::create().value().release();
  }
  // Deletes in the reverse order of creation. If set-up stopped early the pointers are still null,
  // and deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete rt_;
    delete tmp_;
  }

  // One generated folder per variant, shared by the tests.
  static fs::path folder(const std::string& name, const test::MadladModelOptions& options = {}) {
    // The name alone is the key, so options matter on the first call for a name and are ignored
    // after that; use a new name for new options. The folders are shared between tests, so a test
    // that changes files has to copy the folder first.
    static std::map<std::string, fs::path> made;
    if (auto it = made.find(name); it != made.end()) return it->second;
    // The right side of an assignment is evaluated before the left, so the map gets no empty entry
    // if making the folder throws.
    return made[name] = test::make_madlad_folder(tmp_->path() / name, options);
  }
  static fs::path fp16() { return folder("fp16"); }
  static fs::path fp32() { return folder("fp32", {"fp32", false, false, true}); }

  // Gives back a translator whose engine slot has been filled by encdec::load(). The default limit
  // of 64 output tokens is enough for the short texts here; tests with longer texts pass their
  // own.
  static EncoderDecoderTranslator loaded(const fs::path& dir, std::uint64_t max_decode_length = 64) {
    EncoderDecoderTranslator t;
    t.model_dir = dir;
    t.max_decode_length = max_decode_length;
    // Two results are nested here: the outer one tells whether the task ran to its end, the inner
    // one whether the load succeeded. EXPECT is used because the ASSERT macros return without a
    // value and do not compile in a function that returns one.
    auto done = rt_->block_on(encdec::load(t));
    EXPECT_TRUE(done.has_value());
    if (done) {
      EXPECT_TRUE(done->has_value()) << (*done).error().text();
    }
    return t;
  }

  // Runs one translation to its end on the shared runtime, with the source fixed to "en". Failures
  // of the translation itself are returned so that tests can look at the error.
  static std::expected<TranslationOutput, InferenceError> translate(const EncoderDecoderTranslator& t, std::string text,
                                                                    std::string target = "de") {
    auto done = rt_->block_on(t.translate(std::move(text), "en", std::move(target)));
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }

  // Gives the ids SentencePiece itself assigns to the text, without language tag or end token,
  // widened to the type the decoders return. This is the reference that the decoded tokens are
  // compared with.
  static std::vector<std::int64_t> ids_of(const fs::path& dir, const std::string& text) {
    std::vector<std::int64_t> out;
    for (int id : test::spm_ids(dir, text)) out.push_back(id);
    return out;
  }

  // Five words the tokenizer keeps whole (one piece each), for texts whose tokens must repeat.
  static std::vector<std::string> whole_words(const fs::path& dir) {
    // Repetition is counted in tokens, so a word split into two pieces would turn a run of one
    // token into a run of pairs and change the expected cuts. Words that the tokenizer of this
    // folder splits are therefore skipped.
    std::vector<std::string> out;
    for (const char* w : {"a", "match", "you", "the", "is", "and", "of", "in", "for", "your", "to", "this", "we",
                          "will", "here", "hello", "world", "one", "two", "good"}) {
      if (out.size() < 5 && test::spm_ids(dir, w).size() == 1) out.emplace_back(w);
    }
    EXPECT_EQ(out.size(), 5U);
    // Pads the list after a failed expectation, so that callers can still index w[0] to w[4]
    // without reading past the end.
    out.resize(5, "a");
    return out;
  }
  // Joins with single spaces, which is also how the model's input is normalised, so a joined text
  // can be compared directly with its translation.
  static std::string join(std::initializer_list<std::string> words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
  }

  // Returns a copy; the read guard is a temporary and lets go of the lock at the end of this
  // statement, so no test holds the statistics while it translates.
  static TranslationStats stats_of(const EncoderDecoderTranslator& t) { return *t.stats->read_blocking(); }

  static inline testing::TempDir* tmp_ = nullptr;
  static inline runtime::Runtime* rt_ = nullptr;
};

TEST_F(Madlad, TokenizerJsonEncodesAsSentencePieceDoes) {
  auto tok = asr::tokenizer::Tokenizer::load(fp16() / "tokenizer.json");
  ASSERT_TRUE(tok) << tok.error();
  // The texts mix plain words with a number, punctuation and words that are unlikely to be whole
  // pieces, to exercise splitting as well as lookup.
  for (const std::string text : {"hello world this is a small test", "guten morgen wie geht es dir heute",
                                 "zebra quiz 42 unknownword!", "the team won"}) {
    SCOPED_TRACE(text);
    auto enc = tok->encode_with_special_tokens(text);
    ASSERT_TRUE(enc) << enc.error();
    auto want = ids_of(fp16(), text);
    // The encoder adds the end token, which SentencePiece's plain ids lack, so it is appended
    // before comparing. Decoding with skip_special then has to drop it again.
    want.push_back(encdec::EOS_TOKEN);
    EXPECT_EQ(enc->ids, want);
    EXPECT_EQ(enc->attention_mask, std::vector<std::int64_t>(want.size(), 1));
    auto text_back = tok->decode(enc->ids, /*skip_special=*/true);
    ASSERT_TRUE(text_back) << text_back.error();
    EXPECT_EQ(*text_back, test::expected_translation(fp16(), text));
  }
  // A language tag is one token, and the text after it reads as it would alone
  // (its leading space is the word boundary, not a second one).
  auto tagged = tok->encode_with_special_tokens("<2pt-BR> hello world");
  ASSERT_TRUE(tagged);
  auto want = ids_of(fp16(), "hello world");
  // The expected ids are the tag, the ids of "hello world" encoded alone, and the end token. An
  // extra word boundary after the tag would appear as another id and fail the comparison.
  want.insert(want.begin(), *tok->token_to_id("<2pt-BR>"));
  want.push_back(encdec::EOS_TOKEN);
  EXPECT_EQ(tagged->ids, want);
}

TEST_F(Madlad, LoadsEachLayoutWithItsSessions) {
  struct Case {
    std::string name;
    test::MadladModelOptions options;
    ModelPrecision type;
    bool past;
    bool mask;
  };
  // Each row checks a different set of sessions. A decoder with past exists for FP16 and INT4, and
  // the decoder mask flag must follow the model that was built with such an input, not the
  // precision.
  const std::vector<Case> cases = {
      {"fp16", {}, ModelPrecision::FP16, true, false},
      {"int4_mask", {"int4", false, true, true}, ModelPrecision::INT4, true, true},
      {"int8", {"int8", false, false, true}, ModelPrecision::INT8, false, false},
      {"fp32", {"fp32", false, false, true}, ModelPrecision::FP32, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be in place before the load, since the lines looked for below are written during it.
    CapturedLog log(log::Level::info);
    auto t = loaded(folder(c.name, c.options));
    // Reading through the lock keeps the engine in place while the members are checked. The slot
    // is an optional, which is what "loaded" and "not loaded" come down to.
    auto slot = t.engine->read_blocking();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->model_type, c.type);
    EXPECT_EQ((*slot)->decoder_with_past != nullptr, c.past);
    EXPECT_EQ((*slot)->needs_decoder_attention_mask, c.mask);
    EXPECT_TRUE(log.contains("MADLAD-400 model loaded successfully"));
    EXPECT_TRUE(log.contains("GPU acceleration: Cpu (config.use_gpu=false)"));
    // INT8 and FP32 have no decoder with past and say nothing about it.
    if (!c.past) {
      EXPECT_FALSE(log.contains("decoder_with_past"));
    }
  }
}

TEST_F(Madlad, LoadFailuresKeepTheSlotAsItWas) {
  struct Case {
    std::string name;
    // Damages one file of a fresh copy. Each row breaks a single stage, so the prefix of the error
    // shows which stage noticed it.
    std::function<void(const fs::path&)> spoil;
    std::string prefix;
  };
  // A deleted decoder is reported as missing files, while a decoder that exists but cannot be read
  // gets as far as its own load step. The config row has the right key with a string where an
  // integer is needed.
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& d) { fs::remove(d / "decoder_model.onnx"); }, "Model files not found at "},
      {"tokenizer", [](const fs::path& d) { std::ofstream(d / "tokenizer.json") << "{"; },
       "Failed to load tokenizer: "},
      {"encoder", [](const fs::path& d) { std::ofstream(d / "encoder_model.onnx") << "not a model"; },
       "Failed to load encoder: "},
      {"decoder", [](const fs::path& d) { std::ofstream(d / "decoder_model.onnx") << "not a model"; },
       "Failed to load decoder: "},
      {"config", [](const fs::path& d) { std::ofstream(d / "config.json") << R"({"eos_token_id": "2"})"; },
       "Invalid config.json at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_->path() / ("spoilt_" + c.name);
    // The source folder is cached by folder() and used by other tests, so the damage is done to a
    // copy.
    fs::copy(fp32(), dir, fs::copy_options::recursive);
    c.spoil(dir);
    // Built by hand because loaded() expects success and would record a failure of its own.
    EncoderDecoderTranslator t;
    t.model_dir = dir;
    auto done = rt_->block_on(encdec::load(t));
    ASSERT_TRUE(done && !done->has_value());
    EXPECT_EQ(done->error().kind, K::ModelLoadFailed);
    EXPECT_TRUE(done->error().detail.starts_with(c.prefix)) << done->error().detail;
    // A failed load must leave the slot without an engine, so a later translation reports that no
    // model is loaded and does not run on half of one.
    EXPECT_FALSE(t.engine->read_blocking()->has_value());
  }
}

// ---- the folder's config.json

// A vocabulary without language tags, as a T5 model that is told the pair by a task prefix has.
asr::tokenizer::Tokenizer untagged_tokenizer() {
  // The vocabulary has two entries, ids 0 and 1, and no added tokens. That makes 0 and 1 valid as
  // start and end token for the T5 rows below, while a larger id can be told apart as not
  // belonging to the tokenizer.
  auto tok = asr::tokenizer::Tokenizer::from_json(R"({"added_tokens": [], "normalizer": null,
      "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
      "post_processor": null, "decoder": null,
      "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["\u2581a", -1.0]]}})");
  EXPECT_TRUE(tok) << tok.error();
  return std::move(*tok);
}

TEST_F(Madlad, ConfigGivesTheDecodingValuesAndTheFraming) {
  auto tagged = asr::tokenizer::Tokenizer::load(fp16() / "tokenizer.json");
  ASSERT_TRUE(tagged) << tagged.error();
  const auto untagged = untagged_tokenizer();
  // Three traps in one fragment: a task that is not a translation, a member besides the prefix,
  // and a translation task that should be kept. Just the last one, with its prefix, may reach the
  // ModelSpec.
  const std::string t5_tasks = R"("task_specific_params": {"summarization": {"prefix": "summarize: "},
      "translation_en_to_de": {"prefix": "translate English to German: ", "num_beams": 4}})";
  const ModelSpec madlad{};
  // The members are start token, end token, decoder layers, whether the pair is told by prefix,
  // and the prefixes by task name.
  ModelSpec t5{0, 1, 6, true, {{"translation_en_to_de", "translate English to German: "}}};
  ModelSpec t5_no_tasks = t5;
  t5_no_tasks.prefixes.clear();
  struct Case {
    const char* name;
    std::optional<std::string> config;  // none: no config.json
    bool tags;
    // Holding one of two types makes a row either a success with its full spec or a failure with
    // its message; the loop branches on which one is there.
    std::variant<ModelSpec, std::string> want;  // the decoding values read, or the end of the error text
  };
  // Missing or null values take the defaults, so eos_token_id 1 without a start token still gives
  // start 0. num_decoder_layers goes before num_layers: 3 and 6 give 3. A bad num_layers of 257 is
  // reported under the name num_decoder_layers, as both feed the same value.
  const std::vector<Case> cases = {
      {"none", std::nullopt, true, madlad},
      // MADLAD-400's own config: the language tags win over any task prefixes.
      {"madlad", R"({"model_type": "t5", "num_layers": 32, "num_decoder_layers": 32, "eos_token_id": 2,
          "decoder_start_token_id": 0, )" + t5_tasks + "}", true, madlad},
      {"t5", R"({"model_type": "t5", "num_layers": 6, "eos_token_id": 1, "decoder_start_token_id": 0, )" + t5_tasks +
                 "}",
       false, t5},
      {"t5_no_tasks", R"({"model_type": "t5", "num_layers": 6, "eos_token_id": 1})", false, t5_no_tasks},
      {"decoder_layers_win", R"({"num_layers": 6, "num_decoder_layers": 3})", true, ModelSpec{0, 2, 3, false, {}}},
      {"nulls", R"({"eos_token_id": null, "num_decoder_layers": null})", true, madlad},
      // Another model type keeps the tag framing even without tags.
      {"other_type", R"({"model_type": "mt5", )" + t5_tasks + "}", false, madlad},
      {"array", "[1, 2]", true, std::string("not a JSON object")},
      {"broken", R"({"eos_token_id": )", true, std::string("not a JSON object")},
      {"eos_text", R"({"eos_token_id": "1"})", true, std::string("eos_token_id is not a non-negative integer")},
      {"start_negative", R"({"decoder_start_token_id": -1})", true,
       std::string("decoder_start_token_id is not a non-negative integer")},
      {"no_layers", R"({"num_decoder_layers": 0})", true, std::string("num_decoder_layers is not within 1..256")},
      {"too_many_layers", R"({"num_layers": 257})", true, std::string("num_decoder_layers is not within 1..256")},
      {"prefix_missing", R"({"model_type": "t5", "task_specific_params": {"translation_en_to_de": {}}})", false,
       std::string("translation_en_to_de has no prefix text")},
      // A model without language tags cannot be told the pair without its config.
      {"none_untagged", std::nullopt, false,
       std::string("missing, and the model has no language tags to run without it")},
      {"eos_unknown", R"({"model_type": "t5", "eos_token_id": 1000000000000})", false,
       std::string("eos_token_id 1000000000000 is not a token of tokenizer.json")},
      {"start_unknown", R"({"decoder_start_token_id": 70000})", true,
       std::string("decoder_start_token_id 70000 is not a token of tokenizer.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_->path() / (std::string("config_") + c.name);
    fs::create_directories(dir);
    if (c.config) std::ofstream(dir / "config.json") << *c.config;
    // The tokenizer takes part in reading the config: it decides between tag and prefix framing,
    // and the start and end ids are checked against it.
    auto spec = encdec::read_model_spec(dir, c.tags ? *tagged : untagged);
    if (const auto* want = std::get_if<ModelSpec>(&c.want)) {
      ASSERT_TRUE(spec) << spec.error().text();
      EXPECT_EQ(*spec, *want);
    } else {
      ASSERT_FALSE(spec);
      EXPECT_EQ(spec.error().kind, K::ModelLoadFailed);
      // The whole message is compared, folder path included, so the stored text of a failure row
      // must be everything after the path.
      EXPECT_EQ(spec.error().detail, "Invalid config.json at " + dir.string() + ": " + std::get<std::string>(c.want));
    }
  }

  // A MADLAD-400 folder with its own config.json translates as one without.
  const fs::path dir = tmp_->path() / "madlad_config";
  fs::copy(fp16(), dir, fs::copy_options::recursive);
  // Takes the config text of the second row, "madlad", by position. Inserting a row before it
  // would put a different config into this folder.
  std::ofstream(dir / "config.json") << cases[1].config.value();
  auto t = loaded(dir);
  const std::string text = "hello world this is a small test";
  auto out = translate(t, text);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->translation, test::expected_translation(dir, text));
}

TEST_F(Madlad, ModelInputFollowsTheFraming) {
  auto tagged = asr::tokenizer::Tokenizer::load(fp16() / "tokenizer.json");
  ASSERT_TRUE(tagged) << tagged.error();
  // The engines get a tokenizer and a spec and no sessions, which shows that model_input() builds
  // its text without running a model. by_tag keeps the default spec and so uses language tags.
  EncoderDecoderEngine by_tag;
  by_tag.tokenizer = std::move(*tagged);
  EncoderDecoderEngine by_prefix;
  by_prefix.tokenizer = untagged_tokenizer();
  by_prefix.spec = {0, 1, 6, true, {{"translation_en_to_de", "translate English to German: "}}};
  EncoderDecoderEngine two_ways;  // prefixes from two languages: "auto" names none of them
  two_ways.tokenizer = untagged_tokenizer();
  two_ways.spec = {0, 1, 6, true,
                   {{"translation_en_to_de", "translate English to German: "},
                    {"translation_de_to_en", "translate German to English: "}}};
  struct Case {
    const EncoderDecoderEngine* engine;
    const char* source;
    const char* target;
    std::optional<std::string> want;
  };
  // nullopt means that the pair cannot be told to the model. With tags this depends on the target
  // alone, and "zh-Hans" is reduced to the zh tag. With prefixes the exact pair must be listed;
  // "auto" or a blank source is accepted when the prefixes share one source language, which
  // two_ways does not offer.
  const std::vector<Case> cases = {
      {&by_tag, "en", "de", "<2de> good game"},
      {&by_tag, "auto", "de", "<2de> good game"},  // the source plays no part
      {&by_tag, "en", "zh-Hans", "<2zh> good game"},
      {&by_tag, "en", "ja", std::nullopt},  // no <2ja> in the vocabulary
      {&by_prefix, "en", "de", "translate English to German: good game"},
      {&by_prefix, "de", "en", std::nullopt},
      {&by_prefix, "auto", "de", "translate English to German: good game"},  // the one source of its prefixes
      {&by_prefix, "", "de", "translate English to German: good game"},
      {&by_prefix, "en", "fr", std::nullopt},
      {&two_ways, "auto", "de", std::nullopt},
      {&two_ways, "de", "en", "translate German to English: good game"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    // The spaces and the tab around and inside the text show that white space is normalised before
    // the tag or prefix goes in front.
    auto got = encdec::model_input(*c.engine, "  good \t game ", c.source, c.target);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Madlad, BrokenDecoderWithPastFallsBackToPlainDecoding) {
  const fs::path dir = tmp_->path() / "broken_past";
  fs::copy(fp16(), dir, fs::copy_options::recursive);
  std::ofstream(dir / "decoder_with_past_model.onnx") << "not a model";
  CapturedLog log(log::Level::warn);
  // loaded() expects success, so a damaged decoder with past is not a load failure, in contrast to
  // a damaged encoder or decoder. It costs the cache and nothing else.
  auto t = loaded(dir);
  EXPECT_TRUE(log.contains("Failed to load decoder_with_past, falling back to standard decoding: "));
  // A null session pointer is how the engine says "no cache", and decoding then takes the plain
  // path with the same result.
  ASSERT_EQ(t.engine->read_blocking()->value().decoder_with_past, nullptr);
  const std::string text = "hello world this is a small test";
  auto out = translate(t, text);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->translation, test::expected_translation(dir, text));
}

// The models copy the source after its tag: the translation is SentencePiece's
// reading of the source, through every variant of the decoding path.
TEST_F(Madlad, TranslatesTheSourceThroughEveryDecodingPath) {
  struct Case {
    std::string name;
    test::MadladModelOptions options;
  };
  const std::vector<Case> cases = {
      {"fp16", {}},                                // half floats, cache
      {"fp32", {"fp32", false, false, true}},      // 32-bit, plain decoding
      {"fp16_mask", {"fp16", true, true, true}},   // half floats, cache, decoder mask on the first step
      {"fp32_mask", {"fp32", false, true, true}},  // plain decoding with a row of ones as decoder mask
      {"int4_mask", {"int4", false, true, true}},  // 32-bit cache
  };
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"hello world this is a small test", "de"},
      {"  good   morning\thow are\nyou today ", "fr"},  // white space normalised
      {"players talk in the game chat", "zh-TW"},      // any Chinese target takes the zh tag
      {"thank you very much", "pt-BR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folder(c.name, c.options);
    // A fresh translator for each variant starts its statistics from zero, which the sums after
    // the inner loop depend on.
    auto t = loaded(dir);
    std::uint64_t in = 0, out_tokens = 0;
    for (const auto& [text, target] : texts) {
      SCOPED_TRACE(text);
      auto out = translate(t, text, target);
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(out->translation, test::expected_translation(dir, encdec::normalize_whitespace(text)));
      // The result names the language as the caller asked for it: "zh-TW" comes back unchanged
      // although the model was given the zh tag.
      EXPECT_EQ(out->target_lang, target);
      EXPECT_EQ(out->source_lang, "en");
      const auto ids = ids_of(dir, encdec::normalize_whitespace(text));
      // The end token is produced by the model but not counted as output, so the count equals the
      // ids of the source text.
      EXPECT_EQ(out->output_tokens, ids.size());
      EXPECT_EQ(out->input_tokens, ids.size() + 2);  // the tag and the end token
      in += out->input_tokens;
      out_tokens += out->output_tokens;
    }
    const auto s = stats_of(t);
    EXPECT_EQ(s.translations, texts.size());
    EXPECT_EQ(s.input_tokens, in);
    EXPECT_EQ(s.output_tokens, out_tokens);
  }
}

// One rule on every path and no other guard: a text that says a token six times, or a phrase of
// four twice, is copied as it is; allowed two copies, the decoding stops at the third token.
TEST_F(Madlad, OneRepetitionRuleOnEveryDecodingPath) {
  // The cached decoder and the plain one are separate code, so the same texts run through both to
  // hold them to the same rule.
  auto cached = loaded(fp16());
  auto plain = loaded(fp32());
  const auto w = whole_words(fp16());
  const std::string run = join({w[0], w[1], w[1], w[1], w[1], w[1], w[1], w[2]});
  const std::string group = join({w[0], w[1], w[2], w[3], w[0], w[1], w[2], w[3], w[4]});
  for (auto* t : {&cached, &plain}) {
    SCOPED_TRACE(t == &cached ? "with the cache" : "without the cache");
    // translate() takes its allowance from the input, so six equal tokens in the source permit six
    // in the output and nothing is cut.
    for (const auto& text : {run, group}) {
      auto out = translate(*t, text);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->translation, text);
    }
    auto slot = t->engine->read_blocking();
    ASSERT_TRUE(slot->has_value());
    const EncoderDecoderEngine& engine = **slot;
    // From here the steps of translate() are done by hand, since just the decoding functions
    // accept an allowance lower than the one the text would earn.
    auto enc = engine.tokenizer.encode_with_special_tokens(encdec::build_input(run, "de"));
    ASSERT_TRUE(enc);
    auto hidden = encdec::encode(engine, enc->ids, enc->attention_mask);
    ASSERT_TRUE(hidden) << hidden.error().text();
    CapturedLog log(log::Level::warn);
    auto out = engine.decoder_with_past
                   ? encdec::decode_with_past(engine, 64, *hidden, enc->attention_mask, nullptr, 2)
                   : encdec::decode_without_past(engine, 64, *hidden, enc->attention_mask, 2);
    ASSERT_TRUE(out) << out.error().text();
    const auto ids = ids_of(fp16(), run);
    // The copying model gives w0 w1 w1, and a third w1 at step 4 would be one copy too many.
    // Decoding stops there and also drops the second w1, so two tokens remain and not three.
    EXPECT_EQ(*out, (std::vector<std::int64_t>{ids[0], ids[1]}));
    EXPECT_TRUE(log.contains("Decode stopped early: a phrase of 1 tokens repeated 3 times at step 4, "));
  }
}

// The copying models give back what they are given: told to allow two copies of a phrase where
// the text says one three times (in a row, or with a token between its copies), a greedy decoding
// stops at the third and keeps the phrase once, and beams give no third copy.
TEST_F(Madlad, NoDecodingGivesMoreCopiesOfAPhraseThanItIsAllowed) {
  for (const auto& [name, dir, spaced] : {std::tuple{"fp16", fp16(), false}, std::tuple{"fp32", fp32(), false},
                                          std::tuple{"fp16, spaced", fp16(), true},
                                          std::tuple{"fp32, spaced", fp32(), true}}) {
    SCOPED_TRACE(name);
    auto t = loaded(dir);
    const auto w = whole_words(dir);
    // Without spacing the phrase w0 w1 w2 comes three times in a row. With spacing, w3 and w4
    // stand between its copies; they have to differ, or w0 w1 w2 w3 would itself repeat directly
    // and a longer phrase would match.
    const std::string text = spaced ? join({w[0], w[1], w[2], w[3], w[0], w[1], w[2], w[4], w[0], w[1], w[2], w[3]})
                                    : join({w[0], w[1], w[2], w[0], w[1], w[2], w[0], w[1], w[2], w[3]});
    auto slot = t.engine->read_blocking();
    ASSERT_TRUE(slot->has_value());
    const EncoderDecoderEngine& engine = **slot;
    auto enc = engine.tokenizer.encode_with_special_tokens(encdec::build_input(text, "de"));
    ASSERT_TRUE(enc);
    auto hidden = encdec::encode(engine, enc->ids, enc->attention_mask);
    ASSERT_TRUE(hidden) << hidden.error().text();
    // The expected result is the phrase a single time: the cut happens when its third copy would
    // begin, and the second copy is dropped along with whatever followed the first.
    const auto once = ids_of(dir, join({w[0], w[1], w[2]}));
    std::vector<std::pair<std::string, std::expected<std::vector<std::int64_t>, InferenceError>>> decoded;
    if (engine.decoder_with_past) {
      decoded.emplace_back("greedy", encdec::decode_with_past(engine, 64, *hidden, enc->attention_mask, nullptr, 2));
      decoded.emplace_back("beams", encdec::decode_beams(engine, 64, *hidden, enc->attention_mask, 3, nullptr, {}, 2));
    } else {
      decoded.emplace_back("plain", encdec::decode_without_past(engine, 64, *hidden, enc->attention_mask, 2));
    }
    // A batch of one text still needs its allowance as a list, with one entry for each row. It
    // should behave just as the single-text decoders do.
    const std::vector<std::size_t> copies{2};
    auto batch = encdec::decode_batch(64, engine, *hidden, {enc->attention_mask}, copies);
    ASSERT_TRUE(batch) << batch.error().text();
    decoded.emplace_back("batch", std::move(batch->front()));
    for (const auto& [way, out] : decoded) {
      SCOPED_TRACE(way);
      ASSERT_TRUE(out) << out.error().text();
      // Counts copies by the same spacing rule as the decoders, so a repeat with a token in
      // between is not overlooked.
      EXPECT_LE(text::most_copies(std::span<const std::int64_t>(*out), encdec::kFewestSpacedTokens), 2U);
      // Beams compare whole candidates and may settle on another sequence, so for them the upper
      // bound is checked and not the exact tokens.
      if (way != "beams") {
        EXPECT_EQ(*out, once);
      }
    }
    // Allowed as many copies as the text has, the translator copies it whole.
    auto whole = translate(t, text);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->translation, test::expected_translation(dir, text));
  }
}

TEST_F(Madlad, LengthLimitEndsTheDecoding) {
  const std::string text = "hello world this is a small test";
  struct Case {
    fs::path dir;
    std::uint64_t limit;
    std::size_t tokens;
    const char* line;
  };
  // The cached path takes one token from the step that fills the cache before it looks at the
  // limit, so limit 0 still gives 1 token there and 0 on the plain path. Neither case logs a
  // warning, whereas limits of 1 and 3 that cut the text do.
  const std::vector<Case> cases = {
      {fp16(), 3, 3, "Decode hit max length (KV-cache): "},
      {fp16(), 1, 1, "Decode hit max length (KV-cache): "},
      {fp16(), 0, 1, nullptr},  // the first step always runs
      {fp32(), 3, 3, "Decode hit max length: "},
      {fp32(), 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.filename().string() + " " + std::to_string(c.limit));
    auto t = loaded(c.dir, c.limit);
    CapturedLog log(log::Level::warn);
    auto out = translate(t, text);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->output_tokens, c.tokens);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
    if (!c.line) {
      EXPECT_FALSE(log.contains("max length"));
    }
  }
}

TEST_F(Madlad, BadInputGetsItsErrorAndCountsNothing) {
  auto t = loaded(fp16());
  struct Case {
    const char* name;
    std::string text;
    std::string target;
    std::optional<K> kind;  // none: the empty translation
    std::string detail;
  };
  // "de> <2fr" put between "<2" and ">" would read as two tags that the vocabulary knows, so the
  // target has to be refused as a whole. The blank row includes the UTF-8 bytes of the ideographic
  // space, which counts as white space too.
  const std::vector<Case> cases = {
      {"over_cap", std::string(encdec::kMaxInputBytes + 1, 'a'), "de", K::TokenizationFailed,
       "Tokenization failed: text of 4097 bytes is over the limit of 4096 bytes"},
      {"unknown_language", "hello world", "xx", K::UnsupportedLanguage, "xx"},
      {"tag_breaker", "hello world", "de> <2fr", K::UnsupportedLanguage, "de> <2fr"},
      {"empty", "", "de", std::nullopt, ""},
      {"blank", " \t\n\xE3\x80\x80", "de", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = translate(t, c.text, c.target);
    // Three outcomes are told apart: the expected error, an unexpected error, and the empty
    // translation, which is a success with no output tokens.
    if (c.kind) {
      EXPECT_FALSE(out) << out->translation.size() << " bytes translated";
      if (!out) {
        EXPECT_EQ(out.error(), InferenceError(*c.kind, c.detail));
      }
    } else if (!out) {
      ADD_FAILURE() << out.error().text();
    } else {
      EXPECT_EQ(out->translation, "");
      EXPECT_EQ(out->output_tokens, 0U);
    }
  }
  // The statistics still equal the default after the whole table, so neither refused texts nor the
  // blank ones that succeeded are counted.
  EXPECT_EQ(stats_of(t), TranslationStats{});
  // The cap itself still translates.
  // Seven words in turn: no repetition guard stops the copy.
  const char* const words[] = {"hello ", "world ", "this ", "is ", "the ", "team ", "now "};
  std::string at_cap;
  // The longest word with its space is 6 bytes, and the loop stops once 7 more would not fit, so
  // the text ends between 4090 and 4095 bytes and cannot go over the limit of 4096.
  for (std::size_t i = 0; at_cap.size() + 7 <= encdec::kMaxInputBytes; ++i) at_cap += words[i % 7];
  // The output is as long as the input here, and the default limit of 64 tokens would cut it,
  // hence 5000.
  auto out = translate(loaded(fp16(), 5000), at_cap);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->translation, test::expected_translation(fp16(), encdec::normalize_whitespace(at_cap)));
}

TEST_F(Madlad, EmptySlotAnswersModelNotLoaded) {
  EncoderDecoderTranslator t;
  // The folder is a valid one, which shows that translate() does not load a model by itself;
  // encdec::load() has to come first.
  t.model_dir = fp16();
  auto out = translate(t, "hello");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), InferenceError::model_not_loaded());
  EXPECT_EQ(out.error().text(), "Model not loaded");
}

TEST_F(Madlad, LogsCarryNoUserText) {
  auto t = loaded(fp16());
  // Starts after the load and takes in even trace level, so the lines checked below are those of
  // the translation in full detail.
  CapturedLog log(log::Level::trace);
  auto out = translate(t, "guten morgen wie geht es dir heute", "fr");
  ASSERT_TRUE(out);
  // The output repeats the source word for word, so the search for "morgen" below covers source
  // and translation alike. Without this check a changed output could hide a leak.
  ASSERT_EQ(out->translation, "guten morgen wie geht es dir heute");
  EXPECT_TRUE(log.contains("Translation complete: <redacted 34 chars> -> <redacted 34 chars> ("));
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find("morgen"), std::string::npos) << line;
  }
}

TEST_F(Madlad, TranslationsShareTheEngineWhileAReloadWaits) {
  auto t = loaded(fp16());
  const std::vector<std::string> texts = {"hello world this is a small test", "the team won the last round",
                                          "where is the nearest shop", "thank you very much for your help"};
  std::vector<runtime::JoinHandle<std::expected<TranslationOutput, InferenceError>>> running;
  // The tasks are spawned together and none is joined yet, so they can overlap on the one engine.
  for (const auto& text : texts) running.push_back(rt_->spawn(t.translate(text, "en", "de")));
  // A reload queues behind the translations and replaces the engine after them.
  auto reload = rt_->spawn(encdec::load(t));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto out = running[i].join();
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ((*out)->translation, test::expected_translation(fp16(), texts[i]));
  }
  auto reloaded = reload.join();
  ASSERT_TRUE(reloaded && reloaded->has_value());
  // The four translations are still counted after the reload: replacing the engine does not reset
  // the statistics.
  EXPECT_EQ(stats_of(t).translations, texts.size());
  // Runs on the engine that the reload put into the slot, to show that the swap left a working
  // one.
  auto again = translate(t, texts[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->translation, test::expected_translation(fp16(), texts[0]));
}

// ---- encoder batches and batched decoding

TEST_F(Madlad, EncodeBatchPadsRowsWithZeros) {
  auto t = loaded(fp32());
  auto slot = t.engine->read_blocking();
  ASSERT_TRUE(slot->has_value());
  const auto& engine = **slot;
  // The rows have 3 and 5 tokens, so the batch is padded to 5 and the shape becomes 2 by 5 by the
  // hidden size.
  auto out = encdec::encode_batch(engine, {{5, 6, 7}, {5, 6, 7, 8, 9}}, {{1, 1, 1}, {1, 1, 1, 1, 1}});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->kind, EncoderOutput::Kind::F32);
  const auto hidden = out->shape[2];
  ASSERT_EQ(out->shape, (std::vector<std::int64_t>{2, 5, hidden}));
  // Adds up the hidden values of text b at position s. The buffer is flat, row after row, so
  // position 3 of text 0 starts at (0 * 5 + 3) * hidden. In this synthetic encoder a real token
  // sums to 1 and padding to 0.
  auto row_sum = [&](std::int64_t b, std::int64_t s) {
    float sum = 0;
    for (std::int64_t h = 0; h < hidden; ++h) sum += out->f32[static_cast<std::size_t>((b * 5 + s) * hidden + h)];
    return sum;
  };
  EXPECT_EQ(row_sum(0, 2), 1.0f);
  EXPECT_EQ(row_sum(0, 3), 0.0f);  // padding: id 0 with mask 0
  EXPECT_EQ(row_sum(0, 4), 0.0f);
  EXPECT_EQ(row_sum(1, 4), 1.0f);
  // A text without a mask list stays all zero.
  auto one_mask = encdec::encode_batch(engine, {{5, 6}, {7, 8}}, {{1, 1}});
  ASSERT_TRUE(one_mask);
  EXPECT_EQ(row_sum(0, 0), 1.0f);
  // Each row is 2 tokens long here, so text 0 fills the first 2 * hidden values and the second
  // text, the one with no mask, starts right after them.
  for (std::size_t i = static_cast<std::size_t>(2 * hidden); i < one_mask->f32.size(); ++i) {
    ASSERT_EQ(one_mask->f32[i], 0.0f);
  }
  auto empty = encdec::encode_batch(engine, {}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), InferenceError::inference_failed("Empty batch"));
}

TEST_F(Madlad, BatchDecodingGivesEachTextItsTokens) {
  struct Case {
    std::string name;
    test::MadladModelOptions options;
  };
  // One variant decodes with the cache and half floats, the other without the cache, in 32 bits
  // and with a decoder mask, so both batch paths are run.
  const std::vector<Case> variants = {{"fp16", {}}, {"fp32_mask", {"fp32", false, true, true}}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    const fs::path dir = folder(v.name, v.options);
    const auto w = whole_words(dir);
    // The texts differ in length, so rows reach their end token at different steps and shorter
    // ones are padded. A finished row must not pick up tokens while the others go on.
    const std::vector<std::string> texts = {"hello world", join({w[0], w[1], w[1], w[1], w[1], w[1], w[1], w[2]}),
                                            "the weather is nice and the sun is shining",
                                            join({w[0], w[1], w[2], w[3], w[0], w[1], w[2], w[3], w[4]})};
    auto t = loaded(dir);
    auto slot = t.engine->read_blocking();
    ASSERT_TRUE(slot->has_value());
    const auto& engine = **slot;
    std::vector<std::vector<std::int64_t>> ids, masks;
    // Each text may be copied with as many copies of a phrase as it has, as translate_batch() allows.
    std::vector<std::size_t> copies;
    for (const auto& text : texts) {
      auto enc = engine.tokenizer.encode_with_special_tokens(encdec::build_input(text, "de"));
      ASSERT_TRUE(enc);
      ids.push_back(enc->ids);
      masks.push_back(enc->attention_mask);
      // The allowance is kept per text. One number for the batch would either cut the row with six
      // equal tokens or let the others repeat too freely.
      copies.push_back(encdec::phrase_copies(enc->ids));
    }
    auto hidden = encdec::encode_batch(engine, ids, masks);
    ASSERT_TRUE(hidden) << hidden.error().text();
    CapturedLog log(log::Level::warn);
    auto out = encdec::decode_batch(64, engine, *hidden, masks, copies);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->size(), texts.size());
    EXPECT_EQ((*out)[0], ids_of(dir, texts[0]));
    EXPECT_EQ((*out)[1], ids_of(dir, texts[1]));
    EXPECT_EQ((*out)[2], ids_of(dir, texts[2]));
    EXPECT_EQ((*out)[3], ids_of(dir, texts[3]));  // two copies, as the text says them
    EXPECT_FALSE(log.contains("halted"));

    // With a limit of 0 no step runs, and the answer is still a success with one empty token list
    // for each text, so a caller can match results to texts by index.
    auto none = encdec::decode_batch(0, engine, *hidden, masks);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::vector<std::vector<std::int64_t>>(texts.size()));
  }
}

}  // namespace
}  // namespace kavrel::mt
