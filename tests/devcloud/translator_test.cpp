// The stand-in's real translator: the converted t5-small of scripts/fetch-models answering the
// translation routes and WebSocket through ONNX Runtime, the stand-in's answer for pairs it does
// not translate, and the start refused for a folder that cannot load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "devcloud/translation_ws.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::devcloud::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::json;

const Headers kSignedIn{{"Authorization", "Bearer test-token"}};

// t5-small's greedy translations into German, checked by hand once.
struct Sentence {
  const char* english;
  const char* german;
};
constexpr Sentence kGerman[] = {
    {"The house is wonderful.", "Das Haus ist wunderbar."},
    {"Where is the train station?", "Wo ist der Bahnhof?"},
    {"We should attack the enemy base from the north side.",
     "Wir sollten die feindliche Basis von der Nordseite angreifen."},
    {"Thank you very much for your help today.", "Vielen Dank für Ihre Hilfe heute."},
    // The model has no piece for "Ö": its unknown token, a special one, is left out of the text.
    {"Open the map and mark the target.", "ffnen Sie die Karte und markieren Sie das Ziel."},
    // Whole, the model drops the second sentence: each sentence is translated on its own.
    {"Where is the bomb? Cover me.", "Wo ist die Bombe? Abdecken Sie mich."},
};

// A model folder for the translator: the converted t5-small's files, linked into a folder of the
// test's own (the tests that break a file break their copy, never the cache).
std::expected<TempDir, std::string> t5_folder() {
  const fs::path link = fs::path{KAVREL_DEPS_DIR} / "real-models" / "t5-small";
  std::error_code ec;
  const fs::path converted = fs::canonical(link, ec);
  const auto missing = [&](const std::string& what) {
    return std::unexpected("the real t5-small model is not ready (" + what + "): run scripts/bootstrap");
  };
  if (ec || !fs::is_regular_file(converted / "conversion.json")) return missing(link.string() + " is missing");
  if (!fs::is_regular_file(converted / "tokenizer.json")) return missing((converted / "tokenizer.json").string() + " is missing");
  auto dir = TempDir::create("kavrel-t5-");
  if (!dir) return std::unexpected(dir.error());
  for (const auto& entry : fs::directory_iterator(converted)) fs::create_symlink(entry.path(), dir->path() / entry.path().filename());
  return dir;
}

// Log lines of a server, kept for the test.
struct Lines {
  std::mutex m;
  std::vector<std::string> lines;
  std::size_t count(std::string_view part) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const auto& l) { return l.find(part) != l.npos; }));
  }
};

struct Cloud {
  TempDir model;
  DevcloudHandle handle;
  std::shared_ptr<Lines> log;
};

// The stand-in translating with the converted t5-small and the `more` folders after it.
std::expected<Cloud, std::string> start_with_models(std::vector<fs::path> more, bool echo) {
  auto model = t5_folder();
  if (!model) return std::unexpected(model.error());
  auto log = std::make_shared<Lines>();
  DevcloudOptions options;
  options.server.translator_dirs = {model->path()};
  options.server.translator_dirs.insert(options.server.translator_dirs.end(), more.begin(), more.end());
  options.server.echo_untranslated = echo;
  options.server.log = [log](std::string_view line) {
    std::lock_guard lock(log->m);
    log->lines.emplace_back(line);
  };
  auto handle = start_devcloud(std::move(options));
  if (!handle) return std::unexpected(handle.error());
  return Cloud{std::move(*model), std::move(*handle), log};
}

std::expected<Cloud, std::string> start_with_t5(bool echo = true) { return start_with_models({}, echo); }

// The stand-in as make run starts it: t5-small out of English and the tests' FLAN-T5 small into
// English (scripts/bootstrap links both).
std::expected<Cloud, std::string> start_both_ways() {
  const fs::path into = fs::path{KAVREL_DEPS_DIR} / "real-models" / "flan-t5-small-en";
  if (!fs::is_regular_file(into / "config.json")) {
    return std::unexpected("the real flan-t5-small-en model is not ready (" + into.string() + "): run scripts/bootstrap");
  }
  return start_with_models({into}, /*echo=*/false);
}

