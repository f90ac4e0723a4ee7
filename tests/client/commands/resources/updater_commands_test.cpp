// The updater commands through the command handler: the check refused without
// the self-updater or answering its error, the channel switch with its events,
// and the distribution.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/commands/dispatch/handler.h"
#include "client/commands/resources/updater_commands.h"
#include "client/obs_bridge/broker.h"
#include "client/updater/install_id.h"
#include "tests/support/common/captured_log.h"
#include "client/updater/standalone.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"
#include "tests/client/shell/fake_app.h"
#include "tests/support/common/temp_dir.h"

namespace {

namespace cmd = kavrel::commands;
namespace sa = kavrel::client::updater::standalone;

// Tests start with no updater commands installed, so each one can first ask what a copy without
// the updater answers. Installing env_ is a separate step, taken by the tests that need it.
class UpdaterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    kavrel::runtime::RuntimeOptions options;
    options.name = "updater-cmd-test";
    options.worker_threads = 2;
    runtime_ = std::move(kavrel::runtime::Runtime::create(std::move(options)).value());
    handler_.emplace(cmd::Services{.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    env_->app = &app_;
    env_->state = &state_;
    env_->current_version = "0.19.2";
    env_->feed_base = "https://updates.example.kavrel.test";
    env_->data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir_.path(); };
    // Runs the task on the caller's thread before returning, so work handed to spawn has sent its
    // events by the time spawn is done, and tests can count them without polling.
    env_->spawn = [](std::function<void()> task) { task(); };
  }
  // The installed environment outlasts a single handler, and env_ holds plain pointers to app_ and
  // state_. Clearing it here, while both still exist, keeps the next test from starting with a
  // dead fixture's environment.
  void TearDown() override { cmd::updater::install_updater_commands(nullptr); }

  // Each question gets its own probe, and wait() blocks until that probe has its answer, so
  // commands run strictly one after another.
  cmd::Answer ask(const char* command, const char* args = "{}") {
    cmd::testing::Probe probe;
    EXPECT_TRUE(handler_->invoke_handler(probe.json(command, args)));
    return probe.wait();
  }
  // Payloads stay raw JSON text in the order they were sent: a string payload keeps its quotes,
  // and an empty one is the word null.
  std::vector<std::string> sent(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : app_.events) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the handler goes before the runtime whose plain
  // pointer it was given, and the folder goes last.
  kavrel::testing::TempDir dir_ = kavrel::testing::TempDir::create("updater-cmd-").value();
  std::unique_ptr<kavrel::runtime::Runtime> runtime_;
  std::optional<cmd::Handler> handler_;
  kavrel::client::testing::FakeApp app_;
  kavrel::client::updater::UpdaterState state_;
  std::shared_ptr<sa::Environment> env_ = std::make_shared<sa::Environment>();
};

TEST_F(UpdaterCommands, CheckNowAnswersWhetherTheCheckRan) {
  EXPECT_EQ(ask("updater_check_now").json, R"("updater not available on this distribution")");
  cmd::updater::install_updater_commands(env_);  // no signing key: no check can work
  const auto answer = ask("updater_check_now");
  EXPECT_EQ(answer.kind, cmd::Answer::Kind::Rejected);
  EXPECT_EQ(answer.json, R"("this build trusts no update-signing key, so it cannot check for updates")");
  EXPECT_TRUE(app_.events.empty());  // nothing was checked
  // env_ is shared with the installed commands, so the new key takes effect without installing
  // again.
  env_->pubkey = "not a key";  // a key that cannot be read: the check runs and fails with its reason
  const auto broken = ask("updater_check_now");
  EXPECT_EQ(broken.kind, cmd::Answer::Kind::Rejected);
  EXPECT_TRUE(broken.json.starts_with(R"("update check failed: building updater: )")) << broken.json;
  ASSERT_FALSE(app_.events.empty());
  EXPECT_EQ(nlohmann::json::parse(app_.events.front().payload)["kind"], "checking");
  // A failed check still ends in "idle", so a listener is not left showing "checking".
  EXPECT_EQ(nlohmann::json::parse(app_.events.back().payload)["kind"], "idle");
}

TEST_F(UpdaterCommands, AChannelSwitchIsStoredAnnouncedAndDropsTheOldChannelsPackage) {
  env_->pubkey = "not a key";  // a build with a key: the switch is followed by a check
  cmd::updater::install_updater_commands(env_);
  EXPECT_EQ(ask("updater_get_channel").json, R"("stable")");
  // Stands for a package fetched from the old channel. The switch must drop it, or an update from
  // stable could be installed after the user chose beta.
  state_.staged = kavrel::client::updater::StagedUpdate{};
  EXPECT_EQ(ask("updater_set_channel", R"({"channel":"beta"})").json, "null");
  EXPECT_EQ(ask("updater_get_channel").json, R"("beta")");
  EXPECT_FALSE(state_.staged);
  // The first real switch moves the counter from 0 to 1.
  EXPECT_EQ(state_.generation.load(), 1u);
  EXPECT_EQ(sent("updater:channel-changed"), std::vector<std::string>{R"("beta")"});
  // Going from stable to beta leaves nothing to wait for, so the payload is null; the way back,
  // further down, carries an object.
  EXPECT_EQ(sent("updater:pending-channel-switch"), std::vector<std::string>{"null"});
  EXPECT_EQ(sent("updater:status-changed").size(), 2u);  // the post-switch check: checking, idle

  app_.events.clear();
  // The name is matched without regard to case: "Stable" is taken as "stable" and is reported that
  // way in the event.
  EXPECT_EQ(ask("updater_set_channel", R"({"channel":"Stable"})").json, "null");
  ASSERT_EQ(sent("updater:pending-channel-switch").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent("updater:pending-channel-switch")[0]),
            nlohmann::json({{"from", "beta"}, {"to", "stable"}, {"waitingFor", "0.19.2"}}));

  app_.events.clear();
  EXPECT_EQ(ask("updater_set_channel", R"({"channel":"stable"})").json, "null");  // unchanged: nothing sent
  EXPECT_TRUE(app_.events.empty());
  // The refusal quotes the lowercased name, not the "Nightly" that was sent.
  EXPECT_EQ(ask("updater_set_channel", R"({"channel":"Nightly"})").json, R"("unknown update channel: nightly")");
}

