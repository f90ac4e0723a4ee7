// The real application under a virtual display: its main window, the page's
// bridge, an engine event on its way to the page, a page's event reaching
// another window's page, a second launch with a deep link, and a quit that
// runs the exit work.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/app_process.h"
#include "tests/client/app/desktop_windows.h"
#include "tests/client/app/line_child.h"
#include "tests/client/app/page.h"
#include "tests/client/obs_bridge/loopback_peer.h"
#include "tests/platform/shell/control_client.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/ocr_models/ocr_models.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
namespace page = kavrel::testing::page;
using ::testing::HasSubstr;
using ::testing::Not;
using kavrel::testing::open_to_others;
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
  // Launches the application as `name` (its process in `app`) and waits, through `control`, until
  // its main page has reached its bridge.
  void open_main(kavrel::test::ControlClient& control, pid_t& app, const std::string& name,
                 const std::vector<std::string>& args = {}) {
    app = launch(args, name);
    ASSERT_GT(app, 0);
    ASSERT_TRUE(control.connect(socket(), 60s)) << slurp(dir() / (name + ".out"));
    ASSERT_TRUE(control.wait_true("main", "return !!window.__KAVREL_IPC__ && document.documentElement.dataset.view === 'main'", 30s))
        << slurp(dir() / (name + ".out"));
  }
  // Waits until the application's log holds `text`; the log then.
  std::string wait_for_log_line(const std::string& text, std::chrono::seconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string log = log_text();
    while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      log = log_text();
    }
    return log;
  }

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
  // The test settings this build reads are not reported as ignored.
  EXPECT_THAT(log_text(), Not(HasSubstr("Ignored by this release build"))) << log_text();

  // A second launch hands its deep link over and ends; the page hears the outcome.
  pid_t second = launch({"kavrel://auth/callback#error=cancelled"}, "second");
  ASSERT_GT(second, 0);
  auto second_status = wait_exit(second, 30s);
  forget(second);
  ASSERT_TRUE(second_status.has_value()) << slurp(dir() / "second.out");
  EXPECT_EQ(*second_status, 0);
  // The second process says on its terminal what became of it.
  EXPECT_THAT(slurp(dir() / "second.out"), HasSubstr("Kavrel is already running: its window was brought to the front."));
  EXPECT_TRUE(control.wait_true(
      "main", "return window.__seen.some(e => e.event === 'auth-error' && e.payload === 'cancelled')", 20s))
      << log_text();

  // Once onboarding is completed (kept in install.json) the translation page shows; starting a translation
  // while signed out reaches the start command, whose refusal the page shows in its card, once.
  ASSERT_TRUE(page::reload(control, R"(
      await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});
      localStorage.setItem('kavrel-config', JSON.stringify({state: {onboardingCompleted: true}, version: 29}));)",
                           "document.querySelector('.start-btn')"))
      << log_text();
  ASSERT_TRUE(control.eval("main", "document.querySelector('.start-btn').click(); return true"));
  EXPECT_TRUE(control.wait_true("main",
                                "return !!document.querySelector('.start-failure[data-reason=sign_in]') && "
                                "document.querySelectorAll('.toast').length === 0",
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
  // The engine shuts its services down (the screen translation among them) without a warning.
  EXPECT_THAT(log, Not(HasSubstr("[SDK] Shutdown failed")));
  EXPECT_THAT(slurp(dir() / "first.out"), Not(HasSubstr("[SDK] Shutdown failed")));
}

// A settings file that cannot be read is kept aside at start-up, and the log
// and the terminal say so with the place it was kept.
TEST_F(AppWindow, AnUnreadableSettingsFileIsKeptAsideWithALogLine) {
  stdfs::create_directories(dir() / "data" / "kavrel");
  std::ofstream(dir() / "data" / "kavrel" / "config.json") << R"({"general": {)";
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "settings"));
  const std::string line = "[CONFIG] config.json could not be read (";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (log_text().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_THAT(log_text(), HasSubstr(line));
  const std::string out = slurp(dir() / "settings.out");
  EXPECT_THAT(out, HasSubstr(line));
  EXPECT_THAT(out, HasSubstr("kept aside as " + (dir() / "data" / "kavrel" / "config.json.corrupt-").string()));
  EXPECT_FALSE(stdfs::exists(dir() / "data" / "kavrel" / "config.json"));
  // The page tells the player once, with the place of the old file.
  const std::string toast =
      "[...document.querySelectorAll('.toast')].filter(t => t.textContent.includes('settings file could not be read')"
      " && t.textContent.includes('config.json.corrupt-'))";
  EXPECT_TRUE(control.wait_true("main", "return " + toast + ".length === 1", 30s)) << log_text();
  // On top of the page, where the player sees it, naming the file, not its path.
  auto told = control.eval("main", "const t = " + toast + "[0]; const r = t.getBoundingClientRect(); "
                                   "return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('.toast') === t "
                                   "&& !t.textContent.includes(" + nlohmann::json(dir().string()).dump() + ")");
  ASSERT_TRUE(told) << told.error();
  EXPECT_EQ(*told, "true");
  if (auto png = control.screenshot("main"))
    std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-settings-kept-aside.png", std::ios::binary) << *png;
  // Once: a reload of the page does not bring it back.
  ASSERT_TRUE(page::reload(control, "", "document.querySelector('.toast-host')"));
  auto again = control.eval("main", "return " + toast + ".length");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "0");
}

// Other files of the player's that cannot be used (the overlay settings holding no settings
// object, a damaged mute file, a vocabulary that is not YAML, streaming settings cut short) are kept aside byte for byte; the
// main page tells the player of each, with the place of the old file, and the player goes on:
// the vocabulary takes a new word.
TEST_F(AppWindow, UnusableFilesOfThePlayerAreKeptAsideAndTheMainPageSaysSo) {
  const stdfs::path data = dir() / "data" / "kavrel";
  stdfs::create_directories(data / "hotwords");
  const struct {
    stdfs::path file;
    std::string bytes;
    std::string says;  // words of the notice
  } files[] = {
      {data / "overlay_config.json", "[1,2]", "overlay settings could not be read"},
      {data / "audio_mute.json", "{\"micMuted\":", "mute settings could not be read"},
      {data / "hotwords" / "user_custom.yaml", "metadata: [\n", "vocabulary file could not be read"},
      {data / "streaming.json", "{\"enabled\": true, \"token\": \"0123", "OBS browser source has a new address and access token"},
  };
  for (const auto& f : files) std::ofstream(f.file, std::ios::binary) << f.bytes;
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "aside"));
  // What the Vocabulary page lists: no words, not an error.
  auto words = control.eval("main", "return await window.__KAVREL_IPC__.invoke('hotword_get_user', {})");
  ASSERT_TRUE(words) << words.error() << log_text();
  EXPECT_EQ(*words, "[]");

  // One notice at a time: each is read and dismissed, as the player would.
  for (std::size_t seen = 0; seen < std::size(files); ++seen) {
    ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('.toast')", 30s)) << log_text();
    auto text = control.eval("main", "return document.querySelector('.toast').textContent");
    ASSERT_TRUE(text) << text.error();
    bool known = false;
    for (const auto& f : files) {
      if (text->find(f.says) == std::string::npos) continue;
      known = true;
      EXPECT_NE(text->find("The old file was kept as " + f.file.filename().string() + ".corrupt-"), std::string::npos) << *text;
    }
    EXPECT_TRUE(known) << *text;
    ASSERT_TRUE(control.eval("main", "document.querySelector('.toast .toast-dismiss').click(); return true"));
    ASSERT_TRUE(control.wait_true("main", "return !document.querySelector('.toast') || document.querySelector('.toast').textContent !== " +
                                              nlohmann::json(*text).dump(), 10s));
  }
  for (const auto& f : files) {
    SCOPED_TRACE(f.file.string());
    std::vector<stdfs::path> aside;
    for (const auto& e : stdfs::directory_iterator(f.file.parent_path()))
      if (e.path().filename().string().starts_with(f.file.filename().string() + ".corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), f.bytes);
  }
  auto added = control.eval("main",
                            "return await window.__KAVREL_IPC__.invoke('hotword_add_user', {phrase: 'Kestrel', keepUntranslated: true})");
  ASSERT_TRUE(added) << added.error() << log_text();
  auto listed = control.eval("main", "return (await window.__KAVREL_IPC__.invoke('hotword_get_user', {})).map(w => w.phrase)");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, R"(["Kestrel"])");
}

// The notices of damaged files as the page shows them, one at a time: the files each named (by
// "<name>.corrupt-") seen so far in window.__told, whether the player reads them or not.
constexpr const char* kWatchToldFiles = R"(
    window.__told = window.__told || [];
    const note = () => document.querySelectorAll('.toast').forEach(t => {
      for (const m of t.textContent.matchAll(/([A-Za-z_.-]+\.(?:json|yaml))\.corrupt-/g))
        if (!window.__told.includes(m[1])) window.__told.push(m[1]);
    });
    note();
    new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
    return true)";

// Three files of the player's damaged before a launch, and the player leaving the notices be: each
// is told in turn by its name, the streaming settings among them, however long the ones before
// it stay on screen; none names the folder the files are in.
TEST_F(AppWindow, DamagedFilesAreEachToldInTurnWhileThePlayerLeavesTheNoticesBe) {
  const stdfs::path data = dir() / "data" / "kavrel";
  stdfs::create_directories(data);
  std::ofstream(data / "overlay_config.json", std::ios::binary) << R"({"mode": "chat)";
  std::ofstream(data / "voice_out_prefs.json", std::ios::binary) << R"({"enabled": tr)";
  std::ofstream(data / "streaming.json", std::ios::binary) << "{\n  \"enab";
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "told-in-turn"));
  ASSERT_TRUE(control.eval("main", kWatchToldFiles));
  bool streaming_shot = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::string told;
  while (std::chrono::steady_clock::now() < deadline) {
    auto seen = control.eval("main", "return window.__told.slice().sort().join(',')");
    ASSERT_TRUE(seen) << seen.error();
    told = nlohmann::json::parse(*seen).get<std::string>();
    if (!streaming_shot && told.find("streaming.json") != std::string::npos) {
      if (auto png = control.screenshot("main"))
        std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-streaming-told-in-turn.png", std::ios::binary) << *png;
      streaming_shot = true;
    }
    if (told == "overlay_config.json,streaming.json,voice_out_prefs.json") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(told, "overlay_config.json,streaming.json,voice_out_prefs.json") << log_text();
  auto folder = control.eval("main", "return document.body.innerText.includes(" + nlohmann::json(data.string()).dump() + ")");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, "false");
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  EXPECT_TRUE(wait_exit(app, 30s).has_value());
  forget(app);
}

