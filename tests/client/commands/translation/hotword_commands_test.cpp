// The hotword commands, through the handler as the page sees them. The real
// engine library answers every operation; the engine of this build has no
// hotword service, so the tests named "Scripted" give the hotword operations
// scripted answers while the recognition-biasing refresh and the
// standard-mode question still reach the real engine.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/translation/hotword_commands.h"
#include "client/engine_client/engine_client.h"
#include "platform/shell/opener/opener.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::commands::hotword_commands_test {

namespace eb = kavrel::engine_binding;
namespace ec = kavrel::client::engine_client;
using json::Value;

// The real engine, with a scripted answer for the operations a test names.
class EngineWithScript : public ec::EngineOps {
 public:
  explicit EngineWithScript(std::shared_ptr<ec::EngineOps> real) : real_(std::move(real)) {}

  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    std::optional<ec::OpResult> scripted;
    {
      std::lock_guard lock(m_);
      sent_.push_back({op, args});
      if (auto it = script_.find(op); it != script_.end()) scripted = it->second;
    }
    if (scripted) co_return *scripted;
    auto forwarded = real_->call(std::move(op), std::move(args));
    co_return co_await std::move(forwarded);
  }

  void script(const std::string& op, ec::OpResult result) {
    std::lock_guard lock(m_);
    script_.insert_or_assign(op, std::move(result));
  }
  std::vector<std::pair<std::string, Value>> sent() {
    std::lock_guard lock(m_);
    return sent_;
  }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (auto& s : sent()) out.push_back(s.first);
    return out;
  }

 private:
  std::shared_ptr<ec::EngineOps> real_;
  std::mutex m_;
  std::map<std::string, ec::OpResult> script_;
  std::vector<std::pair<std::string, Value>> sent_;
};

struct SharedEngine {
  std::optional<eb::Sdk> sdk;
  std::unique_ptr<ec::testing::FakeSeams> seams;
  std::shared_ptr<ec::EngineClient> engine;
  std::string error;
};

struct Seen {
  Answer answer;
  std::size_t answers = 0;
};

std::string rejected_text(const Answer& a) {
  if (a.kind != Answer::Kind::Rejected) return "(not rejected: " + a.json + ")";
  return Value::parse(a.json).get<std::string>();
}

const char* const kWord =
    R"({"id":"9b2e6c1e-1d7b-4c1a-9f58-3c2d1e0f4a5b","phrase":"Ashbringer","keep_untranslated":true,)"
    R"("translation":null,"translation_lang":null,"created_at":"2026-01-02T03:04:05Z",)"
    R"("updated_at":"2026-01-02T03:04:05Z"})";

class HotwordCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new SharedEngine;
    auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
    if (!sdk) {
      shared_->error = "engine library not loaded";
      return;
    }
    shared_->sdk.emplace(std::move(*sdk));
    shared_->seams = std::make_unique<ec::testing::FakeSeams>();
    ec::ClientOptions options;
    options.sdk = &*shared_->sdk;
    auto engine = ec::EngineClient::create(eb::EngineOptions{}, {}, shared_->seams->seams, std::move(options));
    if (!engine) {
      shared_->error = engine.error();
      return;
    }
    shared_->engine = *engine;
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(shared_ && shared_->engine) << (shared_ ? shared_->error : "no engine");
    engine_ = std::make_shared<EngineWithScript>(shared_->engine);
    state_ = std::make_shared<client::AppState>();
    install();
  }
  void TearDown() override { engine::uninstall_engine_commands(); }

  void install() {
    engine::EngineCommandContext ctx;
    ctx.state = state_;
    ctx.engine = engine_;
    ctx.opener = opener_;
    engine::install_engine_commands(std::move(ctx));
  }

  Seen call(const std::string& command, const std::string& payload = "{}") {
    Handler handler({.runtime = shared_->seams->runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    testing::Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    Seen seen{probe.wait(), 0};
    seen.answers = probe.count();
    return seen;
  }

  // The arguments of the last call of `op`.
  Value last_args(const std::string& op) {
    auto sent = engine_->sent();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->first == op) return it->second;
    return Value("(never sent)");
  }

  static SharedEngine* shared_;
  std::shared_ptr<EngineWithScript> engine_;
  std::shared_ptr<client::AppState> state_;
  std::shared_ptr<platform::shell::FakeOpener> opener_ = std::make_shared<platform::shell::FakeOpener>();
};

