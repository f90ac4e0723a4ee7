// The tray commands and the start-up resource sync trigger, through the handler.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/commands/windows/absent_tray.h"
#include "client/commands/dispatch/handler.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"

namespace cmd = kavrel::commands;
namespace rt = kavrel::runtime;
using cmd::Answer;
using cmd::testing::Probe;

namespace {

class TrayCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::RuntimeOptions options;
    options.name = "cmd-test";
    options.worker_threads = 2;
    runtime_ = std::move(rt::Runtime::create(std::move(options)).value());
  }

  // Runs one call on a fresh tray and returns its answer.
  Answer call(cmd::Invocation invocation) {
    tray_ = std::make_shared<cmd::AbsentTray>();
    cmd::Handler handler({.runtime = runtime_.get(), .tray = tray_, .sync_resources_on_startup = nullptr});
    EXPECT_TRUE(handler.invoke_handler(std::move(invocation)));
    return probe_.wait();
  }
  Answer call_json(const std::string& command, const std::string& payload) {
    probe_ = Probe();
    return call(probe_.json(command, payload));
  }

  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<cmd::AbsentTray> tray_;
  Probe probe_;
};

// The rejection's JSON string.
std::string rejection(const char* key, const char* command, const std::string& reason) {
  std::string text = "invalid args `" + std::string(key) + "` for command `" + command + "`: " + reason;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

TEST_F(TrayCommands, SyncStateDecodesThePayload) {
  struct Case {
    const char* payload;
    kavrel::client::tray::TraySyncPayload pushed;
  };
  kavrel::client::tray::TraySyncPayload running;
  running.is_running = true;
  running.partner_language = "DE";  // the tray lower-cases; the command hands it on as sent
  running.last_error = "";
  kavrel::client::tray::TraySyncPayload tooltip;
  tooltip.tooltip = "second";
  const Case cases[] = {
      {R"({"payload": {}})", {}},
      // null is not given; unknown keys are ignored, also at the top level ("state" too).
      {R"({"payload": {"micMuted": null, "isRunning": true, "partnerLanguage": "DE", "lastError": "", "x": [1]},
           "state": 5})",
       running},
      // A top-level key given twice: the last value counts.
      {R"({"payload": {"tooltip": "first"}, "payload": {"tooltip": "second"}})", tooltip},
  };
  for (const auto& c : cases) {
    const Answer answer = call_json("tray_sync_state", c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Resolved) << c.payload << " " << answer.json;
    // A build without a tray says so to the page.
    EXPECT_EQ(answer.json, R"({"trayShown":false})");
    ASSERT_TRUE(tray_->last_state().has_value()) << c.payload;
    EXPECT_EQ(*tray_->last_state(), c.pushed) << c.payload;
  }
}