// The streaming settings damaged while the application runs: the next time the streamer turns the
// OBS browser source on, the file is kept aside and the main page tells it by its name, with
// what followed, as it tells a file found damaged at launch.
TEST_F(AppWindow, StreamingSettingsDamagedWhileTheApplicationRunsAreToldAtTheNextStart) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "streaming-damaged"));
  const std::string invoke_start = "const s = await window.__KAVREL_IPC__.invoke('streaming_start', {}); return s.running === true";
  const std::string invoke_stop = "const s = await window.__KAVREL_IPC__.invoke('streaming_stop', {}); return s.running === false";
  ASSERT_TRUE(control.wait_true("main", invoke_start, 30s)) << log_text();
  ASSERT_TRUE(control.wait_true("main", invoke_stop, 30s)) << log_text();
  const stdfs::path file = dir() / "data" / "kavrel" / "streaming.json";
  ASSERT_TRUE(stdfs::exists(file));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\n  \"enab";
  ASSERT_TRUE(control.eval("main", kWatchToldFiles));
  ASSERT_TRUE(control.wait_true("main", invoke_start, 30s)) << log_text();
  EXPECT_TRUE(control.wait_true("main", "return window.__told.includes('streaming.json')", 30s)) << log_text();
  auto text = control.eval("main", "return [...document.querySelectorAll('.toast')].map(t => t.textContent).join(' | ')");
  ASSERT_TRUE(text) << text.error();
  EXPECT_THAT(*text, HasSubstr("Your streaming settings could not be read"));
  EXPECT_THAT(*text, HasSubstr("The old file was kept as streaming.json.corrupt-"));
  EXPECT_THAT(*text, Not(HasSubstr(file.parent_path().string())));
  if (auto png = control.screenshot("main"))
    std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-streaming-damaged-while-running.png", std::ios::binary) << *png;
  EXPECT_THAT(log_text(), HasSubstr("[OBS-BRIDGE] streaming prefs missing/corrupt; regenerating"));
  std::vector<stdfs::path> aside;
  for (const auto& e : stdfs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with("streaming.json.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "{\n  \"enab");
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  EXPECT_TRUE(wait_exit(app, 30s).has_value());
  forget(app);
}

// The data folder removed while the application runs: the next change of the overlay's settings
// makes it again and is saved there, as the page shows it.
TEST_F(AppWindow, AnOverlaySettingChangedAfterTheDataFolderWentIsSaved) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "folder-gone"));
  const stdfs::path data = dir() / "data" / "kavrel";
  ASSERT_TRUE(stdfs::exists(data));
  // The page sends its configuration once it has loaded; a change after that one (changes are
  // taken one at a time) has it written before the folder goes.
  ASSERT_THAT(wait_for_log_line("[OVERLAY-CONFIG] set: ", 30s), HasSubstr("[OVERLAY-CONFIG] set: "));
  ASSERT_TRUE(control.eval("main", R"(
      const ipc = window.__KAVREL_IPC__;
      await ipc.invoke('overlay_config_set', {config: (await ipc.invoke('overlay_config_get', {})) || {}});
      return true)"));
  // Gone at once, as a removal by the player would leave it (the application may still be writing in it).
  stdfs::rename(data, dir() / "data" / "kavrel-removed");
  const std::size_t before = log_text().size();
  auto set = control.eval("main", R"(
      const ipc = window.__KAVREL_IPC__;
      const c = (await ipc.invoke('overlay_config_get', {})) || {};
      c.appearance = {...(c.appearance || {}), fontSize: 31};
      await ipc.invoke('overlay_config_set', {config: c});
      return true)");
  ASSERT_TRUE(set) << set.error() << log_text();
  EXPECT_EQ(*set, "true");
  const stdfs::path file = data / "overlay_config.json";
  ASSERT_TRUE(stdfs::exists(file)) << log_text();
  EXPECT_EQ(nlohmann::json::parse(slurp(file))["appearance"]["fontSize"], 31);
  EXPECT_EQ(stdfs::status(data).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_THAT(log_text().substr(before), Not(HasSubstr("[OVERLAY-CONFIG] persist failed")));
}

// Everything a launch puts in the data folder is this user's alone: folders 0700, files 0600; what
// an earlier version left open to others there is closed at the start.
TEST_F(AppWindow, TheDataFolderIsOpenToThisUserOnly) {
  const stdfs::path earlier = dir() / "data" / "kavrel" / "models" / "asr" / "earlier";
  stdfs::create_directories(earlier);
  { std::ofstream(earlier / "tokens.txt") << "x"; }
  for (const auto& [path, mode] : {std::pair{dir() / "data" / "kavrel" / "models", 0755}, std::pair{earlier, 0755},
                                   std::pair{earlier / "tokens.txt", 0644}})
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_THAT(open_to_others(dir() / "data" / "kavrel"), ::testing::Contains("models 755"));
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "private"));
  // The stores that come later than the settings: the vocabulary (its folder and file).
  ASSERT_TRUE(control.eval("main",
                           "return await window.__KAVREL_IPC__.invoke('hotword_add_user', {phrase: 'Kestrel', keepUntranslated: true})"))
      << log_text();
  const stdfs::path data = dir() / "data" / "kavrel";
  for (const char* made : {"hotwords/user_custom.yaml", "content/.lock"}) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stdfs::exists(data / made) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(stdfs::exists(data / made)) << made;
  }
  EXPECT_THAT(open_to_others(data), ::testing::IsEmpty());
}

// A change on the languages panel of the settings page reaches the engine's
// settings, and the engine re-runs its recognition tier decision for it, as
// its log (forwarded into the application's) shows. The first start of the
// resource manager by the page's start-up sync re-runs it as well.
TEST_F(AppWindow, ALanguageChangeOnTheLanguagesPanelReachesTheEngineAndRerunsItsTier) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "push"));
  ASSERT_TRUE(page::reload(control, "await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});",
                           "document.querySelector('.nav-item[data-page=settings]')"));

  // The page's start-up sync started the resource manager for the first time: the
  // application asked the engine to re-run its tier decision for it.
  std::string log = wait_for_log_line("[ASR-MODE] tier decision re-run (resource manager initialized)", 30s);
  EXPECT_THAT(log, HasSubstr("[ASR-MODE] tier decision re-run (resource manager initialized)"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("tier decision not re-run")));

  ASSERT_TRUE(control.eval("main", "document.querySelector('.nav-item[data-page=settings]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('.kv-nav-item[data-panel=\"languages\"]')", 20s));
  ASSERT_TRUE(control.eval("main", "document.querySelector('.kv-nav-item[data-panel=\"languages\"]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.getElementById('kv-lang-native')", 30s))
      << control.eval("main", "return document.body.innerText").value_or("");

  // The player picks another own language.
  auto picked = control.eval("main", R"(
      const sel = document.getElementById('kv-lang-native');
      const other = [...sel.options].find(o => !o.disabled && o.value && o.value !== sel.value);
      sel.value = other.value;
      sel.dispatchEvent(new Event('change'));
      return other.value)");
  ASSERT_TRUE(picked) << picked.error();
  const std::string language = nlohmann::json::parse(*picked).get<std::string>();
  ASSERT_TRUE(control.wait_true("main", "return !document.getElementById('kv-lang-native').disabled", 20s));
  auto kept = control.eval("main", "return document.getElementById('kv-lang-native').value");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(nlohmann::json::parse(*kept), language) << log_text();

  // The engine took the new settings and then re-ran its tier decision for the change (the
  // start-up's own language push logged one before).
  const std::string taken = "Setting languages - native: " + language;
  log = wait_for_log_line(taken, 30s);
  const auto at = log.find(taken);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string rerun = "[ASR-MODE] tier decision re-run (language change)";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (log.find(rerun, at) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    log = log_text();
  }
  EXPECT_NE(log.find(rerun, at), std::string::npos) << log.substr(at);
}

// The player chooses two recognition languages on the languages panel and then
// switches several-language recognition on: the engine takes both and re-runs
// its tier decision for the set, and the switch stays on.
TEST_F(AppWindow, RecognitionLanguagesChosenBeforeTheSwitchLetItBeTurnedOn) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "multi"));
  ASSERT_TRUE(page::reload(control, "await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});",
                           "document.querySelector('.nav-item[data-page=settings]')"));
  ASSERT_TRUE(control.eval("main", "document.querySelector('.nav-item[data-page=settings]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('.kv-nav-item[data-panel=\"languages\"]')", 20s));
  ASSERT_TRUE(control.eval("main", "document.querySelector('.kv-nav-item[data-panel=\"languages\"]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('.kv-check-grid-small input[data-lang=\"ja\"]')", 30s))
      << control.eval("main", "return document.body.innerText").value_or("");

  // Settled: the box is usable again and shows what the engine took.
  for (const char* lang : {"en", "ja"}) {
    const std::string sel = std::string("document.querySelector('.kv-check-grid-small input[data-lang=\"") + lang + "\"]')";
    ASSERT_TRUE(control.eval("main", sel + ".click(); return true"));
    ASSERT_TRUE(control.wait_true("main", "const b = " + sel + "; return !b.disabled && b.checked", 20s)) << lang << "\n" << log_text();
  }
  ASSERT_TRUE(control.eval("main", "document.getElementById('kv-multi-language').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "const s = document.getElementById('kv-multi-language'); return !s.disabled && s.checked", 20s))
      << control.eval("main", "return document.body.innerText").value_or("") << log_text();
  const std::string log = wait_for_log_line("[ASR-MODE] tier decision re-run (multi-language set)", 30s);
  EXPECT_THAT(log, HasSubstr("[ASR-MODE] tier decision re-run (multi-language set)"));

  const stdfs::path shots = stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots";
  stdfs::create_directories(shots);
  auto png = control.screenshot("main");
  ASSERT_TRUE(png) << png.error();
  std::ofstream(shots / "app-languages-multi.png", std::ios::binary) << *png;
}

// The vocabulary panel edits the player's words: a word added there is in the engine's
// user vocabulary and listed, and removing it empties the list again.
// A vocabulary file damaged before the launch: the engine's own reads at launch leave it alone, and
// the Vocabulary panel that finds no words also tells the player why, with where the old file is.
TEST_F(AppWindow, TheVocabularyPanelOfADamagedFileSaysItWasKeptAside) {
  const stdfs::path file = dir() / "data" / "kavrel" / "hotwords" / "user_custom.yaml";
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "hotwords: [\n";
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "vocabulary-damaged"));
  // The launch's hotword work has run (its reload reads the vocabulary too).
  ASSERT_THAT(wait_for_log_line("[HOTWORD] manager initialized", 30s), HasSubstr("[HOTWORD] manager initialized"));
  ASSERT_TRUE(page::reload(control, "await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});",
                           "document.querySelector('.nav-item[data-page=settings]')"));
  ASSERT_TRUE(control.eval("main", "document.querySelector('.nav-item[data-page=settings]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('.kv-nav-item[data-panel=\"vocabulary\"]')", 20s));
  ASSERT_TRUE(control.eval("main", "document.querySelector('.kv-nav-item[data-panel=\"vocabulary\"]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('[data-field=vocabulary-empty]')", 30s))
      << control.eval("main", "return document.body.innerText").value_or("") << log_text();
  const std::string told = "[...document.querySelectorAll('.toast')].some(t => t.textContent.includes('vocabulary file could not be read') && "
                           "t.textContent.includes(" + nlohmann::json(file.filename().string() + ".corrupt-").dump() + "))";
  EXPECT_TRUE(control.wait_true("main", "return " + told, 30s))
      << control.eval("main", "return document.body.innerText").value_or("") << log_text();
  EXPECT_FALSE(stdfs::exists(file));
}

TEST_F(AppWindow, TheVocabularyPanelAddsAndRemovesThePlayersWords) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "vocabulary"));
  ASSERT_TRUE(page::reload(control, "await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});",
                           "document.querySelector('.nav-item[data-page=settings]')"));
  ASSERT_TRUE(control.eval("main", "document.querySelector('.nav-item[data-page=settings]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('.kv-nav-item[data-panel=\"vocabulary\"]')", 20s));
  ASSERT_TRUE(control.eval("main", "document.querySelector('.kv-nav-item[data-panel=\"vocabulary\"]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('[data-field=vocabulary-empty]')", 30s))
      << control.eval("main", "return document.body.innerText").value_or("") << log_text();

  // Types the word (and its translation), sets "keep as written", then presses Enter in the phrase field.
  const auto add = [&](const std::string& phrase, const std::string& translation = "", bool keep = false) {
    if (keep) {
      ASSERT_TRUE(control.eval("main", "document.getElementById('kv-vocabulary-keep').click(); return true"));
    }
    ASSERT_TRUE(control.eval("main", "const tr = document.getElementById('kv-vocabulary-translation'); tr.value = " +
                                         nlohmann::json(translation).dump() +
                                         "; const i = document.getElementById('kv-vocabulary-phrase'); i.value = " +
                                         nlohmann::json(phrase).dump() +
                                         "; i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); return true"));
  };
  const std::string listed = "return [...document.querySelectorAll('.kv-vocabulary-list .kv-row-label')].map(l => l.textContent).join('|')";
  add("Rusty Anchor", "Ancre Rouillée");
  ASSERT_TRUE(control.wait_true("main", listed + " === 'Rusty Anchor'", 30s))
      << control.eval("main", "return document.body.innerText").value_or("") << log_text();
  // The form is empty again after an addition.
  EXPECT_EQ(control.eval("main", "return document.getElementById('kv-vocabulary-translation').value").value_or("?"), "\"\"");
  // Kept as written: the translation typed beside it is not sent.
  add("Vexmoor", "ignored", true);
  ASSERT_TRUE(control.wait_true("main", listed + " === 'Rusty Anchor|Vexmoor'", 30s))
      << control.eval("main", listed).value_or("");
  EXPECT_EQ(control.eval("main", "return document.getElementById('kv-vocabulary-keep').checked").value_or("?"), "false");
  // Each row tells how its word is translated: the fixed translation with its language, or kept as written.
  const std::string hints = "[...document.querySelectorAll('.kv-vocabulary-list .kv-row-hint')].map(l => l.textContent).join('|')";
  EXPECT_TRUE(control.wait_true("main", "return /^→ Ancre Rouillée \\([a-z-]+\\)\\|Kept as written$/.test(" + hints + ")", 10s))
      << control.eval("main", "return " + hints).value_or("");
  // A word already there is refused in place and nothing is added twice.
  add("Vexmoor");
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('[data-field=vocabulary-error] .kv-inline-error')", 30s))
      << control.eval("main", "return document.body.innerText").value_or("");
  auto words = control.eval("main", "return await window.__KAVREL_IPC__.invoke('hotword_get_user', {})");
  ASSERT_TRUE(words) << words.error();
  const auto stored = nlohmann::json::parse(*words);
  ASSERT_EQ(stored.size(), 2U) << *words;
  EXPECT_EQ(stored[0]["phrase"], "Rusty Anchor");
  EXPECT_EQ(stored[0]["translation"], "Ancre Rouillée");
  EXPECT_TRUE(stored[0]["translation_lang"].is_string() && !stored[0]["translation_lang"].get<std::string>().empty())
      << *words;
  EXPECT_EQ(stored[0]["keep_untranslated"], false);
  EXPECT_EQ(stored[1]["phrase"], "Vexmoor");
  EXPECT_EQ(stored[1]["keep_untranslated"], true);
  EXPECT_TRUE(stored[1]["translation"].is_null()) << *words;

  const stdfs::path shots = stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots";
  stdfs::create_directories(shots);
  auto png = control.screenshot("main");
  ASSERT_TRUE(png) << png.error();
  std::ofstream(shots / "app-vocabulary.png", std::ios::binary) << *png;

  ASSERT_TRUE(control.eval("main", "document.querySelector('.kv-vocabulary-list .kv-row button').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", listed + " === 'Vexmoor'", 30s)) << control.eval("main", listed).value_or("");
  words = control.eval("main", "return await window.__KAVREL_IPC__.invoke('hotword_get_user', {})");
  ASSERT_TRUE(words) << words.error();
  EXPECT_EQ(nlohmann::json::parse(*words).size(), 1U) << *words;
}

