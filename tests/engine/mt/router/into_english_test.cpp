// The engine's on-device translation with both of its models, as the engine builds it: the
// converted t5-small out of English (the translator's own folder) and the converted FLAN-T5 small
// into English (a folder of its own), each linked by scripts/bootstrap under
// ${KAVREL_DEPS_DIR}/real-models, behind the router whose cloud is the stand-in that refuses
// every text. German, French and Spanish are translated into English on this computer by the
// model into English, English out of it by t5-small, each pair by the model that serves it,
// in any order; a pair neither serves ends in an error naming it. A better model into English
// installed beside the one in use translates from the next line, and the one before gives its
// memory back.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/endpoints/endpoints.h"
#include "core/runtime/runtime.h"
#include "devcloud/translate_routes.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/errors.h"
#include "engine/mt/inference/model_pairs.h"
#include "engine/mt/local/local_mt.h"
#include "engine/mt/router/router.h"
#include "engine/ops/handlers/mt_connected.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/two_workers.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::mt {
namespace {

namespace fs = std::filesystem;

fs::path real_model(const char* name) { return fs::path{KAVREL_DEPS_DIR} / "real-models" / name; }

class StaticToken final : public cloud::TokenSource {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return std::string("tok-1"); }
  void token_refused() override {}
};

std::shared_ptr<TranslatorSlot> slot_for(const fs::path& folder) {
  EncoderDecoderTranslator translator;
  translator.model_dir = folder;
  translator.num_threads = 2;
  return std::make_shared<TranslatorSlot>(std::move(translator));
}

class IntoEnglish : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto runtime = inference::init_onnxruntime_from(std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  }

  void SetUp() override {
    for (const char* name : {"t5-small", "flan-t5-small-en"}) {
      ASSERT_TRUE(fs::is_regular_file(real_model(name) / "config.json"))
          << "The converted " << name << " is missing under " << real_model("").string() << ": run scripts/bootstrap";
    }
    rt = kavrel::test::two_workers("into-english-test");
    devcloud::testing::DevcloudOptions options;
    options.server.echo_untranslated = false;  // no model: every text is refused
    auto started = devcloud::testing::start_devcloud(std::move(options));
    ASSERT_TRUE(started) << started.error();
    service.emplace(std::move(*started));
    ASSERT_EQ(host::set_endpoint_override(SdkEndpoints::for_api_base(service->base_url())), std::nullopt);

    LocalMtConfig config;
    config.models.push_back({std::string(LocalMt::kMadladId), "T5 small", real_model("t5-small"), "auto", "auto", 0});
    config.translator = slot_for(real_model("t5-small"));
    config.models.push_back({"t5-into-english", "Translation into English", real_model("flan-t5-small-en"), "auto",
                             "en", 0, slot_for(real_model("flan-t5-small-en"))});
    local = std::make_shared<LocalMt>(std::move(config));
    ops::mt::MtEngineLinks links;
    links.local = [l = local]() -> std::shared_ptr<LocalTranslator> { return l->model_present() ? l : nullptr; };
    router = ops::mt::make_engine_router(links);
    auto client = std::dynamic_pointer_cast<cloud::CloudMt>(router->cloud());
    ASSERT_TRUE(client);
    client->set_token_source(std::make_shared<StaticToken>());
  }
  void TearDown() override { (void)host::set_endpoint_override(std::nullopt); }

  std::expected<TranslationResult, MtError> translate(std::string text, std::string source, std::string target) {
    TranslationRequest r;
    r.text = std::move(text);
    r.source = std::move(source);
    r.target = std::move(target);
    auto got = rt->block_on(router->translate(std::move(r)));
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }

  std::unique_ptr<runtime::Runtime> rt;
  std::optional<devcloud::testing::DevcloudHandle> service;
  std::shared_ptr<LocalMt> local;
  std::shared_ptr<MtRouter> router;
};

