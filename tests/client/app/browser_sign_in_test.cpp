// The browser sign-in on a plain X11 desktop, as a player meets it: the
// desktop entry installed by the run command is the handler of "kavrel:" links,
// the system's own xdg-open starts it from the browser, and the running
// application finishes the sign-in against the cloud stand-in, with the same
// follow-ups as a password sign-in.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/account_routes.h"
#include "tests/client/app/app_session.h"
#include "tests/client/app/test_browser.h"
#include "tests/support/common/build_doors.h"

namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace ar = kavrel::devcloud::account_routes;

class BrowserSignIn : public kavrel::testing::AppSession {
 protected:
  void SetUp() override {
    make_folder("kavrel-browser-signin-");
    ASSERT_FALSE(HasFatalFailure());
    start_sound_server();
    ASSERT_FALSE(HasFatalFailure());
    spawn_cloud();
    ASSERT_FALSE(HasFatalFailure());
    // The desktop: its own data and config folders, and no desktop environment that xdg-open
    // would hand the link to (its generic path runs the handler's desktop entry itself).
    desktop_env_ = {"HOME=" + dir().string(),
                    "XDG_DATA_HOME=" + (dir() / "data").string(),
                    "XDG_CONFIG_HOME=" + (dir() / "config").string(),
                    "XDG_CURRENT_DESKTOP=",
                    "DESKTOP_SESSION=",
                    "BROWSER="};
    stdfs::create_directories(dir() / "config");
    write_browser();
    // The run command's installer makes the application the handler of kavrel: links.
    run_with_desktop({std::string(KAVREL_SOURCE_DIR) + "/scripts/install-desktop-entry", KAVREL_CLIENT_BIN});
    run_with_desktop({"xdg-mime", "default", "kavrel-test-browser.desktop", "x-scheme-handler/http"});
  }

  void run_with_desktop(std::vector<std::string> command) {
    std::string line = "env";
    for (const auto& e : desktop_env_) line += " '" + e + "'";
    for (const auto& c : command) line += " '" + c + "'";
    line += " >>'" + (dir() / "desktop.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << line << "\n" << kavrel::testing::slurp(dir() / "desktop.log");
  }

  // The player's browser, registered as the desktop's handler of http links: it asks the page it is
  // given, and a sign-in page's answer sends it to a kavrel: link, which it hands to the desktop
  // through the system's xdg-open, as browsers do. Every address it was given is kept in browser.log.
  void write_browser() {
    stdfs::create_directories(dir() / "bin");
    stdfs::create_directories(dir() / "data" / "applications");
    const stdfs::path script = dir() / "bin" / "kavrel-test-browser";
    kavrel::testing::write_test_browser(script, dir() / "browser.log", R"(    with open(log_path, "a") as log:
        done = subprocess.run(["/usr/bin/xdg-open", location], stdout=log, stderr=log)
        print("xdg-open exit", done.returncode, file=log)
    sys.exit(done.returncode))");
    std::ofstream(dir() / "data" / "applications" / "kavrel-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;\n";
  }

  std::vector<std::string> desktop_env_;
};

TEST_F(BrowserSignIn, XdgOpenHandsTheLinkToTheRunningApplicationWhichSignsInLikeAPasswordSignIn) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  std::vector<std::string> env = desktop_env_;
  const pid_t app = launch_app("first", env);
  ASSERT_FALSE(HasFatalFailure());
  wait_for_page("first");
  past_onboarding(false);
  ASSERT_FALSE(HasFatalFailure());

  // The Account page, signed out; the player picks the Google sign-in.
  ASSERT_TRUE(until("return !!document.querySelector('.signin-banner:not([hidden])')"))
      << eval("return document.body.innerText").dump();
  click(".signin-banner [data-action=sign-in]");
  ASSERT_TRUE(until("return !!document.querySelector('.kv-settings-content[data-panel=account] [data-provider=google]')"))
      << eval("return document.body.innerText").dump();
  click(".kv-settings-content [data-provider=google]");
  EXPECT_TRUE(until("return !!document.querySelector(" +
                        json(std::string("[data-account-email=\"") + ar::kBrowserEmail + "\"]").dump() + ")",
                    60s))
      << eval("return document.querySelector('.kv-settings-content').innerText").dump() << "\n--- browser\n"
      << kavrel::testing::slurp(dir() / "browser.log") << "\n--- desktop\n"
      << kavrel::testing::slurp(dir() / "desktop.log");
  EXPECT_THAT(kavrel::testing::slurp(dir() / "browser.log"), HasSubstr("xdg-open exit 0"));
  shot("browser-sign-in-done");

  // What a password sign-in does next happened too: the cloud link with the new token, the
  // consent record read again and the recognition tier decided for the account.
  for (const char* line : {"oauth login successful", "WebSocket auto-connected after sign-in",
                           "[ASR-MODE] tier decision re-run (sign-in)", "[CONSENT] armed"}) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (apps_->log_text().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    EXPECT_THAT(apps_->log_text(), HasSubstr(line));
  }
  quit(app);
}

}  // namespace