// A switch of the page's own style, on and off, in the application's web view:
// a click on the knob, on the track's right end or its left end lands on the
// switch's checkbox (the engine of this view keeps a checkbox's own small
// size unless it is given one).
TEST_F(AppWindow, ASwitchTakesAClickAnywhereOnIt) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "switch"));
  auto missed = control.eval("main", R"(
      const box = document.createElement('div');
      box.style.cssText = 'position: fixed; left: 20px; top: 20px; z-index: 2147483647; display: flex; gap: 20px';
      for (const on of [true, false]) {
        const sw = document.createElement('span');
        sw.className = 'switch';
        sw.innerHTML = '<input type="checkbox"><span class="switch-track"></span>';
        sw.firstChild.checked = on;
        box.append(sw);
      }
      document.body.append(box);
      const missed = [];
      for (const sw of box.children) {
        const input = sw.querySelector('input');
        const r = sw.getBoundingClientRect();
        const knob = input.checked ? 26 : 10;  // a 16 px knob 2 px inside the 36 px track
        for (const [where, x] of [['knob', knob], ['right end', r.width - 2], ['left end', 2]]) {
          const hit = document.elementFromPoint(r.left + x, r.top + r.height / 2);
          if (hit !== input) missed.push(`${input.checked ? 'on' : 'off'} ${where}: ${hit ? hit.className || hit.tagName : 'nothing'}`);
        }
      }
      box.remove();
      return missed;)");
  ASSERT_TRUE(missed) << missed.error();
  EXPECT_EQ(*missed, "[]");
}

// A desktop without a tray host: the application tells the page so, and "keep running" on closing the main
// window leaves the window reachable (minimised; this display has no window manager, so it stays shown)
// instead of hiding it behind a tray icon that is not there.
TEST_F(AppWindow, WithoutATrayKeepRunningDoesNotHideTheMainWindow) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "no-tray"));
  ASSERT_TRUE(page::reload(control, R"(
      await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});
      localStorage.setItem('kavrel-config', JSON.stringify({state: {onboardingCompleted: true, closeAction: 'minimize'}, version: 29}));)",
                           "document.querySelector('.window-control.close')"))
      << log_text();
  auto answer = control.eval("main", "return await window.__KAVREL_IPC__.invoke('tray_sync_state', {payload: {}})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"trayShown":false})");

  // The page's own close button (the main window has no title bar of the system's), clicked a moment after this
  // script has answered, so that the test channel does not wait on a window that is changing.
  auto clicked = control.eval(
      "main", "setTimeout(() => document.querySelector('.window-control.close').click(), 100); return true");
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_FALSE(control.wait_true(
      "main", "return (await window.__KAVREL_IPC__.invoke('plugin:window|is_visible', {label: 'main'})) === false", 4s))
      << log_text();
}