// The model translates while the request waits: on a busy machine a long text takes a real model
// minutes, so the wait is bounded for a stuck server only (within the test's own ten minutes).
std::expected<json, std::string> post(const Cloud& cloud, const char* path, const json& body) {
  ClientOptions options;
  options.timeout = std::chrono::minutes(8);
  auto reply = http_fetch(cloud.handle.base_url(), "POST", path, kSignedIn, body.dump(), options);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected("answered " + std::to_string(reply->status) + ": " + reply->body);
  return json::parse(reply->body);
}

TEST(TranslatorTest, HttpRoutesAnswerTheModelsTranslations) {
  auto cloud = start_with_t5();
  ASSERT_TRUE(cloud) << cloud.error();
  // It answers every pair (the stand-in's own answer for the rest): it lists none as its own.
  EXPECT_FALSE(cloud->handle.server().translation_pairs());
  for (const auto& s : kGerman) {
    SCOPED_TRACE(s.english);
    auto main = post(*cloud, translate_routes::kTranslatePath, {{"text", s.english}, {"target_lang", "de"}});
    ASSERT_TRUE(main) << main.error();
    EXPECT_EQ(main->value("translated_text", std::string()), s.german);
    auto platform = post(*cloud, translate_routes::kPlatformPath,
                         {{"text", s.english}, {"source_lang", "en"}, {"target_lang", "de-DE"}});
    ASSERT_TRUE(platform) << platform.error();
    EXPECT_EQ(platform->value("translated_text", std::string()), s.german);
  }
  // The upgrade of a translation the model made is that translation, not the stand-in's refinement.
  auto main = post(*cloud, translate_routes::kTranslatePath,
                   {{"text", kGerman[0].english}, {"target_lang", "de"}, {"accepts_llm_upgrade", true}});
  ASSERT_TRUE(main) << main.error();
  ASSERT_TRUE(main->contains("llm_pending")) << main->dump();
  auto upgrade = post(*cloud, translate_routes::kUpgradePath, {{"ticket", (*main)["llm_pending"]}});
  ASSERT_TRUE(upgrade) << upgrade.error();
  EXPECT_EQ(upgrade->value("translated_text", std::string()), kGerman[0].german);
  // Other languages the model knows are translated too.
  auto french = post(*cloud, translate_routes::kTranslatePath, {{"text", kGerman[0].english}, {"target_lang", "fr"}});
  ASSERT_TRUE(french) << french.error();
  EXPECT_EQ(french->value("translated_text", std::string()), "La maison est merveilleuse.");
  // The answer names the request's domain, "gaming" when it names none.
  EXPECT_EQ(french->value("domain_used", std::string()), "gaming");
  auto medical = post(*cloud, translate_routes::kTranslatePath,
                      {{"text", kGerman[0].english}, {"target_lang", "de"}, {"domain", {{"category", "medical"}}}});
  ASSERT_TRUE(medical) << medical.error();
  EXPECT_EQ(medical->value("domain_used", std::string()), "medical");
}