// Each direction goes to the model that serves it, back and forth, each model loaded once: the
// answer into English holds the sentence's words in English, the one out of English t5-small's.
TEST_F(IntoEnglish, EachDirectionIsTranslatedOnThisComputerByTheModelThatServesIt) {
  struct Case {
    std::string text;
    std::string source;
    std::string target;
    std::string word;  // a word the translation holds
  };
  const Case cases[] = {
      {"Wo ist die Bombe?", "de", "en", "bomb"},
      {"Where is the train station?", "en", "de", "Bahnhof"},
      {"Danke für die Hilfe.", "de", "en", "help"},
      {"La maison est merveilleuse.", "fr", "en", "house"},
      {"The house is wonderful.", "en", "fr", "maison"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target + ": " + c.text);
    EXPECT_EQ(local->route(c.source, c.target), LocalMt::Route::direct);
    auto got = translate(c.text, c.source, c.target);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->processing_mode, "local");
    EXPECT_TRUE(got->fallback_used);
    EXPECT_NE(got->text.find(c.word), std::string::npos) << got->text;
    const auto current = local->current();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, c.target == "en" ? "t5-into-english" : std::string(LocalMt::kMadladId));
  }
}

// A pair offered through English that no model serves directly goes into English with one model
// and out of it with the other: Spanish comes out in French and in German.
TEST_F(IntoEnglish, APairOfferedThroughEnglishIsTranslatedByBothModelsInTurn) {
  struct Case {
    const char* target;
    const char* word;  // a word the translation holds
  };
  for (const Case& c : {Case{"fr", "bombe"}, Case{"de", "Bombe"}}) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(pairs::through_english("es", c.target));
    EXPECT_EQ(local->route("es", c.target), LocalMt::Route::through_english);
    auto got = translate("¿Dónde está la bomba?", "es", c.target);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->processing_mode, "local");
    EXPECT_NE(got->text.find(c.word), std::string::npos) << got->text;
    const auto current = local->current();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, LocalMt::kMadladId) << "the model out of English translates last";
  }
}

