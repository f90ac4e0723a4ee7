// Uploading acquisition events to the stand-in's acquisition endpoint on
// 127.0.0.1: the request (headers, token, body), what each answer does to the
// queued files, batches of 50, and the task woken by a recording.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/telemetry/acquisition/acquisition.h"
#include "client/telemetry/acquisition/queue.h"
#include "client/telemetry/acquisition/uploader.h"
#include "core/runtime/runtime.h"
#include "devcloud/acquisition_intake.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace acq = kavrel::client::acquisition;
namespace acq_up = kavrel::client::acquisition::uploader;
namespace acq_q = kavrel::client::acquisition::queue;
namespace stdfs = std::filesystem;
namespace acq_intake = kavrel::devcloud::acquisition_intake;
using kavrel::client::update_events::queue::list_queue_dir;
using std::chrono::milliseconds;

namespace {

// The tests put events into a queue folder under a temporary directory, read them back with
// load_batch and post them with send to a server running in this process. They then compare what
// the intake logged with what is left in the queue. In the table tests the answer is scripted
// through the intake before send, and where files matter the outcome is handed to settle before
// the folders are counted. The last test drives the whole cycle through run on a runtime, so it
// polls with the helper below instead of checking at once.
template <class Done>
bool acq_eventually(Done done) {
  // The limit is taken from the steady clock, so setting the system time cannot shorten or stretch
  // it. The condition is checked before the limit, so one that already holds returns true without
  // a sleep.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

class AcquisitionUpload : public ::testing::Test {
 protected:
  // The order matters: the endpoint needs the base URL of a started server, and the client is
  // built from the finished configuration. A failed ASSERT here makes gtest skip the test body, so
  // the tests may dereference cloud_ and client_ without a check.
  void SetUp() override {
    auto started = kavrel::devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    intake_ = acq_intake::install(cloud_->server());
    config_.queue_dir = tmp_.path() / "acquisition";
    config_.install_id_hash = acq::acquisition_install_id("id");
    config_.app_version = "0.19.2";
    config_.endpoint = cloud_->base_url() + acq_intake::kPath;
    config_.enabled = true;
    auto client = acq_up::http_client(config_);
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  // Returns the id so that a test can find the event again in a request body. The check is an
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string queue_event(const std::string& name = "auth_viewed") {
    auto e = acq::make_event(config_, name, std::nullopt, nlohmann::json{{"auth_mode", "login"}});
    EXPECT_TRUE(acq_q::enqueue(config_.queue_dir, *e));
    return e->event_id;
  }

  // Both counts read the folder anew on each call, so they show the effect of the settle call just
  // before them.
  std::size_t pending() const { return list_queue_dir(config_.queue_dir / "pending").size(); }
  std::size_t failed() const { return list_queue_dir(config_.queue_dir / "failed").size(); }

  // Members are destroyed in reverse order: the client goes before the server it talks to, and the
  // folder goes last.
  kavrel::testing::TempDir tmp_ = kavrel::testing::TempDir::create("acq-upload-").value();
  std::optional<kavrel::devcloud::testing::DevcloudHandle> cloud_;
  std::shared_ptr<acq_intake::AcquisitionIntake> intake_;
  acq::AcquisitionConfig config_;
  std::optional<kavrel::network::Client> client_;
};

}  // namespace

TEST_F(AcquisitionUpload, SendsTheBatchWithOrWithoutTheAccountToken) {
  const std::string a = queue_event("auth_started");
  // The queue orders events by the millisecond they were recorded in (and two of one millisecond by
  // their ids): the second is recorded in a later one.
  const auto first = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  while (std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) <= first) std::this_thread::yield();
  const std::string b = queue_event();
  // A file that is no event leaves "pending" for "failed" while the batch is read.
  std::ofstream(config_.queue_dir / "pending" / "000000000000000-bad.json") << "{\"event_id\":";
  const auto batch = acq_up::load_batch(config_.queue_dir);
  // Three files lay in "pending". The cut-off JSON is set aside, which leaves two events and one
  // failed file.
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(failed(), 1u);
  // The same batch is sent twice and only the token differs, so the difference between the two
  // logged requests comes from the token alone.
  EXPECT_EQ(acq_up::send(*client_, config_, batch, std::nullopt), acq_up::UploadOutcome::Uploaded);
  EXPECT_EQ(acq_up::send(*client_, config_, batch, std::string("tok-123")), acq_up::UploadOutcome::Uploaded);
  const auto log = intake_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].user_agent, "Kavrel-Acquisition/0.19.2");
  EXPECT_EQ(log[0].content_type, "application/json");
  EXPECT_FALSE(log[0].authorization) << "signed out: anonymous";
  EXPECT_EQ(log[1].authorization, "Bearer tok-123");
  const auto body = nlohmann::json::parse(log[0].body);
  // The body is an object whose single key is "events".
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(body["events"][0]["event_id"], a) << "oldest first";
  EXPECT_EQ(body["events"][1]["event_id"], b);
  // An event without a download id still carries the key, as null, so the count of seven keys does
  // not depend on which values are known.
  EXPECT_EQ(body["events"][0].size(), 7u);
  EXPECT_TRUE(body["events"][0]["download_id"].is_null());
  EXPECT_EQ(body["events"][0]["install_id"], config_.install_id_hash);
}

