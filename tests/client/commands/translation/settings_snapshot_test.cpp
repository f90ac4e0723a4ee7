// The settings pushes into the engine: the arguments each one sends (the whole
// snapshot, keys in byte order), the warnings of a refused push, and that a
// push which failed, or found no engine while it was being re-created, is sent
// again with the next change instead of being lost.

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
#include "client/commands/translation/settings_snapshot.h"
#include "client/engine_client/engine_ops.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"
#include "client/commands/dispatch/handler.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::commands::settings_snapshot_test {

namespace ec = kavrel::client::engine_client;
namespace ss = kavrel::commands::settings_snapshot;
using json::Value;

// Answers every operation with true unless a test scripted another answer.
class ScriptedEngine : public ec::EngineOps {
 public:
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    bool hold = false;
    {
      std::lock_guard lock(m_);
      sent_.push_back({op, args.dump()});
      hold = op == held_;
    }
    seen_.notify_one();
    if (hold) co_await release_.notified();
    std::lock_guard lock(m_);
    if (auto it = script_.find(op); it != script_.end()) co_return it->second;
    co_return Value(true);
  }
  // `op` is answered only after release().
  void hold(std::string op) {
    std::lock_guard lock(m_);
    held_ = std::move(op);
  }
  void release() { release_.notify_one(); }
  // Waits until `op` was sent.
  bool wait_sent(const std::string& op) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& o : ops())
        if (o == op) return true;
      (void)seen_.wait(std::chrono::milliseconds(50));
    }
    return false;
  }
  void script(const std::string& op, ec::OpResult result) {
    std::lock_guard lock(m_);
    script_.insert_or_assign(op, std::move(result));
  }
  void answer_normally(const std::string& op) {
    std::lock_guard lock(m_);
    script_.erase(op);
  }
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard lock(m_);
    return sent_;
  }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (auto& s : sent()) out.push_back(s.first);
    return out;
  }
  void clear() {
    std::lock_guard lock(m_);
    sent_.clear();
  }

 private:
  std::mutex m_;
  std::map<std::string, ec::OpResult> script_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::string held_;
  runtime::Notify release_;
  runtime::Notify seen_;
};

// The snapshot of the fixture's settings, as the engine receives it.
constexpr const char* kSettings =
    R"({"languages":{"conversation_mode":false,"desktop_language":"ko","enabled_languages":[],"mic_language":"ja",)"
    R"("multi_language_enabled":true,"native":"en","recognition_languages":[]},"models":{"asr_backend":"sherpa-local",)"
    R"("asr_mode":"standard","asr_model_id":"","mt_model_id":"madlad400-int4-awq"}})";

class SettingsPushes : public ::testing::Test {
 protected:
  void SetUp() override {
    ss::forget_failed_pushes();
    runtime::RuntimeOptions ro;
    ro.name = "snapshot-test";
    ro.worker_threads = 2;
    runtime_ = std::shared_ptr<runtime::Runtime>(runtime::Runtime::create(std::move(ro)).value().release());
    state_ = std::make_shared<client::AppState>();
    auto& c = state_->config;
    c.languages.native = "en";
    c.languages.mic_language = "ja";
    c.languages.desktop_language = "ko";
    c.languages.enabled_languages.clear();
    c.languages.recognition_languages.clear();
    c.languages.multi_language_enabled = true;
    c.languages.game_language = "fr";  // never part of the snapshot
    c.models.asr_model_id = "";        // an empty text is sent as it is
  }
  void TearDown() override { ss::forget_failed_pushes(); }

  ss::Context context(bool with_engine = true) {
    auto ctx = std::make_shared<engine::EngineCommandContext>();
    ctx->state = state_;
    if (with_engine) ctx->engine = engine_;
    return ctx;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task)).value();
  }
  void run(boost::asio::awaitable<void> task) { ASSERT_TRUE(runtime_->block_on(std::move(task))); }

  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<client::AppState> state_;
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
};

std::string with_settings(const std::string& head) { return head + kSettings + "}"; }

