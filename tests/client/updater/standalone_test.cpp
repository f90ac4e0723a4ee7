// The standalone self-updater against the stand-in's feed and downloads: the
// check's statuses, decisions and update events, the background download with
// its retries and supersession, and the install hand-off at exit.
#include <gtest/gtest.h>

#include <fstream>

#include <mutex>

#include <nlohmann/json.hpp>

#include "client/updater/install_id.h"
#include "client/updater/reconcile.h"
#include "client/updater/sentinel.h"
#include "client/updater/standalone.h"
#include "devcloud/download_routes.h"
#include "devcloud/update_feed.h"
#include "tests/client/shell/fake_app.h"
#include "tests/client/updater/signing.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/common/build_doors.h"

namespace upd = kavrel::client::updater;
namespace sa = kavrel::client::updater::standalone;
namespace ev = kavrel::client::update_events;
namespace iid = kavrel::client::install_id;
namespace sign = kavrel::testing::update_signing;
using kavrel::client::testing::FakeApp;
using kavrel::devcloud::downloads::DownloadFiles;
using kavrel::devcloud::updates::Release;
using kavrel::devcloud::updates::UpdateFeed;
using nlohmann::json;

namespace {

// One set of facts serves both the package and the manifest of a release, since both are signed
// for the same version and platform.
std::string release_facts(const std::string& version) { return sign::facts(version, upd::platform_key()); }

// The environment replaces whatever would wait, run in the background or change the installation:
// sleeps are noted down, the task runs on the spot and the install just records its version. A
// test can therefore read statuses, events and staged state as soon as a call returns. The feed,
// the downloads and the signatures go through the real updater.
class StandaloneUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kavrel::devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    feed_ = UpdateFeed::install(cloud_->server());
    files_ = DownloadFiles::install(cloud_->server());
    ev::install_recorder([this](ev::Draft d) {
      std::lock_guard lock(mutex_);
      drafts_.push_back(std::move(d));
    });
    // The environment holds addresses of fixture members, and its callbacks capture the fixture,
    // so neither may be used past the test.
    env_.app = &app_;
    env_.state = &state_;
    env_.current_version = "0.19.2";
    env_.pubkey = sign::public_key();
    env_.feed_base = sa::feed_base(cloud_->base_url());
    // The path is only named here. The folder does not exist until the updater or a test creates
    // it.
    env_.data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir_.path() / "updater"; };
    // When run_check_and_emit returns, every attempt and retry is therefore over, although its
    // outcome still reads DownloadStarted.
    env_.spawn = [](std::function<void()> task) { task(); };  // the download runs inside the check
    env_.pending_upgrade = [] { return std::optional<kavrel::http::UpgradeNotice>(); };  // none unless a test says so
    env_.sleep = [this](std::chrono::seconds s) { pauses_.push_back(s.count()); };
    env_.install = [this](const upd::StagedUpdate& s) -> std::expected<void, ev::UpdateError> {
      // The version is noted before the failure is decided, so the list holds refused installs as
      // well.
      installed_.push_back(s.manifest.version);
      if (install_fails_) return std::unexpected(ev::UpdateError::message("tree refused"));
      return {};
    };
  }
  // The recorder is shared by the whole process and captures this fixture, so leaving it in place
  // would let a later event write into a destroyed object.
  void TearDown() override { ev::install_recorder(nullptr); }

  // Publishes `version` with its package (`bytes`) for this platform.
  void release(const std::string& version, const std::string& extra = "", const std::string& bytes = "tree") {
    const std::string name = "kavrel-" + version + ".tar";
    files_->put(name, bytes);
    // The package signature has several lines. Held as a JSON value, dump() gives it quotes and
    // escaped line breaks, so it fits into the text. Unlike the manifest's signature, it is not
    // put into base64.
    const json sig = sign::sign_text(bytes, release_facts(version));
    const std::string text = R"({"version":")" + version + R"(","release_seq":4)" + extra + R"(,"platforms":{")" +
                             upd::platform_key() + R"(":{"signature":)" + sig.dump() + R"(,"url":")" +
                             cloud_->base_url() + "/downloads/" + name + R"("}}})";
    // The manifest is signed last, because its text already contains the package signature.
    publish(text, sign::sign_text(text, release_facts(version)));
  }
  void publish(const std::string& text, const std::string& signature) {
    feed_->publish("stable", std::string(upd::platform_target()), std::string(upd::platform_arch()),
                   Release{text, sign::base64(signature)});
  }

  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : app_.events) out.push_back(json::parse(e.payload).value("kind", ""));
    return out;
  }
  json last_status() { return json::parse(app_.events.back().payload); }

  kavrel::testing::TempDir dir_ = kavrel::testing::TempDir::create("standalone-").value();
  std::optional<kavrel::devcloud::testing::DevcloudHandle> cloud_;
  std::shared_ptr<UpdateFeed> feed_;
  std::shared_ptr<DownloadFiles> files_;
  FakeApp app_;
  upd::UpdaterState state_;
  sa::Environment env_;
  std::mutex mutex_;
  std::vector<ev::Draft> drafts_;
  std::vector<long> pauses_;
  std::vector<std::string> installed_;
  bool install_fails_ = false;
};

