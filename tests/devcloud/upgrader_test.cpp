// The stand-in's upgrader: a tiny SmolLM3 checkpoint converted by the stand-in's own converter
// (scripts/test_models/smollm3_upgrader.py; its greedy answer to every prompt is "Cubre la
// puerta") run on the bundled llama.cpp, answering the upgrade route and the pairs no T5 model
// serves, beside the real t5-small; its prompt and the line it takes from the model's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "devcloud/upgrader.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/models/test_models.h"

namespace kavrel::devcloud::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

const Headers kSignedIn{{"Authorization", "Bearer test-token"}};

fs::path tiny_model() { return kavrel::test::test_model_dir("smollm3_upgrader"); }

std::string tiny_answer() {
  std::ifstream in(tiny_model() / "expected.json");
  return json::parse(in).at("answer").get<std::string>();
}

TEST(UpgraderPromptTest, NamesThePairTheGameAndTurnsThinkingOff) {
  struct Case {
    const char* source;
    const char* target;
    const char* game;
    std::vector<std::string> says;
    std::vector<std::string> never;
  };
  const Case cases[] = {
      {"de", "en", "", {"from German into English.", "Der Scharfschütze ist oben<|im_end|>"}, {"in the game"}},
      {"de-DE", "es-MX", "valorant", {"from German into Spanish.", "The players are in the game valorant."}, {}},
      {"auto", "pt", "general", {"chat line into Portuguese."}, {" from ", "in the game"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + ">" + c.target);
    const std::string p = upgrader::prompt("  Der Scharfschütze ist oben\n", c.source, c.target, c.game);
    EXPECT_TRUE(p.starts_with("<|im_start|>system\n")) << p;
    EXPECT_THAT(p, HasSubstr("/no_think"));
    // The answer starts after an empty thought, so the model does not think aloud.
    EXPECT_TRUE(p.ends_with("<|im_start|>assistant\n<think>\n\n</think>\n")) << p;
    for (const auto& s : c.says) EXPECT_THAT(p, HasSubstr(s));
    for (const auto& s : c.never) EXPECT_THAT(p, Not(HasSubstr(s)));
  }
}

TEST(UpgraderPromptTest, TheAnswerIsTheFirstLineThatHoldsSomething) {
  const std::pair<const char*, const char*> cases[] = {
      {"The sniper is upstairs.\nNote: casual register", "The sniper is upstairs."},
      {"\n\n  Enemy behind you!  \n", "Enemy behind you!"},
      {"\"Stay with me.\"", "Stay with me."},
      // Quotation marks inside the line are the line's own.
      {"\"Go\" he said, \"now\"", "\"Go\" he said, \"now\""},
      {"   \n", ""},
  };
  for (const auto& [generated, line] : cases) EXPECT_EQ(upgrader::answer_line(generated), line) << generated;
}

TEST(UpgraderPromptTest, ServesEveryPairOfItsSixLanguagesAndNoOther) {
  const auto pairs = upgrader::Upgrader::offered_pairs();
  EXPECT_EQ(pairs.size(), 30u);
  for (const auto& [from, to] : pairs) EXPECT_TRUE(upgrader::Upgrader::translates(from, to)) << from << ">" << to;
  EXPECT_TRUE(upgrader::Upgrader::translates("", "es-ES"));  // no source named: English
  EXPECT_TRUE(upgrader::Upgrader::translates("auto", "it"));
  EXPECT_FALSE(upgrader::Upgrader::translates("en", "en-GB"));
  EXPECT_FALSE(upgrader::Upgrader::translates("en", "ro"));
  EXPECT_FALSE(upgrader::Upgrader::translates("ja", "en"));
}

// The stand-in as make run starts it with the upgrader: t5-small out of English (scripts/bootstrap
// links it), the tiny SmolLM3 for the upgrade road.
std::expected<DevcloudHandle, std::string> start_with_upgrader(bool echo) {
  const fs::path t5 = fs::path{KAVREL_DEPS_DIR} / "real-models" / "t5-small";
  if (!fs::is_regular_file(t5 / "config.json")) return std::unexpected("no real t5-small in " + t5.string() + ": run scripts/bootstrap");
  DevcloudOptions options;
  options.server.translator_dirs = {t5};
  options.server.upgrader_dir = tiny_model();
  options.server.echo_untranslated = echo;
  return start_devcloud(std::move(options));
}

struct Reply {
  int status = 0;
  json body;
};

std::expected<Reply, std::string> post(const DevcloudHandle& cloud, const char* path, const json& body) {
  ClientOptions options;
  options.timeout = std::chrono::minutes(2);  // a stuck server only; the models run while it waits
  auto reply = http_fetch(cloud.base_url(), "POST", path, kSignedIn, body.dump(), options);
  if (!reply) return std::unexpected(reply.error());
  return Reply{reply->status, reply->body.empty() ? json() : json::parse(reply->body, nullptr, false)};
}

TEST(UpgraderTest, TheUpgradeOfATicketIsTheModelsTranslation) {
  auto cloud = start_with_upgrader(/*echo=*/false);
  ASSERT_TRUE(cloud) << cloud.error();
  // t5-small serves English into German: the first answer is its own, with a ticket.
  auto first = post(*cloud, translate_routes::kTranslatePath,
                    {{"text", "The house is wonderful."}, {"source_lang", "en"}, {"target_lang", "de"},
                     {"accepts_llm_upgrade", true}, {"domain", {{"category", "gaming"}, {"context", "valorant"}}}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->status, 200) << first->body.dump();
  EXPECT_EQ(first->body.value("translated_text", std::string()), "Das Haus ist wunderbar.");
  EXPECT_EQ(first->body.value("processing_mode", std::string()), "nmt");
  ASSERT_TRUE(first->body.contains("llm_pending")) << first->body.dump();
  auto better = post(*cloud, translate_routes::kUpgradePath, {{"ticket", first->body["llm_pending"]}});
  ASSERT_TRUE(better) << better.error();
  ASSERT_EQ(better->status, 200) << better->body.dump();
  EXPECT_EQ(better->body.value("translated_text", std::string()), tiny_answer());
  EXPECT_EQ(better->body.value("processing_mode", std::string()), "llm");
  // A ticket is redeemed once.
  auto again = post(*cloud, translate_routes::kUpgradePath, {{"ticket", first->body["llm_pending"]}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 404);

  // A pair t5-small serves outside the upgrader's languages gets a ticket whose upgrade is none.
  auto romanian = post(*cloud, translate_routes::kTranslatePath,
                       {{"text", "The house is wonderful."}, {"target_lang", "ro"}, {"accepts_llm_upgrade", true}});
  ASSERT_TRUE(romanian) << romanian.error();
  ASSERT_TRUE(romanian->body.contains("llm_pending")) << romanian->body.dump();
  auto none = post(*cloud, translate_routes::kUpgradePath, {{"ticket", romanian->body["llm_pending"]}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->status, 204);
}

TEST(UpgraderTest, PairsNoTranslatorServesAreTranslatedByTheUpgraderAtOnce) {
  auto cloud = start_with_upgrader(/*echo=*/false);
  ASSERT_TRUE(cloud) << cloud.error();
  struct Case {
    const char* path;
    const char* source;
    const char* target;
  };
  for (const Case& c : {Case{translate_routes::kTranslatePath, "en", "es"}, Case{translate_routes::kTranslatePath, "de", "it"},
                        Case{translate_routes::kPlatformPath, "fr", "pt-BR"}}) {
    SCOPED_TRACE(std::string(c.path) + " " + c.source + ">" + c.target);
    auto reply = post(*cloud, c.path,
                      {{"text", "Stay here!"}, {"source_lang", c.source}, {"target_lang", c.target}, {"accepts_llm_upgrade", true}});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->status, 200) << reply->body.dump();
    EXPECT_EQ(reply->body.value("translated_text", std::string()), tiny_answer());
    // Nothing better would follow: no ticket.
    EXPECT_FALSE(reply->body.contains("llm_pending")) << reply->body.dump();
  }
  // A pair neither serves is still refused.
  auto japanese = post(*cloud, translate_routes::kTranslatePath, {{"text", "Stay here!"}, {"target_lang", "ja"}});
  ASSERT_TRUE(japanese) << japanese.error();
  EXPECT_EQ(japanese->status, 422);

  // The catalogue lists the pairs it serves: t5-small's and the upgrader's, each once.
  const auto listed = cloud->server().translation_pairs();
  ASSERT_TRUE(listed);
  for (const auto& pair : std::vector<std::pair<std::string, std::string>>{{"en", "de"}, {"en", "ro"}, {"en", "es"}, {"es", "pt"}, {"it", "de"}})
    EXPECT_EQ(std::ranges::count(*listed, pair), 1) << pair.first << ">" << pair.second;
}

// Through the executable: "--upgrader" loads the model before the port is written, and a folder
// without one stops the start with a message naming the file.
TEST(UpgraderTest, TheExecutableServesTheUpgraderFolderItIsGiven) {
  DevcloudProcessOptions options;
  options.extra_args = {"--upgrader", tiny_model().string(), "--no-echo"};
  options.start_timeout = std::chrono::minutes(2);
  auto child = spawn_devcloud(options);
  ASSERT_TRUE(child) << child.error();
  ClientOptions client;
  client.timeout = std::chrono::minutes(2);
  auto reply = http_fetch(child->base_url(), "POST", translate_routes::kTranslatePath, kSignedIn,
                          json{{"text", "Hold the door"}, {"source_lang", "en"}, {"target_lang", "es"}}.dump(), client);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(json::parse(reply->body).value("translated_text", std::string()), tiny_answer());
  auto code = child->stop();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << child->output();
  EXPECT_THAT(child->output(), HasSubstr("upgrader model "));

  auto empty = TempDir::create("kavrel-upgrader-");
  ASSERT_TRUE(empty) << empty.error();
  const auto refused = run_devcloud({"--port", "0", "--upgrader", empty->path().string()});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_NE(refused->exit_code, 0);
  EXPECT_THAT(refused->output, HasSubstr((empty->path() / "model.gguf").string()));
}

}  // namespace
}  // namespace kavrel::devcloud::testing
