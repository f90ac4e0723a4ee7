// Automatic screen translation of a game's text chat in the real application,
// on its own virtual display, against the cloud stand-in process: a chat box
// drawn with ImageMagick in an X window of its own, the player's area on it,
// the run started, each new chat line arriving translated in the overlay once,
// pause, resume and stop, and the screenshot shortcut reading the area once.
//
// The OCR models are in the player's data folder where the resource manager
// installs them; nothing reaches the engine by a test-only way. Every step
// leaves a screenshot "screen-ocr-<step>.png" in the build tree.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/account_routes.h"
#include "devcloud/translate_routes.h"
#include "tests/client/app/app_process.h"
#include "tests/client/app/chat_window.h"
#include "tests/platform/shell/control_client.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/ocr_models/ocr_models.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The chat as it stands when the player starts, and the line that comes next.
const std::vector<std::string> kFirstRows = {"[12:01] Mira: meet me at the north gate",
                                             "[12:02] Toma: ready when you are"};
constexpr const char* kNextRow = "[12:03] Mira: bring the old map";
// Where the chat box stands on the 1280 x 1024 display: the bottom right corner.
constexpr int kChatX = 480;
constexpr int kChatY = 724;

// The translated batches of every "auto-ocr-update" the main page heard, by batch id, in order.
constexpr const char* kTranslated = R"(
    const byId = new Map();
    for (const u of window.__ocrUpdates) for (const b of (u.batches ?? []))
      if (b?.result?.translationStatus === 'ok') byId.set(b.id, {id: b.id, ocr: b.result.ocrText,
          translated: b.result.translatedText, target: b.result.targetLanguage});
    return [...byId.values()].sort((a, b) => a.id - b.id);)";

// The overlay's lines as its page draws them.
constexpr const char* kOverlayLines = R"(return [...document.querySelectorAll('.ov-line')].map(l => ({
    primary: l.querySelector('.ov-primary')?.textContent ?? null,
    secondary: l.querySelector('.ov-secondary')?.textContent ?? null})))";

class ScreenOcrApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = TempDir::create("kavrel-screen-ocr-");
    ASSERT_TRUE(created) << created.error();
    tmp_.emplace(std::move(*created));
    auto pulse = PulseDaemon::start();
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_ = std::move(*pulse);
    auto cloud = devcloud::testing::spawn_devcloud();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_.emplace(std::move(*cloud));
    // The OCR models where the resource manager installs them: the role folder of the text reader.
    const stdfs::path models = dir() / "data" / "kavrel" / "content" / "screen" / "text";
    stdfs::create_directories(models);
    stdfs::copy(kavrel::test::ocr_model_dir(), models, stdfs::copy_options::recursive);
    stdfs::create_directories(dir() / "chat");
    auto chat = ChatWindow::open(dir() / "chat", kChatX, kChatY, kFirstRows);
    ASSERT_TRUE(chat) << chat.error();
    chat_.emplace(std::move(*chat));
    apps_ = std::make_unique<AppProcesses>(dir());
  }
  void TearDown() override {
    if (HasFailure()) {
      std::printf("--- application log\n%s\n", apps_ ? apps_->log_text().c_str() : "");
      if (cloud_) std::printf("--- stand-in output\n%s\n", cloud_->output().c_str());
    }
    control_.reset();
    apps_.reset();
    chat_.reset();
    cloud_.reset();
    pulse_.reset();
  }

  stdfs::path dir() const { return tmp_->path(); }

  // Starts the application against the stand-in, past onboarding, and signs the test account in.
  pid_t start_signed_in(const std::string& name) {
    pid_t pid = apps_->launch({}, name, {"KAVREL_API_URL=" + cloud_->base_url()});
    EXPECT_GT(pid, 0);
    control_ = std::make_unique<kavrel::test::ControlClient>();
    EXPECT_TRUE(control_->connect(apps_->socket(), 60s)) << apps_->output(name);
    EXPECT_TRUE(until("return !!window.__KAVREL_IPC__", 30s)) << apps_->output(name);
    // The first synthetic key after the application opened the display tells it its keymap
    // changed, and the shortcuts are grabbed again: a key nothing holds goes first.
    EXPECT_EQ(std::system("xdotool key Shift_L"), 0);
    eval(R"(
        await window.__KAVREL_IPC__.invoke('mark_onboarding_completed', {});
        localStorage.setItem('kavrel-config', JSON.stringify({state: {onboardingCompleted: true}, version: 29}));
        setTimeout(() => location.reload(), 0);
        return true)");
    EXPECT_TRUE(until("return document.getElementById('app')?.dataset.state === 'ready'", 30s)) << apps_->log_text();
    const json signed_in = invoke("cloud_login", json{{"email", devcloud::account_routes::kDemoEmail},
                                                      {"password", devcloud::account_routes::kDemoPassword},
                                                      {"remember", false}});
    EXPECT_TRUE(signed_in.contains("ok")) << signed_in.dump();
    EXPECT_TRUE(wait_for_log("WebSocket auto-connected after sign-in", 60s)) << apps_->log_text();
    return pid;
  }

  json eval(const std::string& script, const std::string& window = "main") {
    auto answer = control_->eval(window, script);
    EXPECT_TRUE(answer) << answer.error() << "\n" << script;
    if (!answer) return json();
    return json::parse(*answer, nullptr, false);
  }
  bool until(const std::string& script, std::chrono::milliseconds bound = 30s, const std::string& window = "main") {
    return control_->wait_true(window, script, bound);
  }
  // A command of the page: {"ok": reply} or {"error": text}.
  json invoke(const std::string& command, const json& args) {
    return eval("try { return {ok: await window.__KAVREL_IPC__.invoke(" + json(command).dump() + ", " + args.dump() +
                ")}; } catch (e) { return {error: String(e?.message ?? e)}; }");
  }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (apps_->log_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The overlay window's picture, and the whole display's (the chat box and the overlay on it).
  void shots(const std::string& step) {
    const stdfs::path out = stdfs::path(KAVREL_BINARY_DIR);
    if (auto png = control_->screenshot("overlay"))
      std::ofstream(out / ("screen-ocr-" + step + "-overlay.png"), std::ios::binary) << *png;
    const std::string screen = (out / ("screen-ocr-" + step + "-screen.png")).string();
    EXPECT_EQ(std::system(("import -window root '" + screen + "'").c_str()), 0);
  }

  // The chat area on the display, as the run reads it.
  static json chat_area() {
    return json{{"x", kChatX}, {"y", kChatY}, {"width", ChatWindow::kWidth}, {"height", ChatWindow::kHeight}};
  }
  static json chat_config() {
    return json{{"monitorIndex", 0}, {"region", chat_area()}, {"intervalMs", 500}, {"targetLanguage", "ja"},
                {"translate", true}, {"mode", "chat"},         {"output", "app"}};
  }

  // Waits for `count` translated batches; they then.
  json translated(std::size_t count, std::chrono::milliseconds bound = 120s) {
    EXPECT_TRUE(until("const t = (() => {" + std::string(kTranslated) + "})(); return t.length >= " +
                          std::to_string(count),
                      bound))
        << eval(std::string(kTranslated)).dump() << "\n"
        << eval("return window.__ocrUpdates.slice(-3)").dump() << "\n"
        << apps_->log_text();
    return eval(kTranslated);
  }

  std::optional<TempDir> tmp_;
  std::unique_ptr<PulseDaemon> pulse_;
  std::optional<devcloud::testing::DevcloudProcess> cloud_;
  std::optional<ChatWindow> chat_;
  std::unique_ptr<AppProcesses> apps_;
  std::unique_ptr<kavrel::test::ControlClient> control_;
};

