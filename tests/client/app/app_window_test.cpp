// The real application under a virtual display: its main window, the page's
// bridge, an engine event on its way to the page, a page's event reaching
// another window's page, a second launch with a deep link, and a quit that
// runs the exit work.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/client/app/app_process.h"
#include "tests/platform/shell/control_client.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using kavrel::testing::slurp;
using kavrel::testing::wait_exit;

class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("kavrel-app-");
    ASSERT_TRUE(created) << created.error();
    tmp_.emplace(std::move(*created));
    apps_ = std::make_unique<kavrel::testing::AppProcesses>(tmp_->path());
    auto pulse = kavrel::testing::PulseDaemon::start();
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_ = std::move(*pulse);
  }
  void TearDown() override { apps_.reset(); }

  stdfs::path dir() const { return tmp_->path(); }
  std::string socket() const { return apps_->socket(); }
  pid_t launch(const std::vector<std::string>& args, const std::string& name) { return apps_->launch(args, name); }
  void forget(pid_t pid) { apps_->forget(pid); }
  std::string log_text() const { return apps_->log_text(); }

  std::optional<kavrel::testing::TempDir> tmp_;
  std::unique_ptr<kavrel::testing::AppProcesses> apps_;
  std::unique_ptr<kavrel::testing::PulseDaemon> pulse_;
};

TEST_F(AppWindow, MainWindowBridgeEventsSecondLaunchAndQuit) {
  pid_t app = launch({}, "first");
  ASSERT_GT(app, 0);
  kavrel::test::ControlClient control;
  ASSERT_TRUE(control.connect(socket(), 60s)) << slurp(dir() / "first.out");

  // The page is served from the application and reached its bridge.
  ASSERT_TRUE(control.wait_true("main", "return !!window.__KAVREL_IPC__ && document.documentElement.dataset.view === 'main'", 30s))
      << slurp(dir() / "first.out");
  auto caps = control.eval("main", "return await window.__KAVREL_IPC__.invoke('get_platform_capabilities', {})");
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_THAT(*caps, HasSubstr(R"("os":"linux")"));
  auto unknown = control.eval(
      "main", "try { await window.__KAVREL_IPC__.invoke('no_such_command', {}); return 'resolved' } "
              "catch (e) { return e }");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, R"("Command no_such_command not found")");

  // An engine event (a new audio device) reaches the page.
  ASSERT_TRUE(control.eval("main", R"(
      window.__seen = [];
      for (const name of ['audio-devices-changed', 'auth-error'])
        window.__KAVREL_IPC__.listen(name, e => window.__seen.push(e));
      return true)"));
  auto module = pulse_->load_module("module-null-sink", {"sink_name=kavrel_extra"});
  ASSERT_TRUE(module) << module.error();
  EXPECT_TRUE(control.wait_true("main", "return window.__seen.some(e => e.event === 'audio-devices-changed')", 20s))
      << log_text();

  // The main page's event reaches the overlay's page; the shell answers the
  // main page's question about its own window.
  ASSERT_TRUE(control.wait_true("overlay", "return document.readyState === 'complete' && !!window.__KAVREL_IPC__", 30s));
  ASSERT_TRUE(control.eval("overlay", R"(
      window.__heard = [];
      window.__KAVREL_IPC__.listen('kavrel-test-ping', e => window.__heard.push(e.payload));
      return true)"));
  auto emitted = control.eval(
      "main", "return await window.__KAVREL_IPC__.invoke('plugin:event|emit', {event: 'kavrel-test-ping', payload: {n: 7}})");
  ASSERT_TRUE(emitted) << emitted.error();
  EXPECT_EQ(*emitted, "null");
  EXPECT_TRUE(control.wait_true("overlay", "return window.__heard.length === 1 && window.__heard[0].n === 7", 20s));
  auto size = control.eval("main", "return await window.__KAVREL_IPC__.invoke('plugin:window|outer_size', {label: 'main'})");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, R"({"height":840,"width":700})");

  auto png = control.screenshot("main");
  ASSERT_TRUE(png) << png.error();
  std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-main-window.png", std::ios::binary) << *png;

  // A second launch hands its deep link over and ends; the page hears the outcome.
  pid_t second = launch({"kavrel://auth/callback#error=cancelled"}, "second");
  ASSERT_GT(second, 0);
  auto second_status = wait_exit(second, 30s);
  forget(second);
  ASSERT_TRUE(second_status.has_value()) << slurp(dir() / "second.out");
  EXPECT_EQ(*second_status, 0);
  EXPECT_TRUE(control.wait_true(
      "main", "return window.__seen.some(e => e.event === 'auth-error' && e.payload === 'cancelled')", 20s))
      << log_text();

  // Once onboarding is completed (kept in install.json) the translation page shows; starting a translation
  // while signed out reaches the start command, whose refusal the page shows as an error notice.
  ASSERT_TRUE(control.eval("main", R"(
      await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});
      localStorage.setItem('kavrel-config', JSON.stringify({state: {onboardingCompleted: true}, version: 29}));
      setTimeout(() => location.reload(), 0);
      return true)"));
  ASSERT_TRUE(control.wait_true(
      "main", "return document.getElementById('app')?.dataset.state === 'ready' && !!document.querySelector('.start-btn')",
      30s))
      << log_text();
  ASSERT_TRUE(control.eval("main", "document.querySelector('.start-btn').click(); return true"));
  EXPECT_TRUE(control.wait_true("main",
                                "return [...document.querySelectorAll('.toast')].some("
                                "t => t.textContent.includes('Please log in to start translation'))",
                                20s))
      << log_text();
  auto page_png = control.screenshot("main");
  ASSERT_TRUE(page_png) << page_png.error();
  std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-main-interface.png", std::ios::binary) << *page_png;

  // Quitting runs the exit work and ends the process.
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  auto status = wait_exit(app, 20s);
  forget(app);
  ASSERT_TRUE(status.has_value()) << log_text();
  EXPECT_EQ(*status, 0);
  std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("Second instance forwarded 1 arg(s)"));
  EXPECT_THAT(log, HasSubstr("oauth callback reports error: cancelled"));
  EXPECT_THAT(log, HasSubstr("[EXIT] exit work started"));
  EXPECT_THAT(log, HasSubstr("[EXIT] exit:sdk_shutdown done in"));
  EXPECT_THAT(log, HasSubstr("[EXIT] event loop ended; process teardown"));
}

}  // namespace