TEST_F(UpdaterCommands, TheDistributionOfThisCopyIsStandalone) {
  EXPECT_EQ(ask("get_distribution").json, R"("standalone")");
  // Whether the build trusts an update-signing key: unknown before the updater is set up.
  const std::pair<std::optional<std::string>, nlohmann::json> cases[] = {
      {std::nullopt, nullptr}, {"", false}, {"a key", true}};
  // The case without a key has to come first: once a later case installs the environment, it stays
  // installed until TearDown. An empty key then reads as false, and any other text as true, since
  // the key is not parsed here.
  for (const auto& [key, trusted] : cases) {
    if (key) {
      env_->pubkey = *key;
      cmd::updater::install_updater_commands(env_);
    }
    EXPECT_EQ(nlohmann::json::parse(ask("updater_get_distribution").json),
              nlohmann::json({{"distribution", "standalone"}, {"updaterEnabled", true}, {"updateKey", trusted}}))
        << key.value_or("(not set up)");
  }
}

TEST(UiLanguageTag, NormalisesToThePrimaryCodeOrTraditionalChinese) {
  // Blanks are trimmed, "_" counts as "-", and case is ignored. For zh a script subtag outranks
  // the region: zh-Hant-CN stays traditional, while zh-Hans-TW becomes plain zh. With no script,
  // TW and HK mean traditional.
  const std::pair<const char*, const char*> good[] = {
      {"en-US", "en"},      {"pt_BR", "pt"},      {"zh-TW", "zh-Hant"}, {"zh_hk", "zh-Hant"},
      {"zh-Hant-CN", "zh-Hant"}, {"zh-Hans-TW", "zh"}, {"zh-CN", "zh"}, {" en", "en"}, {"DE", "de"}};
  for (const auto& [tag, code] : good) EXPECT_EQ(cmd::updater::normalize_ui_language(tag), code) << tag;
  // The message quotes just the part before the first separator, so "abcdefghi-x" is refused as
  // "abcdefghi".
  const std::pair<const char*, const char*> bad[] = {
      {"123", R"(invalid ui language tag: "123")"},
      {"", R"(invalid ui language tag: "")"},
      {"abcdefghi-x", R"(invalid ui language tag: "abcdefghi")"}};
  for (const auto& [tag, text] : bad) EXPECT_EQ(cmd::updater::normalize_ui_language(tag).error(), text) << tag;
}

TEST_F(UpdaterCommands, TheUiLanguageIsToldAndStoredOnlyWhenItChanges) {
  cmd::updater::install_updater_commands(env_);
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  EXPECT_EQ(ask("updater_set_ui_language", R"({"lang":"pt_BR"})").json, "null");
  EXPECT_EQ(kavrel::client::install_id::read(dir_.path())->ui_language, "pt");
  // The broker keeps the last value under this name, so a reader that comes later can still fetch
  // it.
  EXPECT_EQ(kavrel::client::obs_bridge::broker::snapshot("ui-language-resolved"), R"({"uiLanguage":"pt"})");
  EXPECT_TRUE(log.contains("ui language persisted for updater overlay"));

  const auto file = dir_.path() / kavrel::client::install_id::kFileName;
  const auto written = std::filesystem::last_write_time(file);
  kavrel::testing::CapturedLog again(kavrel::log::Level::info);
  // pt-PT and the earlier pt_BR both shorten to "pt", so this call succeeds with nothing to store.
  // The unchanged file time and the silent log check that from two sides.
  EXPECT_EQ(ask("updater_set_ui_language", R"({"lang":"pt-PT"})").json, "null");
  EXPECT_EQ(std::filesystem::last_write_time(file), written) << "the same code is not written again";
  EXPECT_FALSE(again.contains("ui language"));

  const auto refused = ask("updater_set_ui_language", R"({"lang":"12"})");
  EXPECT_EQ(refused.kind, cmd::Answer::Kind::Rejected);
  // The message itself contains quotes, which are escaped once more because the answer is JSON
  // text.
  EXPECT_EQ(refused.json, R"("invalid ui language tag: \"12\"")");
}

TEST_F(UpdaterCommands, AScriptErrorWithoutCrashReportingAndTheSteamPageOfAStandaloneCopy) {
  EXPECT_EQ(ask("updater_report_js_error", R"({"message":"TypeError: x","stack":"at a.js:1"})").json, "null");
  // The stack may be left out, but the message may not: the empty object below is rejected.
  EXPECT_EQ(ask("updater_report_js_error", R"({"message":"TypeError: x"})").json, "null");
  EXPECT_EQ(ask("updater_report_js_error", "{}").kind, cmd::Answer::Kind::Rejected);
  EXPECT_EQ(ask("updater_open_steam_page").json, R"("not a Steam distribution")");
}

}  // namespace
