// The crash uploader against the stand-in's crash endpoint on 127.0.0.1:
// what each answer does to a queued report, the request it sends, and the
// waits of its task.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/telemetry/crash/queue.h"
#include "client/telemetry/crash/reporter.h"
#include "client/telemetry/panic/panic.h"
#include "client/telemetry/crash/uploader.h"
#include "core/runtime/runtime.h"
#include "devcloud/crash_intake.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace crash = kavrel::client::crash;
namespace crash_up = kavrel::client::crash::uploader;
namespace crash_q = kavrel::client::crash::queue;
namespace stdfs = std::filesystem;
using kavrel::devcloud::crash_intake::CrashIntake;
using kavrel::testing::CapturedLog;
using std::chrono::seconds;

namespace {

std::string read_whole(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> file_names(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CrashUploader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kavrel::devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    intake_ = CrashIntake::install(cloud_->server());
    config_.dir = tmp_.path() / "crashes";
    config_.install_id_hash = std::string(64, 'c');
    config_.app_version = "0.19.2";
    config_.channel = "stable";
    config_.distribution = "standalone";
    config_.endpoint = cloud_->base_url() + "/api/v1/telemetry/crash";
    config_.enabled = true;
    auto client = crash_up::http_client(config_);
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  // Queues a report; its id.
  std::string queue_report(const std::string& message) {
    auto r = crash::CrashReport::build(crash::ReportType::Js, message, std::nullopt, config_, {});
    EXPECT_TRUE(crash_q::enqueue(config_.dir, r));
    return r.report_id;
  }

  kavrel::testing::TempDir tmp_ = kavrel::testing::TempDir::create("crash-upload-").value();
  std::optional<kavrel::devcloud::testing::DevcloudHandle> cloud_;
  std::shared_ptr<CrashIntake> intake_;
  crash::CrashConfig config_;
  std::optional<kavrel::network::Client> client_;
};

TEST_F(CrashUploader, SendsTheFileUnchangedWithItsIdentityAndDeletesItOnSuccess) {
  const std::string id = queue_report("TypeError: x");
  const std::string body = read_whole(config_.dir / "pending" / (id + ".json"));
  auto delivered = crash_up::drain_once(config_, *client_);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 1u);
  const auto log = intake_->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, body);
  EXPECT_EQ(log[0].install_id, std::string(64, 'c'));
  EXPECT_EQ(log[0].client_version, "0.19.2");
  EXPECT_EQ(log[0].user_agent, "Kavrel-Crash/0.19.2");
  EXPECT_EQ(log[0].content_type, "application/json");
  EXPECT_FALSE(log[0].authorization);
  EXPECT_TRUE(file_names(config_.dir / "pending").empty());
}

TEST_F(CrashUploader, ARefusalSetsTheReportAsideUnderItsCurrentName) {
  const std::string id = queue_report("x");
  intake_->push(400);
  ASSERT_EQ(crash_up::drain_once(config_, *client_).value(), 0u);
  EXPECT_EQ(file_names(config_.dir / "failed"), std::vector<std::string>{id + ".json"});
  EXPECT_TRUE(file_names(config_.dir / "pending").empty());
}

TEST_F(CrashUploader, TransientAnswersCountAttemptsAndTheFifthGivesUp) {
  const std::string id = queue_report("x");
  for (int pass = 1; pass <= 4; ++pass) {
    intake_->push(503);
    ASSERT_EQ(crash_up::drain_once(config_, *client_).value(), 0u);
    EXPECT_EQ(file_names(config_.dir / "pending"), std::vector<std::string>{id + ".a" + std::to_string(pass) + ".json"});
  }
  CapturedLog log(kavrel::log::Level::warn);
  intake_->push(503);
  ASSERT_EQ(crash_up::drain_once(config_, *client_).value(), 0u);
  EXPECT_TRUE(file_names(config_.dir / "pending").empty());
  EXPECT_EQ(file_names(config_.dir / "failed"), std::vector<std::string>{id + ".a4.json"});
  EXPECT_TRUE(log.contains("crash report exhausted 5 upload attempts \xE2\x80\x94 moving to failed/"));
}

