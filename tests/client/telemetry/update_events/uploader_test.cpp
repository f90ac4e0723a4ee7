// Recording and uploading update events against the stand-in's update-event
// endpoint on 127.0.0.1: the switch, the batch and its request, what each
// answer does to the queued files, and the task woken by a recording.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/telemetry/update_events/queue.h"
#include "client/telemetry/update_events/recording.h"
#include "client/telemetry/update_events/uploader.h"
#include "core/runtime/runtime.h"
#include "devcloud/update_event_intake.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace ue = kavrel::client::update_events;
namespace events_up = kavrel::client::update_events::uploader;
namespace ueu_q = kavrel::client::update_events::queue;
namespace stdfs = std::filesystem;
using kavrel::devcloud::update_event_intake::UpdateEventIntake;
namespace intake = kavrel::devcloud::update_event_intake;
using std::chrono::milliseconds;

namespace {

std::size_t pending_files(const stdfs::path& dir) { return ueu_q::list_queue_dir(dir).size(); }

// Polls `done` every 10 ms; the limit only bounds a stuck run.
template <class Done>
bool eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

class UpdateEventUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kavrel::devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    intake_ = intake::install(cloud_->server());
    config_.queue_dir = tmp_.path() / "update_events";
    config_.install_id_hash = std::string(64, 'e');
    config_.client_version = "0.19.2";
    config_.channel = "beta";
    config_.distribution = "standalone";
    config_.endpoint = cloud_->base_url() + "/api/v1/telemetry/update-events";
    config_.enabled = true;
    auto client = events_up::http_client(config_);
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  std::string queue_event(ue::UpdateEventType type = ue::UpdateEventType::InstallFailed) {
    const auto e = ue::Draft{.event_type = type}.build(config_);
    EXPECT_EQ(ueu_q::enqueue(config_.queue_dir, e).value(), ueu_q::EnqueueOutcome::Written);
    return e.event_id;
  }

  stdfs::path pending() const { return config_.queue_dir / "pending"; }
  stdfs::path failed() const { return config_.queue_dir / "failed"; }

  kavrel::testing::TempDir tmp_ = kavrel::testing::TempDir::create("update-upload-").value();
  std::optional<kavrel::devcloud::testing::DevcloudHandle> cloud_;
  std::shared_ptr<UpdateEventIntake> intake_;
  ue::UpdateEventsConfig config_;
  std::optional<kavrel::network::Client> client_;
};

}  // namespace

TEST_F(UpdateEventUpload, SendsTheBatchWithItsIdentityAndNoAccountToken) {
  const std::string a = queue_event();
  const std::string b = queue_event(ue::UpdateEventType::Rollback);
  const auto batch = events_up::load_batch(config_.queue_dir);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(events_up::send_batch(config_, *client_, batch), events_up::UploadOutcome::Uploaded);
  const auto log = intake_->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].install_id, config_.install_id_hash);
  EXPECT_EQ(log[0].client_version, "0.19.2");
  EXPECT_EQ(log[0].user_agent, "Kavrel-UpdateEvents/0.19.2");
  EXPECT_EQ(log[0].content_type, "application/json");
  EXPECT_FALSE(log[0].authorization);
  const auto body = nlohmann::json::parse(log[0].body);
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(body["events"][0]["event_id"], a) << "oldest first";
  EXPECT_EQ(body["events"][1]["event_id"], b);
  EXPECT_EQ(body["events"][0].size(), 16u);
  EXPECT_TRUE(body["events"][0]["to_version"].is_null());
  EXPECT_EQ(body["events"][0]["channel"], "beta");
}

TEST_F(UpdateEventUpload, EachAnswerSettlesTheBatchItsOwnWay) {
  struct Case {
    int status;  // 0: the connection is dropped
    events_up::UploadOutcome want;
    std::size_t pending_after, failed_after;
  };
  const Case cases[] = {
      {202, events_up::UploadOutcome::Uploaded, 0, 0},   {408, events_up::UploadOutcome::RetryLater, 1, 0},
      {425, events_up::UploadOutcome::RetryLater, 1, 0}, {429, events_up::UploadOutcome::RetryLater, 1, 0},
      {503, events_up::UploadOutcome::RetryLater, 1, 0}, {302, events_up::UploadOutcome::RetryLater, 1, 0},
      {0, events_up::UploadOutcome::RetryLater, 1, 0},   {400, events_up::UploadOutcome::Refused, 0, 1},
      {413, events_up::UploadOutcome::Refused, 0, 1},
  };
  for (const auto& c : cases) {
    ueu_q::purge(config_.queue_dir);
    queue_event();
    intake_->push(c.status);
    // A dropped connection is tried once more on a fresh one: drop that too.
    if (c.status == 0) intake_->push(0);
    const auto batch = events_up::load_batch(config_.queue_dir);
    const auto got = events_up::send_batch(config_, *client_, batch);
    EXPECT_EQ(got, c.want) << c.status;
    events_up::settle(config_.queue_dir, batch.paths, got);
    EXPECT_EQ(pending_files(pending()), c.pending_after) << c.status;
    EXPECT_EQ(pending_files(failed()), c.failed_after) << c.status;
  }
}

