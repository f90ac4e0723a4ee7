// The one-off translation commands, through the handler as the page sees them:
// text translation by the real engine library signed in against the devcloud,
// the on-device pair commands as the engine of this platform answers them,
// the picture command's record, the language settings page and the processing
// thresholds of the settings.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/auth/credential_store.h"
#include "client/auth/signin_password.h"
#include "client/auth/token_manager.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/translation/text_commands.h"
#include "client/config/settings_manager.h"
#include "client/engine_client/engine_client.h"
#include "devcloud/account_routes.h"
#include "devcloud/translate_routes.h"
#include "network/http_client.h"
#include "platform/keychain/keychain.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::commands::text_commands_test {

namespace eb = kavrel::engine_binding;
namespace ec = kavrel::client::engine_client;
namespace ar = kavrel::devcloud::account_routes;
using json::Value;
using namespace std::chrono_literals;

// One real engine for the suite, pointed at a devcloud in which the demo
// account signed in; its token is the one the engine holds.
struct SignedInEngine {
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::optional<eb::Sdk> sdk;
  std::unique_ptr<ec::testing::FakeSeams> seams;
  std::shared_ptr<ec::EngineClient> engine;
  std::string error;  // why the set-up failed

  static std::unique_ptr<SignedInEngine> start() {
    auto out = std::make_unique<SignedInEngine>();
    auto started = devcloud::testing::start_devcloud();
    if (!started) return out->failed("devcloud: " + started.error());
    out->cloud.emplace(std::move(*started));
    ar::AccountService::install(out->cloud->server());
    auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
    if (!sdk) return out->failed("engine library not loaded");
    out->sdk.emplace(std::move(*sdk));
    out->seams = std::make_unique<ec::testing::FakeSeams>();

    // The account's real sign-in against the devcloud.
    auto keychain = std::make_shared<platform::keychain::MemoryKeychain>();
    auto builder = network::client_builder();
    builder.timeout(5s).max_redirects(0);
    client::auth::TokenManager::Options o;
    o.api_base = out->cloud->base_url();
    o.credentials = std::make_shared<client::auth::CredentialStore>(std::string(client::auth::kCredentialService),
                                                                    keychain);
    o.runtime = out->seams->runtime;
    o.client = builder.build().value();
    auto manager = client::auth::TokenManager::create(std::move(o));
    auto signing_in = client::auth::sign_in_with_password(manager, {}, ar::kDemoEmail, ar::kDemoPassword, false);
    auto reply = out->seams->runtime->block_on(std::move(signing_in));
    if (!reply || !reply->success) return out->failed("sign-in refused");
    out->seams->tokens->sign_in(reply->user->user_id, manager->current_access_token().value_or(""));

    eb::EngineOptions options;
    options.api_base = out->cloud->base_url();
    ec::ClientOptions client_options;
    client_options.sdk = &*out->sdk;
    auto engine = ec::EngineClient::create(std::move(options), {}, out->seams->seams, std::move(client_options));
    if (!engine) return out->failed("engine: " + engine.error());
    out->engine = *engine;
    // The endpoints are the process's: name this devcloud explicitly.
    auto pointed = out->engine->invoke_blocking("sdk.set_endpoints", Value{{"api_base", out->cloud->base_url()}});
    if (!pointed) return out->failed("sdk.set_endpoints: " + pointed.error().message());
    return out;
  }

  std::unique_ptr<SignedInEngine> failed(std::string why) {
    auto out = std::make_unique<SignedInEngine>();
    out->error = std::move(why);
    return out;
  }
};

// What the page sees of one call: its first answer and how many came.
struct Seen {
  Answer answer;
  std::size_t answers = 0;
};

Seen call_through(runtime::Runtime* runtime, const std::string& command, const std::string& payload) {
  Handler handler({.runtime = runtime, .tray = nullptr, .sync_resources_on_startup = nullptr});
  testing::Probe probe;
  EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
  Seen seen{probe.wait(), 0};
  seen.answers = probe.count();
  return seen;
}

std::string rejected_text(const Answer& a) {
  if (a.kind != Answer::Kind::Rejected) return "(not rejected: " + a.json + ")";
  return Value::parse(a.json).get<std::string>();
}

class TextCommandsOnEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = SignedInEngine::start().release(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(shared_ && shared_->engine) << (shared_ ? shared_->error : "no engine");
    state_ = std::make_shared<client::AppState>();
    engine::EngineCommandContext ctx;
    ctx.state = state_;
    ctx.engine = shared_->engine;
    engine::install_engine_commands(std::move(ctx));
  }
  void TearDown() override { engine::uninstall_engine_commands(); }

  Seen call(const std::string& command, const std::string& payload) {
    return call_through(shared_->seams->runtime.get(), command, payload);
  }

  static SignedInEngine* shared_;
  std::shared_ptr<client::AppState> state_;
};

SignedInEngine* TextCommandsOnEngine::shared_ = nullptr;

TEST_F(TextCommandsOnEngine, TranslateTextAnswersTheEnginesReplyAsItCame) {
  namespace tr = devcloud::translate_routes;
  const auto seen = call("translate_text", R"({"text":"enemy team pushing mid","sourceLang":"en","targetLang":"de"})");
  ASSERT_EQ(seen.answer.kind, Answer::Kind::Resolved) << seen.answer.json;
  EXPECT_EQ(seen.answers, 1U);
  const auto reply = Value::parse(seen.answer.json);
  EXPECT_EQ(reply["translatedText"], tr::stand_in_translation("enemy team pushing mid", "de"));
  EXPECT_EQ(reply["detectedLanguage"], "en");
  EXPECT_EQ(reply["actualTargetLanguage"], "de");
  EXPECT_TRUE(reply["latencyMs"].is_number_unsigned());
  // Every key of the engine's object, in ascending order.
  EXPECT_TRUE(seen.answer.json.starts_with(R"({"actualTargetLanguage":"de","detectedLanguage":"en","latencyMs":)"))
      << seen.answer.json;
  // How it was translated: by the service, as it named its mode.
  EXPECT_EQ(reply["processingMode"], "nmt");
  EXPECT_EQ(reply.size(), 5U) << seen.answer.json;

  // "auto" reaches the engine unchanged: it reports no detected language.
  const auto automatic = call("translate_text", R"({"text":"gg","sourceLang":"auto","targetLang":"fr"})");
  ASSERT_EQ(automatic.answer.kind, Answer::Kind::Resolved) << automatic.answer.json;
  EXPECT_EQ(Value::parse(automatic.answer.json)["detectedLanguage"], nullptr);
  EXPECT_EQ(Value::parse(automatic.answer.json)["translatedText"], tr::stand_in_translation("gg", "fr"));

  // The cloud received the account's token with both texts.
  std::size_t translated = 0;
  for (const auto& r : shared_->cloud->server().requests()) {
    if (r.path != tr::kTranslatePath) continue;
    ++translated;
    EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer ")) << r.body;
  }
  EXPECT_GE(translated, 2U);
}

TEST_F(TextCommandsOnEngine, BadArgumentsAreRefusedOnceBeforeTheEngine) {
  struct Row {
    const char* command;
    const char* payload;
    const char* error;
  } rows[] = {
      {"translate_text", R"({"sourceLang":"en","targetLang":"de"})",
       "invalid args `text` for command `translate_text`: command translate_text missing required key text"},
      {"translate_text", R"({"text":5,"sourceLang":"en","targetLang":"de"})",
       "invalid args `text` for command `translate_text`: invalid type: integer `5`, expected a string"},
      // The first key that cannot be read is the one reported.
      {"translate_text", R"({"text":"hi","sourceLang":null})",
       "invalid args `sourceLang` for command `translate_text`: invalid type: null, expected a string"},
      {"apple_mt_pair_status", R"({"source":"en"})",
       "invalid args `target` for command `apple_mt_pair_status`: command apple_mt_pair_status missing required key "
       "target"},
      {"apple_mt_prepare_pair", R"([])",
       "invalid args `source` for command `apple_mt_prepare_pair`: command apple_mt_prepare_pair missing required key "
       "source"},
      {"image_ocr_translate", R"({"imageBase64":"aGk=","targetLang":"en","requestId":7})",
       "invalid args `requestId` for command `image_ocr_translate`: invalid type: integer `7`, expected a string"},
      {"image_ocr_translate", R"({"targetLang":"en"})",
       "invalid args `imageBase64` for command `image_ocr_translate`: command image_ocr_translate missing required "
       "key imageBase64"},
  };
  const auto requests_before = shared_->cloud->server().requests().size();
  for (const auto& row : rows) {
    const auto seen = call(row.command, row.payload);
    EXPECT_EQ(rejected_text(seen.answer), row.error) << row.command << " " << row.payload;
    EXPECT_EQ(seen.answers, 1U);
  }
  EXPECT_EQ(shared_->cloud->server().requests().size(), requests_before);
}

