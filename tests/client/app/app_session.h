#pragma once
// The real application under test: started as a child of the test with private
// folders, against the cloud stand-in and a private PulseAudio daemon, driven
// through its control socket and quit as a player quits it.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/app_process.h"
#include "tests/client/app/line_child.h"
#include "tests/client/app/page.h"
#include "tests/platform/shell/control_client.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::testing {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The application under test, on its own virtual display: its folders (tmp_, apps_), a sound
// server (pulse_), the cloud stand-in as a process (cloud_) or in this process (local_cloud_), a
// desktop keyring when asked (keyring_), and the control socket of the running application (control_).
class AppSession : public ::testing::Test {
 protected:
  // After a failure, what the application logged and the stand-in printed; then the application
  // (killed and reaped if still running), the stand-in, the sound server and the keyring.
  void TearDown() override {
    if (HasFailure()) {
      std::printf("--- application log\n%s\n", apps_ ? apps_->log_text().c_str() : "");
      if (cloud_) std::printf("--- stand-in output\n%s\n", cloud_->output().c_str());
    }
    control_.reset();
    apps_.reset();
    cloud_.reset();
    local_cloud_.reset();
    pulse_.reset();
    keyring_.reset();
  }

  stdfs::path dir() const { return tmp_->path(); }

  // The test's folder, named after `prefix`, which holds the application's home and data.
  void make_folder(const std::string& prefix) {
    auto created = TempDir::create(prefix);
    ASSERT_TRUE(created) << created.error();
    tmp_.emplace(std::move(*created));
    apps_ = std::make_unique<AppProcesses>(dir());
  }
  void start_sound_server() {
    auto pulse = PulseDaemon::start();
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_ = std::move(*pulse);
  }
  // A desktop keyring with an unlocked login collection (which keeps the sign-in and the
  // collection keys).
  void start_keyring() {
    keyring_ = std::make_unique<LineChild>(
        std::vector<std::string>{"/usr/bin/python3", std::string(KAVREL_SOURCE_DIR) + "/tests/client/app/keyring_host.py"});
    ASSERT_TRUE(keyring_->started());
    ASSERT_EQ(keyring_->next("ready", 60s).value("ready", false), true) << "the desktop keyring did not start";
  }
  // The stand-in as a process of its own.
  void spawn_cloud(const devcloud::testing::DevcloudProcessOptions& options = {}) {
    auto cloud = devcloud::testing::spawn_devcloud(options);
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_.emplace(std::move(*cloud));
  }
  // The stand-in in this process, for a test that reads what reached it or changes its answers.
  void start_local_cloud(devcloud::testing::DevcloudOptions options = {}) {
    auto cloud = devcloud::testing::start_devcloud(std::move(options));
    ASSERT_TRUE(cloud) << cloud.error();
    local_cloud_.emplace(std::move(*cloud));
  }
  std::string cloud_url() const {
    if (local_cloud_) return local_cloud_->base_url();
    return cloud_ ? cloud_->base_url() : std::string();
  }

  // Starts the application (program_, or the build's own) against the stand-in, with `env` added
  // to its environment, and connects to its control socket.
  pid_t launch_app(const std::string& name, std::vector<std::string> env = {}) {
    env.push_back("KAVREL_API_URL=" + cloud_url());
    const pid_t pid = program_.empty() ? apps_->launch({}, name, env) : apps_->launch_program(program_, {}, name, env);
    EXPECT_GT(pid, 0);
    control_ = std::make_unique<kavrel::test::ControlClient>();
    EXPECT_TRUE(control_->connect(apps_->socket(), 60s)) << apps_->output(name);
    return pid;
  }
  // Waits until the main window's page can call the application.
  void wait_for_page(const std::string& name) {
    EXPECT_TRUE(until("return !!window.__KAVREL_IPC__", 30s)) << apps_->output(name);
  }
  // Onboarding marked done and, with `signed_in`, the stand-in's test account signed in.
  void past_onboarding(bool signed_in) {
    EXPECT_TRUE(page::skip_onboarding(*control_)) << apps_->log_text();
    if (!signed_in) return;
    const json answer = page::sign_in_test_account(*control_);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  }
  // Starts the application past onboarding, signed in to the test account when asked.
  pid_t start_past_onboarding(const std::string& name, bool signed_in = false) {
    const pid_t pid = launch_app(name);
    wait_for_page(name);
    past_onboarding(signed_in);
    return pid;
  }

