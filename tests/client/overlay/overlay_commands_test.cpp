// The overlay, quit and game-bar commands through the command handler: their
// arguments, their replies and the window work carried to the main loop (this
// thread, which pumps the scripted host while it waits).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/app_handle/webview_app_handle.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/windows/overlay_commands.h"
#include "client/overlay/restore_state.h"
#include "core/runtime/runtime.h"
#include "platform/shell/fake_host.h"
#include "tests/client/commands/probe.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::commands {
namespace {

using platform::shell::FakeHost;

class OverlayCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    client::overlay_restore::reset();
    runtime::RuntimeOptions options;
    options.name = "overlay-cmd";
    options.worker_threads = 2;
    runtime_ = std::move(runtime::Runtime::create(std::move(options)).value());
    app_ = std::make_shared<client::WebviewAppHandle>(host_, *runtime_);
    platform::shell::WindowSpec overlay;
    overlay.label = "overlay";
    overlay.visible = false;
    overlay.position = platform::shell::Position{10, 10};
    overlay.size = {800, 240};
    ASSERT_TRUE(host_.create_window(overlay));
    host_.set_monitors({platform::shell::Monitor{"one", {0, 0}, {2560, 1440}, 1.0, true}});
    overlay::install_overlay_commands({app_, visible_, {}});
  }
  void TearDown() override {
    overlay::uninstall_overlay_commands();
    client::overlay_restore::reset();
  }

  // One call; the host's queue is worked off here until the answer comes.
  Answer call(const std::string& command, const std::string& payload = "{}") {
    testing::Probe probe;
    Handler handler({.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!probe.answered_yet() && std::chrono::steady_clock::now() < deadline) {
      host_.run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(probe.answered_yet()) << command;
    return probe.answered_yet() ? probe.wait() : Answer{};
  }

  FakeHost host_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<client::WebviewAppHandle> app_;
  std::shared_ptr<std::atomic<bool>> visible_ = std::make_shared<std::atomic<bool>>(false);
};

constexpr auto kOk = Answer::Kind::Resolved;
constexpr auto kNo = Answer::Kind::Rejected;

TEST_F(OverlayCommands, TheOverlayIsShownPlacedReportedAndHidden) {
  struct Step {
    std::string command;
    std::string payload;
    Answer::Kind kind;
    std::string json;
  };
  const Step steps[] = {
      {"get_overlay_visible", "{}", kOk, "false"},
      {"show_overlay", "{}", kOk, "null"},
      {"get_overlay_visible", "{}", kOk, "true"},
      {"position_overlay_preset", R"({"position":"center","monitorIndex":null})", kOk, "null"},
      {"get_overlay_position", "{}", kOk, "[880,600,800,240]"},
      {"position_overlay_preset", R"({"position":"top-left","monitorIndex":1})", kNo, R"("Monitor not found")"},
      {"position_overlay_preset", R"({"position":"Center"})", kNo, R"("Unknown position: Center")"},
      {"set_overlay_position", R"({"x":-1900,"y":40})", kOk, "null"},
      {"set_overlay_size", R"({"width":640,"height":200})", kOk, "null"},
      {"get_overlay_position", "{}", kOk, "[-1900,40,640,200]"},
      {"hide_overlay", R"({"reason":null})", kOk, "null"},
      {"get_overlay_visible", "{}", kOk, "false"},
      // The flag is the application's belief only.
      {"set_overlay_visible", R"({"visible":true})", kOk, "null"},
      {"get_overlay_visible", "{}", kOk, "true"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command + " " + s.payload);
    auto answer = call(s.command, s.payload);
    EXPECT_EQ(answer.kind, s.kind);
    EXPECT_EQ(answer.json, s.json);
  }
  EXPECT_FALSE(host_.window("overlay")->visible);
}

TEST_F(OverlayCommands, ArgumentsOfTheWrongShapeAreRefusedBeforeTheWindowMoves) {
  const std::pair<std::string, std::string> calls[] = {
      {"set_overlay_size", R"({"width":-1,"height":200})"},
      {"set_overlay_size", R"({"width":1.5,"height":200})"},
      {"set_overlay_position", R"({"x":3000000000,"y":0})"},
      {"set_overlay_position", R"({"y":0})"},
      {"position_overlay_preset", R"({"position":"center","monitorIndex":-1})"},
      {"position_overlay_preset", R"({})"},
      {"set_overlay_visible", R"({"visible":"yes"})"},
      {"hide_overlay", R"({"reason":5})"},
  };
  for (const auto& [command, payload] : calls) {
    SCOPED_TRACE(command + " " + payload);
    auto answer = call(command, payload);
    EXPECT_EQ(answer.kind, kNo);
    EXPECT_NE(answer.json.find("invalid args"), std::string::npos) << answer.json;
  }
  EXPECT_EQ(host_.window("overlay")->spec.position, (platform::shell::Position{10, 10}));
  EXPECT_EQ(host_.window("overlay")->spec.size, (platform::shell::Size{800, 240}));
}

TEST_F(OverlayCommands, QuitAsksTheShellToExitWithZero) {
  std::vector<std::optional<int>> requested;
  platform::shell::HostConfig config;
  config.on_run_event = [&](platform::shell::Host&, platform::shell::RunEvent& e) {
    if (e.kind() == platform::shell::RunEvent::Kind::ExitRequested) requested.push_back(e.code());
  };
  ASSERT_TRUE(host_.start(std::move(config)));
  ::kavrel::testing::CapturedLog log(log::Level::info);
  auto answer = call("quit_app");
  EXPECT_EQ(answer.kind, kOk);
  EXPECT_EQ(answer.json, "null");
  host_.run_pending();
  // The run-event handler (and with it the exit work) sees the request with code 0.
  EXPECT_EQ(requested, (std::vector<std::optional<int>>{0}));
  EXPECT_EQ(host_.exit_status(), 0);
  EXPECT_TRUE(log.contains("Quit requested from frontend"));
}

TEST_F(OverlayCommands, TheGameBarIsAbsentOnThisDesktop) {
  const std::string only = R"("Xbox Game Bar is only available on Windows")";
  const std::tuple<std::string, Answer::Kind, std::string> calls[] = {
      {"gamebar_get_status", kOk, R"({"supported":false,"widgetInstalled":false,"widgetVersion":null,"widgets":[]})"},
      {"gamebar_open_widget", kNo, only},
      {"gamebar_widget_takes_over", kOk, "false"},
      {"gamebar_open_widget_store", kNo, only},
      {"gamebar_open_settings", kNo, only},
      {"gamebar_open_store", kNo, only},
  };
  for (const auto& [command, kind, json] : calls) {
    SCOPED_TRACE(command);
    auto answer = call(command);
    EXPECT_EQ(answer.kind, kind);
    EXPECT_EQ(answer.json, json);
  }
}

TEST_F(OverlayCommands, WithoutTheirServicesTheCommandsSaySo) {
  overlay::uninstall_overlay_commands();
  for (const char* command : {"show_overlay", "get_overlay_visible", "get_overlay_position", "quit_app"}) {
    SCOPED_TRACE(command);
    auto answer = call(command);
    EXPECT_EQ(answer.kind, kNo);
    EXPECT_EQ(answer.json, "\"" + std::string(command) +
                               ": the overlay, tray, hotkeys and obs bridge service is not available in this build\"");
  }
  EXPECT_FALSE(host_.exit_status());
}

}  // namespace
}  // namespace kavrel::commands
