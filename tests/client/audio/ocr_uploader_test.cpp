// OCR image samples from the sealed buffer to the devcloud: the metadata
// call, the presigned image upload, resume after a cut, refusals and the
// account rule.

#include "client/ocr_upload/ocr_uploader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "devcloud/ocr_sample_routes.h"
#include "tests/client/audio/cloud.h"
#include "tests/client/audio/support.h"
#include "tests/client/screen_capture/sample_buffer_fixture.h"

namespace kavrel::client::ocr_upload {
namespace {

using devcloud::Response;
using devcloud::upload_routes::Step;
using json = nlohmann::json;

Response reply(int status, std::string body = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

OcrImageSample record(const std::string& id, const std::string& format) {
  OcrImageSample s;
  s.sample_id = id;
  s.ocr_session_id = "run-1";
  s.kind = format == "png" ? "region" : "window_thumb";
  s.trigger = format == "png" ? "random" : "thumbnail";
  s.captured_at = "2026-12-20T16:00:00Z";
  s.image_format = format;
  s.width = 4;
  s.height = 2;
  s.display = {1920, 1080, 1.0};
  s.ocr_engine = "local";
  s.model_version = "1";
  if (format == "png") s.lines = {SampleLine{"gg", 0.9F, std::nullopt, true, std::nullopt, false}};
  return s;
}

class OcrUpload : public ::testing::Test {
 public:
  audio::testing::Cloud cloud;
  std::shared_ptr<devcloud::ocr_sample_routes::OcrSampleService> meta =
      devcloud::ocr_sample_routes::OcrSampleService::install(cloud.handle.server());
  kavrel::testing::SampleBufferFixture store;
  std::shared_ptr<screen_capture::OcrSampleBuffer> buffer = store.open();
  network::Client api = cloud.api();
  std::string token = audio::testing::token_for("user-1");
  UploadGates gates{store.enabled, std::make_shared<std::atomic<std::uint32_t>>(0),
                    std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::uint64_t>>(0), nullptr};

  void put(const std::string& id, const std::string& format, std::string owner = "user-1") {
    buffer->set_owner_provider([owner] { return std::optional(owner); });
    auto stored = buffer->enqueue(record(id, format), std::vector<std::uint8_t>(100, format == "png" ? 'P' : 'J'));
    ASSERT_TRUE(stored && *stored);
  }
  DrainResult drain() { return drain_with_token(cloud.settings(), *buffer, gates, api, token); }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) {
      std::string path = r.path;
      if (path.starts_with("/api/v1/uploads/") && path.ends_with("/complete")) path = "complete";
      if (path.starts_with("/storage/")) path = "PUT";
      out.push_back(path);
    }
    return out;
  }
};

const std::string kA = "00000000-0000-4000-8000-00000000000a";
const std::string kB = "00000000-0000-4000-8000-00000000000b";

TEST_F(OcrUpload, EachSampleGoesUpAsMetadataThenItsImageAndIsDeleted) {
  put(kA, "png");
  put(kB, "jpeg");
  const DrainResult r = drain();
  EXPECT_EQ(r.uploaded, 2U);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(calls(), (std::vector<std::string>{"/api/v1/training/ocr-samples", "/api/v1/uploads/initiate", "PUT",
                                               "complete", "/api/v1/training/ocr-samples", "/api/v1/uploads/initiate",
                                               "PUT", "complete"}));
  // The metadata: one record, keys sorted at every level, floats widened.
  const auto got = meta->samples();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_TRUE(got[0].body.starts_with(R"({"samples":[{"captured_at":"2026-12-20T16:00:00Z","display":{"height":1080,)"))
      << got[0].body;
  EXPECT_NE(got[0].body.find(R"("confidence":0.8999999761581421)"), std::string::npos) << got[0].body;
  EXPECT_NE(got[0].body.find(R"("region_in_window":null)"), std::string::npos);

  const auto init = cloud.requests("/api/v1/uploads/initiate");
  const json a = json::parse(init[0].body), b = json::parse(init[1].body);
  EXPECT_EQ(a, (json{{"client_sample_ref", kA}, {"content_type", "image/png"}, {"filename", kA + ".png"},
                     {"purpose", "ocr_frame"}, {"size_bytes", 100}}));
  EXPECT_EQ(b["content_type"], "image/jpeg");
  EXPECT_EQ(b["filename"], kB + ".jpg");
  const auto uploads = cloud.service->uploads();
  ASSERT_EQ(uploads.size(), 2U);
  EXPECT_EQ(uploads[0].stored, std::string(100, 'P'));
  EXPECT_TRUE(uploads[0].completed);
  EXPECT_TRUE(buffer->index().empty());
}

TEST_F(OcrUpload, ACutUploadResumesWithoutPostingTheMetadataTwice) {
  put(kA, "png");
  cloud.service->push(Step::Initiate, reply(503));
  DrainResult r = drain();
  EXPECT_EQ(r.stopped, "transient");
  ASSERT_EQ(buffer->index().size(), 1U);
  EXPECT_TRUE(buffer->index()[0].metadata_posted);
  EXPECT_EQ(buffer->index()[0].attempts, 1U);

  // Stored but the completion refused for now: the next pass goes straight to "complete".
  cloud.service->push(Step::Complete, reply(500));
  r = drain();
  EXPECT_EQ(r.stopped, "transient");
  ASSERT_TRUE(buffer->index()[0].upload_id);

  r = drain();
  EXPECT_EQ(r.uploaded, 1U);
  EXPECT_EQ(meta->samples().size(), 1U);
  EXPECT_EQ(cloud.requests("/api/v1/training/ocr-samples").size(), 1U);
  EXPECT_EQ(cloud.requests("/api/v1/uploads/initiate").size(), 2U);
  EXPECT_EQ(cloud.requests("/storage/").size(), 1U);
  EXPECT_TRUE(buffer->index().empty());
}

TEST_F(OcrUpload, RefusalsAndTheAccountRule) {
  struct Case {
    const char* name;
    std::function<void(OcrUpload&)> script;
    std::optional<std::string> stopped;
    std::size_t left;  // samples still buffered
    std::uint32_t dropped;
  };
  const Case cases[] = {
      {"metadata 413: discarded, the pass goes on", [](OcrUpload& t) { t.meta->push(reply(413)); }, std::nullopt, 0, 1},
      {"metadata 401: paused, asks for a re-check", [](OcrUpload& t) { t.meta->push(reply(401)); }, "auth", 1, 0},
      {"storage 403: discarded", [](OcrUpload& t) { t.cloud.service->push(Step::Storage, reply(403)); }, std::nullopt, 0, 1},
      {"initiate 429", [](OcrUpload& t) { t.cloud.service->push(Step::Initiate, devcloud::upload_routes::rate_limited("120")); },
       "rate_limited", 1, 0},
      {"200 with garbage to initiate", [](OcrUpload& t) { t.cloud.service->push(Step::Initiate, reply(200, "<html>")); },
       "transient", 1, 0},
      {"another account's sample: deleted unsent", [](OcrUpload& t) { t.token = audio::testing::token_for("user-2"); },
       std::nullopt, 0, 1},
      {"consent withdrawn", [](OcrUpload& t) { t.store.enabled->store(false); }, "consent", 1, 0},
      {"a run of automatic OCR", [](OcrUpload& t) { t.gates.active_sessions->store(1); }, "session", 1, 0},
      {"a token without a subject", [](OcrUpload& t) { t.token = "opaque"; }, "account", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(buffer->purge_all());
    store.enabled->store(true);
    gates.active_sessions->store(0);
    token = audio::testing::token_for("user-1");
    put(kA, "png");
    c.script(*this);
    const DrainResult r = drain();
    EXPECT_EQ(r.stopped, c.stopped);
    EXPECT_EQ(r.dropped, c.dropped);
    EXPECT_EQ(r.uploaded, 0U);
    EXPECT_EQ(buffer->index().size(), c.left);
    EXPECT_EQ(r.refused, c.stopped == "auth");
  }
  EXPECT_GT(gates.auth_paused_until->load(), 3000U);
  EXPECT_GT(gates.rate_paused_until->load(), 100U);
  EXPECT_EQ(meta->samples().size(), 1U);  // only the sample whose image the storage refused got as far
}

TEST_F(OcrUpload, AResumedUploadTheServiceLetExpireIsDiscardedAndThePassGoesOn) {
  put(kA, "png");
  put(kB, "png");
  cloud.service->push(Step::Complete, reply(500));
  DrainResult r = drain();
  ASSERT_EQ(r.stopped, "transient");
  ASSERT_EQ(buffer->index().at(0).upload_id, "up-1");

  cloud.service->expire("up-1");
  r = drain();
  EXPECT_EQ(r.stopped, std::nullopt);
  EXPECT_EQ(r.uploaded, 1U);
  EXPECT_EQ(r.dropped, 1U);
  EXPECT_TRUE(buffer->index().empty());
  EXPECT_EQ(cloud.requests("/storage/").size(), 2U);  // the lapsed upload is not sent again
  EXPECT_TRUE(cloud.service->upload("up-2")->completed);
}

TEST_F(OcrUpload, TheFifthTransientFailureDiscardsTheSample) {
  put(kA, "png");
  for (int i = 1; i <= 5; ++i) {
    meta->push(reply(502));
    const DrainResult r = drain();
    EXPECT_EQ(r.dropped, i == 5 ? 1U : 0U) << i;
  }
  EXPECT_TRUE(buffer->index().empty());
}

TEST(OcrUploadTask, AWakeStartsAPassAheadOfTheTimerAndLeavesTheTimerAsItWas) {
  runtime::RuntimeOptions o;
  o.name = "ocr-wake-test";
  o.worker_threads = 1;
  auto rt = std::move(*runtime::Runtime::create(o));
  runtime::Notify wake;
  auto passes = [&wake]() -> boost::asio::awaitable<std::vector<bool>> {
    runtime::Interval interval(std::chrono::hours(1), runtime::MissedTicks::Burst, runtime::FirstTick::Immediate);
    std::vector<bool> woken;
    woken.push_back(co_await next_pass(interval, &wake));  // the first tick is at once
    const auto due = interval.next_due();
    wake.notify_one();
    woken.push_back(co_await next_pass(interval, &wake));  // an hour early
    EXPECT_EQ(interval.next_due(), due);
    runtime::Interval quick(std::chrono::milliseconds(1), runtime::MissedTicks::Burst, runtime::FirstTick::Immediate);
    woken.push_back(co_await next_pass(quick, nullptr));
    co_return woken;
  };
  auto got = rt->block_on(passes());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace kavrel::client::ocr_upload
