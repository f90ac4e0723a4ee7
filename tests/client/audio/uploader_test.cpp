#include "client/audio/uploader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "client/audio/clip_consent.h"
#include "core/runtime/runtime.h"
#include "tests/client/audio/cloud.h"
#include "tests/client/audio/support.h"

namespace kavrel::client::audio {
namespace {

using namespace std::chrono_literals;
using devcloud::Response;
using devcloud::upload_routes::Step;
using testing::BufferFixture;
using testing::Cloud;
using testing::FakeTokens;
using testing::wav_bytes;

std::unique_ptr<runtime::Runtime> make_runtime() {
  runtime::RuntimeOptions o;
  o.name = "clips-test";
  o.worker_threads = 2;
  return std::move(*runtime::Runtime::create(o));
}

Response status(int code) {
  Response r;
  r.status = code;
  return r;
}

class Uploader : public ::testing::Test {
 protected:
  Cloud cloud;
  BufferFixture buf;
  std::unique_ptr<runtime::Runtime> rt = make_runtime();
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  struct {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
  } mono;

  Uploader() { tokens->token = testing::token_for("user-1"); }

  UploaderOptions options() {
    UploaderOptions o;
    o.upload = cloud.settings();
    o.pace_uploads = false;
    o.api_client = [this] { return cloud.api(); };
    o.wall_secs = [this] { return buf.clock; };
    o.mono_now = [this] { return mono.now; };
    return o;
  }
  std::shared_ptr<AudioUploader> uploader(UploaderOptions o) {
    return std::make_shared<AudioUploader>(buf.buffer, tokens, buf.signals, *rt, std::move(o));
  }
  std::shared_ptr<AudioUploader> uploader() { return uploader(options()); }
  void run(boost::asio::awaitable<void> task) { ASSERT_TRUE(rt->block_on(std::move(task))); }
  std::size_t linked() {
    std::size_t n = 0;
    for (const auto& u : cloud.service->uploads()) n += u.linked_sample.has_value();
    return n;
  }
};

TEST_F(Uploader, APassUploadsAtMostTenClipsOldestFirst) {
  for (int i = 0; i < 15; ++i) buf.add("c" + std::to_string(100 + i), 50);
  auto up = uploader();
  run(up->drain_batch());
  EXPECT_EQ(linked(), 10U);
  auto left = buf.pending_refs();
  EXPECT_EQ(left, (std::vector<std::string>{"c110", "c111", "c112", "c113", "c114"}));
  run(up->drain_batch());
  EXPECT_EQ(linked(), 15U);
  EXPECT_TRUE(buf.pending_refs().empty());
  EXPECT_EQ(tokens->asked.load(), 2);
}

TEST_F(Uploader, ThePerMinuteCeilingEndsThePassAndTheClipKeepsItsPlace) {
  for (int i = 0; i < 3; ++i) buf.add("c" + std::to_string(i), 50);
  auto up = uploader();
  for (int i = 0; i < 119; ++i) ASSERT_TRUE(up->take_clip_slot());
  run(up->drain_batch());
  EXPECT_EQ(linked(), 1U);
  EXPECT_EQ(buf.pending_refs(), (std::vector<std::string>{"c1", "c2"}));
  mono.now += 60s;  // the first 120 starts are exactly 60 s old: still counted
  EXPECT_FALSE(up->take_clip_slot());
  mono.now += 1ms;
  EXPECT_TRUE(up->take_clip_slot());
  // Each uploader has a window of its own.
  EXPECT_TRUE(uploader()->take_clip_slot());
}

TEST_F(Uploader, RefusalsPauseEveryUploadPath) {
  struct Row {
    const char* name;
    Response answer;
    std::uint64_t auth_until;
    std::uint64_t rate_until;
  };
  const std::uint64_t now = buf.clock + 2;  // after the two clips below
  const Row rows[] = {
      {"401", status(401), now + 3600, 0},
      {"403", status(403), now + 3600, 0},
      {"429 Retry-After 5", devcloud::upload_routes::rate_limited("5"), 0, now + 15},
      {"429 Retry-After 3600", devcloud::upload_routes::rate_limited("3600"), 0, now + 900},
      {"429 without Retry-After", devcloud::upload_routes::rate_limited(std::nullopt), 0, now + 60},
  };
  buf.add("a", 50);
  buf.add("b", 50);
  auto up = uploader();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    buf.signals->auth_backoff_until = 0;
    buf.signals->rate_limited_until = 0;
    cloud.handle.server().clear_requests();
    cloud.service->push(Step::Initiate, row.answer);
    run(up->drain_batch());
    EXPECT_EQ(buf.signals->auth_backoff_until.load(), row.auth_until);
    EXPECT_EQ(buf.signals->rate_limited_until.load(), row.rate_until);
    EXPECT_EQ(cloud.requests().size(), 1U);  // the pass ended at the first refusal
    EXPECT_EQ(buf.pending_refs().size(), 2U);
    // A gated drain and the periodic gate hold back while paused.
    buf.signals->last_activity = 0;
    EXPECT_FALSE(up->should_upload());
    run(up->drain());
    EXPECT_EQ(cloud.requests().size(), 1U);
  }
}

TEST_F(Uploader, ThePeriodicGateWantsConsentNoPauseAndTwentyQuietSeconds) {
  auto up = uploader();
  const std::uint64_t now = buf.clock;
  struct Row {
    const char* name;
    bool consent;
    std::uint64_t last_activity, auth_until, rate_until;
    bool open;
  };
  const Row rows[] = {
      {"quiet for 20 s", true, now - 20, 0, 0, true},
      {"quiet for 19 s", true, now - 19, 0, 0, false},
      {"activity ahead of the clock", true, now + 100, 0, 0, false},
      {"consent off", false, 0, 0, 0, false},
      {"auth pause running", true, 0, now + 1, 0, false},
      {"auth pause over", true, 0, now, 0, true},
      {"rate limit running", true, 0, 0, now + 1, false},
  };
  for (const auto& row : rows) {
    buf.signals->consent = row.consent;
    buf.signals->last_activity = row.last_activity;
    buf.signals->auth_backoff_until = row.auth_until;
    buf.signals->rate_limited_until = row.rate_until;
    EXPECT_EQ(up->should_upload(), row.open) << row.name;
  }
}

TEST_F(Uploader, OtherAccountsClipsAreDeletedNotUploaded) {
  buf.add("mine", 50);
  buf.account = "user-2";
  buf.add("other", 50);
  buf.add("other-in-use", 50);
  buf.account = " USER-1 ";  // the same account, written differently
  buf.add("mine-too", 50);
  auto in_use = buf.buffer->claim("other-in-use");  // in flight elsewhere: it stays
  run(uploader()->drain_batch());
  EXPECT_EQ(linked(), 2U);
  in_use.reset();
  EXPECT_EQ(buf.pending_refs(), std::vector<std::string>{"other-in-use"});
}

TEST_F(Uploader, ASecondLinkFailureDropsTheLocalCopy) {
  buf.add("a", 50);
  buf.add("b", 50);
  auto up = uploader();
  cloud.service->push(Step::Link, status(404));
  run(up->drain_batch());
  // "a" failed its link once and now waits behind "b", which went up.
  EXPECT_EQ(buf.pending_refs(), std::vector<std::string>{"a"});
  EXPECT_EQ(buf.buffer->pending().at(0).link_attempts, 1U);
  cloud.service->push(Step::Link, status(404));
  run(up->drain_batch());
  EXPECT_TRUE(buf.pending_refs().empty());
}

TEST_F(Uploader, DiscardedClipsAndTransientFailures) {
  buf.add("rejected", 50);
  buf.add("later", 50);
  auto up = uploader();
  cloud.service->push(Step::Initiate, status(422));
  cloud.service->push(Step::Initiate, status(503));
  run(up->drain_batch());
  EXPECT_EQ(buf.pending_refs(), std::vector<std::string>{"later"});  // rejected: gone; later: kept for a retry
  EXPECT_EQ(linked(), 0U);
}

// The pass's options with `during` run once, while the first clip's bytes are on their way to storage.
UploaderOptions while_the_first_clip_goes_up(UploaderOptions o, std::function<void()> during) {
  o.pace_uploads = true;
  auto once = std::make_shared<std::once_flag>();
  o.upload.pace_sleep = [once, during = std::move(during)](std::chrono::nanoseconds, std::stop_token) {
    std::call_once(*once, during);
  };
  return o;
}

TEST_F(Uploader, ConsentWithdrawnMidUploadCutsTheClipOffAndLeavesNothingBehind) {
  struct Row {
    const char* name;
    bool purge;  // the consent runtime's second step: the buffer emptied
    std::vector<std::string> left;
  };
  const Row rows[] = {
      {"the switch turned off", false, {"b", "c"}},
      {"the switch off and the buffer emptied", true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BufferFixture fresh;
    Cloud cloud_here;
    testing::clear_log();
    for (const char* ref : {"a", "b", "c"}) fresh.add(ref, 40 * 1024);  // three paced chunks each
    auto o = options();
    o.upload = cloud_here.settings();
    o.api_client = [&cloud_here] { return cloud_here.api(); };
    o = while_the_first_clip_goes_up(std::move(o), [&fresh, &row] {
      if (row.purge) {
        consent::apply_data_collection_runtime(*fresh.signals, fresh.buffer.get(), false);
      } else {
        fresh.signals->set_consent(false);
      }
    });
    run(std::make_shared<AudioUploader>(fresh.buffer, tokens, fresh.signals, *rt, std::move(o))->drain_batch());
    // The clip in flight is cut off mid-body: the storage never got its bytes,
    // nothing was confirmed or linked, and no other clip was started.
    EXPECT_EQ(cloud_here.requests(devcloud::upload_routes::kInitiatePath).size(), 1U);
    const auto uploads = cloud_here.service->uploads();
    ASSERT_EQ(uploads.size(), 1U);
    EXPECT_FALSE(uploads[0].stored.has_value());
    EXPECT_FALSE(uploads[0].completed);
    EXPECT_TRUE(cloud_here.requests("/api/v1/uploads/" + uploads[0].id + "/").empty());
    EXPECT_FALSE(testing::logged("[AUDIO-UP] uploaded clip a"));
    EXPECT_TRUE(testing::logged("[AUDIO-UP] consent withdrawn, upload of clip a abandoned"));
    fresh.signals->set_consent(true);
    EXPECT_EQ(fresh.pending_refs(), row.left);
    if (row.purge) {
      // The in-flight clip's recorded progress did not bring it back.
      std::vector<std::string> files;
      for (const auto& e : std::filesystem::directory_iterator(fresh.buffer_dir())) files.push_back(e.path().filename());
      EXPECT_TRUE(files.empty()) << ::testing::PrintToString(files);
    }
  }
}

TEST_F(Uploader, ConsentWithdrawnWhileTheServiceHoldsTheUploadOpenAbortsIt) {
  buf.add("held", 50);
  auto o = options();
  o.upload.storage_step_limit = 120s;
  auto up = uploader(std::move(o));
  // The storage takes the bytes and holds its answer back; before the answer
  // comes the player withdraws consent.
  Response held;
  held.delay = 15s;
  cloud.service->push(Step::Storage, held, devcloud::upload_routes::Effect::Apply);
  testing::clear_log();
  std::thread player([this] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (cloud.requests("/storage/").empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    consent::apply_data_collection_runtime(*buf.signals, buf.buffer.get(), false);
  });
  run(up->drain_batch());
  player.join();
  ASSERT_EQ(cloud.requests("/storage/").size(), 1U);
  const auto uploads = cloud.service->uploads();
  ASSERT_EQ(uploads.size(), 1U);
  EXPECT_FALSE(uploads[0].completed);
  EXPECT_FALSE(uploads[0].linked_sample.has_value());
  EXPECT_TRUE(cloud.requests("/api/v1/uploads/" + uploads[0].id + "/").empty());
  EXPECT_FALSE(testing::logged("[AUDIO-UP] uploaded clip held"));
  EXPECT_TRUE(testing::logged("[AUDIO-UP] consent withdrawn, upload of clip held abandoned"));
  buf.signals->set_consent(true);
  EXPECT_TRUE(buf.pending_refs().empty());
}

TEST_F(Uploader, AnAccountSwitchMidUploadSendsEachAccountsClipsUnderItsOwnTokenOnly) {
  for (const char* ref : {"mine-1", "mine-2"}) buf.add(ref, 40 * 1024);
  const std::string first = tokens->token.value();
  const std::string second = testing::token_for("user-2");
  auto o = while_the_first_clip_goes_up(options(), [this, &second] {
    tokens->token = second;
    buf.account = "user-2";
    buf.add("theirs", 50);
  });
  auto up = uploader(std::move(o));
  run(up->drain_batch());
  // The pass began for user-1: it sends user-1's clips only, all under user-1's token.
  EXPECT_EQ(linked(), 2U);
  EXPECT_EQ(buf.pending_refs(), std::vector<std::string>{"theirs"});
  run(up->drain_batch());
  EXPECT_EQ(linked(), 3U);

  std::map<std::string, std::string> ref_of_upload;
  for (const auto& u : cloud.service->uploads()) ref_of_upload[u.id] = u.sample_ref;
  std::size_t checked = 0;
  for (const auto& r : cloud.requests("/api/v1/uploads/")) {
    std::string ref;
    if (r.path == devcloud::upload_routes::kInitiatePath) {
      ref = r.body.find(R"("client_sample_ref":"theirs")") != std::string::npos ? "theirs" : "mine";
    } else {  // "/api/v1/uploads/{id}/..."
      const std::string id = r.path.substr(16, r.path.find('/', 16) - 16);
      ref = ref_of_upload.at(id);
    }
    const std::string& want = ref == "theirs" ? second : first;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + want) << r.method << " " << r.path << " for " << ref;
    ++checked;
  }
  EXPECT_EQ(checked, 9U);  // initiate, complete and link of each clip
}

TEST_F(Uploader, AResumedUploadTheServiceLetExpireIsDiscardedAndThePassGoesOn) {
  buf.add("a", 50);
  buf.add("b", 50);
  auto up = uploader();
  Response cut = status(200);
  cut.body = R"({"upload_id":"up-1","status":"completed"})";
  cut.cut_body_after = 5;
  cloud.service->push(Step::Complete, cut);
  run(up->drain_batch());
  ASSERT_EQ(buf.buffer->pending().at(0).upload_id, "up-1");  // "a" waits to resume at its completion
  ASSERT_EQ(buf.pending_refs(), (std::vector<std::string>{"a", "b"}));

  cloud.service->expire("up-1");
  testing::clear_log();
  run(up->drain_batch());
  EXPECT_TRUE(testing::logged("[AUDIO-UP] clip rejected by server, discarding a: complete status 410 Gone"));
  EXPECT_TRUE(buf.pending_refs().empty());
  EXPECT_EQ(linked(), 1U);
  EXPECT_EQ(cloud.service->upload("up-2")->linked_sample, "b");
}

TEST_F(Uploader, AClipAnsweredUnreadablyWaitsBehindTheOthersAndIsGivenUpAtTheEighthTime) {
  auto up = uploader();
  buf.add("stuck", 50);
  buf.add("fresh", 50);
  cloud.service->push(Step::Initiate, devcloud::json_response(200, "<html>"));
  run(up->drain_batch());
  // The pass ended there, and the clip now waits behind the fresh one.
  EXPECT_EQ(buf.pending_refs(), (std::vector<std::string>{"fresh", "stuck"}));
  EXPECT_EQ(buf.buffer->pending().at(1).answer_failures, 1U);
  run(up->drain_batch());
  EXPECT_EQ(cloud.service->upload("up-1")->sample_ref, "fresh");
  EXPECT_EQ(cloud.service->upload("up-2")->sample_ref, "stuck");
  EXPECT_TRUE(buf.pending_refs().empty());

  buf.add("never-readable", 50);
  for (std::uint32_t i = 1; i <= kMaxAnswerFailures; ++i) {
    cloud.service->push(Step::Initiate, devcloud::json_response(200, R"({"upload_id":"x"})"));
    run(up->drain_batch());
    if (i < kMaxAnswerFailures) {
      ASSERT_EQ(buf.buffer->pending().at(0).answer_failures, i);
    }
  }
  EXPECT_TRUE(buf.pending_refs().empty());
  EXPECT_TRUE(testing::logged("[AUDIO-UP] clip answered unreadably 8 times, discarding never-readable: "
                              "initiate parse: missing field `upload_url`"));
}

TEST_F(Uploader, NoTokenOrNoAccountInTheTokenSkipsThePass) {
  buf.add("a", 50);
  auto up = uploader();
  tokens->token.reset();
  run(up->drain_batch());
  tokens->token = "opaque-token-without-claims";
  run(up->drain_batch());
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(buf.pending_refs().size(), 1U);
}

TEST_F(Uploader, IntakeBuffersConsentedClipsAndSkipsDiscardedOnes) {
  auto up = uploader();
  up->on_capture(CapturedClip{wav_bytes(10), "en", "kept", 0.5F, "user-1"});
  buf.signals->mark_discarded("discarded");
  up->on_capture(CapturedClip{wav_bytes(10), "en", "discarded", 0.5F, "user-1"});
  buf.signals->consent = false;
  up->on_capture(CapturedClip{wav_bytes(10), "en", "no-consent", 0.5F, "user-1"});
  buf.signals->consent = true;
  EXPECT_EQ(buf.pending_refs(), std::vector<std::string>{"kept"});
}

TEST_F(Uploader, TheGatedDrainIsBoundedInTime) {
  buf.add("a", 50);
  auto o = options();
  // Long enough for the steps before the storage on a loaded machine; the storage hangs for
  // far longer than that, and the drain ends at its limit while it still hangs.
  o.drain_limit = 3s;
  constexpr auto kStorageHang = 120s;
  Response hang;
  hang.status = 200;
  hang.body = "0123456789";
  hang.cut_body_after = 1;
  hang.hang_before_cut = kStorageHang;
  cloud.service->push(Step::Storage, hang);
  run(uploader(o)->drain());
  EXPECT_EQ(cloud.requests("/storage/").size(), 1U);  // it got as far as the hanging storage
  EXPECT_FALSE(cloud.answered_last("/storage/")) << "the drain waited for the hanging storage";
  EXPECT_EQ(buf.pending_refs(), std::vector<std::string>{"a"});  // kept, and its claim released
}

// A store whose uploader task has ended drops clips without a word.
bool store_put_after_stop(BufferFixture& buf) {
  auto channel = make_clip_channel();
  AppClipStore store(buf.signals, channel.sender, buf.buffer);
  channel.receiver.reset();  // the holder (and the receiver in it) gone
  return store.put("user-1", AudioSample{"late", "en", 0.5, wav_bytes(4)});
}

TEST_F(Uploader, TheTaskBuffersClipsDrainsOnRequestAndStopsWhenTheChannelCloses) {
  auto channel = make_clip_channel();
  auto store = std::make_shared<AppClipStore>(buf.signals, channel.sender, buf.buffer);
  auto o = options();
  auto task = rt->spawn(AudioUploader::run(buf.buffer, channel.receiver, tokens, buf.signals, *rt, o));
  // The first task holds the receiver before the others look for it.
  const auto until_started = std::chrono::steady_clock::now() + 10s;
  while (!testing::logged("[AUDIO-UP] deferred uploader started") && std::chrono::steady_clock::now() < until_started)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(testing::logged("[AUDIO-UP] deferred uploader started"));
  // A second task finds the receiver taken and ends at once; so does one without a buffer.
  ASSERT_TRUE(rt->block_on(AudioUploader::run(buf.buffer, channel.receiver, tokens, buf.signals, *rt, o)));
  ASSERT_TRUE(rt->block_on(AudioUploader::run(nullptr, channel.receiver, tokens, buf.signals, *rt, o)));

  EXPECT_TRUE(store->put("user-1", AudioSample{"s1", "en", 0.5, wav_bytes(40)}));
  EXPECT_TRUE(store->put("user-1", AudioSample{"s2", "en", 0.5, wav_bytes(40)}));
  buf.signals->drain_request.notify_one();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (linked() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(linked(), 2U);
  EXPECT_TRUE(buf.pending_refs().empty());

  // While auth-paused a drain request uploads nothing; clips still reach the buffer.
  buf.signals->auth_backoff_until = buf.clock + 100;
  EXPECT_TRUE(store->put("user-1", AudioSample{"s3", "en", 0.5, wav_bytes(40)}));
  buf.signals->drain_request.notify_one();
  const auto until3 = std::chrono::steady_clock::now() + 10s;
  const char* gated = "[AUDIO-UP] drain requested but gated (consent=true, auth_backoff=true, rate_limited=false)";
  while (!testing::logged(gated) && std::chrono::steady_clock::now() < until3) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(testing::logged(gated));
  EXPECT_EQ(buf.pending_refs(), std::vector<std::string>{"s3"});

  // The last sender gone: one gated drain, then the task ends.
  buf.signals->auth_backoff_until = 0;
  store.reset();
  { auto dropped = std::move(channel.sender); }
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_EQ(linked(), 3U);
  EXPECT_TRUE(testing::logged("[AUDIO-UP] deferred uploader stopped"));
  EXPECT_FALSE(store_put_after_stop(buf));
}

}  // namespace
}  // namespace kavrel::client::audio