// The web view takes the system's preferred languages from the locale; onboarding proposes the player's own
// language from them: English for the C locale (this machine has no other locale installed).
TEST_F(AppWindow, OnboardingProposesTheOwnLanguageOfTheLocale) {
  struct Case {
    const char* locale;
    const char* own;
  };
  for (const Case c : {Case{"C.UTF-8", "en"}, Case{"C", "en"}}) {
    SCOPED_TRACE(c.locale);
    const std::string name = std::string("locale-") + (c.locale[1] == '.' ? "c-utf8" : "c");
    pid_t app = apps_->launch({}, name, {std::string("LC_ALL=") + c.locale, std::string("LANG=") + c.locale});
    ASSERT_GT(app, 0);
    kavrel::test::ControlClient control;
    ASSERT_TRUE(control.connect(socket(), 60s)) << slurp(dir() / (name + ".out"));
    ASSERT_TRUE(control.wait_true("main", "return !!window.__KAVREL_IPC__ && document.documentElement.dataset.view === 'main'", 30s));
    auto own = control.eval("main", R"(
        const { systemSpeechLanguage } = await import('/assets/core/languages.js');
        return {languages: navigator.languages, own: systemSpeechLanguage(navigator.languages)};)");
    ASSERT_TRUE(own) << own.error();
    EXPECT_THAT(*own, HasSubstr(std::string(R"("own":")") + c.own + R"(")")) << *own;
    ASSERT_TRUE(control.eval("main", "setTimeout(() => window.__KAVREL_IPC__.invoke('quit_app', {}), 300); return true"));
    auto status = wait_exit(app, 20s);
    forget(app);
    ASSERT_TRUE(status.has_value()) << log_text();
  }
}

// The overlay configuration in the running application: the page's first
// document is kept in the data folder, the lock is the application's alone,
// every window hears each change, and a new launch starts unlocked.
TEST_F(AppWindow, OverlayConfigurationIsKeptLockedByTheAppAndUnlockedAtLaunch) {
  const stdfs::path file = dir() / "data" / "kavrel" / "overlay_config.json";
  pid_t app = launch({}, "overlay-config");
  ASSERT_GT(app, 0);
  kavrel::test::ControlClient control;
  ASSERT_TRUE(control.connect(socket(), 60s)) << slurp(dir() / "overlay-config.out");
  ASSERT_TRUE(control.wait_true("main", "return !!window.__KAVREL_IPC__", 30s));
  // With no file the page hands over its own complete document, which is written.
  ASSERT_TRUE(control.wait_true(
      "main", "const c = await window.__KAVREL_IPC__.invoke('overlay_config_get', {}); return !!c && c.mode === 'chatlog'",
      30s))
      << log_text();
  EXPECT_THAT(slurp(file), HasSubstr("\"positionLocked\": false"));

  ASSERT_TRUE(control.wait_true("overlay", "return document.readyState === 'complete' && !!window.__KAVREL_IPC__", 30s));
  ASSERT_TRUE(control.eval("overlay", R"(
      window.__configs = [];
      window.__KAVREL_IPC__.listen('overlay-config-changed', e => window.__configs.push(e.payload));
      return true)"));
  // A page cannot lock; the lock command can.
  auto set = control.eval("main", R"(
      const c = await window.__KAVREL_IPC__.invoke('overlay_config_get', {});
      c.behavior.positionLocked = true;
      c.appearance.fontSize = 31;
      await window.__KAVREL_IPC__.invoke('overlay_config_set', {config: c});
      return true)");
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(control.wait_true("overlay",
                                "return window.__configs.some(c => c.appearance.fontSize === 31 && "
                                "c.behavior.positionLocked === false)",
                                20s));
  ASSERT_TRUE(control.eval("main", "await window.__KAVREL_IPC__.invoke('overlay_lock_set', {locked: true}); return true"));
  EXPECT_TRUE(control.wait_true(
      "overlay", "return window.__configs.some(c => c.behavior.positionLocked && c.behavior.clickThrough)", 20s));
  EXPECT_THAT(slurp(file), HasSubstr("\"positionLocked\": true"));

  // Bundle files are for the main window only.
  auto refused = control.eval(
      "overlay", "try { await window.__KAVREL_IPC__.invoke('studio_bundle_read', {path: '/tmp/x.json'}); return 'read' } "
                 "catch (e) { return e }");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, R"("bundle commands are only available to the main window")");
  auto presets = control.eval("main", R"(
      await window.__KAVREL_IPC__.invoke('studio_presets_set', {presets: [{id: 'p1', name: 'Neon'}]});
      return await window.__KAVREL_IPC__.invoke('studio_presets_get', {}))");
  ASSERT_TRUE(presets) << presets.error();
  EXPECT_EQ(*presets, R"([{"id":"p1","name":"Neon"}])");
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  ASSERT_TRUE(wait_exit(app, 20s).has_value()) << log_text();
  forget(app);
  EXPECT_THAT(log_text(), HasSubstr("[OVERLAY-CONFIG] set: mode=chatlog font=31"));

  // The next launch starts unlocked; the presets are still there.
  pid_t again = launch({}, "overlay-config-2");
  ASSERT_GT(again, 0);
  kavrel::test::ControlClient control2;
  ASSERT_TRUE(control2.connect(socket(), 60s)) << slurp(dir() / "overlay-config-2.out");
  ASSERT_TRUE(control2.wait_true("main", "return !!window.__KAVREL_IPC__", 30s));
  auto after = control2.eval("main", R"(
      const c = await window.__KAVREL_IPC__.invoke('overlay_config_get', {});
      const p = await window.__KAVREL_IPC__.invoke('studio_presets_get', {});
      return [c.behavior.positionLocked, c.behavior.clickThrough, c.appearance.fontSize, p.length])");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "[false,false,31,1]");
}

// The page registers the saved shortcuts when it starts; a shortcut pressed
// on the desktop reaches every window as its event, and the main page acts on it.
TEST_F(AppWindow, SavedShortcutsAreGrabbedAndAPressReachesThePages) {
  pid_t app = launch({}, "hotkeys");
  ASSERT_GT(app, 0);
  kavrel::test::ControlClient control;
  ASSERT_TRUE(control.connect(socket(), 60s)) << slurp(dir() / "hotkeys.out");
  ASSERT_TRUE(control.wait_true("main", "return !!window.__KAVREL_IPC__", 30s)) << slurp(dir() / "hotkeys.out");
  // The first synthetic key after the application opened the display tells it its keymap changed,
  // and keybinder answers by releasing and grabbing every shortcut again: a press in between
  // reaches nobody. A key nothing holds goes first; the page's round trips below pass through the
  // application's main loop after it, so the change is handled before the shortcuts are pressed.
  ASSERT_EQ(std::system("xdotool key Shift_L"), 0);
  ASSERT_TRUE(page::skip_onboarding(control))
      << log_text();

  // The defaults, the screen-OCR actions among them (the virtual display can be read).
  const char* registered = "return JSON.stringify(await window.__KAVREL_IPC__.invoke('get_registered_hotkeys', {}))";
  ASSERT_TRUE(control.wait_true("main", std::string(registered) + ".includes('Alt+V')", 30s)) << log_text();
  auto list = control.eval("main", registered);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list,
            R"("[\"Alt+T\",\"Alt+M\",\"Alt+Equal\",\"Alt+Minus\",\"Alt+O\",\"Alt+L\",\"Alt+X\",\"Alt+C\",\"Alt+B\",\"Alt+V\"]")");

  ASSERT_TRUE(control.wait_true("overlay", "return document.readyState === 'complete' && !!window.__KAVREL_IPC__", 30s));
  for (const char* window : {"main", "overlay"}) {
    ASSERT_TRUE(control.eval(window, R"(
        window.__hotkeys = [];
        window.__KAVREL_IPC__.listen('hotkey-toggle-lock', e => window.__hotkeys.push(e.payload));
        return true)"));
  }
  // The toast goes after three seconds, which a loaded machine can spend on the checks before
  // it: every toast the main window shows is kept as it appears.
  ASSERT_TRUE(control.eval("main", R"(
      window.__toasts = [];
      new MutationObserver(() => document.querySelectorAll('.toast').forEach(t => {
        if (!window.__toasts.includes(t.textContent)) window.__toasts.push(t.textContent);
      })).observe(document.body, {childList: true, subtree: true, characterData: true});
      return true)"));
  ASSERT_EQ(std::system("xdotool key alt+l"), 0);
  for (const char* window : {"main", "overlay"})
    EXPECT_TRUE(control.wait_true(window, "return window.__hotkeys.length === 1 && window.__hotkeys[0] === null", 20s))
        << window << "\n" << log_text();
  EXPECT_TRUE(control.wait_true("main",
                                "return window.__toasts.some("
                                "t => t.includes('Overlay locked') && t.includes('Alt+L'))",
                                20s))
      << log_text();
  std::this_thread::sleep_for(700ms);  // the notice slides in
  auto png = control.screenshot("main");
  ASSERT_TRUE(png) << png.error();
  std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-hotkey-lock.png", std::ios::binary) << *png;
  EXPECT_THAT(log_text(), HasSubstr("Registered hotkey: Alt+L -> ToggleLock"));

  // The screen-OCR shortcuts reach the page and act: Alt+X opens the area selector over a frozen
  // screenshot, Alt+B the selector for a chat area on the first display (each given up with Escape),
  // Alt+C opens the screen translation's set-up, which was never saved.
  ASSERT_TRUE(control.eval("main", R"(
      window.__ocrKeys = [];
      for (const name of ['hotkey-screenshot', 'hotkey-select-ocr-region', 'hotkey-toggle-chat-ocr'])
        window.__KAVREL_IPC__.listen(name, (e) => window.__ocrKeys.push(e.event));
      return true)"));
  const std::string selector_shown =
      "(await window.__KAVREL_IPC__.invoke('plugin:window|is_visible', {label: 'ocr-region'}).catch(() => false))";
  const auto opens_and_is_given_up = [&](const char* keys, const char* event, const char* purpose) {
    ASSERT_EQ(std::system((std::string("xdotool key ") + keys).c_str()), 0);
    EXPECT_TRUE(control.wait_true("main", std::string("return window.__ocrKeys.includes('") + event + "')", 20s)) << log_text();
    ASSERT_TRUE(control.wait_true("main", "return " + selector_shown, 30s))
        << *control.eval("main", "return [window.__ocrKeys, window.__toasts]") << "\n" << log_text();
    EXPECT_TRUE(control.wait_true("ocr-region", std::string("return new URLSearchParams(location.search).get('selection') !== null && "
                                                            "!!document.querySelector('.rg-frame:not(.is-loading)')"), 30s));
    auto background = control.eval("ocr-region", R"(
        const id = new URLSearchParams(location.search).get('selection');
        return (await window.__KAVREL_IPC__.invoke('auto_ocr_region_background', {selectionId: id})).purpose)");
    ASSERT_TRUE(background) << background.error();
    EXPECT_EQ(*background, std::string("\"") + purpose + "\"");
    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    EXPECT_TRUE(control.wait_true("main", "return !" + selector_shown, 20s)) << log_text();
  };
  opens_and_is_given_up("alt+x", "hotkey-screenshot", "snapshot");
  opens_and_is_given_up("alt+b", "hotkey-select-ocr-region", "region");
  ASSERT_EQ(std::system("xdotool key alt+c"), 0);
  EXPECT_TRUE(control.wait_true("main", "return !!document.querySelector('.kv-settings-content[data-panel=\"screen\"]')", 30s))
      << *control.eval("main", "return [window.__ocrKeys, window.__toasts]") << "\n" << log_text();
  auto shot_png = control.screenshot("main");
  ASSERT_TRUE(shot_png) << shot_png.error();
  std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-hotkey-chat-ocr.png", std::ios::binary) << *shot_png;
  EXPECT_THAT(log_text(), HasSubstr("Registered hotkey: Alt+C -> ToggleChatOcr"));
  EXPECT_THAT(log_text(), HasSubstr("Registered hotkey: Alt+B -> SelectOcrRegion"));
  EXPECT_THAT(log_text(), HasSubstr("[SETUP] screen OCR host attached"));
  EXPECT_THAT(log_text(), Not(HasSubstr("the screen OCR service is not available in this build")));
}


// The screen-OCR shortcuts in the real application: the OCR models where the engine looks for them,
// a game's chat box beside the main window (which a frozen picture blacks out), and the page past
// onboarding with its shortcuts grabbed.
class ScreenShortcuts : public AppWindow {
 protected:
  void SetUp() override {
    AppWindow::SetUp();
    const auto paddle = dir() / "data" / "kavrel" / "models" / "ocr" / "paddle";
    stdfs::create_directories(paddle.parent_path());
    stdfs::copy(kavrel::test::ocr_model_dir(), paddle, stdfs::copy_options::recursive);
    chat_ = dir() / "chat.png";
    kavrel::test::run_tool("convert -size 260x120 xc:'#203040' -fill white -pointsize 26 -annotate +12+46 'Hello team' "
                           "-annotate +12+96 'push B now' '" + chat_.string() + "' 2>&1");
  }
  void TearDown() override {
    if (viewer_ > 0) ::kill(viewer_, SIGTERM);
    AppWindow::TearDown();
  }

  // Starts the application as `name`, past onboarding, with the shortcuts grabbed.
  void start(const std::string& name) {
    ASSERT_GT(launch({}, name), 0);
    ASSERT_TRUE(control_.connect(socket(), 60s)) << slurp(dir() / (name + ".out"));
    ASSERT_TRUE(control_.wait_true("main", "return !!window.__KAVREL_IPC__", 30s)) << slurp(dir() / (name + ".out"));
    // A key nothing holds first (see SavedShortcutsAreGrabbedAndAPressReachesThePages).
    ASSERT_EQ(std::system("xdotool key Shift_L"), 0);
    ASSERT_TRUE(page::skip_onboarding(control_))
        << log_text();
    ASSERT_TRUE(control_.wait_true(
        "main", "return JSON.stringify(await window.__KAVREL_IPC__.invoke('get_registered_hotkeys', {})).includes('Alt+C')", 30s))
        << log_text();
  }

  // The chat box on the screen at (1000, 100), 260 x 120.
  void show_chat() {
    const std::string viewer = kavrel::test::run_tool("display -geometry +1000+100 '" + chat_.string() + "' >/dev/null 2>&1 & echo $!");
    viewer_ = static_cast<pid_t>(std::atoi(viewer.c_str()));
    ASSERT_GT(viewer_, 0) << viewer;
    for (int i = 0; i < 200; ++i) {
      if (kavrel::test::run_tool("xwininfo -root -tree 2>&1").find("chat.png") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);  // the viewer draws its picture
  }

  kavrel::test::ControlClient control_;
  stdfs::path chat_;
  pid_t viewer_ = -1;
};

// The screenshot shortcut end to end: Alt+X freezes the display into the area selector, the player
// drags the chat's area and confirms it with Enter, and the page reads the area once and puts its
// text in the conversation as a screen entry (its translation fails here: nobody is signed in, so the
// text stays as read and the failure is shown).
TEST_F(ScreenShortcuts, TheScreenshotShortcutReadsTheDraggedAreaIntoTheConversation) {
  start("snapshot");
  show_chat();
  auto& control = control_;
  ASSERT_EQ(std::system("xdotool key alt+x"), 0);
  ASSERT_TRUE(control.wait_true("ocr-region", "return !!document.querySelector('.rg-frame:not(.is-loading)')", 60s))
      << log_text();
  ASSERT_TRUE(control.wait_true("main", "return await window.__KAVREL_IPC__.invoke('plugin:window|is_visible', {label: 'ocr-region'})", 20s));
  kavrel::test::run_tool("xdotool mousemove 1002 102 mousedown 1 mousemove 1100 160 mousemove 1258 218 mouseup 1 2>&1");
  ASSERT_TRUE(control.wait_true("ocr-region", "return !document.querySelector('.rg-selection').hidden", 10s));
  kavrel::test::run_tool("xdotool key Return 2>&1");

  const std::string entry = "const e = document.querySelector('.history-entry.from-ocr'); return e ? e.innerText : '';";
  ASSERT_TRUE(control.wait_true("main", std::string(R"(
      const e = document.querySelector('.history-entry.from-ocr');
      return !!e && /Hello team/i.test(e.innerText) && /push B now/i.test(e.innerText))"), 60s))
      << *control.eval("main", entry) << "\n" << log_text();
  EXPECT_THAT(log_text(), HasSubstr("[Auto OCR] Area selected on display 0"));
  std::this_thread::sleep_for(700ms);  // the failure's notice slides in
  auto png = control.screenshot("main");
  ASSERT_TRUE(png) << png.error();
  std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-screenshot-area-read.png", std::ios::binary) << *png;
}

// The chat OCR shortcut with a saved set-up: Alt+C starts screen translation over the saved chat area
// and Alt+C again stops it.
TEST_F(ScreenShortcuts, TheChatOcrShortcutStartsAndStopsTheSavedScreenTranslation) {
  const auto data = dir() / "data" / "kavrel";
  stdfs::create_directories(data);
  std::ofstream(data / "chat-ocr.json") << R"({"config":{"monitorIndex":0,"intervalMs":500,"targetLanguage":"en",)"
                                           R"("translate":false,"region":{"x":1000,"y":100,"width":260,"height":120}},)"
                                           R"("monitor":{"index":0,"name":"screen","bounds":{"x":0,"y":0,"width":1280,"height":1024},)"
                                           R"("scaleFactor":1.0}})";
  start("chat-ocr");
  show_chat();
  // The screen panel shows what the page knows of the run.
  ASSERT_TRUE(control_.wait_true("main", R"(
      await window.__KAVREL_IPC__.invoke('plugin:event|emit', {event: 'tray-open-settings', payload: null});
      return !!document.querySelector('.kv-settings'))", 30s)) << log_text();
  ASSERT_TRUE(control_.eval("main", "document.querySelector('.kv-nav-item[data-panel=\"screen\"]').click(); return true"));
  const auto shown = [&](const char* state) {
    return control_.wait_true("main", std::string("return document.querySelector('.kv-settings-content[data-panel=\"screen\"] .kv-inline')"
                                                  "?.textContent === '") + state + "'", 60s);
  };
  ASSERT_TRUE(shown("Off"));
  const std::string engine_running = "return (await window.__KAVREL_IPC__.invoke('auto_ocr_snapshot', {}))?.running === ";
  ASSERT_EQ(std::system("xdotool key alt+c"), 0);
  EXPECT_TRUE(shown("Running")) << log_text();
  EXPECT_TRUE(control_.wait_true("main", engine_running + "true", 10s))
      << *control_.eval("main", "return await window.__KAVREL_IPC__.invoke('auto_ocr_snapshot', {})") << "\n" << log_text();
  auto png = control_.screenshot("main");
  ASSERT_TRUE(png) << png.error();
  std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-chat-ocr-running.png", std::ios::binary) << *png;
  ASSERT_EQ(std::system("xdotool key alt+c"), 0);
  EXPECT_TRUE(shown("Off")) << log_text();
  EXPECT_TRUE(control_.wait_true("main", engine_running + "false", 10s)) << log_text();
}


using kavrel::testing::apart;
using kavrel::testing::geometry;

// The overlay's and the main window's frames, for a failure's message.
std::string frames(const std::array<int, 4>& over, const std::array<int, 4>& main_box) {
  return "overlay " + std::to_string(over[0]) + "," + std::to_string(over[1]) + " " + std::to_string(over[2]) + "x" +
         std::to_string(over[3]) + " main " + std::to_string(main_box[0]) + "," + std::to_string(main_box[1]) + " " +
         std::to_string(main_box[2]) + "x" + std::to_string(main_box[3]);
}

// The whole display with the overlay's toolbar shown, as "<name>.png" in the build tree.
void picture_the_desktop(kavrel::test::ControlClient& control, const std::string& name) {
  ASSERT_TRUE(control.eval("overlay", "document.querySelector('.ov-frame')?.classList.add('is-hover'); return true"));
  std::this_thread::sleep_for(500ms);  // the webview paints the shown window
  const auto shot = stdfs::path(KAVREL_BINARY_DIR) / (name + ".png");
  kavrel::test::run_tool("import -window root '" + shot.string() + "' 2>&1");
  EXPECT_TRUE(stdfs::exists(shot));
}

// A player types a word, presses Enter and types the next one at once, while the first is still
// being saved: two words, two entries, each as typed (real keys into the real window).
TEST_F(AppWindow, TwoWordsTypedOneAfterTheOtherAreTwoEntries) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "vocabulary-typed"));
  ASSERT_TRUE(page::reload(control, "await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});",
                           "document.querySelector('.nav-item[data-page=settings]')"));
  ASSERT_TRUE(control.eval("main", "document.querySelector('.nav-item[data-page=settings]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('.kv-nav-item[data-panel=\"vocabulary\"]')", 20s));
  ASSERT_TRUE(control.eval("main", "document.querySelector('.kv-nav-item[data-panel=\"vocabulary\"]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('[data-field=vocabulary-empty]')", 30s))
      << control.eval("main", "return document.body.innerText").value_or("") << log_text();

  // Each save takes as long as on a busy computer: the page's call waits 1.5 s before it goes out.
  ASSERT_EQ(control.eval("main", R"(
      const ipc = window.__KAVREL_IPC__;
      const real = ipc.invoke.bind(ipc);
      ipc.invoke = async (command, args) => {
        if (command === 'hotword_add_user') await new Promise((r) => setTimeout(r, 1500));
        return real(command, args);
      };
      return ipc.invoke !== real)").value_or("?"), "true");
  // Into the phrase field with the mouse, then the keys, one after the other with no pause.
  const auto box = geometry("Kavrel");
  ASSERT_GT(box[2], 0);
  auto at = control.eval("main", R"(
      const r = document.getElementById('kv-vocabulary-phrase').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)])");
  ASSERT_TRUE(at) << at.error();
  const auto field = nlohmann::json::parse(*at);
  kavrel::test::run_tool("xdotool mousemove " + std::to_string(box[0] + field[0].get<int>()) + " " +
                         std::to_string(box[1] + field[1].get<int>()) + " click 1 2>&1");
  ASSERT_TRUE(control.wait_true("main", "return document.activeElement?.id === 'kv-vocabulary-phrase'", 10s));
  kavrel::test::run_tool(
      "xdotool type --delay 0 Mira && xdotool key Return && xdotool type --delay 0 flank && xdotool key Return 2>&1");

  const std::string listed = "return [...document.querySelectorAll('.kv-vocabulary-list .kv-row-label')].map(l => l.textContent).join('|')";
  EXPECT_TRUE(control.wait_true("main", listed + " === 'Mira|flank'", 30s))
      << control.eval("main", listed).value_or("") << log_text();
  auto words = control.eval("main", "return (await window.__KAVREL_IPC__.invoke('hotword_get_user', {})).map(w => w.phrase)");
  ASSERT_TRUE(words) << words.error();
  EXPECT_EQ(nlohmann::json::parse(*words), nlohmann::json::parse(R"(["Mira","flank"])"));
  EXPECT_EQ(control.eval("main", "return document.getElementById('kv-vocabulary-phrase').value").value_or("?"), "\"\"");
}

// A language's name typed into a picker, key after key as a player types it, picks that language:
// "German" is German on the main page's picker of their language and on the Languages settings'
// picker of the language the player speaks alike, not the first language that begins with "G".
TEST_F(AppWindow, ALanguagePickerTakesTheNameTypedIntoIt) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "typed"));
  ASSERT_TRUE(page::reload(control, "await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});",
                           "document.querySelector('#partner-language')"));
  const auto box = geometry("Kavrel");
  ASSERT_GT(box[2], 0);
  const struct {
    const char* picker;
    const char* open;  // what opens its page
  } pickers[] = {
      {"partner-language", "document.querySelector('.nav-item[data-page=translate]').click()"},
      {"kv-lang-mic", "document.querySelector('.nav-item[data-page=settings]').click(); "
                      "setTimeout(() => document.querySelector('.kv-nav-item[data-panel=languages]')?.click(), 300)"},
  };
  for (const auto& p : pickers) {
    SCOPED_TRACE(p.picker);
    const std::string picker = std::string("document.getElementById('") + p.picker + "')";
    ASSERT_TRUE(control.eval("main", std::string(p.open) + "; return true"));
    ASSERT_TRUE(control.wait_true("main", "const s = " + picker + "; return !!s && !s.disabled && s.value !== 'de'", 30s))
        << control.eval("main", "return document.body.innerText").value_or("");
    // The picker has the keyboard (the pointer rests on the window, off the picker).
    ASSERT_TRUE(control.eval("main", "const s = " + picker + "; s.scrollIntoView({block: 'center'}); s.focus(); return true"));
    kavrel::test::run_tool("xdotool mousemove " + std::to_string(box[0] + 10) + " " + std::to_string(box[1] + box[3] - 10) + " 2>&1");
    ASSERT_TRUE(control.wait_true("main", "return document.activeElement?.id === '" + std::string(p.picker) + "'", 10s));
    kavrel::test::run_tool("xdotool type --delay 120 German 2>&1");
    EXPECT_TRUE(control.wait_true("main", "const s = " + picker + "; return s.value === 'de' && !s.disabled", 10s))
        << control.eval("main", "return " + picker + ".value").value_or("");
    // What the application took, once the picker is done.
    EXPECT_TRUE(control.wait_true("main", "const l = JSON.parse(localStorage.getItem('kavrel-config') || 'null')?.state?.languages || {}; "
                                          "return [l.desktopLanguage, l.micLanguage].includes('de') && " + picker + ".value === 'de'", 10s))
        << control.eval("main", "return localStorage.getItem('kavrel-config')").value_or("");
    if (auto png = control.screenshot("main"))
      std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / (std::string("client-typed-language-") + p.picker + ".png"), std::ios::binary) << *png;
  }
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  EXPECT_TRUE(wait_exit(app, 30s).has_value());
  forget(app);
}

