// How this computer translates a language pair, asked of an on-device service built as the engine
// builds it over model folders made here: each folder a config.json naming its translation tasks
// (or none) beside empty model files (nothing is loaded).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mt/local/local_mt.h"
#include "engine/ops/handlers/mt_pairs.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::ops::mt {
namespace {

namespace fs = std::filesystem;
using records::LanguagePairArgs;
using records::PairAnswer;
using records::PairStatus;

// A T5 folder's config.json naming its translation tasks ("en_to_de", ...).
std::string t5_config(const std::vector<std::string>& tasks) {
  std::string body = R"({"model_type":"t5","task_specific_params":{)";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    body += (i ? "," : "") + std::string(R"("translation_)") + tasks[i] + R"(":{"prefix":"translate: "})";
  }
  return body + "}}";
}

constexpr std::string_view kEncoder = "encoder_model.onnx";
constexpr std::string_view kDecoder = "decoder_with_past_model.onnx";

using Answer = kavrel::mt::cloud::ServicePairs::Answer;

// The cloud service usable, having answered `answered` for the pair "source>target" and nothing else.
ServiceAnswers service_answering(std::vector<std::pair<std::string, Answer>> answered = {}) {
  return [answered](std::string_view source, std::string_view target) -> std::optional<Answer> {
    for (const auto& [pair, answer] : answered)
      if (pair == std::string(source) + ">" + std::string(target)) return answer;
    return std::nullopt;
  };
}
// The cloud service usable when `cloud`, without an answer yet; else not usable.
ServiceAnswers usable(bool cloud) { return cloud ? service_answering() : ServiceAnswers{}; }

struct PairsFixture : ::testing::Test {
  kavrel::testing::TempDir tmp = *kavrel::testing::TempDir::create("kavrel-mt-pairs-");

  // A model folder: `config` as its config.json (none when empty) and the files `files`.
  fs::path folder(const std::string& name, const std::string& config,
                  const std::vector<std::string_view>& files = {kEncoder, kDecoder, "tokenizer.json"}) {
    const fs::path dir = tmp.path() / name;
    fs::create_directories(dir);
    if (!config.empty()) kavrel::testing::write_file(dir / "config.json", config);
    for (const auto file : files) kavrel::testing::write_file(dir / file, "");
    return dir;
  }
};

// The two role folders of the engine's service: out of English and into English.
struct Folders {
  std::optional<fs::path> out_of_english;
  std::optional<fs::path> into_english;
};

// The service as the engine builds it: the translator's own record and the one into English.
kavrel::mt::LocalMt service(const Folders& folders) {
  namespace km = kavrel::mt;
  km::LocalMtConfig config;
  if (folders.out_of_english) {
    config.models.push_back({std::string(km::LocalMt::kMadladId), "out of English", *folders.out_of_english, "auto",
                             "auto", 0});
    config.translator = std::make_shared<km::TranslatorSlot>();
  }
  if (folders.into_english) {
    config.models.push_back({"t5-into-english", "into English", *folders.into_english, "auto", "en", 0,
                             std::make_shared<km::TranslatorSlot>()});
  }
  return km::LocalMt(std::move(config));
}

// A pair asked of the service and the status it is to get.
struct PairCase {
  const char* what;
  std::string source;
  std::string target;
  PairStatus status;
};
// Each pair of `cases`, asked alone, gets its status.
void expect_statuses(const kavrel::mt::LocalMt& local, const ServiceAnswers& answered, const std::vector<PairCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pair_statuses(&local, answered, {LanguagePairArgs{c.source, c.target}}),
              (std::vector<PairAnswer>{{c.source, c.target, c.status}}));
  }
}