TEST_F(SettingsPushes, EachPushSendsTheWholeSnapshotAndAWarningWhenRefused) {
  struct Row {
    const char* name;
    std::function<boost::asio::awaitable<void>(ss::Context)> push;
    const char* op;
    std::string args;
    const char* warning;  // with the engine's refusal "<op>: busy"
  };
  const std::vector<Row> rows = {
      {"tier at sign-in", [](ss::Context c) { return ss::reevaluate_tier_with(c, "sign-in", false); },
       "session.reevaluate_tier",
       with_settings(R"({"game_id":null,"gaming":false,"notify":false,"reason":"sign-in","settings":)"),
       "[ASR-MODE] tier decision not re-run (sign-in): session.reevaluate_tier: busy"},
      {"tier with a game", [](ss::Context c) {
         return ss::reevaluate_tier_with(c, "resource manager initialized", true, std::string("g-7"));
       },
       "session.reevaluate_tier",
       with_settings(
           R"({"game_id":"g-7","gaming":true,"notify":true,"reason":"resource manager initialized","settings":)"),
       "[ASR-MODE] tier decision not re-run (resource manager initialized): session.reevaluate_tier: busy"},
      {"biasing", [](ss::Context c) { return ss::refresh_qwen_biasing(c, "user vocabulary cleared"); },
       "asr.refresh_biasing", with_settings(R"({"reason":"user vocabulary cleared","settings":)"),
       "[ASR] Qwen3-ASR biasing not refreshed (user vocabulary cleared): asr.refresh_biasing: busy"},
      {"recognition languages", [](ss::Context c) { return ss::apply_recognition_languages(c); },
       "session.apply_recognition_languages", with_settings(R"({"settings":)"),
       "[LANG-SWITCH] recognition languages not applied: session.apply_recognition_languages: busy"},
  };
  engine_->script("npc.status", Value::parse(R"({"enabled":false})"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    engine_->clear();
    engine_->answer_normally(row.op);
    run(row.push(context()));
    ASSERT_FALSE(engine_->sent().empty());
    EXPECT_EQ(engine_->sent().back().first, row.op);
    EXPECT_EQ(engine_->sent().back().second, row.args);
    EXPECT_TRUE(ss::failed_pushes().empty());

    kavrel::testing::CapturedLog log(log::Level::warn);
    engine_->script(row.op, std::unexpected(ops::OpError::not_ready(std::string(row.op) + ": busy")));
    run(row.push(context()));  // returns normally
    EXPECT_TRUE(log.contains(row.warning)) << (log.snapshot().empty() ? "" : log.snapshot().back());
    EXPECT_EQ(ss::failed_pushes(), std::vector<std::string>{row.op});
    ss::forget_failed_pushes();
  }
}

TEST_F(SettingsPushes, GamingRestsOnTheGameOrOnAFilterThatIsTrulyOn) {
  struct Row {
    const char* name;
    std::optional<ec::OpResult> status;  // none: the engine refuses "npc.status"
    std::optional<std::string> game;
    const char* head;
  };
  const std::vector<Row> rows = {
      {"no game, filter off", Value::parse(R"({"enabled":false})"), std::nullopt, R"({"game_id":null,"gaming":false)"},
      {"filter on", Value::parse(R"({"enabled":true})"), std::nullopt, R"({"game_id":null,"gaming":true)"},
      {"filter on as text", Value::parse(R"({"enabled":"true"})"), std::nullopt, R"({"game_id":null,"gaming":false)"},
      {"a reply that is no object", Value(true), std::nullopt, R"({"game_id":null,"gaming":false)"},
      {"a game while the status fails", std::nullopt, "g-1", R"({"game_id":"g-1","gaming":true)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    engine_->script("npc.status", row.status ? *row.status : std::unexpected(ops::OpError::engine("npc.status: down")));
    kavrel::testing::CapturedLog log(log::Level::warn);
    Value got = run(ss::gaming_context(context(), row.game));
    EXPECT_EQ(got.dump(), std::string(row.head) + R"(,"settings":)" + kSettings + "}");
    std::size_t warnings = 0;
    for (const auto& line : log.snapshot()) warnings += line.find("[GAMING] game.ui_status failed: npc.status: down") != std::string::npos;
    EXPECT_EQ(warnings, row.status ? 0U : 1U);
  }
}

TEST_F(SettingsPushes, AFailedPushIsSentAgainWithTheNextChange) {
  engine_->script("asr.refresh_biasing", std::unexpected(ops::OpError::not_ready("asr.refresh_biasing: busy")));
  run(ss::refresh_qwen_biasing(context(), "user vocabulary word added"));
  EXPECT_EQ(ss::failed_pushes(), std::vector<std::string>{"asr.refresh_biasing"});

  // The next change: the settings moved on, the engine takes pushes again.
  engine_->answer_normally("asr.refresh_biasing");
  {
    std::unique_lock held(state_->config_lock);
    state_->config.languages.native = "de";
  }
  engine_->clear();
  run(ss::apply_recognition_languages(context()));
  const auto sent = engine_->sent();
  ASSERT_EQ(engine_->ops(), (std::vector<std::string>{"asr.refresh_biasing", "session.apply_recognition_languages"}));
  const Value again = Value::parse(sent[0].second);
  EXPECT_EQ(again["reason"], "user vocabulary word added");
  EXPECT_EQ(again["settings"]["languages"]["native"], "de");  // the settings of now
  EXPECT_TRUE(ss::failed_pushes().empty());

  // Once through, it is not sent a third time.
  engine_->clear();
  run(ss::apply_recognition_languages(context()));
  EXPECT_EQ(engine_->ops(), std::vector<std::string>{"session.apply_recognition_languages"});

  // What failed for one application state is not sent for another.
  engine_->script("asr.refresh_biasing", std::unexpected(ops::OpError::not_ready("asr.refresh_biasing: busy")));
  run(ss::refresh_qwen_biasing(context(), "user vocabulary cleared"));
  engine_->answer_normally("asr.refresh_biasing");
  state_ = std::make_shared<client::AppState>();
  engine_->clear();
  run(ss::apply_recognition_languages(context()));
  EXPECT_EQ(engine_->ops(), std::vector<std::string>{"session.apply_recognition_languages"});
}

TEST_F(SettingsPushes, APushWithoutAnEngineIsKeptUntilTheNewEngineIsThere) {
  // While the engine is being re-created the commands' context has none.
  kavrel::testing::CapturedLog log(log::Level::warn);
  run(ss::reevaluate_tier_with(context(false), "sign-in", false));
  run(ss::apply_recognition_languages(nullptr));
  EXPECT_TRUE(log.contains("[ASR-MODE] tier decision not re-run (sign-in): the engine is not available"));
  EXPECT_TRUE(log.contains("[LANG-SWITCH] recognition languages not applied: the engine is not available"));
  EXPECT_EQ(ss::failed_pushes(),
            (std::vector<std::string>{"session.reevaluate_tier", "session.apply_recognition_languages"}));
  EXPECT_TRUE(engine_->sent().empty());

  // The new engine is installed; a command builds its gaming context for the next change.
  engine_->script("npc.status", Value::parse(R"({"enabled":false})"));
  Value built = run(ss::gaming_context(context(), std::nullopt));
  EXPECT_EQ(built["gaming"], false);
  ASSERT_EQ(engine_->ops(), (std::vector<std::string>{"npc.status", "session.reevaluate_tier",
                                                      "session.apply_recognition_languages", "npc.status"}));
  EXPECT_EQ(Value::parse(engine_->sent()[1].second)["reason"], "sign-in");
  EXPECT_TRUE(ss::failed_pushes().empty());
}

// The page's command returns to the calling thread (the main loop's, in the
// application) at once, while the engine still holds the push it made.
TEST_F(SettingsPushes, AHeldPushLeavesTheCallingThreadFree) {
  engine::EngineCommandContext ctx;
  ctx.state = state_;
  ctx.engine = engine_;
  engine::install_engine_commands(std::move(ctx));
  engine_->hold("asr.refresh_biasing");
  Handler handler({.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  testing::Probe probe;
  ASSERT_TRUE(handler.invoke_handler(probe.json("reload_hotwords_after_dictionary_change", "{}")));
  ASSERT_TRUE(engine_->wait_sent("asr.refresh_biasing"));
  EXPECT_FALSE(probe.answered_yet());
  engine_->release();
  EXPECT_EQ(probe.wait().json, "null");
  EXPECT_EQ(engine_->ops(), (std::vector<std::string>{"hotword.reload_after_change", "asr.refresh_biasing"}));
  engine::uninstall_engine_commands();
}

}  // namespace kavrel::commands::settings_snapshot_test
