// Models and storage in the real application on its own virtual display, against the stand-in
// serving the catalogue that `make run` serves: quit and started again against a stand-in on
// another port (as every `make run` whose port was taken), the page downloads a model, and what
// the first run installed stays installed; a download whose address the engine does not trust says
// that it was refused, not that the connection failed; a states file damaged between two runs
// leaves what is installed installed. Screenshots "model-downloads-*.png" are
// left in the build tree.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A model nothing fetches by itself before a session starts: the page's own button does.
constexpr const char* kSegmenterId = "segmenters/sat-3l-sm";

class ModelDownloads : public PlayerSession {
 protected:
  ModelDownloads() {
    preinstalled_models_ = false;
    shot_prefix_ = "model-downloads-";
  }
  void start_cloud() override { serve_make_run_catalogue(); }

  stdfs::path saved_manifest() const { return dir() / "data" / "kavrel" / "store" / "resource_manifest.json"; }
  std::string saved_text() const {
    auto text = fs::read_file(saved_manifest(), 64u << 20);
    return text ? *text : std::string();
  }

  // The same catalogue, at the same version, from a stand-in on another port: the new one starts
  // while the old one still holds its port, then the old one ends.
  void move_the_stand_in_to_another_port() {
    const std::string before = cloud_url();
    std::optional<devcloud::testing::DevcloudHandle> old = std::move(local_cloud_);
    local_cloud_.reset();
    start_local_cloud();
    ASSERT_FALSE(HasFatalFailure());
    auto secret = fs::read_file(stdfs::path(KAVREL_BINARY_DIR) / "signing" / "resource-signing.secret", 4096);
    ASSERT_TRUE(secret) << secret.error().message();
    auto key = devcloud::resources::read_signing_key(*secret);
    ASSERT_TRUE(key) << key.error();
    served_ = devcloud::catalogue::serve(local_cloud_->server(), catalogue_, std::move(*key));
    old.reset();
    ASSERT_NE(cloud_url(), before);
  }

  void open_models_panel() {
    click(".nav-item[data-page=settings]");
    click(".kv-nav-item[data-panel=models]");
    ASSERT_TRUE(until("return !!document.querySelector(" + json("[data-resource=\"" + std::string(kSegmenterId) + "\"]").dump() + ")"))
        << eval("return document.querySelector('.kv-settings-content')?.innerText").dump() << apps_->log_text();
  }
  // Waits until the models panel's row of `id` is in `state`; its state and text.
  json row_when(const std::string& id, const std::string& state, std::chrono::milliseconds bound = 120s) {
    EXPECT_TRUE(until("return document.querySelector(" + json("[data-resource=\"" + id + "\"]").dump() +
                          ")?.dataset.state === " + json(state).dump(),
                      bound))
        << id << ": " << row(id).dump() << "\n" << apps_->log_text();
    return row(id);
  }
  // On the open models panel, no model is on its way any more: what the start fetches by itself
  // has landed (or failed).
  bool nothing_on_its_way() {
    return until("const rows = [...document.querySelectorAll('[data-resource]')]; return rows.length > 0 && "
                 "rows.every(r => !['pending', 'downloading', 'verifying'].includes(r.dataset.state))",
                 180s);
  }
  // The ids of the panel's rows in `state`.
  std::vector<std::string> rows_in(const std::string& state) {
    return eval("return [...document.querySelectorAll('[data-resource]')].filter(r => r.dataset.state === " +
                json(state).dump() + ").map(r => r.dataset.resource)")
        .get<std::vector<std::string>>();
  }
};