// The page shows the real overlay, puts it at a preset place of the display
// (1280x1024 on the virtual display), hides it again and ends the application.
TEST_F(AppWindow, ThePageShowsPlacesAndHidesTheOverlayAndQuits) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "overlay"));
  ASSERT_TRUE(control.wait_true("overlay", "return document.readyState === 'complete' && !!window.__KAVREL_IPC__", 30s));

  auto shown = control.eval("main", R"(
      const ipc = window.__KAVREL_IPC__;
      const out = {};
      out.before = await ipc.invoke('get_overlay_visible', {});
      // placed first, then shown, as the main window's toggle does
      out.preset = await ipc.invoke('position_overlay_preset', {position: 'bottom-center'});
      out.show = await ipc.invoke('show_overlay', {});
      out.visible = await ipc.invoke('get_overlay_visible', {});
      out.pending = await ipc.invoke('overlay_restore_pending', {});
      out.allowed = await ipc.invoke('overlay_auto_show_allowed', {});
      try { await ipc.invoke('position_overlay_preset', {position: 'center', monitorIndex: 3}); }
      catch (e) { out.refused = e; }
      return out;)");
  ASSERT_TRUE(shown) << shown.error() << log_text();
  // This display has no compositor, so the overlay is an opaque box: bottom-center would stand over the
  // centred 700x840 main window, and no band of this 1280x1024 screen holds the whole 800x240 overlay beside
  // it; it narrows to the band left of the main window, at the bottom where it was asked for.
  EXPECT_EQ(*shown, R"({"allowed":true,"before":false,"pending":false,"preset":null,)"
                    R"("refused":"Monitor not found","show":null,"visible":true})");
  EXPECT_TRUE(control.wait_true(
      "main", "return JSON.stringify(await window.__KAVREL_IPC__.invoke('get_overlay_position', {})) === '[40,764,242,240]'", 20s));

  // On the X server itself: the two windows do not overlap.
  std::string info;
  std::array<int, 4> over{};
  for (int i = 0; i < 100; ++i) {
    info = kavrel::test::run_tool("xwininfo -name 'Kavrel Overlay' 2>&1");
    over = geometry("Kavrel Overlay");
    if (info.find("IsViewable") != std::string::npos && over[0] == 40 && over[1] == 764 && over[2] == 242) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(info, HasSubstr("IsViewable"));
  EXPECT_EQ(over, (std::array<int, 4>{40, 764, 242, 240}));
  const auto main_box = geometry("Kavrel");
  ASSERT_GT(main_box[2], 0);
  EXPECT_TRUE(apart(over, main_box)) << "overlay " << over[0] << "," << over[1] << " " << over[2] << "x" << over[3] << " main " << main_box[0] << ","
      << main_box[1] << " " << main_box[2] << "x" << main_box[3];
  EXPECT_THAT(kavrel::test::run_tool("xprop -name 'Kavrel Overlay' _NET_WM_STATE 2>&1"), HasSubstr("_NET_WM_STATE_ABOVE"));
  // Its clear parts (here the corner beside the toolbar) are a dark panel, not solid black.
  std::string pixel;
  for (int i = 0; i < 100; ++i) {
    pixel = kavrel::test::run_tool("import -window root -crop 1x1+50+990 txt:- 2>&1");
    if (pixel.find("srgb(") != std::string::npos && pixel.find("srgb(0,0,0)") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(pixel, HasSubstr("srgb("));
  EXPECT_THAT(pixel, Not(HasSubstr("srgb(0,0,0)")));
  // An idle overlay is fully transparent; with the pointer over it, it shows
  // its toolbar and the empty-state text.
  ASSERT_TRUE(control.wait_true("overlay", "return !!document.querySelector('.ov-frame')", 20s));
  ASSERT_TRUE(control.eval("overlay", "document.querySelector('.ov-frame').classList.add('is-hover'); return true"));
  std::this_thread::sleep_for(500ms);  // the webview paints the shown window
  auto shot = stdfs::path(KAVREL_BINARY_DIR) / "client-overlay-desktop.png";
  kavrel::test::run_tool("import -window root '" + shot.string() + "' 2>&1");
  EXPECT_TRUE(stdfs::exists(shot));
  auto page_png = control.screenshot("overlay");
  ASSERT_TRUE(page_png) << page_png.error();
  std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-overlay-page.png", std::ios::binary) << *page_png;


  auto hidden = control.eval("main", R"(
      const ipc = window.__KAVREL_IPC__;
      await ipc.invoke('hide_overlay', {reason: 'tray-menu'});
      return await ipc.invoke('get_overlay_visible', {});)");
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(*hidden, "false");
  for (int i = 0; i < 100; ++i) {
    info = kavrel::test::run_tool("xwininfo -name 'Kavrel Overlay' 2>&1");
    if (info.find("IsUnMapped") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(info, HasSubstr("IsUnMapped"));

  // The page ends the application: the exit work runs and the status is 0.
  // The call is made a moment after this script has answered, so that the
  // test channel is not left waiting on a page that is going away.
  auto quit = control.eval("main", R"(
      setTimeout(() => window.__KAVREL_IPC__.invoke('quit_app', {}), 300);
      return true)");
  ASSERT_TRUE(quit) << quit.error();
  auto status = wait_exit(app, 20s);
  forget(app);
  ASSERT_TRUE(status.has_value()) << log_text();
  EXPECT_EQ(*status, 0);
  std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("Overlay window shown"));
  EXPECT_THAT(log, HasSubstr("[OVERLAY] no compositor: bottom-center would cover the main window; placed beside it at (40, 764), 242x240"));
  EXPECT_THAT(log, HasSubstr("Overlay positioned at bottom-center (40, 764)"));
  EXPECT_THAT(log, HasSubstr("Overlay window hidden (reason: tray-menu)"));
  EXPECT_THAT(log, HasSubstr("Quit requested from frontend"));
  EXPECT_THAT(log, HasSubstr("[EXIT] exit work started"));
}



// The overlay shown where it stands, as screen translation and the area selector show it, without
// being placed first: at its first place (top left, 10, 10) it would cover the main window's
// pickers and the Settings button on this display without a compositor and take their clicks. It
// is shown beside the main window instead, and a click on a picker reaches the main window.
TEST_F(AppWindow, TheOverlayShownWhereItStandsDoesNotCoverTheMainWindow) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "overlay-unplaced"));
  ASSERT_TRUE(page::reload(control, "await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});",
                           "document.querySelector('#own-language')"))
      << log_text();
  ASSERT_TRUE(control.wait_true("overlay", "return document.readyState === 'complete' && !!window.__KAVREL_IPC__", 30s));
  const auto main_box = geometry("Kavrel");
  ASSERT_GT(main_box[2], 0);
  // Where it would stand: over the main window's top left.
  auto before = control.eval("main", "return JSON.stringify(await window.__KAVREL_IPC__.invoke('get_overlay_position', {}))");
  ASSERT_TRUE(before) << before.error();
  const auto stands = nlohmann::json::parse(nlohmann::json::parse(*before).get<std::string>());
  EXPECT_FALSE(apart({stands[0].get<int>(), stands[1].get<int>(), stands[2].get<int>(), stands[3].get<int>()}, main_box))
      << stands.dump();
  ASSERT_TRUE(control.eval("main", "await window.__KAVREL_IPC__.invoke('show_overlay', {}); return true"));
  std::array<int, 4> over{};
  for (int i = 0; i < 200; ++i) {
    over = geometry("Kavrel Overlay");
    if (kavrel::test::run_tool("xwininfo -name 'Kavrel Overlay' 2>&1").find("IsViewable") != std::string::npos &&
        apart(over, main_box))
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(apart(over, main_box)) << frames(over, main_box) << "\n" << log_text();
  EXPECT_THAT(log_text(), HasSubstr("[OVERLAY] no compositor: the overlay at (10, 10) would cover the main window; shown beside it"));
  picture_the_desktop(control, "client-overlay-shown-unplaced");

  // A click on the picker of the player's language reaches the main window.
  ASSERT_TRUE(control.eval("main", R"(
      window.__pressed = [];
      document.addEventListener('mousedown', (e) => window.__pressed.push(e.target.id || e.target.className), true);
      return true)"));
  auto at = control.eval("main", R"(
      const r = document.getElementById('own-language').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)])");
  ASSERT_TRUE(at) << at.error();
  const auto picker = nlohmann::json::parse(*at);
  kavrel::test::run_tool("xdotool mousemove " + std::to_string(main_box[0] + picker[0].get<int>()) + " " +
                         std::to_string(main_box[1] + picker[1].get<int>()) + " click 1 2>&1");
  EXPECT_TRUE(control.wait_true("main", "return window.__pressed.includes('own-language')", 10s))
      << control.eval("main", "return JSON.stringify(window.__pressed)").value_or("");
  kavrel::test::run_tool("xdotool key Escape 2>&1");
  ASSERT_TRUE(control.eval("main", "setTimeout(() => window.__KAVREL_IPC__.invoke('quit_app', {}), 300); return true"));
  auto status = wait_exit(app, 20s);
  forget(app);
  ASSERT_TRUE(status.has_value()) << log_text();
}