SharedEngine* HotwordCommands::shared_ = nullptr;

// The engine's hotword manager is set up by a session start or "hotword.initialize";
// before that every hotword command answers the engine's refusal and nothing is refreshed.
TEST_F(HotwordCommands, RealEngineBeforeItsHotwordManagerIsSetUpRefusesAndNothingIsRefreshed) {
  const char* const commands[][3] = {
      {"hotword_get_stats", "{}", "hotword.stats"},
      {"hotword_reload", "{}", "hotword.reload"},
      {"hotword_get_dir", "{}", "hotword.dict_dir"},
      {"hotword_open_dir", "{}", "hotword.dict_dir"},
      {"hotword_get_user", "{}", "hotword.user_list"},
      {"hotword_add_user", R"({"phrase":"gg"})", "hotword.user_add"},
      {"hotword_update_user", R"({"id":"x","phrase":"gg"})", "hotword.user_update"},
      {"hotword_remove_user", R"({"id":"x"})", "hotword.user_remove"},
      {"hotword_clear_user", "{}", "hotword.user_clear"},
      {"reload_hotwords_after_dictionary_change", "{}", "hotword.reload_after_change"},
  };
  for (const auto& row : commands) {
    const auto seen = call(row[0], row[1]);
    EXPECT_EQ(rejected_text(seen.answer), "Hotword manager not initialized") << row[0];
    EXPECT_EQ(seen.answers, 1U);
    EXPECT_EQ(engine_->ops().back(), row[2]) << row[0];
  }
  for (const auto& op : engine_->ops()) EXPECT_NE(op, "asr.refresh_biasing");
  EXPECT_TRUE(opener_->opened_paths.empty());
}

TEST_F(HotwordCommands, ScriptedChangesRefreshTheBiasingOnTheRealEngineBeforeAnswering) {
  engine_->script("hotword.user_add", Value::parse(kWord));
  engine_->script("hotword.user_update", Value::parse(kWord));
  engine_->script("hotword.user_remove", Value(false));
  engine_->script("hotword.user_clear", Value(true));
  engine_->script("hotword.reload_after_change", Value(true));
  {
    std::unique_lock held(state_->config_lock);
    state_->config.languages.native = "JA";
  }
  struct Row {
    const char* command;
    const char* payload;
    const char* op;
    const char* args;
    const char* reason;
    std::string reply;
  } rows[] = {
      {"hotword_add_user", R"({"phrase":" Ashbringer "})", "hotword.user_add",
       R"({"phrase":" Ashbringer ","keep_untranslated":null,"translation":null,"translation_lang":"ja"})",
       "user vocabulary word added", kWord},
      {"hotword_add_user", R"({"phrase":"gg","keepUntranslated":false,"translation":"good game"})", "hotword.user_add",
       R"({"phrase":"gg","keep_untranslated":false,"translation":"good game","translation_lang":"ja"})",
       "user vocabulary word added", kWord},
      {"hotword_update_user", R"({"id":"w1","phrase":"gg","keepUntranslated":null,"translation":"gut"})",
       "hotword.user_update",
       R"({"id":"w1","phrase":"gg","keep_untranslated":null,"translation":"gut","translation_lang":"ja"})",
       "user vocabulary word updated", kWord},
      {"hotword_remove_user", R"({"id":"w1"})", "hotword.user_remove", R"({"id":"w1"})",
       "user vocabulary word removed", "null"},
      {"hotword_clear_user", "{}", "hotword.user_clear", "{}", "user vocabulary cleared", "null"},
      {"reload_hotwords_after_dictionary_change", "{}", "hotword.reload_after_change", "{}",
       "hotword dictionaries reloaded", "null"},
  };
  kavrel::testing::CapturedLog log(log::Level::info);
  for (const auto& row : rows) {
    const auto before = engine_->sent().size();
    const auto seen = call(row.command, row.payload);
    ASSERT_EQ(seen.answer.kind, Answer::Kind::Resolved) << row.command << ": " << seen.answer.json;
    EXPECT_EQ(seen.answer.json, row.reply) << row.command;
    EXPECT_EQ(seen.answers, 1U);
    const auto sent = engine_->sent();
    ASSERT_EQ(sent.size(), before + 2) << row.command;
    EXPECT_EQ(sent[before].first, row.op);
    EXPECT_EQ(sent[before].second, Value::parse(row.args)) << row.command;
    EXPECT_EQ(sent[before + 1].first, "asr.refresh_biasing");
    EXPECT_EQ(sent[before + 1].second["reason"], row.reason);
    EXPECT_TRUE(sent[before + 1].second["settings"].is_object());
  }
  // The real engine took every refresh.
  EXPECT_FALSE(log.contains("biasing not refreshed")) << "a refresh was refused";
  EXPECT_TRUE(log.contains("Hotword lifecycle reloaded after dictionary change"));
}