TEST_F(UpdateEventUpload, BatchTakesFiftyGoodEventsAndSetsBadFilesAside) {
  for (int i = 0; i < 51; ++i) queue_event();
  std::ofstream(pending() / "000000000000000-bad.json") << R"({"event_id":"x"})";
  std::ofstream(pending() / "000000000000001-junk.json") << "not json";
  const auto batch = events_up::load_batch(config_.queue_dir);
  EXPECT_EQ(batch.events.size(), 50u);
  EXPECT_EQ(batch.paths.size(), 50u);
  EXPECT_EQ(pending_files(failed()), 2u);
  EXPECT_EQ(pending_files(pending()), 51u) << "the 51st good event waits for the next pass";
}

TEST(UpdateEventBackoff, GrowsFivefoldWithinItsBounds) {
  const events_up::Timing t;
  std::vector<long> seen;
  auto b = t.initial_backoff;
  for (int i = 0; i < 5; ++i) {
    seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(b).count());
    b = events_up::next_backoff(b, t);
  }
  EXPECT_EQ(seen, (std::vector<long>{60, 300, 1500, 7200, 7200}));
  EXPECT_EQ(events_up::next_backoff(milliseconds::max(), t), t.max_backoff);
}

// The process-wide switch: one test, as its state lives for the process.
TEST_F(UpdateEventUpload, RecordingFollowsTheSwitchAndWakesTheTaskThatUploads) {
  const ue::Draft draft{.event_type = ue::UpdateEventType::InstallSucceeded, .to_version = "0.20.0"};
  if (ue::context() == nullptr) {
    ue::record(draft);
    EXPECT_FALSE(stdfs::exists(config_.queue_dir)) << "nothing is recorded before init";
    EXPECT_FALSE(events_up::wake().wait(milliseconds(0))) << "nor is the uploader woken";
  }
  ue::init(config_);
  ASSERT_NE(ue::context(), nullptr);
  EXPECT_EQ(ue::context()->queue_dir, config_.queue_dir);

  // A second init keeps the first context but may switch off (and purge its own folder).
  auto second = config_;
  second.queue_dir = tmp_.path() / "other";
  stdfs::create_directories(second.queue_dir / "pending");
  second.enabled = false;
  ue::init(second);
  EXPECT_FALSE(ue::enabled());
  EXPECT_FALSE(stdfs::exists(second.queue_dir / "pending"));
  EXPECT_EQ(ue::context()->queue_dir, config_.queue_dir);
  ue::record(draft);
  EXPECT_FALSE(stdfs::exists(pending())) << "discarded while off";

  ue::set_enabled(true);
  (void)events_up::wake().wait(milliseconds(0));  // the wake-up of switching on
  ue::record(draft);
  EXPECT_EQ(pending_files(pending()), 1u);
  EXPECT_TRUE(events_up::wake().wait(milliseconds(0))) << "recording leaves a pending wake-up";

  ue::set_enabled(false);
  EXPECT_FALSE(stdfs::exists(pending()));
  EXPECT_FALSE(stdfs::exists(config_.queue_dir / "queue_state.json"));

  // On again: the task, woken by a recording, sends it after the short wait.
  ue::set_enabled(true);
  auto rt = kavrel::runtime::Runtime::create().value();
  const kavrel::runtime::CancellationToken stop;
  events_up::Timing fast;
  fast.first_pass = milliseconds(0);
  fast.idle = milliseconds(3'600'000);  // only a wake-up ends it
  fast.after_wake = milliseconds(10);
  fast.after_pass = milliseconds(10);
  // Nothing is sent before the terms are accepted; the event waits in the queue.
  std::atomic<bool> terms_accepted{false};
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  auto task = rt->spawn(events_up::run(config_, *rt, fast, stop, [&terms_accepted] { return terms_accepted.load(); }));
  ue::record(draft);
  ASSERT_TRUE(eventually([&] { return log.contains("events wait until the terms are accepted"); }));
  EXPECT_TRUE(intake::accepted_ids(*intake_).empty());
  EXPECT_EQ(pending_files(pending()), 1u);
  terms_accepted = true;
  ue::record(draft);  // its wake-up lets the task look again
  ASSERT_TRUE(eventually([&] { return intake::accepted_ids(*intake_).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return pending_files(pending()) == 0; }));
  ue::record(draft);
  ASSERT_TRUE(eventually([&] { return intake::accepted_ids(*intake_).size() == 3; }));
  stop.cancel();
  EXPECT_TRUE(task.join());
  ue::set_enabled(false);
}