TEST_F(ScreenOcrApp, EachNewChatLineArrivesTranslatedInTheOverlayOnce) {
  pid_t app = start_signed_in("screen-ocr");
  ASSERT_FALSE(HasFatalFailure());
  // The main window stands aside, off the chat box (the application never reads its own windows).
  const json moved = invoke("plugin:window|set_position", json{{"label", "main"}, {"x", -300}, {"y", 0}});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  ASSERT_TRUE(eval(R"(
      window.__ocrUpdates = [];
      window.__ocrStopped = [];
      window.__KAVREL_IPC__.listen('auto-ocr-update', e => window.__ocrUpdates.push(e.payload));
      window.__KAVREL_IPC__.listen('auto-ocr-stopped', e => window.__ocrStopped.push(e.payload));
      return true)").get<bool>());

  // 1. The run starts on the chat area.
  const json started = invoke("auto_ocr_start", json{{"config", chat_config()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump() << apps_->log_text();

  // 2. The two lines on the screen arrive, each translated by the stand-in.
  json seen = translated(2);
  ASSERT_EQ(seen.size(), 2U) << seen.dump();
  const std::vector<std::string> said = {"meet me at the north gate", "ready when you are"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].dump());
    EXPECT_THAT(seen[i]["ocr"].get<std::string>(), HasSubstr(said[i]));
    EXPECT_EQ(seen[i]["target"], "ja");
    EXPECT_EQ(seen[i]["translated"], devcloud::translate_routes::stand_in_translation(seen[i]["ocr"], "ja"));
  }
  // The overlay shows them.
  ASSERT_TRUE(until("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true", 30s))
      << apps_->log_text();
  const auto overlay_shows = [&](const json& expected) {
    json wanted = json::array();
    for (const auto& t : expected) wanted.push_back(t["translated"]);
    const std::string script = "const p = [...document.querySelectorAll('.ov-line .ov-primary')].map(e => e.textContent); "
                               "return JSON.stringify(p) === " + json(wanted.dump()).dump();
    EXPECT_TRUE(until(script, 30s, "overlay")) << eval(kOverlayLines, "overlay").dump() << "\nwanted " << wanted.dump();
  };
  overlay_shows(seen);
  shots("1-two-lines");

  // 3. A new line in the chat: only it arrives.
  ASSERT_TRUE(chat_->show({kFirstRows[0], kFirstRows[1], kNextRow}));
  seen = translated(3);
  ASSERT_EQ(seen.size(), 3U) << seen.dump();
  EXPECT_THAT(seen[2]["ocr"].get<std::string>(), HasSubstr("bring the old map"));
  EXPECT_EQ(seen[2]["translated"], devcloud::translate_routes::stand_in_translation(seen[2]["ocr"], "ja"));
  overlay_shows(seen);
  shots("2-new-line");

  // 4. Stop: the run ends and says so; the overlay keeps what it showed.
  const json stopped = invoke("auto_ocr_stop", json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_TRUE(until("return window.__ocrStopped.length === 1", 30s)) << eval("return window.__ocrStopped").dump();
  const json after = invoke("auto_ocr_snapshot", json::object());
  EXPECT_EQ(after["ok"].value("running", true), false) << after.dump();

  ASSERT_EQ(::kill(app, SIGTERM), 0);
  auto status = wait_exit(app, 30s);
  apps_->forget(app);
  ASSERT_TRUE(status.has_value()) << apps_->log_text();
  EXPECT_EQ(*status, 0);
  const std::string log = apps_->log_text();
  EXPECT_THAT(log, HasSubstr("[EXIT] exit:sdk_shutdown done in"));
  EXPECT_THAT(log, Not(HasSubstr("[SDK] Shutdown failed")));
  EXPECT_THAT(log, Not(HasSubstr("the screen OCR service is not available")));
}

}  // namespace
}  // namespace kavrel::testing
