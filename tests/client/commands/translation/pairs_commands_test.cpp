// "translation_pairs" through the handler as the page calls it, against the real engine
// library signed in to the devcloud, with the on-device models' folders made in the data
// folder of this process: what each pair's status is, signed in and signed out, and the
// requests refused before the engine is asked.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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
#include "client/engine_client/engine_client.h"
#include "devcloud/account_routes.h"
#include "devcloud/sdk_session.h"
#include "engine/models/roles.h"
#include "network/http_client.h"
#include "platform/keychain/keychain.h"
#include "platform/paths/paths.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::commands::pairs_commands_test {

namespace ec = client::engine_client;
namespace eb = kavrel::engine_binding;
namespace dt = kavrel::devcloud::testing;
namespace fs = std::filesystem;
using json::Value;

// Hands every call to `inner` and keeps the name of each operation.
class OpRecorder : public ec::EngineOps {
 public:
  explicit OpRecorder(std::shared_ptr<ec::EngineOps> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    {
      std::lock_guard held(m_);
      sent_.push_back(op);
    }
    auto calling = inner_->call(std::move(op), std::move(args));
    co_return co_await std::move(calling);
  }
  std::vector<std::string> sent() const {
    std::lock_guard held(m_);
    return sent_;
  }

 private:
  std::shared_ptr<ec::EngineOps> inner_;
  mutable std::mutex m_;
  std::vector<std::string> sent_;
};

// The devcloud, the library, a data folder of this process and one signed-in engine.
struct PairsSuite {
  kavrel::testing::TempDir data = *kavrel::testing::TempDir::create("kavrel-pairs-commands-");
  std::optional<kavrel::testing::ScopedEnv> data_home;
  std::optional<dt::DevcloudHandle> cloud;
  std::shared_ptr<devcloud::ScriptedRoute> health;
  std::optional<eb::Sdk> sdk;
  std::unique_ptr<ec::testing::FakeSeams> seams;
  std::shared_ptr<ec::EngineClient> engine;
  // The application's sign-in, signed in to the devcloud's test account.
  std::shared_ptr<client::auth::TokenManager> tokens;
};

class PairsCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new PairsSuite;
    suite_->data_home.emplace("XDG_DATA_HOME", suite_->data.path().string());
    auto started = dt::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    suite_->cloud.emplace(std::move(*started));
    suite_->health = devcloud::health::install(suite_->cloud->server());
    auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
    ASSERT_TRUE(sdk.has_value());
    suite_->sdk.emplace(std::move(*sdk));
    suite_->seams = std::make_unique<ec::testing::FakeSeams>();
    suite_->seams->tokens->sign_in("player-1", kavrel::testing::user_token("player-1"));
    client::auth::TokenManager::Options o;
    o.api_base = suite_->cloud->base_url();
    o.credentials = std::make_shared<client::auth::CredentialStore>(
        std::string(client::auth::kCredentialService), std::make_shared<platform::keychain::MemoryKeychain>());
    o.runtime = suite_->seams->runtime;
    o.client = network::client_builder().timeout(std::chrono::seconds(10)).max_redirects(0).build().value();
    suite_->tokens = client::auth::TokenManager::create(std::move(o));
    auto signed_in = suite_->seams->runtime->block_on(client::auth::sign_in_with_password(
        suite_->tokens, {}, devcloud::account_routes::kDemoEmail, devcloud::account_routes::kDemoPassword, false));
    ASSERT_TRUE(signed_in.has_value() && signed_in->success) << (signed_in ? signed_in->error.value_or("") : "");
    eb::EngineOptions options;
    options.api_base = suite_->cloud->base_url();
    ec::ClientOptions client;
    client.sdk = &*suite_->sdk;
    auto engine = ec::EngineClient::create(std::move(options), {}, suite_->seams->seams, std::move(client));
    ASSERT_TRUE(engine.has_value()) << engine.error();
    suite_->engine = *engine;
  }
  static void TearDownTestSuite() {
    if (!suite_) return;
    suite_->engine.reset();
    suite_->tokens.reset();
    suite_->seams.reset();
    suite_->sdk.reset();
    suite_->cloud.reset();
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(suite_ && suite_->engine) << "no engine for this suite";
    suite_->health->set_default(devcloud::health::answer(200));
    // The endpoints are the process's: name the devcloud again for every test.
    Value endpoints = Value::object();
    endpoints["api_base"] = suite_->cloud->base_url();
    ASSERT_TRUE(suite_->engine->invoke_blocking("sdk.set_endpoints", endpoints).has_value());
    state_ = std::make_shared<client::AppState>();
    state_->engine = suite_->engine;
    state_->runtime = suite_->seams->runtime;
    state_->token_manager = suite_->tokens;
    recorder_ = std::make_shared<OpRecorder>(suite_->engine);
    engine::EngineCommandContext ctx;
    ctx.state = state_;
    ctx.engine = recorder_;
    engine::install_engine_commands(std::move(ctx));
  }
  void TearDown() override {
    engine::uninstall_engine_commands();
    // The service back up, as the engine's next look finds it.
    suite_->health->set_default(devcloud::health::answer(200));
    static_cast<void>(suite_->engine->invoke_blocking("mt.offline_status", Value{{"refresh", true}}));
    for (const char* role : {"mt/madlad400-int4-awq", "mt/t5-into-english"}) {
      if (const auto folder = role_folder(role)) fs::remove_all(*folder);
    }
  }

  static std::optional<fs::path> role_folder(std::string_view role) {
    return storage::roles::resolve(storage::storage_dirs(platform::PathEnv::from_process()), role);
  }
  // A T5 model folder of the role: its config names the one translation task `task`
  // ("en_to_de"), beside empty model files.
  static void install(std::string_view role, std::string_view task) {
    const auto folder = role_folder(role);
    ASSERT_TRUE(folder.has_value()) << role;
    ASSERT_TRUE(folder->string().starts_with(suite_->data.path().string())) << folder->string();
    kavrel::testing::write_file(*folder / "config.json",
                                R"({"model_type":"t5","task_specific_params":{"translation_)" + std::string(task) +
                                    R"(":{"prefix":"translate: "}}})");
    for (const char* file : {"encoder_model.onnx", "decoder_with_past_model.onnx", "tokenizer.json"})
      kavrel::testing::write_file(*folder / file, "");
  }

  Answer call(const std::string& payload) {
    testing::Probe probe;
    EXPECT_TRUE(handler_.invoke_handler(probe.json("translation_pairs", payload)));
    Answer answer = probe.wait();
    EXPECT_EQ(probe.count(), 1U);
    return answer;
  }
  // Each pair's status from the answer to `payload`, after checking that it echoes the pairs.
  std::vector<std::string> statuses(const std::string& payload) {
    const Answer a = call(payload);
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << payload << " -> " << a.json;
    if (a.kind != Answer::Kind::Resolved) return {};
    const Value asked = Value::parse(payload)["pairs"];
    const Value answer = Value::parse(a.json);
    EXPECT_EQ(answer.size(), 1U) << a.json;
    std::vector<std::string> out;
    EXPECT_EQ(answer["pairs"].size(), asked.size()) << a.json;
    for (std::size_t i = 0; i < answer["pairs"].size() && i < asked.size(); ++i) {
      const Value& p = answer["pairs"][i];
      EXPECT_EQ(p["source"], asked[i]["source"]) << a.json;
      EXPECT_EQ(p["target"], asked[i]["target"]) << a.json;
      out.push_back(p["status"].get<std::string>());
    }
    return out;
  }

  static PairsSuite* suite_;
  std::shared_ptr<client::AppState> state_;
  std::shared_ptr<OpRecorder> recorder_;
  Handler handler_{{.runtime = suite_ && suite_->seams ? suite_->seams->runtime.get() : nullptr,
                    .tray = nullptr,
                    .sync_resources_on_startup = nullptr}};
};

PairsSuite* PairsCommands::suite_ = nullptr;

using Statuses = std::vector<std::string>;

// The request the page builds from its language pickers.
const std::string kAsked =
    R"({"pairs":[{"source":"en","target":"de"},{"source":"de","target":"en"},{"source":"auto","target":"de"},)"
    R"({"source":"ja","target":"ja-JP"}]})";