// On a desktop with a window manager (openbox) and no compositor: the overlay shown at its first place
// stands beside the main window, not over it, and once locked it lets the pointer's clicks through to
// the main window below it.
// The application on a desktop with openbox as its window manager, with the overlay shown at its first
// place (bottom-center, as the main window's toggle puts it); the overlay's and the main window's
// frames once the overlay is viewable and stands apart from the main window (or the last seen).
class UnderOpenbox : public AppWindow {
 protected:
  void start_with_overlay(const std::string& name) {
    pid_t wm = apps_->launch_program("/usr/bin/openbox", {"--sm-disable"}, "openbox");
    ASSERT_GT(wm, 0);
    for (int i = 0; i < 600; ++i) {
      if (kavrel::test::run_tool("xprop -root _NET_SUPPORTING_WM_CHECK 2>&1").find("window id") != std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_THAT(kavrel::test::run_tool("xprop -root _NET_SUPPORTING_WM_CHECK 2>&1"), HasSubstr("window id"))
        << slurp(dir() / "openbox.out");
    pid_t app = launch({}, name);
    ASSERT_GT(app, 0);
    ASSERT_TRUE(control.connect(socket(), 60s)) << slurp(dir() / (name + ".out"));
    ASSERT_TRUE(control.wait_true("main", "return !!window.__KAVREL_IPC__ && document.documentElement.dataset.view === 'main'", 30s));
    ASSERT_TRUE(control.wait_true("overlay", "return document.readyState === 'complete' && !!window.__KAVREL_IPC__", 30s));
    ASSERT_TRUE(control.eval("main", R"(
        const ipc = window.__KAVREL_IPC__;
        await ipc.invoke('position_overlay_preset', {position: 'bottom-center', monitorIndex: 0});
        await ipc.invoke('show_overlay', {});
        return true)"));
    for (int i = 0; i < 200; ++i) {
      over = geometry("Kavrel Overlay");
      main_box = geometry("Kavrel");
      if (kavrel::test::run_tool("xwininfo -name 'Kavrel Overlay' 2>&1").find("IsViewable") != std::string::npos &&
          over[2] > 0 && main_box[2] > 0 && apart(over, main_box))
        break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(control.wait_true("overlay", "return !!document.querySelector('.ov-frame')", 20s));
  }

  kavrel::test::ControlClient control;
  std::array<int, 4> over{}, main_box{};
};

TEST_F(UnderOpenbox, TheOverlayStandsBesideTheMainWindowAndLetsClicksThroughWhenLocked) {
  start_with_overlay("overlay-wm");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(apart(over, main_box)) << frames(over, main_box) << "\n" << log_text();
  // Both on the screen: a picture of the whole display, with the overlay's toolbar shown.
  picture_the_desktop(control, "client-overlay-beside-main");

  // Locked and moved over the main window's page, the overlay passes a click there to the main window.
  ASSERT_TRUE(control.eval("main", R"(
      window.__clicks = [];
      document.addEventListener('mousedown', () => window.__clicks.push(1), true);
      await window.__KAVREL_IPC__.invoke('overlay_lock_set', {locked: true});
      await window.__KAVREL_IPC__.invoke('set_overlay_position', {x: )" + std::to_string(main_box[0] + 100) +
                           ", y: " + std::to_string(main_box[1] + 300) + R"(});
      return true)"));
  ASSERT_TRUE(control.eval("overlay", R"(
      window.__clicks = [];
      document.addEventListener('mousedown', () => window.__clicks.push(1), true);
      return true)"));
  for (int i = 0; i < 200 && geometry("Kavrel Overlay")[1] != main_box[1] + 300; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(geometry("Kavrel Overlay")[0], main_box[0] + 100);
  ASSERT_EQ(geometry("Kavrel Overlay")[1], main_box[1] + 300);
  for (int i = 0; i < 200 && log_text().find("[OVERLAY] click-through: true") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_THAT(log_text(), HasSubstr("[OVERLAY] click-through: true"));
  // The spot lies inside the overlay, which stands above the main window.
  const int sx = main_box[0] + 150, sy = main_box[1] + 350;
  ASSERT_THAT(kavrel::test::run_tool("xprop -name 'Kavrel Overlay' _NET_WM_STATE 2>&1"), HasSubstr("_NET_WM_STATE_ABOVE"));
  kavrel::test::run_tool("xdotool mousemove " + std::to_string(sx) + " " + std::to_string(sy) + " click 1 2>&1");
  EXPECT_TRUE(control.wait_true("main", "return window.__clicks.length === 1", 10s))
      << "the click did not pass the locked overlay\n" << log_text();
  auto overlay_clicks = control.eval("overlay", "return window.__clicks.length");
  ASSERT_TRUE(overlay_clicks);
  EXPECT_EQ(*overlay_clicks, "0");
}

// The X screen's width and height.
std::pair<int, int> screen_size() {
  const std::string root = kavrel::test::run_tool("xwininfo -root 2>&1");
  return {std::atoi(root.c_str() + root.find("Width:") + 6), std::atoi(root.c_str() + root.find("Height:") + 7)};
}

// The client windows of the X server from the bottom of the stack to its top, by name.
std::vector<std::string> stacking() {
  std::vector<std::string> names;
  std::string list = kavrel::test::run_tool("xprop -root _NET_CLIENT_LIST_STACKING 2>&1");
  const auto hash = list.find('#');
  if (hash == std::string::npos) return names;
  std::istringstream ids(list.substr(hash + 1));
  for (std::string id; ids >> id;) {
    if (!id.empty() && id.back() == ',') id.pop_back();
    std::string name = kavrel::test::run_tool("xprop -id " + id + " WM_NAME 2>&1");
    const auto open = name.find('"'), close = name.rfind('"');
    names.push_back(open != std::string::npos && close > open ? name.substr(open + 1, close - open - 1) : id);
  }
  return names;
}

// The main window made to fill the screen and given the focus: its page draws its own title bar, so
// the window manager takes it for a full-screen window and stacks it above the windows that are
// merely kept on top. The overlay, set to stay above other windows, stays above it, as the page says.
TEST_F(UnderOpenbox, TheOverlayStaysAboveAMainWindowThatFillsTheScreen) {
  start_with_overlay("overlay-full-main");
  ASSERT_FALSE(HasFatalFailure());
  const auto [width, height] = screen_size();
  ASSERT_GT(width, 0);
  ASSERT_TRUE(control.eval("main", "const ipc = window.__KAVREL_IPC__; "
                                   "await ipc.invoke('plugin:window|set_position', {label: 'main', x: 0, y: 0}); "
                                   "await ipc.invoke('plugin:window|set_size', {label: 'main', width: " +
                                       std::to_string(width) + ", height: " + std::to_string(height) +
                                       "}); await ipc.invoke('plugin:window|set_focus', {label: 'main'}); return true"));
  for (int i = 0; i < 200 && geometry("Kavrel") != std::array<int, 4>{0, 0, width, height}; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(geometry("Kavrel"), (std::array<int, 4>{0, 0, width, height})) << log_text();
  kavrel::test::run_tool("xdotool mousemove 20 " + std::to_string(height - 20) + " click 1 2>&1");
  std::vector<std::string> order;
  auto overlay_on_top = [&] {
    order = stacking();
    const auto main_at = std::find(order.begin(), order.end(), "Kavrel");
    const auto overlay_at = std::find(order.begin(), order.end(), "Kavrel Overlay");
    return main_at != order.end() && overlay_at != order.end() && overlay_at > main_at;
  };
  for (int i = 0; i < 600 && !overlay_on_top(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(overlay_on_top()) << ::testing::PrintToString(order);
  std::this_thread::sleep_for(500ms);  // and once the window manager has settled
  EXPECT_TRUE(overlay_on_top()) << ::testing::PrintToString(order);
  EXPECT_THAT(kavrel::test::run_tool("xwininfo -name 'Kavrel Overlay' 2>&1"), HasSubstr("IsViewable"));
  auto visible = control.eval("main", "return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {})");
  ASSERT_TRUE(visible) << visible.error();
  EXPECT_EQ(*visible, "true");
  picture_the_desktop(control, "client-overlay-over-full-main");
}

// A press and release on the overlay's body with no delay between them is a click, not a drag: the
// overlay stays where it is while the pointer goes on to the main window, and the next click there
// reaches the main window instead of ending a move.
TEST_F(UnderOpenbox, AnInstantClickOnTheOverlaysBodyLeavesItWhereItIs) {
  start_with_overlay("overlay-click");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(apart(over, main_box)) << log_text();
  // The middle of the overlay is its body (no button or field there), and its position is not locked.
  auto body = control.eval("overlay", R"(
      const at = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
      window.__downs = 0;
      document.addEventListener('mousedown', () => { window.__downs += 1; }, true);
      return !!at && !!at.closest('.ov-frame') && !at.closest('button, input, select, a, [data-no-drag]'))");
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(*body, "true");
  ASSERT_TRUE(control.eval("main", R"(
      window.__clicks = 0;
      document.addEventListener('mousedown', () => { window.__clicks += 1; }, true);
      return true)"));
  const std::array<int, 4> before = over;
  const int cx = over[0] + over[2] / 2, cy = over[1] + over[3] / 2;
  kavrel::test::run_tool("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) +
                         " mousedown 1 mouseup 1 2>&1");
  ASSERT_TRUE(control.wait_true("overlay", "return window.__downs === 1", 10s)) << log_text();
  // The page asked for the move in its press handler; a later call from the same page is answered
  // after it, so once this returns the window has had its answer to the press.
  ASSERT_TRUE(control.eval("overlay", "return await window.__KAVREL_IPC__.invoke('plugin:window|is_visible', {label: 'overlay'})"));
  // The pointer goes on to the main window, in steps, and clicks there.
  const int tx = main_box[0] + main_box[2] / 2, ty = main_box[1] + main_box[3] / 2;
  for (int step = 1; step <= 4; ++step)
    kavrel::test::run_tool("xdotool mousemove " + std::to_string(cx + (tx - cx) * step / 4) + " " +
                           std::to_string(cy + (ty - cy) * step / 4) + " 2>&1");
  kavrel::test::run_tool("xdotool click 1 2>&1");
  EXPECT_TRUE(control.wait_true("main", "return window.__clicks === 1", 10s))
      << "the click on the main window did not reach it\n" << log_text();
  const std::array<int, 4> after = geometry("Kavrel Overlay");
  EXPECT_EQ(after, before) << "the overlay moved to " << after[0] << "," << after[1];

  // A press held while the pointer moves still drags the overlay along.
  kavrel::test::run_tool("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " mousedown 1 2>&1");
  ASSERT_TRUE(control.wait_true("overlay", "return window.__downs === 2", 10s)) << log_text();
  ASSERT_TRUE(control.eval("overlay", "return await window.__KAVREL_IPC__.invoke('plugin:window|is_visible', {label: 'overlay'})"));
  for (int step = 1; step <= 4; ++step)
    kavrel::test::run_tool("xdotool mousemove " + std::to_string(cx + 10 * step) + " " + std::to_string(cy - 10 * step) +
                           " 2>&1");
  kavrel::test::run_tool("xdotool mouseup 1 2>&1");
  std::array<int, 4> dragged = geometry("Kavrel Overlay");
  for (int i = 0; i < 200 && dragged[0] != before[0] + 40; ++i) {
    std::this_thread::sleep_for(50ms);
    dragged = geometry("Kavrel Overlay");
  }
  EXPECT_EQ(dragged[0], before[0] + 40) << log_text();
  EXPECT_EQ(dragged[1], before[1] - 40);
}

// The player moves the main window about: the overlay it comes over stands beside it, then goes
// along with it, keeping its place beside it; once the player dragged the overlay by hand, it keeps
// the player's place as the main window moves.
TEST_F(UnderOpenbox, TheOverlayKeepsItsPlaceBesideTheMainWindowAsThatMovesOrThePlayersOwnOnceMovedByHand) {
  start_with_overlay("overlay-follows");
  ASSERT_FALSE(HasFatalFailure());
  const auto [width, height] = screen_size();
  ASSERT_GT(width, 0);
  const std::string main_id = [] {
    std::string id = kavrel::test::run_tool("xdotool search --onlyvisible --name '^Kavrel$' 2>/dev/null | head -1");
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
  }();
  ASSERT_FALSE(main_id.empty());
  // The main window dragged to (x, y), as the window manager moves it; its frame once it is there.
  auto move_main = [&](int x, int y) {
    kavrel::test::run_tool("xdotool windowmove " + main_id + " " + std::to_string(x) + " " + std::to_string(y) + " 2>&1");
    for (int i = 0; i < 200; ++i) {
      main_box = geometry("Kavrel");
      if (std::abs(main_box[0] - x) <= 2 && std::abs(main_box[1] - y) <= 40) break;
      std::this_thread::sleep_for(50ms);
    }
    return main_box;
  };
  auto overlay_when = [&](auto&& holds) {
    for (int i = 0; i < 200; ++i) {
      over = geometry("Kavrel Overlay");
      if (holds(over)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  // The main window over the overlay: the overlay moves beside it.
  const int cover_x = std::clamp(over[0] + over[2] / 2 - main_box[2] / 2, 0, std::max(0, width - main_box[2]));
  const int cover_y = std::clamp(over[1] + over[3] / 2 - main_box[3] / 2, 0, std::max(0, height - main_box[3]));
  move_main(cover_x, cover_y);
  EXPECT_TRUE(overlay_when([&](const auto& o) { return apart(o, main_box); })) << frames(over, main_box) << "\n" << log_text();
  const int dx = over[0] - main_box[0], dy = over[1] - main_box[1];

  // Moved on, the main window takes the overlay along.
  const int next_x = cover_x + (cover_x > 60 ? -60 : 60), next_y = cover_y + (cover_y > 40 ? -40 : 40);
  move_main(next_x, next_y);
  EXPECT_TRUE(overlay_when([&](const auto& o) { return o[0] - main_box[0] == dx && o[1] - main_box[1] == dy; }))
      << frames(over, main_box) << " the overlay stood " << dx << "," << dy << " from the main window\n" << log_text();
  EXPECT_TRUE(apart(over, main_box)) << frames(over, main_box);
  picture_the_desktop(control, "client-overlay-follows-main");

  // The player drags the overlay by its body.
  const int cx = over[0] + over[2] / 2, cy = over[1] + over[3] / 2;
  ASSERT_TRUE(control.eval("overlay", "window.__downs = 0; document.addEventListener('mousedown', () => { window.__downs += 1; }, true); return true"));
  kavrel::test::run_tool("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " mousedown 1 2>&1");
  ASSERT_TRUE(control.wait_true("overlay", "return window.__downs === 1", 10s)) << log_text();
  ASSERT_TRUE(control.eval("overlay", "return await window.__KAVREL_IPC__.invoke('plugin:window|is_visible', {label: 'overlay'})"));
  const int by = cy > 100 ? -10 : 10;
  for (int step = 1; step <= 4; ++step)
    kavrel::test::run_tool("xdotool mousemove " + std::to_string(cx + 10 * step) + " " + std::to_string(cy + by * step) + " 2>&1");
  kavrel::test::run_tool("xdotool mouseup 1 2>&1");
  const std::array<int, 4> before_drag = over;
  ASSERT_TRUE(overlay_when([&](const auto& o) { return o[0] == before_drag[0] + 40 && o[1] == before_drag[1] + 4 * by; }))
      << frames(over, main_box) << "\n" << log_text();
  const std::array<int, 4> placed = over;

  // The main window moves again: the overlay stays where the player put it.
  move_main(cover_x, cover_y);
  for (int i = 0; i < 200 && log_text().find("the overlay keeps the place the player gave it") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_THAT(log_text(), HasSubstr("[OVERLAY] the main window moved; the overlay keeps the place the player gave it"));
  EXPECT_EQ(geometry("Kavrel Overlay"), placed);
}

// The OBS browser source from the overlay settings: the switch starts the bridge, Copy puts its address
// on the desktop's clipboard, a browser opening that address gets the live view, and a change made in
// the application reaches it at once.
TEST_F(AppWindow, TheOverlaySettingsStartTheObsBridgeAndItsCopiedAddressOpensALiveView) {
  pid_t app = launch({}, "obs-controls");
  ASSERT_GT(app, 0);
  kavrel::test::ControlClient control;
  ASSERT_TRUE(control.connect(socket(), 60s)) << slurp(dir() / "obs-controls.out");
  ASSERT_TRUE(control.wait_true("main", "return !!window.__KAVREL_IPC__ && document.documentElement.dataset.view === 'main'", 30s));
  ASSERT_TRUE(page::skip_onboarding(control));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('.nav-item[data-page=settings]')", 30s));
  ASSERT_TRUE(control.eval("main", "document.querySelector('.nav-item[data-page=settings]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('.kv-nav-item[data-panel=\"overlay\"]')", 20s));
  ASSERT_TRUE(control.eval("main", "document.querySelector('.kv-nav-item[data-panel=\"overlay\"]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return document.querySelector('#kv-obs-url')?.dataset.running === 'false'", 20s))
      << log_text();

  ASSERT_TRUE(control.eval("main", R"(
      const sw = document.querySelector('#kv-obs-enabled');
      sw.scrollIntoView({block: 'center'});
      sw.click();
      return true)"));
  ASSERT_TRUE(control.wait_true("main", "return document.querySelector('#kv-obs-url').dataset.running === 'true'", 20s))
      << log_text();
  ASSERT_TRUE(control.eval("main", "document.querySelector('#kv-obs-copy').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return document.querySelector('#kv-obs-copy').textContent === 'Copied'", 20s))
      << control.eval("main", "return document.querySelector('[data-section=streaming]').innerText").value_or("");
  auto png = control.screenshot("main");
  ASSERT_TRUE(png) << png.error();
  std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-obs-controls.png", std::ios::binary) << *png;

  // What the player pastes: the desktop's clipboard.
  std::string url = kavrel::test::run_tool(
      "python3 -c 'import tkinter; r = tkinter.Tk(); r.withdraw(); print(r.clipboard_get())' 2>&1");
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  ASSERT_THAT(url, ::testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/obs\?token=[0-9a-f]{32})")) << url;
  // The field on the screen does not show the token.
  auto shown = control.eval("main", "return document.querySelector('#kv-obs-url').value");
  ASSERT_TRUE(shown);
  EXPECT_THAT(*shown, Not(HasSubstr(url.substr(url.size() - 32))));

  ::setenv("KAVREL_UI_DRIVER_DIR", KAVREL_UI_DRIVER_DIR, 1);
  const stdfs::path shots = stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots";
  stdfs::create_directories(shots);
  kavrel::testing::LineChild view({KAVREL_NODE, std::string(KAVREL_SOURCE_DIR) + "/tests/client/app/obs_view.mjs", url,
                                   shots.string()});
  ASSERT_TRUE(view.started());
  // (a browser starting on a busy machine may take long: the bound is for a hang)
  const auto ready = view.next("ready", 180s);
  ASSERT_FALSE(ready.is_null()) << "the OBS view did not open";
  EXPECT_EQ(ready["status"], 200);
  EXPECT_EQ(ready["hello"], true);

  // Live: a change of the overlay's configuration in the application reaches the open view.
  view.send("event overlay-config-changed");
  ASSERT_TRUE(control.eval("main", R"(
      const ipc = window.__KAVREL_IPC__;
      const c = await ipc.invoke('overlay_config_get', {});
      c.appearance = {...c.appearance, fontSize: 31};
      await ipc.invoke('overlay_config_set', {config: c});
      return true)"));
  const auto live = view.next("event", 60s);
  ASSERT_TRUE(live.contains("event")) << live.dump();
  EXPECT_EQ(live["event"]["appearance"]["fontSize"], 31) << live.dump();
  // The view as the browser source shows it (no lines yet).
  EXPECT_TRUE(view.ask("lines 0 client-obs-live-view", "lines", 60s).contains("lines"));
  EXPECT_THAT(log_text(), HasSubstr("[OBS-BRIDGE] streaming server started on http://127.0.0.1:"));
}

// The page's "Select chat region": the display is frozen into the selector window laid over it, the
// player drags a rectangle with the pointer and confirms it with Enter, the window goes and the area
// is confirmed (its text is read once); the selector's own cancel closes it without a selection.
TEST_F(AppWindow, TheRegionSelectorFreezesTheDisplayAndConfirmsTheDraggedArea) {
  // Something to select on: a game's chat box beside the main window (which the frozen picture blacks out).
  const auto chat = dir() / "chat.png";
  kavrel::test::run_tool("convert -size 260x200 xc:'#203040' -fill white -pointsize 22 -annotate +12+40 'Hello team' "
                         "-annotate +12+80 'push B now' '" + chat.string() + "' 2>&1");
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "region"));

  const std::string viewer = kavrel::test::run_tool("display -geometry +10+100 '" + chat.string() + "' >/dev/null 2>&1 & echo $!");
  const pid_t viewer_pid = static_cast<pid_t>(std::atoi(viewer.c_str()));
  ASSERT_GT(viewer_pid, 0) << viewer;
  struct Reaper {
    pid_t pid;
    ~Reaper() { ::kill(pid, SIGTERM); }
  } reaper{viewer_pid};
  for (int i = 0; i < 200; ++i) {
    if (kavrel::test::run_tool("xwininfo -root -tree 2>&1").find("chat.png") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);  // the viewer draws its picture

  // The overlay is out of the way while the player selects, and back afterwards.
  ASSERT_TRUE(control.eval("main", "await window.__KAVREL_IPC__.invoke('show_overlay', {}); return true"));
  auto opened = control.eval("main", "return await window.__KAVREL_IPC__.invoke('auto_ocr_select_region', {monitorIndex: 0, keepRunningArea: false})");
  ASSERT_TRUE(opened) << opened.error() << log_text();
  EXPECT_TRUE(control.wait_true("main", "return (await window.__KAVREL_IPC__.invoke('get_overlay_visible', {})) === false", 10s));
  const auto selection = nlohmann::json::parse(*opened);
  ASSERT_TRUE(selection.is_string()) << *opened;
  // A second selector is refused while one is open.
  auto twice = control.eval("main", "try { await window.__KAVREL_IPC__.invoke('ocr_snapshot_select', {}); return 'opened' } catch (e) { return e }");
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(*twice, "\"An area selection is already open\"");

  // The page draws the frozen picture and asks to be shown; the window covers the whole display.
  ASSERT_TRUE(control.wait_true("ocr-region", "return !!document.querySelector('.rg-frame:not(.is-loading)')", 30s))
      << log_text();
  ASSERT_TRUE(control.wait_true("main", "return await window.__KAVREL_IPC__.invoke('plugin:window|is_visible', {label: 'ocr-region'})", 20s));
  std::string info;
  for (int i = 0; i < 100; ++i) {
    info = kavrel::test::run_tool("xwininfo -name 'Kavrel area selection' 2>&1");
    if (info.find("Width: 1280") != std::string::npos && info.find("IsViewable") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(info, HasSubstr("Absolute upper-left X:  0"));
  EXPECT_THAT(info, HasSubstr("Absolute upper-left Y:  0"));
  EXPECT_THAT(info, HasSubstr("Width: 1280"));
  EXPECT_THAT(info, HasSubstr("Height: 1024"));

  auto background = control.eval("ocr-region", "return document.querySelector('.rg-image').src");
  ASSERT_TRUE(background) << background.error();
  {
    const std::string url = nlohmann::json::parse(*background).get<std::string>();
    ASSERT_THAT(url, ::testing::StartsWith("data:image/png;base64,"));
    std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "client-region-frozen.b64") << url.substr(22);
  }
  // The player drags the area with the pointer.
  kavrel::test::run_tool("xdotool mousemove 15 110 mousedown 1 mousemove 100 200 mousemove 265 290 mouseup 1 2>&1");
  ASSERT_TRUE(control.wait_true("ocr-region", "return !document.querySelector('.rg-selection').hidden", 10s));
  std::this_thread::sleep_for(500ms);  // the webview paints the drawn rectangle
  const auto shot = stdfs::path(KAVREL_BINARY_DIR) / "client-region-selector.png";
  kavrel::test::run_tool("import -window root '" + shot.string() + "' 2>&1");
  EXPECT_TRUE(stdfs::exists(shot));

  // Confirmed with the selector's button.
  auto button = control.eval("ocr-region", R"(
      const r = document.querySelector('.rg-actions .btn-primary').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)])");
  ASSERT_TRUE(button) << button.error();
  const auto at = nlohmann::json::parse(*button);
  kavrel::test::run_tool("xdotool mousemove " + std::to_string(at[0].get<int>()) + " " + std::to_string(at[1].get<int>()) +
                         " click 1 2>&1");
  std::string log = wait_for_log_line("[Auto OCR] Area selected on display 0", 20s);
  EXPECT_THAT(log, HasSubstr("[Auto OCR] Area selected on display 0: 250x180"))
      << [&] {
           auto n = control.eval("ocr-region", "return document.querySelector('.rg-notice').textContent + ' / ' + document.querySelector('.rg-frame').className");
           return n ? *n : "error: " + n.error();
         }();
  ASSERT_TRUE(control.wait_true("main", "return !(await window.__KAVREL_IPC__.invoke('plugin:window|is_visible', {label: 'ocr-region'}).catch(() => false))", 20s))
      << slurp(dir() / "region.out");
  EXPECT_TRUE(control.wait_true("main", "return (await window.__KAVREL_IPC__.invoke('get_overlay_visible', {})) === true", 20s))
      << log_text();
  EXPECT_THAT(log_text(), HasSubstr("Overlay window hidden (reason: area-selector)"));
  // The confirmed area is read once; a second ask finds none.
  auto text = control.eval("main", R"(
      const ipc = window.__KAVREL_IPC__;
      return [await ipc.invoke('auto_ocr_area_text', {}), await ipc.invoke('auto_ocr_area_text', {})])");
  ASSERT_TRUE(text) << text.error() << log_text();
  const auto checks = nlohmann::json::parse(*text);
  EXPECT_TRUE(checks[0].contains("available")) << *text;
  EXPECT_EQ(checks[1], nlohmann::json::parse(R"({"available":false,"lineCount":0,"lines":[]})")) << *text;

  // A snapshot selection given up with Escape: the selector goes, nothing is selected.
  auto snap = control.eval("main", "return await window.__KAVREL_IPC__.invoke('ocr_snapshot_select', {})");
  ASSERT_TRUE(snap) << snap.error() << log_text();
  ASSERT_TRUE(control.wait_true("ocr-region", "return !!document.querySelector('.rg-frame:not(.is-loading)')", 30s));
  ASSERT_TRUE(control.wait_true("main", "return await window.__KAVREL_IPC__.invoke('plugin:window|is_visible', {label: 'ocr-region'})", 20s));
  kavrel::test::run_tool("xdotool key Escape 2>&1");
  log = wait_for_log_line("[Auto OCR] Area selection cancelled", 20s);
  EXPECT_THAT(log, HasSubstr("[Auto OCR] Area selection cancelled"));
  auto reopened = control.eval("main", "return typeof await window.__KAVREL_IPC__.invoke('auto_ocr_select_region', {monitorIndex: 0})");
  ASSERT_TRUE(reopened) << reopened.error() << log_text();
  EXPECT_EQ(*reopened, "\"string\"") << "the cancelled selector left nothing open";

}

// A running screen translation stops reading while the player selects, and goes on with the new area.
TEST_F(AppWindow, ARunningScreenTranslationPausesForTheSelectionAndGoesOnWithTheNewArea) {
  // The OCR models where the engine looks for them.
  const auto paddle = dir() / "data" / "kavrel" / "models" / "ocr" / "paddle";
  stdfs::create_directories(paddle.parent_path());
  stdfs::copy(kavrel::test::ocr_model_dir(), paddle, stdfs::copy_options::recursive);
  pid_t app = launch({}, "reselect");
  ASSERT_GT(app, 0);
  kavrel::test::ControlClient control;
  ASSERT_TRUE(control.connect(socket(), 60s)) << slurp(dir() / "reselect.out");
  ASSERT_TRUE(control.wait_true("main", "return !!window.__KAVREL_IPC__ && document.documentElement.dataset.view === 'main'", 30s));
  auto started = control.eval("main", R"(
      return await window.__KAVREL_IPC__.invoke('auto_ocr_start', {config: {monitorIndex: 0,
        region: {x: 0, y: 0, width: 400, height: 200}, intervalMs: 1000, targetLanguage: 'en', translate: false,
        mode: 'chat', output: 'app'}}))");
  ASSERT_TRUE(started) << started.error() << log_text();
  ASSERT_TRUE(control.wait_true("main", "return (await window.__KAVREL_IPC__.invoke('auto_ocr_snapshot', {})).running === true", 20s))
      << control.eval("main", "return await window.__KAVREL_IPC__.invoke('auto_ocr_snapshot', {})").value_or("") << log_text();

  auto opened = control.eval("main", "return await window.__KAVREL_IPC__.invoke('auto_ocr_select_region', {monitorIndex: 0, keepRunningArea: false})");
  ASSERT_TRUE(opened) << opened.error() << log_text();
  std::string log = wait_for_log_line("[Auto OCR] paused (kept a configuration: true)", 20s);
  EXPECT_THAT(log, HasSubstr("[Auto OCR] paused (kept a configuration: true)"));
  ASSERT_TRUE(control.wait_true("ocr-region", "return !!document.querySelector('.rg-frame:not(.is-loading)')", 30s)) << log_text();
  // The page commits as its button does. The window goes away with the commit, so the
  // commit is sent after this script has answered.
  auto committed = control.eval("ocr-region", R"(
      setTimeout(() => window.__KAVREL_IPC__.invoke('auto_ocr_commit_region', {monitorIndex: 0,
        region: {x: 20, y: 100, width: 240, height: 160}}).catch(() => {}), 0);
      return true)");
  ASSERT_TRUE(committed) << committed.error();
  log = wait_for_log_line("[Auto OCR] Screen translation resumed after the selection", 20s);
  EXPECT_THAT(log, HasSubstr("[Auto OCR] Screen translation resumed after the selection"));
  auto snapshot = control.eval("main", "return await window.__KAVREL_IPC__.invoke('auto_ocr_snapshot', {})");
  ASSERT_TRUE(snapshot) << snapshot.error();
  const auto snap = nlohmann::json::parse(*snapshot);
  EXPECT_EQ(snap["config"]["region"], nlohmann::json::parse(R"({"x":20,"y":100,"width":240,"height":160})")) << *snapshot;
  EXPECT_EQ(snap["running"], true) << *snapshot;
  auto stopped = control.eval("main", "return await window.__KAVREL_IPC__.invoke('auto_ocr_stop', {})");
  ASSERT_TRUE(stopped) << stopped.error();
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
  // Events the application relayed meanwhile may come before the end.
  EXPECT_TRUE(ws.closed_within(30s));

  ASSERT_EQ(::kill(app, SIGTERM), 0);
  auto status = wait_exit(app, 20s);
  forget(app);
  ASSERT_TRUE(status.has_value()) << log_text();
  std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("[OBS-BRIDGE] streaming server started on http://127.0.0.1:" + port_text));
  EXPECT_THAT(log, HasSubstr("[OBS-BRIDGE] streaming server stopped"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(token)));
}

// Every settings panel in the application's own web view, in the window as it
// opens (700 x 840) and grown to the whole screen: no label, hint or control is
// drawn over another, no text is cut off and no shortcut row wraps (the same
// checker as the page tests in headless Chromium, tests/ui/layout_faults.js).
// Each screenful of each panel is kept as ui-screenshots/app-<size>-<panel>[-<n>].png.
TEST_F(AppWindow, SettingsPanelsFitTheWindowAsItOpensAndMaximised) {
  const std::string checker = slurp(stdfs::path(KAVREL_SOURCE_DIR) / "tests" / "ui" / "layout_faults.js");
  ASSERT_FALSE(checker.empty());
  const stdfs::path shots = stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots";
  stdfs::create_directories(shots);
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "layout"));
  // Past onboarding, as a player who finished it, then to the settings.
  ASSERT_TRUE(page::reload(control, "await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});",
                           "document.querySelector('.nav-item[data-page=settings]')"))
      << control.eval("main", "return document.body.innerText").value_or("");
  ASSERT_TRUE(control.eval("main", "document.querySelector('.nav-item[data-page=settings]').click(); return true"));
  ASSERT_TRUE(control.wait_true("main", "return !!document.querySelector('.kv-settings')", 20s));

  const std::vector<std::string> panels = {"general", "languages", "audio", "overlay", "hotkeys", "screen",
                                           "voiceOut", "account", "models", "privacy", "about"};
  int stuck = 0;
  auto check_all = [&](const std::string& size_name) {
    nlohmann::json found = nlohmann::json::object();
    for (const auto& id : panels) {
      ASSERT_TRUE(control.eval("main", "document.querySelector('.kv-nav-item[data-panel=\"" + id + "\"]').click(); return true"));
      if (!control.wait_true("main",
                             "return !!document.querySelector('.kv-settings-content[data-panel=\"" + id +
                                 "\"]') && !document.querySelector('.kv-settings-content .kv-loading')",
                             30s)) {
        // What the application was doing, once: a panel that never loads is a reply that never came.
        ADD_FAILURE() << id << " still loading"
                      << (stuck++ ? "" : "\n" + kavrel::testing::last_lines(log_text(), 80) +
                                             kavrel::testing::app_thread_stacks(app));
      }
      ASSERT_TRUE(control.eval("main", "await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => "
                                       "requestAnimationFrame(r))); return true"));
      auto faults = control.eval("main", checker + "\nreturn layoutFaults();");
      ASSERT_TRUE(faults) << faults.error();
      auto list = nlohmann::json::parse(*faults);
      if (!list.empty()) found[id] = list;
      auto pages = control.eval("main", "const c = document.querySelector('.kv-settings-content'); "
                                        "return Math.ceil(c.scrollHeight / c.clientHeight)");
      ASSERT_TRUE(pages) << pages.error();
      for (int n = 0; n < std::stoi(*pages); ++n) {
        ASSERT_TRUE(control.eval("main", "const c = document.querySelector('.kv-settings-content'); c.scrollTop = " +
                                             std::to_string(n) + " * c.clientHeight; await new Promise(r => "
                                             "requestAnimationFrame(() => requestAnimationFrame(r))); return true"));
        auto png = control.screenshot("main");
        ASSERT_TRUE(png) << png.error();
        std::ofstream(shots / ("app-" + size_name + "-" + id + (n ? "-" + std::to_string(n + 1) : "") + ".png"),
                      std::ios::binary)
            << *png;
      }
    }
    EXPECT_EQ(found.dump(2), "{}") << size_name;
  };

  auto size = control.eval("main", "return await window.__KAVREL_IPC__.invoke('plugin:window|outer_size', {label: 'main'})");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, R"({"height":840,"width":700})");
  check_all("default");
  ASSERT_FALSE(HasFatalFailure());

  // Maximised: the whole screen of the display. The test display has no window
  // manager to act on a maximise request, so the window is given the screen's
  // size itself, which is what a maximised window without a frame gets.
  ASSERT_TRUE(control.eval("main", "await window.__KAVREL_IPC__.invoke('plugin:window|set_size', "
                                   "{label: 'main', width: screen.width, height: screen.height}); return true"));
  EXPECT_TRUE(control.wait_true("main", "return window.innerWidth === screen.width && window.innerHeight === screen.height", 10s))
      << control.eval("main", "return [innerWidth, innerHeight, screen.width, screen.height]").value_or("");
  check_all("maximised");
}

// What this build lacks, in the application's own page: voice out has no
// service here and this desktop offers no screen-translation shortcuts, so
// their buttons and shortcut rows are disabled with a reason before anything is
// clicked, from the application's real answers; screen translation itself is
// served, so its panel offers its buttons.
TEST_F(AppWindow, WhatThisBuildLacksShowsUnavailableBeforeAClick) {
  pid_t app = 0;
  kavrel::test::ControlClient control;
  ASSERT_NO_FATAL_FAILURE(open_main(control, app, "lacks"));
  // Past onboarding, into the settings as the tray opens them.
  ASSERT_TRUE(page::reload(control, "await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});",
                           "document.querySelector('.main-app')")) << log_text();
  ASSERT_TRUE(control.wait_true("main", R"(
      await window.__KAVREL_IPC__.invoke('plugin:event|emit', {event: 'tray-open-settings', payload: null});
      return !!document.querySelector('.kv-settings'))", 30s)) << log_text();

  const stdfs::path shots = stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots";
  stdfs::create_directories(shots);
  auto shot = [&](const std::string& name) {
    auto png = control.screenshot("main");
    ASSERT_TRUE(png) << png.error();
    std::ofstream(shots / ("app-" + name + ".png"), std::ios::binary) << *png;
  };

  // The screen can be read and voice out answers here, so the screen-OCR and voice-out shortcut rows take
  // keys like the others.
  auto caps = control.eval("main", "return (await window.__KAVREL_IPC__.invoke('get_platform_capabilities', {})).screenshotOcr");
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(*caps, "true");
  ASSERT_TRUE(control.eval("main", "document.querySelector('.kv-nav-item[data-panel=\"hotkeys\"]').click(); return true"));
  const std::string rows = R"(
      const rows = Object.fromEntries([...document.querySelectorAll('[data-hotkey-row]')].map((r) => [
        r.dataset.hotkeyRow, r.querySelector('.kv-hotkey-field').disabled ? r.querySelector('.kv-row-hint').textContent : '']));)";
  EXPECT_TRUE(control.wait_true("main", rows + R"(
      return rows.screenshot === '' && rows.toggleChatOcr === '' && rows.selectOcrRegion === ''
          && rows.toggleVoiceOut === '' && rows.toggle === '' && rows.toggleLock === ''
          && !/not supported on this system/.test(document.querySelector('.kv-settings-content').innerText))", 20s))
      << *control.eval("main", rows + " return rows;") << "\n" << log_text();
  shot("hotkeys");

  ASSERT_TRUE(control.eval("main", "document.querySelector('.kv-nav-item[data-panel=\"screen\"]').click(); return true"));
  EXPECT_TRUE(control.wait_true("main", R"(
      const buttons = [...document.querySelectorAll('.kv-settings-content .kv-actions .btn')];
      return buttons.length === 2 && buttons.every((b) => !b.disabled)
          && !document.querySelector('.kv-settings-content .kv-callout-unavailable'))", 20s))
      << *control.eval("main", "return document.querySelector('.kv-settings-content')?.innerText ?? ''");
  shot("screen-available");

  // Voice out answers in this build: its panel shows the engine's readiness and the settings, with no
  // error line and no command name.
  ASSERT_TRUE(control.eval("main", "document.querySelector('.kv-nav-item[data-panel=\"voiceOut\"]').click(); return true"));
  EXPECT_TRUE(control.wait_true("main", R"(
      const panel = document.querySelector('.kv-settings-content[data-panel="voiceOut"]');
      return !!panel && !panel.querySelector('.kv-loading') && /This computer's voice/.test(panel.innerText)
          && /Speak my translations/.test(panel.innerText) && !panel.querySelector('.kv-error-details')
          && !/voice_out_|in this build|not available/.test(panel.innerText))", 20s))
      << *control.eval("main", "return document.querySelector('.kv-settings-content')?.innerText ?? ''");
  shot("voice-out-status");

  // Every panel as this build answers it: no code or command of the application outside a details line.
  for (const char* panel : {"general", "languages", "audio", "overlay", "account", "models", "privacy", "about"}) {
    SCOPED_TRACE(panel);
    ASSERT_TRUE(control.eval("main", std::string("document.querySelector('.kv-nav-item[data-panel=\"") + panel +
                                         "\"]').click(); return true"));
    const std::string shown = std::string(R"(
        const panel = document.querySelector('.kv-settings-content[data-panel=")") + panel + R"("]');
        const copy = panel?.cloneNode(true);
        copy?.querySelectorAll('.kv-error-details, select, option, .kv-mono, kbd').forEach((d) => d.remove());)";
    EXPECT_TRUE(control.wait_true("main", shown + R"(
        return !!panel && !panel.querySelector('.kv-loading') && !/\b[a-z]+_[a-z_]+\b|mt_error|in this build/.test(copy.innerText))", 20s))
        << *control.eval("main", shown + " return copy?.innerText ?? '';");
    shot(std::string("panel-") + panel);
  }
}

}  // namespace