TEST_F(TextCommandsOnEngine, TheEnginesRefusalsComeBackAsTheirText) {
  // Values are not checked by the command: the engine judges them.
  EXPECT_EQ(rejected_text(call("translate_text", R"({"text":"hi","sourceLang":"en","targetLang":" "})").answer),
            "`target_lang` must be a language code");
  EXPECT_EQ(rejected_text(call("apple_mt_pair_status", R"({"source":"","target":"ja"})").answer),
            "`source` and `target` must be language codes");
  // This platform has no on-device translation framework: the engine says so for both.
  const std::string absent = "Apple Translation is not available on this host (needs macOS 26+ Apple Silicon)";
  const auto status = call("apple_mt_pair_status", R"({"source":"en","target":"ja"})");
  const auto prepare = call("apple_mt_prepare_pair", R"({"source":"en","target":"ja"})");
  EXPECT_EQ(rejected_text(status.answer), absent);
  EXPECT_EQ(rejected_text(prepare.answer), absent);
  EXPECT_EQ(status.answers + prepare.answers, 2U);
  // Two bytes of text are no picture: the engine's image reader says so.
  const auto ocr = call("image_ocr_translate", R"({"imageBase64":"aGk=","targetLang":"en"})");
  EXPECT_EQ(rejected_text(ocr.answer), "Image decode: unrecognised image format");
}

TEST(TextCommandsSignedOut, TranslateTextAnswersTheEnginesNotSignedInError) {
  auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
  ASSERT_TRUE(sdk.has_value());
  ec::testing::FakeSeams seams;
  ec::ClientOptions options;
  options.sdk = &*sdk;
  auto engine = ec::EngineClient::create(eb::EngineOptions{}, {}, seams.seams, std::move(options));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  engine::EngineCommandContext ctx;
  ctx.state = std::make_shared<client::AppState>();
  ctx.engine = *engine;
  engine::install_engine_commands(std::move(ctx));
  const auto seen = call_through(seams.runtime.get(), "translate_text", R"({"text":"hi","sourceLang":"en","targetLang":"de"})");
  EXPECT_EQ(rejected_text(seen.answer), "mt_error.not_configured");
  EXPECT_EQ(seen.answers, 1U);
  engine::uninstall_engine_commands();
}

// ---- the picture command's record ----

// Answers "ocr.recognize_translate" with a scripted reply and keeps the arguments.
class ScriptedOcrEngine : public ec::EngineOps {
 public:
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    std::lock_guard lock(m);
    ops.push_back(op);
    sent.push_back(std::move(args));
    co_return reply;
  }
  std::mutex m;
  std::vector<std::string> ops;
  std::vector<Value> sent;
  ec::OpResult reply = Value(nullptr);
};

class TextCommandsScriptedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::create(ec::testing::app_runtime_options("text-cmd-rt", 2));
    runtime_ = std::shared_ptr<runtime::Runtime>(std::move(*rt));
    engine::EngineCommandContext ctx;
    ctx.state = std::make_shared<client::AppState>();
    ctx.engine = engine_;
    engine::install_engine_commands(std::move(ctx));
  }
  void TearDown() override { engine::uninstall_engine_commands(); }
  Seen call(const std::string& command, const std::string& payload) {
    return call_through(runtime_.get(), command, payload);
  }

  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<ScriptedOcrEngine> engine_ = std::make_shared<ScriptedOcrEngine>();
};

constexpr const char* kOcrTail =
    R"("ocrText":"gg wp","detectedLanguage":"en","translatedText":"[de] GG WP","targetLanguage":"de",)"
    R"("ocrLatencyMs":12,"translateLatencyMs":30,"lines":[LINES],"engine":"paddle","modelVersion":"v4",)"
    R"("avgConfidence":0.5,"translationStatus":"translated")";

std::string ocr_reply(const std::string& head, const std::string& lines) {
  std::string tail = kOcrTail;
  tail.replace(tail.find("LINES"), 5, lines);
  return "{" + head + tail + "}";
}