TEST_F(HotwordCommands, ScriptedFailedChangeAnswersItsErrorWithoutRefresh) {
  struct Row {
    const char* command;
    const char* payload;
    const char* op;
    const char* error;
  } rows[] = {
      {"hotword_add_user", R"({"phrase":"gg"})", "hotword.user_add", "Maximum 10 user hotwords reached"},
      {"hotword_update_user", R"({"id":"nope","phrase":"gg"})", "hotword.user_update", "Hotword not found"},
      {"hotword_remove_user", R"({"id":"nope"})", "hotword.user_remove", "Hotword not found"},
      {"hotword_clear_user", "{}", "hotword.user_clear", "Hotword manager not initialized"},
      {"reload_hotwords_after_dictionary_change", "{}", "hotword.reload_after_change",
       "Hotword manager not initialized"},
  };
  kavrel::testing::CapturedLog log(log::Level::info);
  for (const auto& row : rows) {
    engine_->script(row.op, std::unexpected(ops::OpError::engine(row.error)));
    const auto seen = call(row.command, row.payload);
    EXPECT_EQ(rejected_text(seen.answer), row.error) << row.command;
    EXPECT_EQ(seen.answers, 1U);
  }
  for (const auto& op : engine_->ops()) EXPECT_NE(op, "asr.refresh_biasing");
  EXPECT_FALSE(log.contains("Hotword lifecycle reloaded"));
}

TEST_F(HotwordCommands, ScriptedRefreshFailureIsOneWarningAndTheNormalAnswer) {
  engine_->script("hotword.user_clear", Value(true));
  engine_->script("hotword.user_add", Value::parse(kWord));
  engine_->script("asr.refresh_biasing", std::unexpected(ops::OpError::not_ready("decoder is busy")));
  kavrel::testing::CapturedLog log(log::Level::warn);
  EXPECT_EQ(call("hotword_clear_user").answer.json, "null");
  EXPECT_EQ(call("hotword_add_user", R"({"phrase":"Ashbringer"})").answer.json, kWord);
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find("[ASR] Qwen3-ASR biasing not refreshed (user vocabulary cleared): decoder is busy"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("(user vocabulary word added): decoder is busy"), std::string::npos) << lines[1];
}

