// Acquisition telemetry in the real application against the stand-in: the
// first launch of an installation with the installer's download marker, the
// front end's funnel events and sign-up parameters, nothing sent before the
// player has accepted the terms, everything after; the account page's
// sign-in failure and success, sent with the account's token once signed in; the crash-reporting switch
// off empties the queue; the uninstall scripts follow the session-statistics
// switch.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/updater/install_id.h"
#include "core/crypto/sha256.h"
#include "devcloud/account_routes.h"
#include "devcloud/acquisition_intake.h"
#include "tests/client/app/app_process.h"
#include "tests/client/app/page.h"
#include "tests/platform/shell/control_client.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDownloadId = "01HZY3K8Q9V2B7N4M6P0R5S1TX";

std::size_t json_files(const stdfs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") ++n;
  return n;
}

template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(AppAcquisition, FirstLaunchAndFunnelReachTheirEndpointAfterConsent) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  auto tmp = TempDir::create("kavrel-acq-app-").value();
  AppProcesses apps(tmp.path());
  auto pulse = PulseDaemon::start();
  ASSERT_TRUE(pulse) << pulse.error();
  auto cloud = devcloud::testing::start_devcloud();
  ASSERT_TRUE(cloud) << cloud.error();
  auto intake = devcloud::acquisition_intake::install(cloud->server());
  const stdfs::path updater_dir = tmp.path() / "data" / "kavrel" / "updater";
  const stdfs::path pending = updater_dir / "acquisition" / "pending";
  stdfs::create_directories(updater_dir);
  // Uninstall scripts an earlier build left: no uninstaller here runs them.
  std::ofstream(updater_dir / "uninstall_ping.ps1") << "param()\r\n";
  std::ofstream(updater_dir / "uninstall_survey.ps1") << "param()\r\n";
  // The installer's marker, with a byte-order mark and the id in lower case.
  std::ofstream(updater_dir / "acquisition_download.json")
      << "\xEF\xBB\xBF{\"download_id\": \"" << std::string("01hzy3k8q9v2b7n4m6p0r5s1tx")
      << "\", \"installer_version\": \"1.4.0\", \"completed_at\": \"2026-12-20T10:00:00Z\"}";

  const pid_t pid = apps.launch({}, "app", {"KAVREL_API_URL=" + cloud->base_url()});
  ASSERT_GT(pid, 0);
  auto control = std::make_unique<test::ControlClient>();
  ASSERT_TRUE(control->connect(apps.socket(), 60s)) << apps.output("app");
  const auto invoke = [&](const std::string& command, const json& args) {
    return page::eval(*control, "try { return {ok: await window.__KAVREL_IPC__.invoke(" + json(command).dump() + ", " +
                                    args.dump() + ")}; } catch (e) { return {err: String(e)}; }");
  };

  ASSERT_TRUE(page::until(*control, "return !!window.__KAVREL_IPC__", 60s)) << apps.output("app");

  // The first launch is queued and install.json stamped with it.
  ASSERT_TRUE(eventually([&] { return json_files(pending) == 1; })) << apps.log_text();
  ASSERT_TRUE(eventually([&] {
    auto r = client::install_id::read(updater_dir);
    return r && r->acquisition_first_launch_at && r->acquisition_download_id;
  }));
  const auto record = client::install_id::read(updater_dir);
  EXPECT_EQ(record->acquisition_download_id, kDownloadId);
  const std::string acquisition_id = crypto::sha256_hex(record->install_id + ":acquisition");
  // Session statistics are on, but no uninstaller of this desktop runs PowerShell scripts: none is
  // kept, and the ones left before are gone.
  EXPECT_TRUE(eventually([&] { return !stdfs::exists(updater_dir / "uninstall_ping.ps1"); }));
  EXPECT_FALSE(stdfs::exists(updater_dir / "uninstall_survey.ps1"));

  // The sign-up page's parameters and the front end's funnel events.
  const json params = invoke("acquisition_signup_params", json::object());
  EXPECT_EQ(params["ok"], json({{"install_id", acquisition_id}, {"download_id", kDownloadId}})) << params.dump();
  EXPECT_EQ(invoke("acquisition_track", json{{"eventName", "auth_viewed"},
                                             {"properties", {{"auth_mode", "login"}, {"email", "jane@example.com"}}}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("acquisition_track", json{{"eventName", "app_first_launch"}})["err"],
            "acquisition event not allowed: app_first_launch");
  EXPECT_EQ(json_files(pending), 2u);

  // The uploader's first pass holds everything back: onboarding is not completed.
  ASSERT_TRUE(eventually([&] {
    return apps.log_text().find("[ACQUISITION] nothing is sent before the terms are accepted") != std::string::npos;
  })) << apps.log_text();
  EXPECT_TRUE(intake->log().empty());

  // The player completes onboarding; the next funnel event wakes the uploader, which sends all three.
  EXPECT_EQ(invoke("mark_onboarding_completed", json::object()).count("ok"), 1u);
  EXPECT_EQ(invoke("acquisition_track",
                   json{{"eventName", "auth_started"}, {"properties", {{"auth_mode", "login"}, {"auth_method", "email"}}}}),
            json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return devcloud::update_event_intake::accepted_ids(*intake).size() == 3; }))
      << apps.log_text();
  EXPECT_TRUE(eventually([&] { return json_files(pending) == 0; }));
  const auto received = intake->log();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].user_agent, "Kavrel-Acquisition/0.19.2");
  EXPECT_FALSE(received[0].authorization) << "signed out: anonymous";
  std::map<std::string, json> by_name;
  for (const auto& r : received) {
    const json body = json::parse(r.body);
    for (const auto& e : body["events"]) by_name[e["event_name"].get<std::string>()] = e;
  }
  ASSERT_EQ(by_name.size(), 3u);
  const json& first = by_name["app_first_launch"];
  EXPECT_EQ(first["install_id"], acquisition_id);
  EXPECT_EQ(first["download_id"], kDownloadId);
  EXPECT_EQ(first["app_version"], "0.19.2");
  EXPECT_EQ(first["properties"]["installer"]["installer_version"], "1.4.0");
  EXPECT_EQ(first["properties"]["distribution"], "standalone");
  EXPECT_EQ(by_name["auth_viewed"]["properties"], json({{"auth_mode", "login"}})) << "no other key leaves";
  EXPECT_TRUE(by_name["auth_viewed"]["download_id"].is_null());
  EXPECT_EQ(by_name["auth_started"]["install_id"], acquisition_id);

  // The sign-in funnel of the account page: a wrong password, then the right one. Once signed
  // in, the uploads carry the account's token.
  const auto login = [&](const char* password) {
    return invoke("cloud_login", json{{"email", devcloud::account_routes::kDemoEmail},
                                      {"password", password},
                                      {"remember", false}});
  };
  login("not-the-password");
  ASSERT_TRUE(eventually([&] { return devcloud::update_event_intake::accepted_ids(*intake).size() == 4; }))
      << apps.log_text();
  login(devcloud::account_routes::kDemoPassword);
  ASSERT_TRUE(eventually([&] { return devcloud::update_event_intake::accepted_ids(*intake).size() == 5; }))
      << apps.log_text();
  std::map<std::string, std::pair<json, std::optional<std::string>>> funnel;
  for (const auto& r : intake->log()) {
    const json body = json::parse(r.body);
    for (const auto& e : body["events"]) funnel[e["event_name"].get<std::string>()] = {e, r.authorization};
  }
  EXPECT_EQ(funnel["auth_failed"].first["properties"],
            json({{"auth_mode", "login"}, {"auth_method", "email"}, {"error_category", "bad_credentials"}}));
  EXPECT_EQ(funnel["auth_succeeded"].first["properties"], json({{"auth_mode", "login"}, {"auth_method", "email"}}));
  ASSERT_TRUE(funnel["auth_succeeded"].second);
  EXPECT_TRUE(funnel["auth_succeeded"].second->starts_with("Bearer ")) << "signed in: with the token";

  // Crash reporting off: nothing more is queued; session statistics off: no uninstall scripts.
  EXPECT_EQ(invoke("privacy_update_preferences", json{{"crashReportingEnabled", false}, {"sessionTelemetryEnabled", false}})
                .count("ok"),
            1u);
  EXPECT_EQ(invoke("acquisition_track", json{{"eventName", "auth_viewed"}}), json({{"ok", nullptr}}));
  EXPECT_FALSE(stdfs::exists(pending));
  EXPECT_FALSE(stdfs::exists(updater_dir / "uninstall_ping.ps1"));
  EXPECT_FALSE(stdfs::exists(updater_dir / "uninstall_survey.ps1"));
  // Session statistics on again: still no script.
  EXPECT_EQ(invoke("privacy_update_preferences", json{{"sessionTelemetryEnabled", true}}).count("ok"), 1u);
  EXPECT_FALSE(stdfs::exists(updater_dir / "uninstall_ping.ps1"));
  EXPECT_FALSE(stdfs::exists(updater_dir / "uninstall_survey.ps1"));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto ended = wait_exit(pid, 30s);
  apps.forget(pid);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << apps.output("app");
}

}  // namespace
}  // namespace kavrel::testing