TEST_F(PairsFixture, EachPairGetsHowThisComputerTranslatesIt) {
  // Spanish into French is the pair offered through English (mt::pairs::through_english).
  const fs::path out = folder("out", t5_config({"en_to_de", "en_to_fr"}));
  const fs::path out_de = folder("out-de", t5_config({"en_to_de"}));
  const fs::path into = folder("into", t5_config({"de_to_en", "ja_to_en", "es_to_en"}));
  const fs::path into_de = folder("into-de", t5_config({"de_to_en"}));
  // Without a task list the folder translates any pair (its translator says which it cannot).
  const fs::path any = folder("any", "");
  const fs::path any_spiece = folder("any-spiece", R"({"model_type":"t5"})", {kEncoder, kDecoder, "spiece.model"});
  const fs::path no_decoder = folder("no-decoder", t5_config({"en_to_de"}), {kEncoder, "tokenizer.json"});
  const fs::path no_tokenizer = folder("no-tokenizer", t5_config({"de_to_en"}), {kEncoder, kDecoder});
  const fs::path absent = tmp.path() / "absent";

  struct Case {
    const char* what;
    Folders folders;
    bool cloud;
    std::string source;
    std::string target;
    PairStatus status;
  };
  const Case cases[] = {
      {"a task of the model out of English", {out, {}}, false, "en", "de", PairStatus::OnDevice},
      {"codes compared by their primary subtag", {out, {}}, false, "en-US", "DE-de", PairStatus::OnDevice},
      {"a task of the model into English", {{}, into}, false, "ja", "en", PairStatus::OnDevice},
      {"no model's task, no cloud", {out, into}, false, "en", "ja", PairStatus::None},
      {"no model's task, the cloud usable", {out, into}, true, "en", "ja", PairStatus::ServiceUntried},
      {"a folder naming no task takes any pair", {any, {}}, false, "ko", "th", PairStatus::OnDevice},
      {"a sentencepiece folder naming no task", {{}, any_spiece}, false, "ko", "th", PairStatus::OnDevice},
      {"both halves here and the pair offered", {out, into}, false, "es", "fr", PairStatus::ThroughEnglish},
      {"both halves here, the pair not offered", {out, into}, true, "ja", "fr", PairStatus::ServiceUntried},
      {"no model into English from the source", {out, into_de}, false, "es", "fr", PairStatus::None},
      {"no model out of English into the target", {out_de, into}, true, "es", "fr", PairStatus::ServiceUntried},
      {"only the half out of English here", {out, {}}, false, "es", "fr", PairStatus::None},
      {"a folder missing its decoder does not count", {no_decoder, {}}, false, "en", "de", PairStatus::None},
      {"a folder missing its tokenizer does not count", {{}, no_tokenizer}, true, "de", "en", PairStatus::ServiceUntried},
      {"a role folder that is not there", {absent, absent}, false, "en", "de", PairStatus::None},
      {"the same language", {out, into}, true, "en", "en-GB", PairStatus::SameLanguage},
      {"the same language in another case", {{}, {}}, false, "PT-br", "pt", PairStatus::SameLanguage},
      {"two Chinese scripts", {any, {}}, true, "zh-Hans", "zh-TW", PairStatus::SameLanguage},
      {"the language heard", {any, into}, true, "auto", "de", PairStatus::Unknown},
      {"the language heard, in capitals", {any, into}, true, "AUTO", "de", PairStatus::Unknown},
      {"no source", {any, into}, true, "", "de", PairStatus::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto local = service(c.folders);
    const auto got = pair_statuses(&local, usable(c.cloud), {LanguagePairArgs{c.source, c.target}});
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0], (PairAnswer{c.source, c.target, c.status}));
  }
  // An engine without on-device translation: the service or nothing.
  EXPECT_EQ(pair_statuses(nullptr, usable(true), {LanguagePairArgs{"en", "de"}}),
            (std::vector<PairAnswer>{{"en", "de", PairStatus::ServiceUntried}}));
  EXPECT_EQ(pair_statuses(nullptr, usable(false), {LanguagePairArgs{"en", "de"}}),
            (std::vector<PairAnswer>{{"en", "de", PairStatus::None}}));
}

// Signed in, a session's lines go to the cloud service first: what it answered for a pair says
// where they end up, and the models here only take the pairs it refused.
TEST_F(PairsFixture, WhatTheServiceAnsweredForAPairDecidesWhileItCanBeUsed) {
  const auto local = service({folder("out", t5_config({"en_to_de", "en_to_fr"})), folder("into", t5_config({"es_to_en"}))});
  const ServiceAnswers answered = service_answering(
      {{"en>de", Answer::Translated}, {"ja>en", Answer::Translated}, {"en>fr", Answer::Refused},
       {"es>fr", Answer::Refused}, {"es>ja", Answer::Refused}});
  expect_statuses(local, answered, {
      {"translated by the service, though a model here has it", "en", "de", PairStatus::Service},
      {"translated by the service, no model here", "ja", "en", PairStatus::Service},
      {"not asked yet, though a model here has it", "es", "en", PairStatus::ServiceUntried},
      {"refused: the model here takes it", "en", "fr", PairStatus::OnDevice},
      {"refused: two models here through English", "es", "fr", PairStatus::ThroughEnglish},
      {"refused, and no model here", "es", "ja", PairStatus::Refused},
      {"the language heard", "auto", "de", PairStatus::Unknown},
  });
  // Signed out (or offline), what the service once answered does not count: the models here do.
  EXPECT_EQ(pair_statuses(&local, {}, {LanguagePairArgs{"en", "de"}, LanguagePairArgs{"es", "ja"}}),
            (std::vector<PairAnswer>{{"en", "de", PairStatus::OnDevice}, {"es", "ja", PairStatus::None}}));
}