TEST_F(ModelDownloads, QuitAndStartedAgainstAStandInOnAnotherPortThePageStillDownloads) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // 1. The first run learns the catalogue and saves it, download addresses and all; what it
  //    fetches by itself lands.
  pid_t app = start_app("first");
  ASSERT_FALSE(HasFatalFailure());
  wait_for_page("first");
  past_onboarding(false);
  const std::string first_url = cloud_url();
  open_models_panel();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(nothing_on_its_way()) << apps_->log_text();
  EXPECT_THAT(saved_text(), ::testing::HasSubstr(first_url + "/"));
  const std::vector<std::string> installed = rows_in("ready");
  EXPECT_FALSE(installed.empty()) << apps_->log_text();
  EXPECT_NE(row(kSegmenterId).value("state", ""), "ready") << row(kSegmenterId).dump();
  quit(app);
  ASSERT_FALSE(HasFatalFailure());

  // 2. The next start finds the service on another port, serving the same catalogue version.
  move_the_stand_in_to_another_port();
  ASSERT_FALSE(HasFatalFailure());
  app = start_app("second");
  ASSERT_FALSE(HasFatalFailure());
  wait_for_page("second");
  past_onboarding(false);
  open_models_panel();
  ASSERT_FALSE(HasFatalFailure());

  // 3. A model asked for on the page downloads from the stand-in where it is now.
  click(std::string("[data-resource=\"") + kSegmenterId + "\"] [data-action=download]");
  const json landed = row_when(kSegmenterId, "ready");
  shot("after-restart-downloaded");
  EXPECT_THAT(landed.value("text", ""), ::testing::Not(::testing::HasSubstr("internet connection"))) << landed.dump();
  EXPECT_THAT(apps_->log_text(), ::testing::Not(::testing::HasSubstr("Rejecting download URL")));
  EXPECT_THAT(saved_text(), ::testing::HasSubstr(cloud_url() + "/"));
  EXPECT_THAT(saved_text(), ::testing::Not(::testing::HasSubstr(first_url + "/")));
  // What the first run installed is still installed: a new address is not a new release.
  for (const auto& id : installed) EXPECT_EQ(row(id).value("state", ""), "ready") << id << ": " << row(id).dump();
  quit(app);
}

// The store folder deleted while the application runs (the saved catalogue goes with it), then the
// application killed and its states file found damaged (it is kept aside, unread): the next start
// learns the catalogue from the service again and takes every model whose folder is whole at its
// seal back as installed, from its folder, and downloads none of them again.
TEST_F(ModelDownloads, ADamagedStatesFileKeepsTheInstalledModelsInstalled) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("states-first");
  ASSERT_FALSE(HasFatalFailure());
  wait_for_page("states-first");
  past_onboarding(false);
  open_models_panel();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(nothing_on_its_way()) << apps_->log_text();
  // One more from the page's own button, beside what the start fetched by itself.
  click(std::string("[data-resource=\"") + kSegmenterId + "\"] [data-action=download]");
  row_when(kSegmenterId, "ready");
  const std::vector<std::string> installed = rows_in("ready");
  ASSERT_GE(installed.size(), 2U) << apps_->log_text();

  const stdfs::path store = dir() / "data" / "kavrel" / "store";
  ASSERT_TRUE(stdfs::exists(saved_manifest()));
  stdfs::remove_all(store);
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  ASSERT_TRUE(wait_exit(app, 30s).has_value());
  apps_->forget(app);
  control_.reset();
  stdfs::create_directories(store);
  {
    std::ofstream damaged(store / "resource_states.json", std::ios::trunc);
    damaged << R"({"schema_version": 1, "states": {"asr/whisper-tiny": {"state": "rea)";
  }
  ASSERT_FALSE(stdfs::exists(saved_manifest()));
  const std::size_t fetched_before = requests_to("GET", "/downloads/").size();
  app = start_app("states-second");
  ASSERT_FALSE(HasFatalFailure());
  wait_for_page("states-second");
  past_onboarding(false);
  open_models_panel();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(nothing_on_its_way()) << apps_->log_text();
  shot("states-damaged-still-installed");
  for (const auto& id : installed) {
    SCOPED_TRACE(id);
    const json shown = row(id);
    EXPECT_EQ(shown.value("state", ""), "ready") << shown.dump();
    EXPECT_THAT(shown.value("text", ""), ::testing::Not(::testing::HasSubstr("Not downloaded"))) << shown.dump();
  }
  bool kept_aside = false;
  for (const auto& f : stdfs::directory_iterator(store))
    kept_aside |= f.path().filename().string().starts_with("resource_states.json.corrupt-");
  EXPECT_TRUE(kept_aside);
  // Nothing on disk and whole was fetched again.
  std::vector<std::string> fetched;
  const auto after = requests_to("GET", "/downloads/");
  for (std::size_t i = fetched_before; i < after.size(); ++i) fetched.push_back(after[i].path);
  EXPECT_THAT(fetched, ::testing::IsEmpty()) << apps_->log_text();
  quit(app);
}

