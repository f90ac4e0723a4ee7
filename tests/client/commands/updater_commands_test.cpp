// "updater_check_now" through the command handler: refused without the
// self-updater, and a check that cannot run answers its error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/commands/handler.h"
#include "client/commands/updater_commands.h"
#include "client/updater/standalone.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"
#include "tests/client/shell/fake_app.h"
#include "tests/support/common/temp_dir.h"

namespace {

namespace cmd = kavrel::commands;
namespace sa = kavrel::client::updater::standalone;

TEST(UpdaterCommands, CheckNowAnswersWhetherTheCheckRan) {
  kavrel::runtime::RuntimeOptions options;
  options.name = "updater-cmd-test";
  options.worker_threads = 2;
  auto runtime = std::move(kavrel::runtime::Runtime::create(std::move(options)).value());
  cmd::Handler handler({.runtime = runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
  auto ask = [&] {
    cmd::testing::Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json("updater_check_now", "{}")));
    return probe.wait();
  };
  EXPECT_EQ(ask().json, R"("updater not available on this distribution")");

  auto dir = kavrel::testing::TempDir::create("check-now-").value();
  kavrel::client::testing::FakeApp app;
  kavrel::client::updater::UpdaterState state;
  auto env = std::make_shared<sa::Environment>();
  env->app = &app;
  env->state = &state;
  env->current_version = "0.19.2";
  env->feed_base = "https://updates.example.kavrel.test";
  env->data_dir = [&]() -> std::expected<std::filesystem::path, std::string> { return dir.path(); };
  cmd::updater::install_updater_commands(env);  // no signing key: the updater cannot be built
  const auto answer = ask();
  cmd::updater::install_updater_commands(nullptr);
  EXPECT_EQ(answer.kind, cmd::Answer::Kind::Rejected);
  EXPECT_EQ(answer.json, R"("update check failed: building updater: no update-signing public key configured")");
  ASSERT_FALSE(app.events.empty());
  EXPECT_EQ(nlohmann::json::parse(app.events.front().payload)["kind"], "checking");
  EXPECT_EQ(nlohmann::json::parse(app.events.back().payload)["kind"], "idle");
}

}  // namespace
