// How this computer translates a language pair, from model folders made here: each folder a
// config.json naming its translation tasks (or none) beside empty model files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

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

bool every_pair(std::string_view, std::string_view) { return true; }
bool no_pair(std::string_view, std::string_view) { return false; }

TEST_F(PairsFixture, EachPairGetsHowThisComputerTranslatesIt) {
  const fs::path out = folder("out", t5_config({"en_to_de", "en_to_fr"}));
  const fs::path into = folder("into", t5_config({"de_to_en", "ja_to_en"}));
  // Without a task list the folder translates any pair (its translator says which it cannot).
  const fs::path any = folder("any", "");
  const fs::path any_spiece = folder("any-spiece", R"({"model_type":"t5"})", {kEncoder, kDecoder, "spiece.model"});
  const fs::path no_decoder = folder("no-decoder", t5_config({"en_to_de"}), {kEncoder, "tokenizer.json"});
  const fs::path no_tokenizer = folder("no-tokenizer", t5_config({"de_to_en"}), {kEncoder, kDecoder});
  const fs::path absent = tmp.path() / "absent";

  struct Case {
    const char* what;
    PairFolders folders;
    bool cloud;
    ThroughEnglishRule offered;
    std::string source;
    std::string target;
    PairStatus status;
  };
  const Case cases[] = {
      {"a task of the model out of English", {out, {}}, false, every_pair, "en", "de", PairStatus::OnDevice},
      {"codes compared by their primary subtag", {out, {}}, false, every_pair, "en-US", "DE-de", PairStatus::OnDevice},
      {"a task of the model into English", {{}, into}, false, every_pair, "ja", "en", PairStatus::OnDevice},
      {"no model's task, no cloud", {out, into}, false, no_pair, "en", "ja", PairStatus::None},
      {"no model's task, the cloud usable", {out, into}, true, no_pair, "en", "ja", PairStatus::Service},
      {"a folder naming no task takes any pair", {any, {}}, false, no_pair, "ko", "th", PairStatus::OnDevice},
      {"a sentencepiece folder naming no task", {{}, any_spiece}, false, no_pair, "ko", "th", PairStatus::OnDevice},
      {"both halves here and the pair offered", {out, into}, false, every_pair, "ja", "fr",
       PairStatus::ThroughEnglish},
      {"both halves here, the pair not offered", {out, into}, true, no_pair, "ja", "fr", PairStatus::Service},
      {"no model into English from the source", {out, into}, false, every_pair, "ko", "fr", PairStatus::None},
      {"no model out of English into the target", {out, into}, true, every_pair, "ja", "it", PairStatus::Service},
      {"only the half out of English here", {out, {}}, false, every_pair, "ja", "fr", PairStatus::None},
      {"a folder missing its decoder does not count", {no_decoder, {}}, false, every_pair, "en", "de",
       PairStatus::None},
      {"a folder missing its tokenizer does not count", {{}, no_tokenizer}, true, every_pair, "de", "en",
       PairStatus::Service},
      {"a role folder that is not there", {absent, absent}, false, every_pair, "en", "de", PairStatus::None},
      {"the same language", {out, into}, true, every_pair, "en", "en-GB", PairStatus::SameLanguage},
      {"the same language in another case", {{}, {}}, false, every_pair, "PT-br", "pt", PairStatus::SameLanguage},
      {"two Chinese scripts", {any, {}}, true, every_pair, "zh-Hans", "zh-TW", PairStatus::SameLanguage},
      {"the language heard", {any, into}, true, every_pair, "auto", "de", PairStatus::Unknown},
      {"the language heard, in capitals", {any, into}, true, every_pair, "AUTO", "de", PairStatus::Unknown},
      {"no source", {any, into}, true, every_pair, "", "de", PairStatus::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = pair_statuses(c.folders, c.cloud, {LanguagePairArgs{c.source, c.target}}, c.offered);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0], (PairAnswer{c.source, c.target, c.status}));
  }
}

TEST_F(PairsFixture, AnswersInTheOrderAskedWithTheCodesAsGiven) {
  const PairFolders folders{folder("out", t5_config({"en_to_de"})), std::nullopt};
  const std::vector<LanguagePairArgs> asked = {
      {"de", "en"}, {"EN", "de-AT"}, {"auto", "de"}, {"de", "de"}, {"en", "de-AT"}};
  const std::vector<PairAnswer> expected = {{"de", "en", PairStatus::Service},
                                            {"EN", "de-AT", PairStatus::OnDevice},
                                            {"auto", "de", PairStatus::Unknown},
                                            {"de", "de", PairStatus::SameLanguage},
                                            {"en", "de-AT", PairStatus::OnDevice}};
  EXPECT_EQ(pair_statuses(folders, true, asked, no_pair), expected);
  EXPECT_TRUE(pair_statuses(folders, true, {}, no_pair).empty());
}

}  // namespace
}  // namespace kavrel::ops::mt
