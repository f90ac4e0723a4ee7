// Each quantised form the translators into English are served in, made of FLAN-T5 small (linked
// by scripts/bootstrap under ${KAVREL_DEPS_DIR}/real-models), beside the float form of the same
// checkpoint, both on the real ONNX Runtime on whatever processor runs the test: the 8-bit form
// of flan-t5-base-en (flan-t5-small-en, the tests' own translator) and the 4-bit form of
// flan-t5-large-en (flan-t5-small-en-int4). Integer products that overflow on one kind of
// processor (16-bit pair sums without VNNI) turn whole lines into unrelated English there while the
// same files translate well on another, so each form is held to the float form here, by distances
// over the sentences of bench/mt/gamer_talk.json in German, Spanish and French, never by a word.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/mt/inference/encoder_decoder.h"
#include "tests/support/common/two_workers.h"
#include "tests/support/mt/chrf.h"

namespace kavrel::mt {
namespace {

namespace fs = std::filesystem;
namespace chrf = kavrel::testing::chrf;

constexpr std::array<const char*, 3> kSources = {"de", "es", "fr"};

// How far a form may fall below the float form's corpus chrF (the mean of the three languages), and
// the least chrF its translations reach with the float form's own translations as the reference.
// FLAN-T5 small is a fragile model: a sound form loses 1 to 2 points and meets the float form's
// lines at about 65 to 75; a form whose products overflow lost 6 to 20 points a language and met
// it at about 35 to 45 (bench/mt/README.md).
constexpr double kMostLost = 3.5;
constexpr double kLeastAgreement = 58.0;

fs::path real_model(const char* name) { return fs::path{KAVREL_DEPS_DIR} / "real-models" / name; }

struct Sentence {
  std::string en;
  std::array<std::string, kSources.size()> source;
};

std::vector<Sentence> gamer_talk() {
  std::ifstream in(fs::path{KAVREL_SOURCE_DIR} / "bench" / "mt" / "gamer_talk.json");
  std::vector<Sentence> out;
  if (!in) return out;
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc.contains("sentences")) return out;
  for (const auto& s : doc["sentences"]) {
    Sentence row;
    row.en = s.value("en", "");
    for (std::size_t i = 0; i < kSources.size(); ++i) row.source[i] = s.value(kSources[i], "");
    out.push_back(std::move(row));
  }
  return out;
}

class QuantisedForms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto runtime = inference::init_onnxruntime_from(std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    rt_ = test::two_workers("quantised-forms-test").release();
  }
  static void TearDownTestSuite() { delete std::exchange(rt_, nullptr); }

  // The translations of every sentence of the set into English, by language, as the on-device
  // translator gives them; fails the test when the folder is missing or a sentence fails.
  static std::vector<std::vector<std::string>> translate_all(const fs::path& dir,
                                                              const std::vector<Sentence>& sentences) {
    std::vector<std::vector<std::string>> out(kSources.size());
    EncoderDecoderTranslator t;
    t.model_dir = dir;
    t.max_decode_length = 64;
    auto loaded = rt_->block_on(encdec::load(t));
    EXPECT_TRUE(loaded && loaded->has_value())
        << dir.string() << ": " << (loaded ? loaded->error().text() : std::string("the load did not finish"));
    if (!loaded || !loaded->has_value()) return out;
    for (std::size_t l = 0; l < kSources.size(); ++l) {
      for (const Sentence& s : sentences) {
        auto done = rt_->block_on(t.translate(s.source[l], kSources[l], "en"));
        const bool translated = done && done->has_value();
        EXPECT_TRUE(translated) << dir.filename().string() << " " << kSources[l] << ": " << s.source[l];
        out[l].push_back(translated ? (*done)->translation : std::string());
      }
    }
    return out;
  }

  static inline runtime::Runtime* rt_ = nullptr;
};

double corpus_chrf(const std::vector<std::string>& hypotheses, const std::vector<std::string>& references) {
  chrf::NgramCounts counts;
  for (std::size_t i = 0; i < hypotheses.size() && i < references.size(); ++i)
    chrf::add_sentence(counts, hypotheses[i], references[i]);
  return chrf::chrf(counts);
}

TEST_F(QuantisedForms, EachFormTranslatesAsTheFloatFormDoesOnThisProcessor) {
  const std::vector<Sentence> sentences = gamer_talk();
  ASSERT_GE(sentences.size(), 60u) << "bench/mt/gamer_talk.json cannot be read from " KAVREL_SOURCE_DIR;
  for (const char* name : {"flan-t5-small-en-fp32", "flan-t5-small-en", "flan-t5-small-en-int4"}) {
    ASSERT_TRUE(fs::is_regular_file(real_model(name) / "config.json"))
        << "The converted " << name << " is missing at " << real_model(name).string() << ": run scripts/bootstrap";
  }
  std::vector<std::string> english;
  for (const Sentence& s : sentences) english.push_back(s.en);
  const auto reference = translate_all(real_model("flan-t5-small-en-fp32"), sentences);
  ASSERT_FALSE(HasFailure());

  std::array<double, kSources.size()> float_chrf{};
  double float_mean = 0;
  for (std::size_t l = 0; l < kSources.size(); ++l) {
    float_chrf[l] = corpus_chrf(reference[l], english);
    float_mean += float_chrf[l] / kSources.size();
  }

  const struct {
    const char* name;
    const char* form;
  } forms[] = {{"flan-t5-small-en", "8-bit weights, the feed-forward output in 4-bit blocks"},
               {"flan-t5-small-en-int4", "4-bit blocks, the vocabulary projection in 8 bits"}};
  for (const auto& f : forms) {
    SCOPED_TRACE(fmt::format("{} ({})", f.name, f.form));
    const auto lines = translate_all(real_model(f.name), sentences);
    ASSERT_EQ(lines.size(), kSources.size());
    double mean = 0, agreement = 0;
    std::string figures;
    for (std::size_t l = 0; l < kSources.size(); ++l) {
      const double score = corpus_chrf(lines[l], english);
      const double with_float = corpus_chrf(lines[l], reference[l]);
      mean += score / kSources.size();
      agreement += with_float / kSources.size();
      figures += fmt::format("{}: chrF {:.1f} (float {:.1f}), {:.1f} with the float lines as reference; ", kSources[l],
                             score, float_chrf[l], with_float);
    }
    RecordProperty(std::string(f.name) + "_chrf", fmt::format("{:.1f}", mean));
    RecordProperty(std::string(f.name) + "_agreement", fmt::format("{:.1f}", agreement));
    EXPECT_GE(mean, float_mean - kMostLost) << figures;
    EXPECT_GE(agreement, kLeastAgreement) << figures;
  }
}

}  // namespace
}  // namespace kavrel::mt