TEST_F(TextCommandsScriptedEngine, OcrResultIsWrittenWithExactlyItsKeys) {
  const std::string line = R"({"text":"gg wp","confidence":0.75,"bbox":[[1,2],[3,2],[3,4],[1,4]]})";
  const std::string line_out = R"({"text":"gg wp","confidence":0.75,"bbox":[[1.0,2.0],[3.0,2.0],[3.0,4.0],[1.0,4.0]]})";
  struct Row {
    const char* name;
    std::string reply;
    std::string written;
  } rows[] = {
      {"no speaker", ocr_reply("", line), ocr_reply("", line_out)},
      {"speaker null", ocr_reply(R"("speaker":null,)", line), ocr_reply("", line_out)},
      {"speaker first", ocr_reply(R"("engine2":1,"speaker":"Ana",)", line), ocr_reply(R"("speaker":"Ana",)", line_out)},
      {"no box", ocr_reply("", R"({"text":"a","confidence":1})"),
       ocr_reply("", R"({"text":"a","confidence":1.0,"bbox":null})")},
      {"null box", ocr_reply("", R"({"text":"a","confidence":1,"bbox":null})"),
       ocr_reply("", R"({"text":"a","confidence":1.0,"bbox":null})")},
      {"no lines", ocr_reply("", ""), ocr_reply("", "")},
  };
  for (const auto& row : rows) {
    engine_->reply = Value::parse(row.reply);
    const auto seen = call("image_ocr_translate", R"({"imageBase64":"aGk=","targetLang":"de"})");
    ASSERT_EQ(seen.answer.kind, Answer::Kind::Resolved) << row.name << ": " << seen.answer.json;
    // Same values, same key order, nothing the record does not name.
    EXPECT_EQ(Value::parse(seen.answer.json), Value::parse(row.written)) << row.name;
    const auto first_key = row.written.substr(0, row.written.find(':'));
    EXPECT_TRUE(seen.answer.json.starts_with(first_key)) << row.name << ": " << seen.answer.json;
    EXPECT_EQ(seen.answer.json.find("engine2"), std::string::npos);
  }
}

TEST_F(TextCommandsScriptedEngine, OcrCoordinateThatIsNotFiniteIsWrittenAsNull) {
  auto reply = Value::parse(ocr_reply("", R"({"text":"a","confidence":1,"bbox":[[1,2],[3,2],[3,4],[1,4]]})"));
  reply["lines"][0]["bbox"][0][0] = std::numeric_limits<double>::infinity();
  engine_->reply = reply;
  const auto seen = call("image_ocr_translate", R"({"imageBase64":"aGk=","targetLang":"de"})");
  ASSERT_EQ(seen.answer.kind, Answer::Kind::Resolved) << seen.answer.json;
  EXPECT_NE(seen.answer.json.find(R"("bbox":[[null,2.0],)"), std::string::npos) << seen.answer.json;
}

TEST_F(TextCommandsScriptedEngine, OcrRequestIdIsNullUnlessGiven) {
  engine_->reply = Value::parse(ocr_reply("", ""));
  call("image_ocr_translate", R"({"imageBase64":"aGk=","targetLang":"de"})");
  call("image_ocr_translate", R"({"imageBase64":"aGk=","targetLang":"de","requestId":null})");
  call("image_ocr_translate", R"({"imageBase64":"not base64!","targetLang":"xx","requestId":"r-7"})");
  ASSERT_EQ(engine_->sent.size(), 3U);
  EXPECT_EQ(engine_->ops, std::vector<std::string>(3, "ocr.recognize_translate"));
  EXPECT_EQ(engine_->sent[0], Value::parse(R"({"image_base64":"aGk=","target_lang":"de","request_id":null})"));
  EXPECT_EQ(engine_->sent[1], engine_->sent[0]);
  // Passed on unchanged: the command checks neither the picture nor the language.
  EXPECT_EQ(engine_->sent[2], Value::parse(R"({"image_base64":"not base64!","target_lang":"xx","request_id":"r-7"})"));
}