TEST_F(CrashUploader, ADroppedConnectionIsANetworkErrorAndReportsGoInNameOrder) {
  const std::string a = queue_report("first written");
  const std::string b = queue_report("second written");
  intake_->push(0);  // the first request in name order loses its connection
  CapturedLog log(kavrel::log::Level::info);
  ASSERT_EQ(crash_up::drain_once(config_, *client_).value(), 1u);
  EXPECT_TRUE(log.contains("intake network error \xE2\x80\x94 will retry"));
  const std::string first = std::min(a, b), second = std::max(a, b);
  EXPECT_EQ(file_names(config_.dir / "pending"), std::vector<std::string>{first + ".a1.json"});
  const auto received = intake_->log();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[1].body.find(second), std::string::npos);
}

TEST_F(CrashUploader, AttemptCountersInFileNames) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"abc.a2.json", 2}, {"abc.ax.json", 0}, {"abc.json", 0}, {"abc.a+3.json", 3}, {"x.ab.a12.json", 12}};
  for (const auto& [name, n] : cases) EXPECT_EQ(crash_up::parse_attempt(name), n) << name;
  stdfs::create_directories(config_.dir / "pending");
  const auto p = config_.dir / "pending" / "abc.a2.json";
  std::ofstream(p) << "{}";
  EXPECT_EQ(crash_up::bump_attempt(p, 3), config_.dir / "pending" / "abc.a3.json");
  EXPECT_FALSE(crash_up::bump_attempt(p, 4));  // gone: the move fails
}

TEST_F(CrashUploader, TheTaskWaitsByTheOutcomeOfEachPass) {
  auto rt = kavrel::runtime::Runtime::create().value();
  // Passes 1-3 cannot list "pending" (it is a file), pass 4 delivers one, pass 5 has nothing.
  stdfs::create_directories(config_.dir);
  std::ofstream(config_.dir / "pending") << "x";
  std::vector<seconds> waits;
  crash_up::RunHooks hooks;
  hooks.wait = [&](seconds d) -> boost::asio::awaitable<bool> {
    waits.push_back(d);
    if (waits.size() == 3) {
      stdfs::remove(config_.dir / "pending");
      queue_report("late");
    }
    co_return waits.size() < 5;
  };
  auto ended = rt->block_on(crash_up::run(config_, *rt, hooks));
  ASSERT_TRUE(ended);
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(300), seconds(1500), seconds(7200), seconds(60), seconds(300)}));
  EXPECT_EQ(intake_->log().size(), 1u);
}

TEST_F(CrashUploader, NothingLeavesBeforeTheTermsAreAcceptedOrWithReportingOff) {
  auto rt = kavrel::runtime::Runtime::create().value();
  queue_report("x");
  stdfs::create_directories(config_.dir / "failed");
  std::ofstream(config_.dir / "failed" / "old.json") << "{}";
  stdfs::last_write_time(config_.dir / "failed" / "old.json",
                         stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  std::vector<seconds> waits;
  bool accepted = false;
  crash_up::RunHooks hooks;
  hooks.may_upload = [&] { return accepted; };
  hooks.wait = [&](seconds d) -> boost::asio::awaitable<bool> {
    waits.push_back(d);
    co_return false;
  };
  auto off = config_;
  off.enabled = false;
  ASSERT_TRUE(rt->block_on(crash_up::run(off, *rt, hooks)));
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(stdfs::exists(config_.dir / "failed" / "old.json"));  // not pruned while off
  ASSERT_TRUE(rt->block_on(crash_up::run(config_, *rt, hooks)));
  EXPECT_EQ(waits, std::vector<seconds>{seconds(300)});
  EXPECT_TRUE(intake_->log().empty());
  EXPECT_FALSE(stdfs::exists(config_.dir / "failed" / "old.json"));
  accepted = true;
  ASSERT_TRUE(rt->block_on(crash_up::run(config_, *rt, hooks)));
  EXPECT_EQ(intake_->accepted().size(), 1u);
}

TEST(CrashUploaderBackoff, GrowsFiveFoldWithinItsBounds) {
  EXPECT_EQ(crash_up::next_backoff(seconds(60)), seconds(300));
  EXPECT_EQ(crash_up::next_backoff(seconds(1500)), seconds(7200));
  EXPECT_EQ(crash_up::next_backoff(seconds(1)), seconds(60));
  EXPECT_EQ(crash_up::next_backoff(seconds(std::numeric_limits<std::int64_t>::max())), seconds(7200));
}

}  // namespace