TEST_F(HotwordCommands, ScriptedRepliesAreWrittenWithOnlyTheRecordsKeys) {
  const std::string extra_word =
      R"({"id":"a","phrase":"gg","created_at":"t1","updated_at":"t2","engine_note":"x","weight":3})";
  struct Row {
    const char* command;
    const char* op;
    std::string reply;
    std::string written;
  } rows[] = {
      {"hotword_get_user", "hotword.user_list", "[]", "[]"},
      {"hotword_get_user", "hotword.user_list", "[" + extra_word + "]",
       R"([{"id":"a","phrase":"gg","keep_untranslated":false,"translation":null,"translation_lang":null,)"
       R"("created_at":"t1","updated_at":"t2"}])"},
      {"hotword_get_stats", "hotword.stats",
       R"({"last_updated":"2026-01-01T00:00:00Z","version_hash":"ab12","sources":["generic","ja"],"total_entries":42,"x":1})",
       R"({"total_entries":42,"sources":["generic","ja"],"version_hash":"ab12","last_updated":"2026-01-01T00:00:00Z"})"},
      {"hotword_get_dir", "hotword.dict_dir", R"("/data/kavrel/hotwords")", R"("/data/kavrel/hotwords")"},
      {"hotword_reload", "hotword.reload", "true", "null"},
  };
  for (const auto& row : rows) {
    engine_->script(row.op, Value::parse(row.reply));
    const auto seen = call(row.command);
    EXPECT_EQ(seen.answer.json, row.written) << row.command << " " << row.reply;
  }
  // hotword_reload only re-reads: no refresh.
  for (const auto& op : engine_->ops()) EXPECT_NE(op, "asr.refresh_biasing");
}

TEST_F(HotwordCommands, ScriptedRepliesOfAnotherShapeAreUnexpected) {
  struct Row {
    const char* command;
    const char* op;
    const char* reply;
    const char* error;
  } rows[] = {
      {"hotword_get_stats", "hotword.stats", R"({"total_entries":1,"sources":[],"last_updated":"t"})",
       "hotword.stats: unexpected reply: missing field `version_hash`"},
      {"hotword_get_stats", "hotword.stats", R"({"total_entries":-1,"sources":[],"version_hash":"a","last_updated":"t"})",
       "hotword.stats: unexpected reply: "},
      {"hotword_get_user", "hotword.user_list", R"({"id":"a"})",
       "hotword.user_list: unexpected reply: invalid type: map, expected a sequence"},
      {"hotword_get_user", "hotword.user_list", R"([{"id":"a","phrase":"gg","created_at":"t"}])",
       "hotword.user_list: unexpected reply: missing field `updated_at`"},
      {"hotword_get_dir", "hotword.dict_dir", "null", "hotword.dict_dir: unexpected reply: "},
      {"hotword_clear_user", "hotword.user_clear", R"("ok")", "hotword.user_clear: unexpected reply: "},
      {"custom_vocabulary_status", "hotword.user_status", R"({"accurate_mode":true,"count":1,"max":10})",
       "hotword.user_status: unexpected reply: missing field `uncovered_languages`"},
  };
  for (const auto& row : rows) {
    engine_->script(row.op, Value::parse(row.reply));
    const auto text = rejected_text(call(row.command).answer);
    EXPECT_TRUE(text.starts_with(row.error)) << row.command << " " << row.reply << " -> " << text;
  }
  // A clearing whose reply could not be read is no success: no refresh.
  for (const auto& op : engine_->ops()) EXPECT_NE(op, "asr.refresh_biasing");
}

TEST_F(HotwordCommands, ScriptedVocabularyStatusSendsBothConfiguredLanguages) {
  {
    std::unique_lock held(state_->config_lock);
    state_->config.languages.mic_language = "ja";
    state_->config.languages.desktop_language = "";
  }
  engine_->script("hotword.user_status",
                  Value::parse(R"({"accurate_mode":true,"uncovered_languages":["ja"],"count":3,"max":10,"x":0})"));
  const auto seen = call("custom_vocabulary_status");
  EXPECT_EQ(seen.answer.json, R"({"accurate_mode":true,"uncovered_languages":["ja"],"count":3,"max":10})");
  // The standard-mode question went to the real engine; its answer is what was sent.
  const auto standard = last_args("asr.standard_enabled");
  EXPECT_TRUE(standard["settings"].is_object()) << standard.dump();
  const auto status_args = last_args("hotword.user_status");
  EXPECT_EQ(status_args["languages"], Value::parse(R"(["ja",""])"));
  ASSERT_TRUE(status_args["accurate_mode"].is_boolean());

  // A failed question counts as "not available".
  engine_->script("asr.standard_enabled", std::unexpected(ops::OpError::engine("no decoder")));
  call("custom_vocabulary_status");
  EXPECT_EQ(last_args("hotword.user_status")["accurate_mode"], false);
  engine_->script("asr.standard_enabled", Value::parse(R"({"enabled":true})"));
  call("custom_vocabulary_status");
  EXPECT_EQ(last_args("hotword.user_status")["accurate_mode"], true);
}