// While the service is not answering, every pair it would serve says so: translated here meanwhile
// where a model here has it, else once it answers; what it refused and what it never serves stay.
TEST_F(PairsFixture, WhileTheServiceIsNotAnsweringEveryPairItServesSaysSo) {
  const auto local = service({folder("out", t5_config({"en_to_de", "en_to_fr"})), folder("into", t5_config({"es_to_en"}))});
  const ServiceAnswers answered = service_answering(
      {{"en>de", Answer::Translated}, {"ja>en", Answer::Translated}, {"en>fr", Answer::Refused},
       {"es>ja", Answer::Refused}});
  const PairCase cases[] = {
      {"translated by the service, a model here", "en", "de", PairStatus::ServiceNotAnswering},
      {"translated by the service, no model here", "ja", "en", PairStatus::WaitingForService},
      {"not asked yet, a model here", "es", "en", PairStatus::ServiceNotAnswering},
      {"not asked yet, no model here", "ko", "en", PairStatus::WaitingForService},
      {"refused: the model here takes it", "en", "fr", PairStatus::OnDevice},
      {"refused, and no model here", "es", "ja", PairStatus::Refused},
      {"the same language", "en", "en", PairStatus::SameLanguage},
      {"the language heard", "auto", "de", PairStatus::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pair_statuses(&local, answered, {LanguagePairArgs{c.source, c.target}}, /*answering=*/false),
              (std::vector<PairAnswer>{{c.source, c.target, c.status}}));
  }
  // Signed out there is no service to wait for.
  EXPECT_EQ(pair_statuses(&local, {}, {LanguagePairArgs{"ja", "en"}}, /*answering=*/false),
            (std::vector<PairAnswer>{{"ja", "en", PairStatus::None}}));
}

// Before a start, the catalogue's list of the pairs the service translates tells which pairs it
// refuses: their lines go to the models here, or stay untranslated, and the note says so; what the
// service answered since wins over the list.
TEST_F(PairsFixture, APairTheCatalogueDoesNotListForTheServiceIsRefusedBeforeItIsAsked) {
  const auto local = service({folder("out", t5_config({"en_to_de"})), folder("into", t5_config({"es_to_en"}))});
  const std::vector<resources::LanguagePair> listed = {{"en", "de"}, {"de", "en"}, {"zh", "en"}};
  const ServiceAnswers answered = with_listed_pairs(service_answering({{"ru>en", Answer::Translated}}), listed);
  expect_statuses(local, answered, {
      {"listed, not asked yet", "de", "en", PairStatus::ServiceUntried},
      {"listed, by its primary subtags", "DE-at", "EN", PairStatus::ServiceUntried},
      {"listed, Chinese of another script", "zh-Hant", "en", PairStatus::ServiceUntried},
      {"not listed and no model here", "es", "ja", PairStatus::Refused},
      {"not listed, a model here", "es", "en", PairStatus::OnDevice},
      {"not listed, the models here through English", "es", "de", PairStatus::ThroughEnglish},
      {"not listed, but the service translated it", "ru", "en", PairStatus::Service},
      {"the language heard", "auto", "ja", PairStatus::Unknown},
  });
  // A catalogue that lists nothing of the service leaves its answers alone; signed out nothing changes.
  EXPECT_EQ(pair_statuses(&local, with_listed_pairs(usable(true), std::nullopt), {LanguagePairArgs{"es", "ja"}}),
            (std::vector<PairAnswer>{{"es", "ja", PairStatus::ServiceUntried}}));
  EXPECT_FALSE(with_listed_pairs({}, listed));
}

TEST_F(PairsFixture, AnswersInTheOrderAskedWithTheCodesAsGiven) {
  const auto local = service({folder("out", t5_config({"en_to_de"})), std::nullopt});
  const std::vector<LanguagePairArgs> asked = {
      {"de", "en"}, {"EN", "de-AT"}, {"auto", "de"}, {"de", "de"}, {"en", "de-AT"}};
  const std::vector<PairAnswer> expected = {{"de", "en", PairStatus::None},
                                            {"EN", "de-AT", PairStatus::OnDevice},
                                            {"auto", "de", PairStatus::Unknown},
                                            {"de", "de", PairStatus::SameLanguage},
                                            {"en", "de-AT", PairStatus::OnDevice}};
  EXPECT_EQ(pair_statuses(&local, usable(false), asked), expected);
  EXPECT_TRUE(pair_statuses(&local, usable(true), {}).empty());
}

}  // namespace
}  // namespace kavrel::ops::mt