TEST_F(PairsCommands, StatusesFollowTheInstalledModelsAndTheCloud) {
  // Signed in and online, nothing installed: what is to be translated goes to the service, which
  // has not answered for these pairs yet.
  EXPECT_EQ(statuses(kAsked), (Statuses{"service_untried", "service_untried", "unknown", "same_language"}));

  // A model here does not change that: the service is asked first.
  install("mt/madlad400-int4-awq", "en_to_de");
  EXPECT_EQ(statuses(kAsked), (Statuses{"service_untried", "service_untried", "unknown", "same_language"}));

  // Offline (the service's health probe fails, and the engine has looked) it translates nothing.
  suite_->health->set_default(devcloud::health::answer(503));
  const auto looked = suite_->engine->invoke_blocking("mt.offline_status", Value{{"refresh", true}});
  ASSERT_TRUE(looked.has_value());
  ASSERT_EQ((*looked)["isOffline"], true) << looked->dump();
  EXPECT_EQ(statuses(kAsked), (Statuses{"on_device", "none", "unknown", "same_language"}));

  install("mt/t5-into-english", "de_to_en");
  EXPECT_EQ(statuses(kAsked), (Statuses{"on_device", "on_device", "unknown", "same_language"}));
  EXPECT_EQ(call(R"({"pairs":[]})").json, R"({"pairs":[]})");
  const std::vector<std::string> each = {"mt.pairs", "mt.force_offline"};
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) sent.insert(sent.end(), each.begin(), each.end());
  EXPECT_EQ(recorder_->sent(), sent);
}

// Signed out (and offline mode not forced) no session starts: no pair says it is translated, on
// this computer or by the service, whatever the engine would translate it with.
TEST_F(PairsCommands, SignedOutNoPairIsTranslatedUntilTheSignIn) {
  install("mt/t5-into-english", "de_to_en");
  state_->token_manager.reset();
  EXPECT_EQ(statuses(kAsked), (Statuses{"signed_out", "signed_out", "signed_out", "same_language"}));
  state_->token_manager = suite_->tokens;
  EXPECT_EQ(statuses(kAsked), (Statuses{"service_untried", "service_untried", "unknown", "same_language"}));
}

TEST_F(PairsCommands, ABadRequestIsRefusedBeforeTheEngineIsAsked) {
  std::string seventeen = R"({"pairs":[)";
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + R"({"source":"en","target":"de"})";
  seventeen += "]}";
  const std::string prefix = "invalid args `pairs` for command `translation_pairs`: ";
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"{}", prefix + "command translation_pairs missing required key pairs"},
      {R"(["en","de"])", prefix + "command translation_pairs missing required key pairs"},
      {R"({"pairs":"en>de"})", prefix + R"(invalid type: string "en>de", expected a sequence)"},
      {R"({"pairs":[{"source":"en","target":49}]})", prefix + "invalid type: integer `49`, expected a string"},
      {R"({"pairs":[{"source":"en"}]})", prefix + "missing field `target`"},
      {R"({"pairs":[{"source":"en","target":")" + std::string(40, 'd') + R"("}]})",
       prefix + "`pairs[0].target` is 40 bytes; a language code is at most 35"},
      {R"({"pairs":[{"source":"en","target":"de"},{"source":"de","target":"auto"}]})",
       prefix + "`pairs[1].target` must name a language"},
      {seventeen, prefix + "`pairs` holds 17 pairs; at most 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const Answer a = call(c.payload);
    EXPECT_EQ(a.kind, Answer::Kind::Rejected) << a.json;
    EXPECT_EQ(a.json, Value(c.error).dump());
  }
  EXPECT_TRUE(recorder_->sent().empty());
  // Sixteen pairs are answered.
  std::string sixteen = R"({"pairs":[)";
  for (int i = 0; i < 16; ++i) sixteen += std::string(i ? "," : "") + R"({"source":"auto","target":"de"})";
  sixteen += "]}";
  EXPECT_EQ(statuses(sixteen), Statuses(16, "unknown"));
}

}  // namespace kavrel::commands::pairs_commands_test