TEST_F(HotwordCommands, BadArgumentsAreRefusedBeforeAnyOperation) {
  struct Row {
    const char* command;
    const char* payload;
    const char* error;
  } rows[] = {
      {"hotword_remove_user", "{}",
       "invalid args `id` for command `hotword_remove_user`: command hotword_remove_user missing required key id"},
      {"hotword_add_user", R"({"phrase":"gg","keepUntranslated":"yes"})",
       "invalid args `keepUntranslated` for command `hotword_add_user`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"hotword_add_user", R"({"phrase":7})",
       "invalid args `phrase` for command `hotword_add_user`: invalid type: integer `7`, expected a string"},
      {"hotword_add_user", R"({"phrase":"gg","translation":["a"]})",
       "invalid args `translation` for command `hotword_add_user`: invalid type: sequence, expected a string"},
      // The keys are read in order: "id" before "phrase".
      {"hotword_update_user", R"({"phrase":1})",
       "invalid args `id` for command `hotword_update_user`: command hotword_update_user missing required key id"},
      {"hotword_update_user", R"({"id":"w1"})",
       "invalid args `phrase` for command `hotword_update_user`: command hotword_update_user missing required key "
       "phrase"},
  };
  for (const auto& row : rows) {
    const auto seen = call(row.command, row.payload);
    EXPECT_EQ(rejected_text(seen.answer), row.error) << row.command << " " << row.payload;
    EXPECT_EQ(seen.answers, 1U);
  }
  EXPECT_TRUE(engine_->ops().empty());
}

TEST_F(HotwordCommands, ScriptedOpenDirShowsAnExistingFolderOnly) {
  auto dir = kavrel::testing::TempDir::create();
  ASSERT_TRUE(dir.has_value());
  engine_->script("hotword.dict_dir", Value(dir->path().string()));
  EXPECT_EQ(call("hotword_open_dir").answer.json, "null");
  ASSERT_EQ(opener_->opened_paths.size(), 1U);
  EXPECT_EQ(opener_->opened_paths[0], dir->path().lexically_normal());

  // Not there (yet): nothing to show, and the page is not told.
  engine_->script("hotword.dict_dir", Value((dir->path() / "missing").string()));
  EXPECT_EQ(call("hotword_open_dir").answer.json, "null");
  EXPECT_EQ(opener_->opened_paths.size(), 1U);

  // A relative path is never handed to the desktop.
  engine_->script("hotword.dict_dir", Value("hotwords"));
  EXPECT_EQ(rejected_text(call("hotword_open_dir").answer), "Failed to open directory: not an absolute path: hotwords");
  EXPECT_EQ(opener_->opened_paths.size(), 1U);

  opener_ = nullptr;
  install();
  engine_->script("hotword.dict_dir", Value(dir->path().string()));
  EXPECT_EQ(rejected_text(call("hotword_open_dir").answer),
            "Failed to open directory: this desktop has no file manager opener");
}

TEST(HotwordCommandsNoContext, AnswerThatTheServiceIsNotAvailable) {
  engine::uninstall_engine_commands();
  auto rt = runtime::Runtime::create(ec::testing::app_runtime_options("hotword-rt", 1));
  std::shared_ptr<runtime::Runtime> runtime(std::move(*rt));
  Handler handler({.runtime = runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  testing::Probe probe;
  ASSERT_TRUE(handler.invoke_handler(probe.json("hotword_get_stats", "{}")));
  EXPECT_EQ(rejected_text(probe.wait()),
            "hotword_get_stats: the translation and engine commands service is not available in this build");
}

}  // namespace kavrel::commands::hotword_commands_test