TEST_F(TrayCommands, SyncStateRejectsWhatDoesNotDecodeAndLeavesTheTrayAlone) {
  const std::string missing = "command tray_sync_state missing required key payload";
  struct Case {
    const char* payload;
    std::string reason;
  };
  const Case cases[] = {
      {"{}", missing},
      {R"({"Payload": {}})", missing},
      {"[]", missing},  // a payload that is no object has no keys
      {"7", missing},
      {"", missing},
      {R"({"payload": {"isRunning": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"payload": {"lastError": "a", "lastError": "b"}})", "duplicate field `lastError`"},
      {R"({"payload": "x"})", "invalid type: string \"x\", expected struct TraySyncPayload"},
      {R"({"payload": null})", "invalid type: null, expected struct TraySyncPayload"},
      {R"({"payload": {"tooltip": 3}})", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    const Answer answer = call_json("tray_sync_state", c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected) << c.payload;
    EXPECT_EQ(answer.json, rejection("payload", "tray_sync_state", c.reason)) << c.payload;
    EXPECT_FALSE(tray_->last_state().has_value()) << c.payload;
  }

  // Not JSON at all: rejected with the reader's description, never a crash.
  const Answer broken = call_json("tray_sync_state", R"({"payload": {)");
  EXPECT_EQ(broken.kind, Answer::Kind::Rejected);
  EXPECT_TRUE(broken.json.starts_with("\"invalid args `payload` for command `tray_sync_state`: ")) << broken.json;

  probe_ = Probe();
  const Answer bytes = call(probe_.bytes("tray_sync_state", {'{', '}'}));
  EXPECT_EQ(bytes.json,
            rejection("payload", "tray_sync_state",
                      "command tray_sync_state expected a value for key payload but the IPC call used a bytes payload"));
  EXPECT_FALSE(tray_->last_state().has_value());
}

// The page sends its state on every change, often several at once (ready, then
// running): the tray must end on the last one sent, not on whichever call a
// worker happened to finish last.
TEST_F(TrayCommands, PushesReachTheTrayInTheOrderThePageSentThem) {
  struct Recorder final : kavrel::client::tray::TraySink {
    std::mutex m;
    std::vector<std::string> seen;
    void push_state(kavrel::client::tray::TraySyncPayload state) override {
      std::lock_guard g(m);
      seen.push_back(state.tooltip.value_or("?"));
    }
    void push_labels(kavrel::client::tray::TrayLabels labels) override {
      std::lock_guard g(m);
      seen.push_back(labels.quit.value_or("?"));
    }
    bool shown() const override { return true; }
  };
  auto recorder = std::make_shared<Recorder>();
  cmd::Handler handler({.runtime = runtime_.get(), .tray = recorder, .sync_resources_on_startup = nullptr});
  constexpr int kCalls = 300;
  std::vector<Probe> probes(kCalls);
  std::vector<std::string> sent;
  for (int i = 0; i < kCalls; ++i) {
    sent.push_back(std::to_string(i));
    // Labels and states share the one order.
    const bool labels = i % 7 == 3;
    ASSERT_TRUE(handler.invoke_handler(
        labels ? probes[i].json("tray_set_labels", R"({"labels": {"quit": ")" + sent.back() + R"("}})")
               : probes[i].json("tray_sync_state", R"({"payload": {"tooltip": ")" + sent.back() + R"("}})")));
  }
  for (auto& probe : probes) EXPECT_EQ(probe.wait().kind, Answer::Kind::Resolved);
  std::lock_guard g(recorder->m);
  EXPECT_EQ(recorder->seen, sent);
}

TEST_F(TrayCommands, SetLabels) {
  const Answer answer = call_json(
      "tray_set_labels",
      R"({"labels": {"start": "", "partnerLanguages": {"de": "Deutsch", "ja": "日本語"}, "about": null,
                     "updatesManagedBySteam": "Steam"}})");
  EXPECT_EQ(answer.kind, Answer::Kind::Resolved);
  EXPECT_EQ(answer.json, "null");
  ASSERT_TRUE(tray_->last_labels().has_value());
  kavrel::client::tray::TrayLabels expected;
  expected.start = "";  // an empty label is a label
  expected.partner_languages = std::map<std::string, std::string>{{"de", "Deutsch"}, {"ja", "日本語"}};
  expected.updates_managed_by_steam = "Steam";
  EXPECT_EQ(*tray_->last_labels(), expected);

  struct Case {
    const char* payload;
    std::string reason;
  };
  const Case bad[] = {
      {R"({"payload": {}})", "command tray_set_labels missing required key labels"},
      {R"({"labels": {"partnerLanguages": {"de": 5}}})", "invalid type: integer `5`, expected a string"},
      {R"({"labels": {"quit": "Q", "quit": "Q"}})", "duplicate field `quit`"},
      {R"({"labels": 5})", "invalid type: integer `5`, expected struct TrayLabels"},
  };
  for (const auto& c : bad) {
    const Answer rejected = call_json("tray_set_labels", c.payload);
    EXPECT_EQ(rejected.kind, Answer::Kind::Rejected) << c.payload;
    EXPECT_EQ(rejected.json, rejection("labels", "tray_set_labels", c.reason)) << c.payload;
    EXPECT_FALSE(tray_->last_labels().has_value());
  }
}

TEST_F(TrayCommands, StartupSyncReachesTheEngineThroughItsFunction) {
  struct Case {
    const char* name;
    cmd::StartupResourceSync sync;
    Answer::Kind kind;
    std::string json;
  };
  const Case cases[] = {
      {"not joined", nullptr, Answer::Kind::Rejected,
       R"("sync_resources_on_startup: the translation and engine commands service is not available in this build")"},
      {"succeeds", [](cmd::StartupSyncDone done) { done({}); }, Answer::Kind::Resolved, "null"},
      {"fails", [](cmd::StartupSyncDone done) { done(std::unexpected(std::string("manifest \"sync\" failed"))); },
       Answer::Kind::Rejected, R"("manifest \"sync\" failed")"},
      {"finishes on its own thread",
       [](cmd::StartupSyncDone done) { std::thread([d = std::move(done)]() mutable { d({}); }).detach(); },
       Answer::Kind::Resolved, "null"},
      {"drops its completion", [](cmd::StartupSyncDone) {}, Answer::Kind::Rejected,
       R"("the start-up resource sync ended without a result")"},
  };
  for (const auto& c : cases) {
    cmd::Handler handler({.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = c.sync});
    Probe probe;
    // The command reads no argument: a bytes payload changes nothing.
    ASSERT_TRUE(handler.invoke_handler(probe.bytes("sync_resources_on_startup", {1})));
    const Answer answer = probe.wait();
    EXPECT_EQ(answer.kind, c.kind) << c.name;
    EXPECT_EQ(answer.json, c.json) << c.name;
    EXPECT_EQ(probe.count(), 1u) << c.name;
  }
}
