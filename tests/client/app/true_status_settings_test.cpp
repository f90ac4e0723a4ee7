// Settings the player made in an earlier run, in the real application on its own virtual display:
// the data folder deleted while the application runs costs none of them. The screen-translation
// set-up, the gaming mode and the overlay studio's presets, which their owners do not keep in
// memory, come back with the other settings files within seconds, as they were; killed after that,
// the next run's Settings › Screen translation shows the chat area saved before. An overlay preset
// that names a corner puts the overlay there, beside the main window on this screen without a
// compositor. Screenshots
// "true-status-settings-*.png" are left in the build tree.
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/app_session.h"
#include "tests/client/app/chat_area.h"
#include "tests/client/app/desktop_windows.h"
#include "tests/client/app/folder_loss.h"
#include "tests/support/pulse/tape.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string text_of(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TrueStatus : public AppSession {
 protected:
  void SetUp() override {
    make_folder("true-status-settings");
    ASSERT_FALSE(HasFatalFailure());
    start_sound_server();
    ASSERT_FALSE(HasFatalFailure());
    spawn_cloud();
    ASSERT_FALSE(HasFatalFailure());
    shot_prefix_ = "true-status-settings-";
  }
  stdfs::path data() const { return dir() / "data" / "kavrel"; }

  // Settings › Screen translation, and what it says of the saved set-up once it has read it:
  // the chat area's words, or "none".
  std::string screen_setup_shown() {
    click(".nav-item[data-page=settings]");
    click(".kv-nav-item[data-panel=screen]");
    const std::string panel = ".kv-settings-content[data-panel=\"screen\"]";
    EXPECT_TRUE(until("return !!document.querySelector('" + panel + " [data-setup=area], " + panel + " [data-config]')", 30s))
        << apps_->log_text();
    return eval_as<std::string>("const area = document.querySelector('" + panel + " dd[data-setup=area]'); "
                                "return area ? area.textContent : document.querySelector('" + panel +
                                " [data-config]')?.dataset.config ?? ''");
  }
};