TEST_F(ModelDownloads, ADownloadFromAnAddressTheEngineDoesNotTrustSaysItWasRefused) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // The service's catalogue names download addresses on another port of this computer, which is
  // not where the service is.
  served_.manifest->publish(devcloud::catalogue::manifest_json(catalogue_, "http://127.0.0.1:1", *served_.manifest));
  pid_t app = start_app("refused");
  ASSERT_FALSE(HasFatalFailure());
  wait_for_page("refused");
  past_onboarding(false);
  open_models_panel();
  ASSERT_FALSE(HasFatalFailure());

  click(std::string("[data-resource=\"") + kSegmenterId + "\"] [data-action=download]");
  const json refused = row_when(kSegmenterId, "error");
  const std::string text = refused.value("text", "");
  EXPECT_THAT(text, ::testing::HasSubstr("Kavrel refused this download: its address is not one this version of Kavrel trusts."))
      << refused.dump();
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("internet connection"))) << refused.dump();
  // The engine's own words stay on the details line, for a bug report.
  EXPECT_THAT(text, ::testing::HasSubstr("not an allowed https Kavrel endpoint")) << refused.dump();
  // A notice of the refused click, if one is up, says the same.
  const std::string toasts =
      eval_as<std::string>("return [...document.querySelectorAll('.toast')].map(t => t.innerText).join(' | ')");
  EXPECT_THAT(toasts, ::testing::Not(::testing::HasSubstr("internet connection"))) << toasts;
  eval("document.querySelector(" + json("[data-resource=\"" + std::string(kSegmenterId) + "\"]").dump() +
       ").scrollIntoView({block: 'center'}); return true");
  shot("refused");
  quit(app);
}

// The service goes away before the player asks for a model: the row says in words why the download
// failed (Kavrel could not reach the service), not only that something went wrong; the service's
// own words stay on the details line.
TEST_F(ModelDownloads, ADownloadWithTheServiceGoneSaysWhyInWords) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("service-gone");
  ASSERT_FALSE(HasFatalFailure());
  wait_for_page("service-gone");
  past_onboarding(false);
  open_models_panel();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(nothing_on_its_way()) << apps_->log_text();
  local_cloud_.reset();

  click(std::string("[data-resource=\"") + kSegmenterId + "\"] [data-action=download]");
  const json failed = row_when(kSegmenterId, "error");
  const std::string text = failed.value("text", "");
  std::printf("[model-downloads] the row with the service gone: %s\n", failed.dump().c_str());
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Something went wrong"))) << failed.dump();
  EXPECT_THAT(text, ::testing::HasSubstr("Check your internet connection")) << failed.dump();
  const std::string toasts =
      eval_as<std::string>("return [...document.querySelectorAll('.toast')].map(t => t.innerText).join(' | ')");
  std::printf("[model-downloads] notices: %s\n", toasts.c_str());
  EXPECT_THAT(toasts, ::testing::Not(::testing::HasSubstr("Something went wrong"))) << toasts;
  eval("document.querySelector(" + json("[data-resource=\"" + std::string(kSegmenterId) + "\"]").dump() +
       ").scrollIntoView({block: 'center'}); return true");
  shot("service-gone");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