// A text longer than the translator takes in one piece, as the translation session allows it,
// is translated whole: cut at its sentences into pieces the translator takes, every sentence
// translated as it is alone, in order.
TEST(TranslatorTest, ATextOverTheTranslatorsInputCapIsTranslatedWhole) {
  auto cloud = start_with_t5();
  ASSERT_TRUE(cloud) << cloud.error();
  const Sentence& attack = kGerman[2];
  const Sentence& station = kGerman[1];
  std::string text;
  std::string want;
  while (text.size() <= 4096) {
    text += std::string(attack.english) + " ";
    want += std::string(attack.german) + " ";
  }
  text += station.english;
  want += station.german;
  auto reply = post(*cloud, translate_routes::kTranslatePath, {{"text", text}, {"target_lang", "de"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value("translated_text", std::string()), want);
}

// Through the executable, so "--translator" is what loads the model.
TEST(TranslatorTest, WebSocketAnswersTheSameTranslations) {
  auto model = t5_folder();
  ASSERT_TRUE(model) << model.error();
  DevcloudProcessOptions options;
  options.extra_args = {"--translator", model->path().string()};
  options.start_timeout = std::chrono::minutes(2);  // the model loads before the port is written
  auto child = spawn_devcloud(options);
  ASSERT_TRUE(child) << child.error();
  auto ws = WsTestClient::connect("ws://127.0.0.1:" + std::to_string(child->port()) + translation_ws::kPath +
                                  "?token=test-token");
  ASSERT_TRUE(ws) << ws.error();
  auto greeting = ws->receive();
  ASSERT_TRUE(greeting) << greeting.error();
  ASSERT_THAT(greeting->data, HasSubstr("session_init"));
  int n = 0;
  for (const auto& s : kGerman) {
    SCOPED_TRACE(s.english);
    const std::string id = "r" + std::to_string(++n);
    ASSERT_TRUE(ws->send({false, json{{"type", "translate"}, {"request_id", id}, {"text", s.english}, {"target_lang", "de"}}.dump()}));
    auto answer = ws->receive();
    ASSERT_TRUE(answer) << answer.error();
    const auto message = json::parse(answer->data);
    EXPECT_EQ(message.value("type", std::string()), "translation");
    EXPECT_EQ(message.value("request_id", std::string()), id);
    EXPECT_EQ(message.value("translation", std::string()), s.german);
  }
  auto code = child->stop();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0) << child->output();
  EXPECT_THAT(child->output(), HasSubstr("translation models (en>de, en>fr, en>ro) loaded in "));
}

TEST(TranslatorTest, PairsTheModelDoesNotTranslateKeepTheStandInAnswerLoggedOnce) {
  auto cloud = start_with_t5();
  ASSERT_TRUE(cloud) << cloud.error();
  struct Case {
    const char* source;  // empty: none sent
    const char* target;
    const char* logged;
  };
  const Case cases[] = {
      {"", "ja", "not en into ja"},
      {"de", "en", "not de into en"},
      {"es", "de", "not es into de"},
  };
  auto ws = WsTestClient::connect(cloud->handle.ws_base_url() + translation_ws::kPath + "?token=test-token");
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(ws->receive());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    json body = {{"text", "Good luck."}, {"target_lang", c.target}};
    if (*c.source != '\0') body["source_lang"] = c.source;
    const std::string stand_in = std::string("[") + c.target + "] GOOD LUCK.";
    for (int round = 0; round < 2; ++round) {
      auto main = post(*cloud, translate_routes::kTranslatePath, body);
      ASSERT_TRUE(main) << main.error();
      EXPECT_EQ(main->value("translated_text", std::string()), stand_in);
      json request = body;
      request["type"] = "translate";
      request["request_id"] = "r1";
      ASSERT_TRUE(ws->send({false, request.dump()}));
      auto answer = ws->receive();
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(json::parse(answer->data).value("translation", std::string()), stand_in);
    }
    // The upgrade of a stand-in answer stays the stand-in's refinement.
    body["accepts_llm_upgrade"] = true;
    auto main = post(*cloud, translate_routes::kTranslatePath, body);
    ASSERT_TRUE(main) << main.error();
    auto upgrade = post(*cloud, translate_routes::kUpgradePath, {{"ticket", (*main)["llm_pending"]}});
    ASSERT_TRUE(upgrade) << upgrade.error();
    EXPECT_EQ(upgrade->value("translated_text", std::string()), stand_in + " (refined)");
    EXPECT_EQ(cloud->log->count(c.logged), 1u);
  }
}