TEST_F(StandaloneUpdater, ANewerReleaseIsDownloadedStagedAndReportedReadyOnce) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  release("0.20.0", R"(,"notes":"Faster start")");
  const auto outcome = sa::run_check_and_emit(env_);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, sa::CheckOutcome::DownloadStarted);
  // The four bytes arrive as one piece, so "downloading" is sent twice: once as the attempt starts
  // and once for that piece.
  const std::vector<std::string> expected = {"checking", "downloading", "downloading", "ready"};
  EXPECT_EQ(kinds(), expected);
  EXPECT_EQ(last_status()["notes"], "Faster start");
  ASSERT_TRUE(state_.staged);
  EXPECT_EQ(sign::slurp(state_.staged->package), "tree");
  // One started download moves the counter from 0 to 1. A download compares this number later to
  // learn whether it has been replaced.
  EXPECT_EQ(state_.generation.load(), 1u);
  EXPECT_TRUE(drafts_.empty());

  const auto record = iid::read(dir_.path() / "updater");
  ASSERT_TRUE(record);
  const auto seen = feed_->log();
  ASSERT_EQ(seen.size(), 1u);
  // The stored identity does not go over the network. The feed sees a hash made for the channel.
  EXPECT_EQ(seen[0].install_id, iid::hashed_id_for_network(record->install_id, upd::Channel::Stable));
  EXPECT_EQ(seen[0].release_channel, "stable");

  // The earlier statuses are dropped so that the next list holds just the second check. That check
  // still asks the feed, finds the staged version again and reports it ready.
  app_.events.clear();
  EXPECT_EQ(sa::run_check_and_emit(env_).value(), sa::CheckOutcome::AlreadyStaged);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"checking", "ready"}));
  EXPECT_EQ(files_->log().size(), 1u);  // no second download
}

// A build made without an update-signing key can verify nothing: its checks
// ask nothing, warn about nothing and report nothing, and say why.
TEST_F(StandaloneUpdater, WithoutAnUpdateKeyNoCheckIsMadeWarnedAboutOrReported) {
  // A newer release is waiting, so an empty feed log below means that nothing was asked, not that
  // nothing was there.
  release("0.20.0");
  env_.pubkey.clear();
  ASSERT_TRUE(sa::checks_impossible(env_));
  kavrel::testing::CapturedLog warnings(kavrel::log::Level::warn);
  // Two rounds, so that a warning given on a later check would show up as well.
  for (int i = 0; i < 2; ++i) {
    const auto outcome = sa::run_check_and_emit(env_);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "this build trusts no update-signing key, so it cannot check for updates");
  }
  EXPECT_TRUE(warnings.snapshot().empty()) << warnings.snapshot().front();
  EXPECT_TRUE(kinds().empty());
  EXPECT_TRUE(drafts_.empty());
  EXPECT_TRUE(feed_->log().empty());
  EXPECT_FALSE(state_.staged);

  // A retired version is still announced.
  env_.pending_upgrade = [] { return std::optional<kavrel::http::UpgradeNotice>(kavrel::http::UpgradeNotice{.minimum_version = "0.20.0", .detail = std::nullopt}); };
  // The check still fails for want of a key. The announcement needs no signature, as it comes from
  // the notice and not from the feed.
  ASSERT_FALSE(sa::run_check_and_emit(env_));
  EXPECT_EQ(kinds(), std::vector<std::string>{"must_upgrade"});
  EXPECT_TRUE(feed_->log().empty());
  env_.pubkey = sign::public_key();
  EXPECT_FALSE(sa::checks_impossible(env_));
}

