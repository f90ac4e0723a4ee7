// The real application under a virtual display: its main window, the page's
// bridge, an engine event on its way to the page, a page's event reaching
// another window's page, a second launch with a deep link, and a quit that
// runs the exit work.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/obs_bridge/loopback_peer.h"
#include "tests/platform/shell/control_client.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/pulse/pulse_daemon.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a child up to `bound`; its exit status, or nothing.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class AppWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("kavrel-app-");
    ASSERT_TRUE(created) << created.error();
    tmp_.emplace(std::move(*created));
    auto pulse = kavrel::testing::PulseDaemon::start();
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_ = std::move(*pulse);
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  stdfs::path dir() const { return tmp_->path(); }
  std::string socket() const { return (dir() / "control.sock").string(); }

  // Starts the application with a private home, data and state folders; its
  // output goes to `name`.out in the temporary folder.
  pid_t launch(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_STATE_HOME=") ||
          entry.starts_with("KAVREL_"))
        continue;
      env.emplace_back(entry);
    }
    env.push_back("HOME=" + dir().string());
    env.push_back("XDG_DATA_HOME=" + (dir() / "data").string());
    env.push_back("XDG_STATE_HOME=" + (dir() / "state").string());
    env.push_back("KAVREL_TEST_CONTROL_SOCKET=" + socket());
    std::vector<std::string> argv_s{KAVREL_CLIENT_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto out = (dir() / (name + ".out")).string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    pids_.push_back(pid);
    return pid;
  }

  void forget(pid_t pid) { std::erase(pids_, pid); }

  std::string log_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& f : stdfs::directory_iterator(dir() / "state" / "kavrel" / "logs", ec))
      if (f.path().filename().string().starts_with("kavrel.log")) all += slurp(f.path());
    return all;
  }

  std::optional<kavrel::testing::TempDir> tmp_;
  std::unique_ptr<kavrel::testing::PulseDaemon> pulse_;
  std::vector<pid_t> pids_;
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

// The OBS bridge of the running application: started from the page, it serves
// the browser source on 127.0.0.1 and keeps its settings private in the data folder.
TEST_F(AppWindow, StreamingCommandsRunTheObsBridge) {
  pid_t app = launch({}, "obs");
  ASSERT_GT(app, 0);
  kavrel::test::ControlClient control;
  ASSERT_TRUE(control.connect(socket(), 60s)) << slurp(dir() / "obs.out");
  ASSERT_TRUE(control.wait_true("main", "return !!window.__KAVREL_IPC__", 30s)) << slurp(dir() / "obs.out");

  auto started = control.eval("main", R"(
      const st = await window.__KAVREL_IPC__.invoke('streaming_start', {});
      return [st.running, st.address.split(':')[2], st.token].join(' '))");
  ASSERT_TRUE(started) << started.error() << log_text();
  std::istringstream fields(nlohmann::json::parse(*started).get<std::string>());
  std::string running, port_text, token;
  fields >> running >> port_text >> token;
  ASSERT_EQ(running, "true") << *started;
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text));

  auto index = kavrel::testing::obs::http_get(port, "/obs?token=" + token);
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.header("set-cookie").value_or(""), HasSubstr("kavrel_obs_token=" + token));
  kavrel::testing::obs::WsPeer ws(port, "/ws?token=" + token);
  ASSERT_TRUE(ws.upgraded());
  EXPECT_EQ(ws.next().payload, R"({"event":"obs-hello","payload":null})");

  const auto prefs = dir() / "data" / "kavrel" / "streaming.json";
  EXPECT_THAT(slurp(prefs), HasSubstr("\"enabled\": true"));
  struct stat sb {};
  ASSERT_EQ(::stat(prefs.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  auto stopped = control.eval("main", "return (await window.__KAVREL_IPC__.invoke('streaming_stop', {})).running");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "false");
  EXPECT_TRUE(ws.ended_within(2000ms));

  ASSERT_EQ(::kill(app, SIGTERM), 0);
  auto status = wait_exit(app, 20s);
  forget(app);
  ASSERT_TRUE(status.has_value()) << log_text();
  std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("[OBS-BRIDGE] streaming server started on http://127.0.0.1:" + port_text));
  EXPECT_THAT(log, HasSubstr("[OBS-BRIDGE] streaming server stopped"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(token)));
}

}  // namespace