namespace {

// A crash from start to the service: a process panics with personal data in
// its message and ends; at the next start the uploader sends nothing until
// the terms are accepted, then the stand-in receives the one scrubbed report.
TEST(CrashEndToEnd, AForcedCrashReachesTheServiceScrubbedOnlyAfterConsent) {
  auto tmp = kavrel::testing::TempDir::create("crash-e2e-").value();
  crash::CrashConfig config;
  config.dir = tmp.path() / "crashes";
  config.install_id_hash = std::string(64, 'e');
  config.app_version = "0.19.2";
  config.channel = "stable";
  config.distribution = "standalone";
  config.enabled = true;
  // No thread of this test runs yet: the child is a clean fork.
  EXPECT_DEATH(
      {
        (void)crash::init(config);
        crash::drop_breadcrumb(crash::Breadcrumb::make("auth", "cloud_login").with("user", "jane@example.com"));
        kavrel::client::panic::raise("token Bearer abc123 of jane@example.com rejected from 10.0.0.7");
      },
      "rejected");

  auto cloud = kavrel::devcloud::testing::start_devcloud();
  ASSERT_TRUE(cloud) << cloud.error();
  auto intake = CrashIntake::install(cloud->server());
  config.endpoint = cloud->base_url() + "/api/v1/telemetry/crash";
  auto rt = kavrel::runtime::Runtime::create().value();
  bool accepted = false;
  crash_up::RunHooks hooks;
  hooks.may_upload = [&] { return accepted; };
  hooks.wait = [](seconds) -> boost::asio::awaitable<bool> { co_return false; };
  ASSERT_TRUE(rt->block_on(crash_up::run(config, *rt, hooks)));
  EXPECT_TRUE(intake->log().empty());
  accepted = true;
  ASSERT_TRUE(rt->block_on(crash_up::run(config, *rt, hooks)));
  const auto received = intake->accepted();
  ASSERT_EQ(received.size(), 1u);
  const auto report = nlohmann::json::parse(received[0]);
  EXPECT_EQ(report["report_type"], "panic");
  EXPECT_EQ(report["install_id_hash"], std::string(64, 'e'));
  EXPECT_THAT(report["message"].get<std::string>(),
              ::testing::StartsWith("token <REDACTED_TOKEN> of <REDACTED_EMAIL> rejected from <REDACTED_IP>\n  at "));
  EXPECT_EQ(report["breadcrumbs"][0]["metadata"]["user"], "<REDACTED_EMAIL>");
  EXPECT_EQ(received[0].find("jane"), std::string::npos);
  EXPECT_EQ(received[0].find("10.0.0.7"), std::string::npos);
}

}  // namespace

// An HTTP date `ahead` of now ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date_in(seconds ahead) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

TEST_F(CrashUploader, AnAnswerThatAsksForAWaitEndsThePassAndSetsTheNextWaitWithinTheBounds) {
  struct Row {
    int status;
    std::optional<std::string> retry_after;
    seconds wait;
    std::size_t requests;  // of the pass
  };
  const Row rows[] = {
      {429, "120", seconds(120), 1},
      {503, "5", seconds(60), 1},                          // raised to the least back-off
      {503, http_date_in(std::chrono::hours(24)), seconds(7200), 1},  // lowered to the most
      {503, std::nullopt, seconds(300), 2},                // no wait asked: the pass goes on, then idles
  };
  auto rt = kavrel::runtime::Runtime::create().value();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.retry_after.value_or("<none>"));
    stdfs::remove_all(config_.dir);
    intake_ = CrashIntake::install(cloud_->server());
    queue_report("first");
    queue_report("second");
    intake_->push(row.status, row.retry_after);
    intake_->push(row.status, row.retry_after);
    std::vector<seconds> waits;
    crash_up::RunHooks hooks;
    hooks.wait = [&](seconds d) -> boost::asio::awaitable<bool> {
      waits.push_back(d);
      co_return false;
    };
    ASSERT_TRUE(rt->block_on(crash_up::run(config_, *rt, hooks)));
    EXPECT_EQ(waits, std::vector<seconds>{row.wait});
    EXPECT_EQ(intake_->log().size(), row.requests);
    // Nothing was dropped: what was tried counts one attempt, the rest none.
    const auto pending = file_names(config_.dir / "pending");
    EXPECT_EQ(pending.size(), 2u);
    EXPECT_EQ(std::count_if(pending.begin(), pending.end(),
                            [](const std::string& n) { return n.ends_with(".a1.json"); }),
              static_cast<std::ptrdiff_t>(row.requests));
  }
}