TEST_F(StandaloneUpdater, PackagesAnEarlierRunLeftAreRemovedAtStart) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // What a run killed while downloading leaves, beside a file that is no package.
  const auto staged = dir_.path() / "updater" / "staged";
  std::filesystem::create_directories(staged);
  std::ofstream(staged / "package-Xy12Ab") << "half a tree";
  std::ofstream(staged / "notes.txt") << "kept";
  // The clean-up goes by file: the half-written package is deleted, while the folder and the other
  // file in it stay.
  sa::remove_leftover_packages(env_);
  EXPECT_FALSE(std::filesystem::exists(staged / "package-Xy12Ab"));
  EXPECT_TRUE(std::filesystem::exists(staged / "notes.txt"));

  // A download of this run lands there as before.
  release("0.20.0");
  ASSERT_EQ(sa::run_check_and_emit(env_).value(), sa::CheckOutcome::DownloadStarted);
  ASSERT_TRUE(state_.staged);
  EXPECT_EQ(state_.staged->package.parent_path(), staged);
  EXPECT_EQ(sign::slurp(state_.staged->package), "tree");
}

TEST_F(StandaloneUpdater, RefusedOrUselessManifestsKeepTheRunningVersion) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  struct Case {
    const char* what;
    std::function<void()> serve;
    bool fails;              // the check's error branch
    const char* event_type;  // "" when none
    const char* code;
  };
  // A refusal is not always a failed check. A bad signature makes the check itself fail, while a
  // properly signed manifest that cannot be used ends the check normally with a "rejected" event.
  // A downgrade is neither and is passed over without an event.
  const std::vector<Case> cases = {
      {"downgrade", [&] { release("0.19.0"); }, false, "", ""},
      {"bad signature",
       [&] { publish(R"({"version":"0.20.0","release_seq":4,"platforms":{}})", sign::sign_text("x", release_facts("0.20.0"))); },
       true, "check_failed", "signature_invalid"},
      {"wrong platform",
       [&] {
         const std::string text = R"({"version":"0.20.0","release_seq":4,"platforms":{"darwin-aarch64":{"signature":"s","url":"https://x/p"}}})";
         publish(text, sign::sign_text(text, release_facts("0.20.0")));
       },
       false, "rejected", "no_platform_payload"},
      {"slim while the engine cannot say", [&] { release("0.20.0", R"(,"slim":true)"); }, false, "rejected",
       "slim_before_migration"},
  };
  // This answer is for the slim release, which is then turned down as "slim_before_migration".
  env_.ask_bundle_still_serving = []() -> std::expected<std::string, std::string> { return R"({"serving":false})"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with 0.19.5 staged, to show what the check does with it. A check that ran
    // to its end and found nothing usable drops it, while a failed one has learned nothing new and
    // leaves it.
    state_.staged = upd::StagedUpdate{};
    state_.staged->manifest.version = "0.19.5";
    drafts_.clear();
    app_.events.clear();
    c.serve();
    const auto outcome = sa::run_check_and_emit(env_);
    EXPECT_EQ(!outcome, c.fails);
    // The status returns to idle even when the check failed, so the windows are shown no error for
    // it.
    EXPECT_EQ(last_status(), json({{"kind", "idle"}}));
    EXPECT_EQ(state_.staged.has_value(), c.fails);  // a failed check keeps what was staged
    if (std::string(c.event_type).empty()) {
      EXPECT_TRUE(drafts_.empty());
    } else {
      ASSERT_EQ(drafts_.size(), 1u);
      EXPECT_EQ(ev::text(drafts_[0].event_type), c.event_type);
      EXPECT_EQ(drafts_[0].error_code, c.code);
      EXPECT_EQ(drafts_[0].stage, ev::UpdateStage::Check);
    }
  }
}

TEST_F(StandaloneUpdater, AReleaseThatWasRolledBackIsNotOfferedAgainButANewerOneIs) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  std::filesystem::create_directories(dir_.path() / "updater");
  // The marker blocks the version it names and no other: 0.20.0 is still newer than the running
  // 0.19.2 but is passed over, while 0.20.1 goes through.
  std::ofstream(dir_.path() / "updater" / "rolled_back.json") << R"({"version":"0.20.0","rolled_back_at":"x"})";
  release("0.20.0");
  ASSERT_EQ(sa::run_check_and_emit(env_).value(), sa::CheckOutcome::NothingToInstall);
  EXPECT_FALSE(state_.staged);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"checking", "idle"}));
  release("0.20.1");
  ASSERT_EQ(sa::run_check_and_emit(env_).value(), sa::CheckOutcome::DownloadStarted);
  ASSERT_TRUE(state_.staged);
  EXPECT_EQ(state_.staged->manifest.version, "0.20.1");
}