TEST_F(AcquisitionUpload, EachAnswerSettlesTheBatchItsOwnWay) {
  struct Case {
    int status;  // 0: the connection is dropped
    acq_up::UploadOutcome want;
    std::size_t pending_after, failed_after;
  };
  // Answers that may pass with time (429, 408, 503, a lost connection) leave the file in
  // "pending". The refusals 404 and 400 move it to "failed", so it is not sent again. For 404 the
  // counts go from 1 pending and 0 failed to 0 and 1.
  const Case cases[] = {
      {200, acq_up::UploadOutcome::Uploaded, 0, 0},   {429, acq_up::UploadOutcome::RetryLater, 1, 0},
      {408, acq_up::UploadOutcome::RetryLater, 1, 0}, {503, acq_up::UploadOutcome::RetryLater, 1, 0},
      {0, acq_up::UploadOutcome::RetryLater, 1, 0},   {404, acq_up::UploadOutcome::Refused, 0, 1},
      {400, acq_up::UploadOutcome::Refused, 0, 1},
  };
  for (const auto& c : cases) {
    // Without the purge, files kept or set aside by the previous case would be counted in this
    // one.
    acq_q::purge(config_.queue_dir);
    queue_event();
    intake_->push(c.status);
    // With a single 0 scripted, the second try would get the intake's unscripted answer, which
    // counts as Uploaded, and the case would fail.
    if (c.status == 0) intake_->push(0);  // a dropped connection is tried once more
    const auto batch = acq_up::load_batch(config_.queue_dir);
    const auto outcome = acq_up::send(*client_, config_, batch, std::nullopt);
    EXPECT_EQ(outcome, c.want) << c.status;
    acq_up::settle(config_.queue_dir, batch, outcome);
    EXPECT_EQ(pending(), c.pending_after) << c.status;
    EXPECT_EQ(failed(), c.failed_after) << c.status;
  }
}