// The stand-in a player's build runs against never passes an echo off as a translation.
TEST(TranslatorTest, WithoutTheEchoATextNoModelTranslatesIsRefused) {
  auto cloud = start_with_t5(/*echo=*/false);
  ASSERT_TRUE(cloud) << cloud.error();
  auto ws = WsTestClient::connect(cloud->handle.ws_base_url() + translation_ws::kPath + "?token=test-token");
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(ws->receive());
  for (const char* target : {"ja", "es"}) {
    SCOPED_TRACE(target);
    for (const char* path : {translate_routes::kTranslatePath, translate_routes::kPlatformPath}) {
      SCOPED_TRACE(path);
      const json body = {{"text", "Good luck."}, {"target_lang", target}, {"accepts_llm_upgrade", true}};
      auto reply = http_fetch(cloud->handle.base_url(), "POST", path, kSignedIn, body.dump());
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, 422);
      EXPECT_EQ(json::parse(reply->body)["detail"].value("code", std::string()), translate_routes::kUnsupportedPairCode);
      EXPECT_THAT(reply->body, ::testing::Not(HasSubstr("GOOD LUCK")));
      EXPECT_THAT(reply->body, ::testing::Not(HasSubstr("llm_pending")));
    }
    ASSERT_TRUE(ws->send({false, json{{"type", "translate"}, {"request_id", "r1"}, {"text", "Good luck."},
                                      {"target_lang", target}}.dump()}));
    auto answer = ws->receive();
    ASSERT_TRUE(answer) << answer.error();
    const auto message = json::parse(answer->data);
    EXPECT_EQ(message.value("type", std::string()), "error");
    EXPECT_EQ(message.value("code", std::string()), "unsupported_language_pair");
  }
  // A pair the model translates is answered as before, its upgrade the same text.
  auto main = post(*cloud, translate_routes::kTranslatePath,
                   {{"text", kGerman[0].english}, {"target_lang", "de"}, {"accepts_llm_upgrade", true}});
  ASSERT_TRUE(main) << main.error();
  EXPECT_EQ(main->value("translated_text", std::string()), kGerman[0].german);
  auto upgrade = post(*cloud, translate_routes::kUpgradePath, {{"ticket", (*main)["llm_pending"]}});
  ASSERT_TRUE(upgrade) << upgrade.error();
  EXPECT_EQ(upgrade->value("translated_text", std::string()), kGerman[0].german);

  // Without any model every pair is refused.
  DevcloudOptions bare;
  bare.server.echo_untranslated = false;
  auto plain = start_devcloud(std::move(bare));
  ASSERT_TRUE(plain) << plain.error();
  auto reply = http_fetch(plain->base_url(), "POST", translate_routes::kTranslatePath, kSignedIn,
                          json{{"text", "Good luck."}, {"target_lang", "de"}}.dump());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 422);
  EXPECT_THAT(reply->body, HasSubstr(translate_routes::kUnsupportedPairCode));
}