TEST_F(TrueStatus, SettingsOfAnEarlierRunComeBackAfterTheDataFolderWentAndTheNextRunShowsTheSavedChatArea) {
  // What an earlier run left: a chat area, the gaming mode switched to manual and on, a preset of
  // the overlay studio.
  save_chat_setup(data(), json{{"monitorIndex", 0}, {"intervalMs", 500}, {"targetLanguage", "en"}, {"translate", true},
                               {"region", {{"x", 40}, {"y", 600}, {"width", 420}, {"height", 180}}}});
  std::ofstream(data() / "gaming_mode.json", std::ios::binary)
      << json{{"schema_version", 1}, {"activation_mode", "manual"}, {"auto_download", false}, {"manual_enabled", true}}.dump(2);
  std::ofstream(data() / "overlay_studio_presets.json", std::ios::binary)
      << json::array({{{"id", "p1"}, {"name", "Raid night"}, {"config", json::object()}}}).dump();
  std::map<std::string, std::string> before;
  for (const char* name : {"chat-ocr.json", "gaming_mode.json", "overlay_studio_presets.json"})
    before[name] = text_of(data() / name);

  pid_t app = start_past_onboarding("settings-kept");
  ASSERT_FALSE(HasFatalFailure());
  const std::string area = screen_setup_shown();
  ASSERT_NE(area, "none") << apps_->log_text();
  ASSERT_NE(area, "");
  shot("1-saved-area");
  // The settings files this run has written of its own are held as well.
  std::vector<std::string> written_here;
  for (const char* name : {"config.json", "updater/install.json", "overlay_config.json", "streaming.json",
                           "voice_output.json", "voice_out_prefs.json"})
    if (stdfs::exists(data() / name)) written_here.push_back(name);
  EXPECT_FALSE(written_here.empty());

  // The data folder goes while the application runs: every settings file comes back, as it was.
  const auto lost_at = std::chrono::steady_clock::now();
  ASSERT_EQ(delete_while_written_into(data()), "");
  const auto all_back = [&] {
    for (const auto& [name, text] : before)
      if (text_of(data() / name) != text) return false;
    for (const auto& name : written_here)
      if (!stdfs::exists(data() / name)) return false;
    return true;
  };
  const bool back = wait_until(all_back, 30s);
  EXPECT_TRUE(back) << apps_->log_text();
  if (back)
    std::printf("the settings files were back %.1f s after the data folder went\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at).count());
  for (const auto& [name, text] : before) EXPECT_EQ(text_of(data() / name), text) << name;
  EXPECT_EQ(stdfs::status(data() / "chat-ocr.json").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  // Killed now, the next run shows the chat area saved before.
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  ASSERT_TRUE(wait_exit(app, 30s).has_value());
  apps_->forget(app);
  control_.reset();
  app = launch_app("settings-kept-next");
  wait_for_page("settings-kept-next");
  EXPECT_EQ(screen_setup_shown(), area) << apps_->log_text();
  shot("2-next-run-saved-area");
  quit(app);
}

// The player shows the overlay (asked for at the bottom right, it stands at the bottom beside the
// main window on this screen) and picks the Gaming preset, whose words
// say "in the top-left corner": the overlay goes to the top-left corner of the screen, clear of the
// main window (the screen has no compositor, so it may not cover it).
TEST_F(TrueStatus, TheGamingPresetPutsTheOverlayInTheTopLeftCornerItsWordsName) {
  const pid_t app = start_past_onboarding("overlay-preset");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("return document.readyState === 'complete' && !!window.__KAVREL_IPC__", 30s, "overlay"));
  EXPECT_TRUE(invoke("position_overlay_preset", json{{"position", "bottom-right"}}).contains("ok"));
  EXPECT_TRUE(invoke("show_overlay", json::object()).contains("ok"));
  std::array<int, 4> over{};
  const auto viewable = [] { return kavrel::test::run_tool("xwininfo -name 'Kavrel Overlay' 2>&1").find("IsViewable") != std::string::npos; };
  ASSERT_TRUE(wait_until([&] { over = geometry("Kavrel Overlay"); return viewable() && over[2] > 0; }, 30s));
  const std::array<int, 4> main_box = geometry("Kavrel");
  ASSERT_GT(main_box[2], 0);
  // Where it stands: not in the top-left quarter of the 1280x1024 screen.
  EXPECT_FALSE(over[0] + over[2] / 2 < 640 && over[1] + over[3] / 2 < 512)
      << over[0] << "," << over[1] << " " << over[2] << "x" << over[3];

  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=overlay]");
  const std::string card = ".kv-preset-grid [data-preset=gaming]";
  ASSERT_TRUE(until("return !!document.querySelector('" + card + "')"));
  const std::string words = eval_as<std::string>("return document.querySelector('" + card + "').textContent");
  EXPECT_NE(words.find("top-left corner"), std::string::npos) << words;
  click(card);
  // Its middle in the top-left quarter, its top at the top of the screen, beside the main window.
  const bool there = wait_until([&] {
    over = geometry("Kavrel Overlay");
    return viewable() && over[2] > 0 && over[0] + over[2] / 2 < 640 && over[1] + over[3] / 2 < 512 && over[1] <= 40 &&
           apart(over, geometry("Kavrel"));
  }, 30s);
  EXPECT_TRUE(there) << "overlay " << over[0] << "," << over[1] << " " << over[2] << "x" << over[3] << "\n" << apps_->log_text();
  EXPECT_EQ(invoke_ok("overlay_config_get", json::object()).value("position", ""), "top-left");
  const stdfs::path picture = stdfs::path(KAVREL_BINARY_DIR) / (shot_prefix_ + "gaming-preset-desktop.png");
  kavrel::test::run_tool("import -window root '" + picture.string() + "' 2>&1");
  EXPECT_TRUE(stdfs::exists(picture));
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