TEST_F(AcquisitionUpload, ABusyAnswerThatAsksForAWaitSetsTheNextAttemptWithinTheBackOffBounds) {
  struct Case {
    int status;
    // The text of the wait the server asks for, or none when the answer carries no such header.
    std::optional<std::string> retry_after;
    // What send must store through its last argument. It stays empty when there is no wait to
    // read, as with "soon", which is neither a number of seconds nor a date.
    std::optional<milliseconds> asked;
  };
  const Case cases[] = {
      {429, "120", milliseconds(120'000)},
      {503, "1", milliseconds(60'000)},  // raised to the least back-off
      {503, "Fri, 31 Dec 9999 23:59:59 GMT", milliseconds(7'200'000)},  // lowered to the most
      {503, "soon", std::nullopt},
      {429, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after.value_or("<none>"));
    acq_q::purge(config_.queue_dir);
    queue_event();
    intake_->push(c.status, c.retry_after);
    // Declared inside the loop so that a wait from an earlier case cannot pass for the result of
    // this one.
    std::optional<milliseconds> asked;
    const auto batch = acq_up::load_batch(config_.queue_dir);
    EXPECT_EQ(acq_up::send(*client_, config_, batch, std::nullopt, &asked), acq_up::UploadOutcome::RetryLater);
    EXPECT_EQ(asked, c.asked);
    // The next attempt follows the asked wait in the back-off's place, and the back-off goes on from it.
    const auto next = kavrel::client::update_events::uploader::retry_wait(milliseconds(300'000), asked, acq_up::kTiming);
    // Without an asked wait, the current back-off of 300,000 ms is the wait itself.
    const auto wait = c.asked.value_or(milliseconds(300'000));
    EXPECT_EQ(next.wait, wait);
    // The following back-off is five times the wait, up to two hours: 120,000 gives 600,000,
    // 60,000 gives 300,000 and no asked wait gives 1,500,000, while 7,200,000 stays where it is.
    EXPECT_EQ(next.next_backoff, std::min(wait * 5, milliseconds(7'200'000)));
  }
}

TEST_F(AcquisitionUpload, TheTaskSendsBatchesOf50AndWakesForARecording) {
  // The recording side is process-wide: its configuration is the first init's.
  acq::init(config_);
  acq::set_enabled(true);
  // Recordings go to the folder of whichever init came first in this process, which may belong to
  // another test. The task must therefore read that configuration, with only the endpoint replaced
  // by this test's own server.
  acq::AcquisitionConfig run_config = *acq::context();
  run_config.endpoint = config_.endpoint;
  // 120 events make batches of 50, 50 and 20, hence the three requests expected below.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(acq::record_event("auth_viewed", std::nullopt, nlohmann::json::object()));

  auto rt = kavrel::runtime::Runtime::create().value();
  const kavrel::runtime::CancellationToken stop;
  // The idle wait is long compared with the other waits, so passes after an idle spell are brought
  // on by a wake. The remaining waits are short to keep the test quick.
  acq_up::Timing timing{.first_pass = milliseconds(0), .idle = milliseconds(60'000), .after_wake = milliseconds(50),
                    .after_pass = milliseconds(10), .initial_backoff = milliseconds(10), .max_backoff = milliseconds(50)};
  // The flag and the counter are shared between this thread and the hook called by the task, so
  // they are atomic, and the hook holds its own reference to each.
  auto may_upload = std::make_shared<std::atomic<bool>>(false);
  auto asked = std::make_shared<std::atomic<int>>(0);
  acq_up::Hooks hooks;
  hooks.signed_in = [] { return true; };
  // The player counts as signed in but the token cannot be fetched. The upload must then go on
  // without a token instead of stopping.
  hooks.token = []() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::unexpected(std::string("refresh failed"));
  };
  // Counting the calls lets the test know that the task has reached this question before it
  // asserts that nothing was sent.
  hooks.may_upload = [may_upload, asked] {
    ++*asked;
    return may_upload->load();
  };
  auto task = rt->spawn(acq_up::run(run_config, *rt, hooks, timing, stop));

  // Nothing leaves before the player accepted the terms.
  ASSERT_TRUE(acq_eventually([&] { return asked->load() > 0; }));
  EXPECT_TRUE(intake_->log().empty());
  // The flag is set before the wake. In the other order the woken pass could still read false and
  // go back to waiting.
  may_upload->store(true);
  acq_up::wake().notify_one();
  ASSERT_TRUE(acq_eventually([&] { return kavrel::devcloud::update_event_intake::accepted_ids(*intake_).size() == 120; }));
  const auto log = intake_->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(log[0].body)["events"].size(), 50u);
  EXPECT_EQ(nlohmann::json::parse(log[2].body)["events"].size(), 20u);
  EXPECT_FALSE(log[0].authorization) << "no token to be had: sent anonymously";

  // Idle now (60 s); a recording wakes the task.
  ASSERT_TRUE(acq::record_and_wake("auth_started", nlohmann::json::object()));
  ASSERT_TRUE(acq_eventually([&] { return intake_->log().size() == 4; }));
  // The server logs a request before the task has handled the answer, so the file may outlive the
  // fourth log entry for a moment and its removal is polled for.
  EXPECT_TRUE(acq_eventually([&] { return list_queue_dir(run_config.queue_dir / "pending").empty(); }));

  // The task runs until its token is cancelled, so joining first would wait on a loop that has no
  // reason to end.
  stop.cancel();
  EXPECT_TRUE(task.join());
  // The switch is process-wide and would otherwise stay on for tests that run later.
  acq::set_enabled(false);
}