TEST(TranslatorTest, AFolderThatCannotLoadStopsTheStart) {
  auto good = t5_folder();
  ASSERT_TRUE(good) << good.error();
  // Each case: a copy of the good folder with one file spoiled (none: the folder is absent).
  struct Case {
    const char* file;
    std::optional<std::string> content;  // none: the file is removed
    const char* message;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, "Model files not found at "},
      // Not a T5 model: no pair out of English has a task prefix.
      {"config.json", std::string("{\"eos_token_id\": 1}"), "config.json names no translation"},
      {"config.json", std::string("{\"model_type\": \"t5\", \"eos_token_id\": -1}"),
       "eos_token_id is not a non-negative integer"},
      {"tokenizer.json", std::nullopt, "Model files not found at "},
      {"tokenizer.json", std::string("not a tokenizer"), "Failed to load tokenizer"},
      {"encoder_model.onnx", std::string("not a model"), "Failed to load encoder"},
      {"decoder_model.onnx", std::nullopt, "Model files not found at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file != nullptr ? c.file : "no folder");
    auto dir = TempDir::create("kavrel-t5-bad-");
    ASSERT_TRUE(dir) << dir.error();
    fs::path model = dir->path() / "model";
    if (c.file != nullptr) {
      fs::create_directory(model);
      for (const auto& entry : fs::directory_iterator(good->path()))
        fs::create_symlink(fs::read_symlink(entry.path()), model / entry.path().filename());
      fs::remove(model / c.file);
      if (c.content) std::ofstream(model / c.file, std::ios::binary) << *c.content;
    }
    ServerOptions options;
    options.translator_dirs = {model};
    auto server = Server::start(std::move(options));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().code, ServerErrc::translator_invalid);
    EXPECT_THAT(server.error().message(), HasSubstr("cannot load the translation model: "));
    EXPECT_THAT(server.error().message(), HasSubstr(c.message));
  }
  // The executable says so and ends before it listens.
  auto result = run_devcloud({"--translator", "/nonexistent/t5-small"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_THAT(result->output,
              HasSubstr("cannot load the translation model: Model load failed: Model files not found at /nonexistent/t5-small"));
}

// Given a model out of English and one into English, the stand-in answers each pair with the
// model that names it, in either order, a pair offered through English with both in turn, and
// refuses what neither translates.
TEST(TranslatorTest, TwoModelsTranslateEachTheirOwnDirections) {
  auto cloud = start_both_ways();
  ASSERT_TRUE(cloud) << cloud.error();
  EXPECT_EQ(cloud->log->count("translation models (en>de, en>fr, en>ro, de>en, es>en, fr>en, ro>en) loaded in "), 1u);
  // What the catalogue lists as the service's pairs: these, and those through English; not Spanish
  // into Japanese, not Russian into English.
  const auto listed = cloud->handle.server().translation_pairs();
  ASSERT_TRUE(listed);
  for (const auto& pair : {std::pair<std::string, std::string>{"en", "de"}, {"de", "en"}, {"es", "fr"}, {"es", "en"}})
    EXPECT_THAT(*listed, ::testing::Contains(pair)) << pair.first << ">" << pair.second;
  for (const auto& pair : {std::pair<std::string, std::string>{"es", "ja"}, {"ru", "en"}, {"en", "en"}})
    EXPECT_THAT(*listed, ::testing::Not(::testing::Contains(pair))) << pair.first << ">" << pair.second;
  struct Case {
    const char* text;
    const char* source;
    const char* target;
    const char* word;  // a word of the translation
  };
  const Case cases[] = {
      {"Wo ist die Bombe?", "de", "en", "bomb"},
      {"Where is the train station?", "en", "de", "Bahnhof"},
      {"La maison est merveilleuse.", "fr", "en", "house"},
      {"The house is wonderful.", "", "fr", "maison"},
      // Offered through English: into English with one model, out of it with the other.
      {"¿Dónde está la bomba?", "es", "fr", "bombe"},
      // Greedy decoding gives dots and stops on their repetition: the beams decoded then translate it.
      {"Grenade par-dessus le mur !", "fr", "en", "wall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    json body = {{"text", c.text}, {"target_lang", c.target}};
    if (*c.source != '\0') body["source_lang"] = c.source;
    auto main = post(*cloud, translate_routes::kTranslatePath, body);
    ASSERT_TRUE(main) << main.error();
    EXPECT_THAT(main->value("translated_text", std::string()), HasSubstr(c.word));
  }
  ClientOptions options;
  options.timeout = std::chrono::minutes(2);
  auto refused = http_fetch(cloud->handle.base_url(), "POST", translate_routes::kTranslatePath, kSignedIn,
                            json{{"text", "Gracias."}, {"source_lang", "ja"}, {"target_lang", "en"}}.dump(), options);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_NE(refused->status, 200) << refused->body;
  EXPECT_EQ(cloud->log->count("not ja into en"), 1u);
  // Nothing for a text of letters the vocabulary lacks (snowmen) is no translation: the model failed.
  auto nothing = http_fetch(cloud->handle.base_url(), "POST", translate_routes::kTranslatePath, kSignedIn,
                            json{{"text", "\xE2\x98\x83\xE2\x98\x83 \xE2\x98\x83"}, {"source_lang", "en"},
                                 {"target_lang", "de"}}.dump(),
                            options);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(nothing->status, 500) << nothing->body;
  EXPECT_THAT(nothing->body, HasSubstr("TRANSLATION_FAILED"));
  EXPECT_EQ(cloud->log->count("the model gave no translation"), 1u);
}

// A callout the model into English says over and over ("Wegzug" - "Wegzug" ...) is refused as the
// engine knows it; the model's other lines still come.
TEST(TranslatorTest, ATranslationThatRepeatsItselfIsRefusedSayingSo) {
  auto cloud = start_both_ways();
  ASSERT_TRUE(cloud) << cloud.error();
  ClientOptions options;
  options.timeout = std::chrono::minutes(2);
  auto refused = http_fetch(cloud->handle.base_url(), "POST", translate_routes::kTranslatePath, kSignedIn,
                            json{{"text", "Wegzug"}, {"source_lang", "de"}, {"target_lang", "en"}}.dump(), options);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 500) << refused->body;
  const json body = json::parse(refused->body, nullptr, false);
  EXPECT_EQ(body.value(json::json_pointer("/detail/code"), std::string()), "TRANSLATION_FAILED") << refused->body;
  EXPECT_EQ(body.value(json::json_pointer("/detail/message"), std::string()), "The translation repeated itself")
      << refused->body;
  EXPECT_EQ(cloud->log->count("The translation repeated itself"), 1u);
  auto main = post(*cloud, translate_routes::kTranslatePath,
                   {{"text", "Wo ist die Bombe?"}, {"source_lang", "de"}, {"target_lang", "en"}});
  ASSERT_TRUE(main) << main.error();
  EXPECT_THAT(main->value("translated_text", std::string()), HasSubstr("bomb"));
}

}  // namespace
}  // namespace kavrel::devcloud::testing