TEST_F(TextCommandsScriptedEngine, OcrReplyOfAnotherShapeIsUnexpected) {
  const std::string line = R"({"text":"a","confidence":1})";
  auto without = [&](const char* key) {
    auto v = Value::parse(ocr_reply("", line));
    v.erase(key);
    return v;
  };
  auto with = [&](const char* key, Value value) {
    auto v = Value::parse(ocr_reply("", line));
    v[key] = std::move(value);
    return v;
  };
  struct Row {
    const char* name;
    Value reply;
    std::string error;
  } rows[] = {
      {"no lines", without("lines"), "missing field `lines`"},
      {"no ocrText", without("ocrText"), "missing field `ocrText`"},
      {"negative latency", with("ocrLatencyMs", -1), "invalid value: integer `-1`, expected u64"},
      {"latency as text", with("translateLatencyMs", "30"), "expected u64"},
      {"speaker number", with("speaker", 3), "invalid type: integer `3`, expected a string"},
      {"not an object", Value("done"), "OcrTranslateResult"},
      {"three corners", with("lines", Value::parse(R"([{"text":"a","confidence":1,"bbox":[[1,2],[3,2],[3,4]]}])")),
       "invalid length 3"},
      {"point of three", with("lines", Value::parse(R"([{"text":"a","confidence":1,"bbox":[[1,2,3],[3,2],[3,4],[1,4]]}])")),
       "invalid length 3"},
  };
  for (auto& row : rows) {
    engine_->reply = row.reply;
    const auto seen = call("image_ocr_translate", R"({"imageBase64":"aGk=","targetLang":"de"})");
    const auto text = rejected_text(seen.answer);
    EXPECT_TRUE(text.starts_with("ocr.recognize_translate: unexpected reply: ")) << row.name << ": " << text;
    EXPECT_NE(text.find(row.error), std::string::npos) << row.name << ": " << text;
  }
  engine_->reply = without("lines");
  EXPECT_EQ(rejected_text(call("image_ocr_translate", R"({"imageBase64":"aGk=","targetLang":"de"})").answer),
            "ocr.recognize_translate: unexpected reply: missing field `lines`");
}

// Replies the engine of this platform never gives: a pair status, and keys
// that a later engine may add to a translation.
TEST_F(TextCommandsScriptedEngine, PairStatusAndTranslationArePassedOnAsTheyCame) {
  for (const char* word : {"installed", "supported", "unsupported"}) {
    engine_->reply = Value(word);
    EXPECT_EQ(call("apple_mt_pair_status", R"({"source":"en","target":"ja"})").answer.json, json_string(word));
  }
  EXPECT_EQ(engine_->sent.back(), Value::parse(R"({"source":"en","target":"ja"})"));
  engine_->reply = Value::parse(
      R"({"translatedText":"x","latencyMs":3,"detectedLanguage":null,"actualTargetLanguage":"de","zz":{"b":1,"a":2}})");
  EXPECT_EQ(call("translate_text", R"({"text":"","sourceLang":"auto","targetLang":"de"})").answer.json,
            R"({"actualTargetLanguage":"de","detectedLanguage":null,"latencyMs":3,"translatedText":"x","zz":{"a":2,"b":1}})");
  EXPECT_EQ(engine_->ops.back(), "mt.translate");
  EXPECT_EQ(engine_->sent.back(), Value::parse(R"({"text":"","source_lang":"auto","target_lang":"de"})"));
}

TEST_F(TextCommandsScriptedEngine, PreparePairAnswersNullWhateverTheEngineReplies) {
  engine_->reply = Value::parse(R"({"ready":true})");
  const auto seen = call("apple_mt_prepare_pair", R"({"source":"en","target":"ja","extra":1})");
  EXPECT_EQ(seen.answer.kind, Answer::Kind::Resolved);
  EXPECT_EQ(seen.answer.json, "null");
  EXPECT_EQ(engine_->sent.back(), Value::parse(R"({"source":"en","target":"ja"})"));
  engine_->reply = std::unexpected(ops::OpError::engine("Apple Translation prepare failed for en->ja"));
  EXPECT_EQ(rejected_text(call("apple_mt_prepare_pair", R"({"source":"en","target":"ja"})").answer),
            "Apple Translation prepare failed for en->ja");
}

// ---- the language settings page ----