TEST_F(StandaloneUpdater, BelowTheMinimumTheDownloadIsForcedAndAnUpgradeNoticeFollowsAFailedCheck) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  release("0.21.0", R"(,"min_supported_version":"0.20.0")");
  ASSERT_EQ(sa::run_check_and_emit(env_).value(), sa::CheckOutcome::DownloadStarted);
  // The running 0.19.2 is below the minimum of 0.20.0, so "must_upgrade" comes straight after
  // "checking". It has no download address, as the updater is fetching the release itself.
  EXPECT_EQ(json::parse(app_.events[1].payload), json({{"kind", "must_upgrade"}, {"version", "0.21.0"}}));
  // The finished download carries the force mark too.
  EXPECT_EQ(last_status()["force"], true);

  env_.pending_upgrade = [] { return std::optional(kavrel::http::UpgradeNotice{"0.21.0", std::nullopt}); };
  // The feed now answers 503, so the check fails while the notice stands. The status then points
  // to the download page and says that the check failed, where it would otherwise return to idle.
  feed_->publish("stable", std::string(upd::platform_target()), std::string(upd::platform_arch()),
                 Release{"", "", 503});
  EXPECT_FALSE(sa::run_check_and_emit(env_));
  EXPECT_EQ(last_status(), json({{"kind", "must_upgrade"},
                                 {"version", "0.21.0"},
                                 {"downloadUrl", env_.feed_base + "/download/latest"},
                                 {"check", "failed"}}));
  // The release staged by the first check outlives the failed one.
  EXPECT_TRUE(state_.staged);
}

TEST_F(StandaloneUpdater, EveryAttemptFailingEndsInOneErrorAndOneEvent) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  release("0.20.0");
  // The manifest was signed before the swap and still verifies, so the check succeeds and the
  // fault appears only in the download.
  files_->put("kavrel-0.20.0.tar", "tampered");  // the signature no longer matches
  ASSERT_EQ(sa::run_check_and_emit(env_).value(), sa::CheckOutcome::DownloadStarted);
  // Four attempts have three pauses between them, each twice the last. There is no pause after the
  // final attempt.
  EXPECT_EQ(pauses_, (std::vector<long>{30, 60, 120}));
  const auto sent = kinds();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "downloading"), 4 + 4);  // each attempt's start and its first chunk
  EXPECT_EQ(last_status()["kind"], "error");
  // The attempts before the last send no event. The single one carries the number of the last
  // attempt and its error.
  ASSERT_EQ(drafts_.size(), 1u);
  EXPECT_EQ(drafts_[0].event_type, ev::UpdateEventType::DownloadFailed);
  EXPECT_EQ(drafts_[0].attempt, 4u);
  EXPECT_EQ(drafts_[0].error_code, "signature_invalid");
  EXPECT_FALSE(state_.staged);
}

TEST_F(StandaloneUpdater, ASupersededDownloadStopsBeforeItsNextRetry) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  release("0.20.0");
  files_->put("kavrel-0.20.0.tar", "tampered");
  // The pause changes the generation, as a newer download would. When the retry wakes, its own
  // number is out of date and it must give up.
  env_.sleep = [this](std::chrono::seconds) { state_.generation.fetch_add(1); };
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  ASSERT_EQ(sa::run_check_and_emit(env_).value(), sa::CheckOutcome::DownloadStarted);
  EXPECT_TRUE(log.contains("aborting retry for 0.20.0 — generation changed"));
  // Giving way to a newer download is no failure, so there is neither an error status nor an
  // event.
  EXPECT_NE(last_status()["kind"], "error");
  EXPECT_TRUE(drafts_.empty());
}