// Which pairs go through English follows the model into English that would translate them: the
// pairs measured with FLAN-T5 large where that model is as wide as large (its config.json's
// d_model), the lighter list otherwise. FLAN-T5 small stands in for large in a folder whose
// config.json gives large's width.
TEST_F(IntoEnglish, ThePairsThroughEnglishFollowTheModelIntoEnglish) {
  auto made = kavrel::testing::TempDir::create("kavrel-into-english-");
  ASSERT_TRUE(made) << made.error();
  const kavrel::testing::TempDir& dir = *made;
  const fs::path wide = dir.path() / "flan-t5-wide-en";
  fs::create_directories(wide);
  for (const auto& entry : fs::directory_iterator(real_model("flan-t5-small-en"))) {
    if (entry.path().filename() != "config.json") fs::create_symlink(entry.path(), wide / entry.path().filename());
  }
  std::ifstream in(real_model("flan-t5-small-en") / "config.json");
  auto config_json = nlohmann::json::parse(in);
  config_json["d_model"] = 1024;
  std::ofstream(wide / "config.json") << config_json.dump();
  EXPECT_EQ(pairs::into_english_kind(real_model("flan-t5-small-en")), pairs::IntoEnglish::lighter);
  EXPECT_EQ(pairs::into_english_kind(wide), pairs::IntoEnglish::larger);
  EXPECT_EQ(pairs::into_english_kind(dir.path() / "absent"), pairs::IntoEnglish::lighter);

  LocalMtConfig config;
  config.models.push_back({std::string(LocalMt::kMadladId), "T5 small", real_model("t5-small"), "auto", "auto", 0});
  config.translator = slot_for(real_model("t5-small"));
  config.models.push_back({"t5-into-english-large", "Translation into English", wide, "auto", "en", 0, slot_for(wide)});
  const auto larger = std::make_shared<LocalMt>(std::move(config));
  using Route = LocalMt::Route;
  const struct {
    const char *source, *target;
    Route lighter, larger;
  } cases[] = {
      {"es", "fr", Route::through_english, Route::through_english},
      {"es", "de", Route::through_english, Route::through_english},
      {"de", "fr", Route::none, Route::through_english},
      {"fr", "de", Route::none, Route::through_english},
      {"fr", "ro", Route::none, Route::through_english},
      {"de", "ro", Route::none, Route::none},  // 0.1 below the pass mark with large too
      {"ro", "fr", Route::none, Route::none},
      {"de", "en", Route::direct, Route::direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    EXPECT_EQ(local->route(c.source, c.target), c.lighter);
    EXPECT_EQ(larger->route(c.source, c.target), c.larger);
  }
}

// A pair that no model serves and that is not offered through English says so; "auto" into
// English is no pair the model into English can read (it does not know what it would be reading).
TEST_F(IntoEnglish, APairNoModelServesEndsInAnErrorNamingIt) {
  struct Case {
    const char* source;
    const char* target;
  };
  const Case cases[] = {{"ja", "en"}, {"de", "ja"}, {"auto", "en"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    ASSERT_FALSE(pairs::through_english(c.source, c.target));
    EXPECT_EQ(local->route(c.source, c.target), LocalMt::Route::none);
    auto got = translate("Wir brauchen mehr Munition.", c.source, c.target);
    ASSERT_FALSE(got);
    EXPECT_TRUE(names_unsupported_pair(got.error().text())) << got.error().text();
  }
}

// The slot's model is loaded.
bool loaded(const std::shared_ptr<TranslatorSlot>& slot) {
  auto translator = slot->read_blocking();
  return translator->has_value() && engine_loaded(**translator);
}

// The translation statistics' count of texts a translator slot's model translated.
std::uint64_t translated_by(const std::shared_ptr<TranslatorSlot>& slot) {
  auto translator = slot->read_blocking();
  return (*translator)->stats->read_blocking()->translations;
}

// Two models into English, the better first, as the engine lists them: the better one's folder
// appears while the other is in use (FLAN-T5 small stands in for both). The next line goes to
// the better one, the one before is unloaded, and a line translated before is translated again
// by the better one rather than answered from the other's cache.
TEST(IntoEnglishModels, ABetterModelInstalledDuringTheSessionTranslatesFromTheNextLine) {
  ASSERT_TRUE(fs::is_regular_file(real_model("flan-t5-small-en") / "config.json")) << "run scripts/bootstrap";
  ASSERT_TRUE(inference::init_onnxruntime_from(std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so").has_value());
  auto dir = kavrel::testing::TempDir::create("kavrel-into-english-");
  ASSERT_TRUE(dir) << dir.error();
  const fs::path better = dir->path() / "translate-into-english-large";
  const auto better_slot = slot_for(better);
  const auto worse_slot = slot_for(real_model("flan-t5-small-en"));
  LocalMtConfig config;
  config.models.push_back({"t5-into-english-large", "FLAN-T5 large (into English)", better, "auto", "en", 0, better_slot});
  config.models.push_back(
      {"t5-into-english", "FLAN-T5 base (into English)", real_model("flan-t5-small-en"), "auto", "en", 0, worse_slot});
  LocalMt local(std::move(config));
  auto rt = kavrel::test::two_workers("into-english-models-test");
  const auto translate = [&](const char* text) {
    auto got = rt->block_on(local.translate(text, "de", "en"));
    EXPECT_TRUE(got && *got) << (got ? got->error().text() : "the run did not finish");
    return local.current().value_or(MtModelConfig{}).id;
  };

  EXPECT_EQ(translate("Wo ist die Bombe?"), "t5-into-english");
  EXPECT_TRUE(loaded(worse_slot));
  fs::create_directory_symlink(fs::canonical(real_model("flan-t5-small-en")), better);

  EXPECT_EQ(translate("Danke für die Hilfe."), "t5-into-english-large");
  EXPECT_TRUE(loaded(better_slot));
  EXPECT_FALSE(loaded(worse_slot)) << "the model before still holds its memory";
  const std::uint64_t before = translated_by(better_slot);
  EXPECT_EQ(translate("Wo ist die Bombe?"), "t5-into-english-large");
  EXPECT_EQ(translated_by(better_slot), before + 1) << "the line came from the cache of the model before";

  // The better one gone again: the other one is loaded again and translates.
  fs::remove(better);
  EXPECT_EQ(translate("Wir brauchen mehr Munition."), "t5-into-english");
  EXPECT_TRUE(loaded(worse_slot));
}

}  // namespace
}  // namespace kavrel::mt