TEST(TextCommandsLanguageSettings, OpensTheDesktopsLanguagesPage) {
  auto rt = runtime::Runtime::create(ec::testing::app_runtime_options("text-cmd-rt", 1));
  std::shared_ptr<runtime::Runtime> runtime(std::move(*rt));
  std::vector<engine::SystemPage> opened;
  std::optional<std::string> fails;
  engine::EngineCommandContext ctx;
  ctx.state = std::make_shared<client::AppState>();
  ctx.open_system_page = [&](engine::SystemPage page) -> std::expected<void, std::string> {
    opened.push_back(page);
    if (fails) return std::unexpected(*fails);
    return {};
  };
  engine::install_engine_commands(ctx);
  kavrel::testing::CapturedLog log(log::Level::info);
  auto seen = call_through(runtime.get(), "apple_mt_open_language_settings", "{}");
  EXPECT_EQ(seen.answer.json, "null");
  EXPECT_EQ(opened, std::vector<engine::SystemPage>{engine::SystemPage::Languages});
  EXPECT_TRUE(log.contains("Opening translation language settings: "));

  fails = "gnome-control-center could not be started";
  seen = call_through(runtime.get(), "apple_mt_open_language_settings", "{}");
  EXPECT_EQ(rejected_text(seen.answer), "Failed to open language settings: gnome-control-center could not be started");
  EXPECT_EQ(seen.answers, 1U);

  ctx.open_system_page = nullptr;
  engine::install_engine_commands(ctx);
  EXPECT_EQ(rejected_text(call_through(runtime.get(), "apple_mt_open_language_settings", "{}").answer),
            "Failed to open language settings: this desktop has no language settings page");
  engine::uninstall_engine_commands();
  EXPECT_EQ(rejected_text(call_through(runtime.get(), "apple_mt_open_language_settings", "{}").answer),
            "apple_mt_open_language_settings: the translation and engine commands service is not available in this "
            "build");
}

// ---- the processing thresholds ----

TEST(TextCommandsProcessing, StoresBothThresholdsInTheSettingsHeldInMemory) {
  auto rt = runtime::Runtime::create(ec::testing::app_runtime_options("text-cmd-rt", 1));
  std::shared_ptr<runtime::Runtime> runtime(std::move(*rt));
  auto state = std::make_shared<client::AppState>();
  engine::EngineCommandContext ctx;
  ctx.state = state;
  engine::install_engine_commands(ctx);
  auto stored = [&] {
    std::shared_lock held(state->config_lock);
    return state->config.processing;
  };

  struct Row {
    const char* payload;
    float vad;  // stored afterwards
    std::uint32_t ms;
    const char* error;  // empty: accepted
  } rows[] = {
      {R"({"vadThreshold":1,"silenceThresholdMs":800})", 1.0F, 800, ""},
      {R"({"vadThreshold":-0.25,"silenceThresholdMs":0})", -0.25F, 0, ""},
      {R"({"vadThreshold":"0.5","silenceThresholdMs":700})", -0.25F, 0,
       "invalid args `vadThreshold` for command `set_processing_config`: invalid type: string \"0.5\", expected f32"},
      {R"({"vadThreshold":0.02,"silenceThresholdMs":4294967296})", -0.25F, 0,
       "invalid args `silenceThresholdMs` for command `set_processing_config`: invalid value: integer `4294967296`, "
       "expected u32"},
      {R"({"vadThreshold":0.02,"silenceThresholdMs":-1})", -0.25F, 0,
       "invalid args `silenceThresholdMs` for command `set_processing_config`: invalid value: integer `-1`, expected "
       "u32"},
      {R"({"vadThreshold":0.02})", -0.25F, 0,
       "invalid args `silenceThresholdMs` for command `set_processing_config`: command set_processing_config missing "
       "required key silenceThresholdMs"},
      {R"({"vadThreshold":0.03,"silenceThresholdMs":4294967295})", 0.03F, 4294967295U, ""},
  };
  for (const auto& row : rows) {
    const auto seen = call_through(runtime.get(), "set_processing_config", row.payload);
    if (*row.error) {
      EXPECT_EQ(rejected_text(seen.answer), row.error) << row.payload;
    } else {
      EXPECT_EQ(seen.answer.json, "null") << row.payload;
    }
    EXPECT_EQ(stored().vad_threshold, row.vad) << row.payload;
    EXPECT_EQ(stored().silence_threshold_ms, row.ms) << row.payload;
  }

  // The file keeps the old values until the whole document is saved.
  auto dir = kavrel::testing::TempDir::create();
  ASSERT_TRUE(dir.has_value());
  config::SettingsManager settings(dir->path() / "config.json");
  ASSERT_TRUE(settings.save(config::Config{}));
  ASSERT_EQ(call_through(runtime.get(), "set_processing_config", R"({"vadThreshold":0.5,"silenceThresholdMs":1500})")
                .answer.json,
            "null");
  EXPECT_EQ(settings.load().value().processing, config::ProcessingConfig{});
  ASSERT_TRUE(settings.save(state->config_copy()));
  const auto saved = nlohmann::json::parse(std::ifstream(dir->path() / "config.json"));
  EXPECT_EQ(saved["processing"], nlohmann::json::parse(R"({"vad_threshold":0.5,"silence_threshold_ms":1500})"));
  engine::uninstall_engine_commands();
}

}  // namespace kavrel::commands::text_commands_test