TEST_F(StandaloneUpdater, ExitInstallsTheStagedReleaseAndRecordsItFirst) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  release("0.20.0");
  ASSERT_EQ(sa::run_check_and_emit(env_).value(), sa::CheckOutcome::DownloadStarted);
  // The path is copied first, because the install empties the staged entry that holds it.
  const auto package = state_.staged->package;
  EXPECT_TRUE(sa::install_staged_on_exit(env_));
  EXPECT_EQ(installed_, (std::vector<std::string>{"0.20.0"}));
  EXPECT_FALSE(state_.staged);
  EXPECT_FALSE(std::filesystem::exists(package));
  EXPECT_EQ(last_status(), json({{"kind", "installing"}, {"version", "0.20.0"}}));
  const auto record = iid::read(dir_.path() / "updater");
  EXPECT_EQ(record->previous_version, "0.19.2");
  // This is the release number that release() writes into the manifest, carried from there into
  // the install record.
  EXPECT_EQ(record->last_seen_seq, 4u);
  const auto armed = upd::sentinel::read(dir_.path() / "updater");
  // Reading the sentinel may fail or may find none, so both levels are tested before the value is
  // used.
  ASSERT_TRUE(armed && *armed);
  EXPECT_EQ((*armed)->attempted_version, "0.20.0");
  EXPECT_EQ((*armed)->attempt_count, 1u);
  // The pending record keeps both versions, the one to install and the one still running.
  const auto pending = upd::reconcile::read_pending(dir_.path() / "updater");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->target_version, "0.20.0");
  EXPECT_EQ(pending->from_version, "0.19.2");
  ASSERT_EQ(drafts_.size(), 1u);
  EXPECT_EQ(drafts_[0].event_type, ev::UpdateEventType::InstallStarted);
  EXPECT_FALSE(sa::install_staged_on_exit(env_));  // nothing staged any more
}

TEST_F(StandaloneUpdater, AFailedOrBlockedExitInstallIsReported) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  release("0.20.0");
  ASSERT_EQ(sa::run_check_and_emit(env_).value(), sa::CheckOutcome::DownloadStarted);
  {
    // This very thread holds the lock during the call. The exit install must therefore only try
    // the lock and report "lock_held", as waiting for it would never end.
    std::lock_guard held(state_.staged_lock);
    EXPECT_FALSE(sa::install_staged_on_exit(env_));
  }
  ASSERT_EQ(drafts_.size(), 1u);
  EXPECT_EQ(drafts_[0].error_code, "lock_held");
  EXPECT_TRUE(state_.staged);  // still there for a later exit

  drafts_.clear();
  // The lock is free again, so this exit gets as far as the installer, which now refuses.
  install_fails_ = true;
  EXPECT_FALSE(sa::install_staged_on_exit(env_));
  // The failure is the second event of this exit. It names the installer step in front of the
  // installer's own message, and the status repeats the same text.
  ASSERT_EQ(drafts_.size(), 2u);
  EXPECT_EQ(drafts_[1].event_type, ev::UpdateEventType::InstallFailed);
  EXPECT_EQ(drafts_[1].stage, ev::UpdateStage::Install);
  EXPECT_EQ(drafts_[1].error_message, "running platform installer: tree refused");
  EXPECT_FALSE(upd::reconcile::read_pending(dir_.path() / "updater"));  // a failed hand-over leaves no pending install
  EXPECT_EQ(last_status(), json({{"kind", "error"}, {"message", "running platform installer: tree refused"},
                                 {"force", false}}));
}

TEST_F(StandaloneUpdater, TheBetaChannelHasItsOwnAddressAndIdentity) {
  auto record = iid::load_or_create(dir_.path() / "updater").value();
  const auto stable = sa::make_updater(env_, record).value();
  // The channel is changed in memory and not written back, so the updater must take it from the
  // record it is given.
  record.channel = upd::Channel::Beta;
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  ASSERT_TRUE(sa::build_updater(env_, record));
  const auto beta = sa::make_updater(env_, record).value();
  EXPECT_EQ(beta.endpoint(), env_.feed_base + "/beta/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_TRUE(log.contains("standalone updater configured channel=beta endpoint=" + beta.endpoint()));
  // A missing header becomes an empty string, so the comparisons below fail cleanly where reading
  // an absent value would not.
  auto header = [](const upd::shell::Updater& u, std::string_view name) {
    return std::string(kavrel::http::find_header(u.headers(), name).value_or(""));
  };
  EXPECT_EQ(header(beta, "X-Release-Channel"), "beta");
  EXPECT_EQ(header(beta, "X-Install-Id").size(), 64u);
  // Both updaters come from the same record, so the difference is due to the channel alone:
  // requests on the two channels do not share an identity.
  EXPECT_NE(header(beta, "X-Install-Id"), header(stable, "X-Install-Id"));
  EXPECT_EQ(beta.timeout(), std::chrono::seconds(30));
  EXPECT_EQ(beta.installer_args(), std::vector<std::string>{"/S"});
}

}  // namespace