  // Asks the application to quit and expects a clean exit.
  void quit(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto status = wait_exit(pid, 30s);
    apps_->forget(pid);
    control_.reset();
    ASSERT_TRUE(status.has_value()) << "the application did not end";
    EXPECT_EQ(*status, 0);
  }

  // Runs `script` in a window (the main one unless named); its JSON answer.
  json eval(const std::string& script, const std::string& window = "main") {
    return page::eval(*control_, script, window);
  }
  // `script`'s answer as a T; a failure naming the script and its answer, then T{}, when it is none.
  template <class T>
  T eval_as(const std::string& script, const std::string& window = "main") {
    return page::eval_as<T>(*control_, script, window);
  }
  // Waits until `script` answers true; on a timeout, what it waited for and its last answer.
  page::Waited until(const std::string& script, std::chrono::milliseconds bound = 30s, const std::string& window = "main") {
    return page::until(*control_, script, bound, window);
  }
  // A command of the page: {"ok": reply} or {"error": text}.
  json invoke(const std::string& command, const json& args) { return page::invoke(*control_, command, args); }
  // The reply of the page's command; a failure naming the command and its error, then null.
  json invoke_ok(const std::string& command, const json& args) { return page::invoke_ok(*control_, command, args); }
  // Clicks the element `selector` once it is there and enabled.
  void click(const std::string& selector) { page::click(*control_, selector); }
  // Picks `value` in the select `selector` once it offers it, as a user would.
  void choose(const std::string& selector, const std::string& value) { page::choose(*control_, selector, value); }
  // The language the player speaks into the microphone, chosen in the Languages settings (the main
  // page's pickers leave it as it is); back on the main page once the application has taken it.
  void choose_language_spoken(const std::string& code) {
    click(".nav-item[data-page=settings]");
    click(".kv-nav-item[data-panel=languages]");
    ASSERT_TRUE(until("return !!document.getElementById('kv-lang-mic')"));
    choose("#kv-lang-mic", code);
    ASSERT_TRUE(until("return JSON.parse(localStorage.getItem('kavrel-config') || 'null')?.state?.languages?.micLanguage === " +
                      json(code).dump()))
        << eval("return localStorage.getItem('kavrel-config')").dump();
    click(".nav-item[data-page=translate]");
  }
  // The value (id) of the option of `selector` labelled `label`.
  std::string option_labelled(const std::string& selector, const std::string& label) {
    return page::option_labelled(*control_, selector, label);
  }
  // Waits up to `bound` until the application's log holds `text`.
  page::Waited wait_for_log(const std::string& text, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (apps_->log_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline)
        return {false, "timed out after " + std::to_string(bound.count()) + " ms waiting for the application's log to say: " + text};
      std::this_thread::sleep_for(100ms);
    }
    return {true, {}};
  }
  // Starts translation from the main window, keeping the start's and the stop's events in
  // window.__events (each with the page's time it came at, `at`), and expects the pipeline ready.
  // `more` names further events to keep there.
  void start_translation(const std::vector<std::string>& more = {}) {
    json names = {"pipeline-ready", "pipeline-start-error", "translation-stopped"};
    for (const auto& name : more) names.push_back(name);
    eval("window.__events = []; for (const name of " + names.dump() + R"()
          window.__KAVREL_IPC__.listen(name, e => window.__events.push({name: e.event, payload: e.payload, at: Date.now()}));
        return true)");
    click(".start-btn");
    ASSERT_TRUE(until("return window.__events.some(e => e.name === 'pipeline-ready' || e.name === 'pipeline-start-error')",
                      90s))
        << apps_->log_text();
    ASSERT_EQ(eval("return window.__events.filter(e => e.name === 'pipeline-start-error')"), json::array());
  }

  // Saves a window's picture as "<shot_prefix_><name>.png" in the build tree.
  void shot(const std::string& name, const std::string& window = "main") {
    auto png = control_->screenshot(window);
    ASSERT_TRUE(png) << png.error();
    const stdfs::path file = stdfs::path(KAVREL_BINARY_DIR) / (shot_prefix_ + name + ".png");
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *png;
  }

  std::optional<TempDir> tmp_;
  std::unique_ptr<PulseDaemon> pulse_;
  std::optional<devcloud::testing::DevcloudProcess> cloud_;
  std::optional<devcloud::testing::DevcloudHandle> local_cloud_;
  std::unique_ptr<AppProcesses> apps_;
  std::unique_ptr<kavrel::test::ControlClient> control_;
  std::unique_ptr<LineChild> keyring_;
  // The application started, when not the build's own (an installed tree's kavrel-client).
  stdfs::path program_;
  std::string shot_prefix_;
};

}  // namespace kavrel::testing
