#include "client/audio/clip_upload.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/audio/cloud.h"
#include "tests/client/audio/support.h"

namespace kavrel::client::audio {
namespace {

using namespace std::chrono_literals;
using devcloud::Response;
using devcloud::upload_routes::Effect;
using devcloud::upload_routes::Step;
using testing::BufferFixture;
using testing::Cloud;
using testing::wav_bytes;
using Kind = UploadError::Kind;
using json = nlohmann::json;

Response reply(int status, std::string body = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
Response cut_off(std::string body, std::size_t after, std::chrono::milliseconds hang = {}) {
  Response r = reply(200, std::move(body));
  r.cut_body_after = after;
  r.hang_before_cut = hang;
  return r;
}
Response late(std::chrono::milliseconds delay) {
  Response r = reply(200, "{}");
  r.delay = delay;
  return r;
}
Response redirect(std::string to) {
  Response r = reply(302);
  r.headers = {{"Location", std::move(to)}};
  return r;
}

class ClipUpload : public ::testing::Test {
 protected:
  Cloud cloud;
  BufferFixture buf;
  network::Client api = cloud.api();
  std::string token = testing::token_for("user-1");

  BufferedClip clip(const std::string& ref) {
    for (auto& c : buf.buffer->pending())
      if (c.sample_ref == ref) return c;
    ADD_FAILURE() << "no pending clip " << ref;
    return {};
  }
  std::expected<void, UploadError> upload(const std::string& ref, bool pace = false) {
    return upload_one(cloud.settings(), *buf.buffer, pace, api, token, clip(ref));
  }
};

TEST_F(ClipUpload, AFreshClipGoesUpInFourSteps) {
  const auto wav = wav_bytes(3000);
  ASSERT_TRUE(buf.buffer->enqueue_for(std::nullopt, "clip-1", wav, "en", 0.9F));
  ASSERT_TRUE(upload("clip-1"));

  auto log = cloud.requests();
  ASSERT_EQ(log.size(), 4U);
  EXPECT_EQ(log[0].method + " " + log[0].path, "POST /api/v1/uploads/initiate");
  EXPECT_EQ(log[1].method + " " + log[1].path, "PUT /storage/uploads/up-1");
  EXPECT_EQ(log[2].path, "/api/v1/uploads/up-1/complete");
  EXPECT_EQ(log[3].path, "/api/v1/uploads/up-1/link-sample");
  EXPECT_EQ(log[1].header("Host"), "storage.kavrel.test:" + std::to_string(cloud.handle.port()));

  EXPECT_EQ(json::parse(log[0].body), (json{{"purpose", "audio_sample"},
                                            {"filename", "clip-1.wav"},
                                            {"content_type", "audio/wav"},
                                            {"size_bytes", 3000},
                                            {"client_sample_ref", "clip-1"}}));
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(log[i].header("Authorization"), "Bearer " + token) << i;
    EXPECT_TRUE(log[i].header("X-Client-Version")) << i;
    EXPECT_EQ(log[i].header("Content-Type"), "application/json") << i;
  }
  // Nothing of the account or the client identity reaches the storage.
  EXPECT_FALSE(log[1].header("Authorization"));
  EXPECT_FALSE(log[1].header("X-Client-Version"));
  EXPECT_FALSE(log[1].header("X-Install-Id"));
  EXPECT_EQ(log[1].header("Content-Type"), "audio/wav");
  EXPECT_EQ(log[1].header("Content-Length"), "3000");
  EXPECT_EQ(log[1].body, std::string(wav.begin(), wav.end()));
  EXPECT_EQ(json::parse(log[2].body), (json{{"etag", "up-1"}, {"actual_size_bytes", 3000}}));  // quotes stripped
  EXPECT_EQ(json::parse(log[3].body), (json{{"sample_id", "clip-1"}}));
  EXPECT_EQ(cloud.service->upload("up-1")->linked_sample, "clip-1");

  auto c = clip("clip-1");
  EXPECT_EQ(c.upload_id, "up-1");
  EXPECT_EQ(c.etag, "up-1");
  EXPECT_TRUE(c.completed);
}

TEST_F(ClipUpload, PacedBodiesGoOutIn16KiBChunksAt128KiBPerSecond) {
  buf.add("big", 40000);
  buf.add("empty", 0);
  ASSERT_TRUE(upload("big", true));
  EXPECT_EQ(cloud.service->upload("up-1")->stored->size(), 40000U);
  EXPECT_EQ(cloud.waits, (std::vector<std::chrono::nanoseconds>{125ms, 125ms, 55175781ns}));  // 7232 / 131072 s
  cloud.waits.clear();
  ASSERT_TRUE(upload("empty", true));
  EXPECT_TRUE(cloud.waits.empty());
  auto put = cloud.requests("/storage/uploads/up-2");
  ASSERT_EQ(put.size(), 1U);
  EXPECT_EQ(put[0].header("Content-Length"), "0");
  EXPECT_EQ(put[0].body, "");
}

TEST(PacedBody, ChunksFollowTheReadersRoom) {
  std::vector<std::uint8_t> bytes(20000, 7);
  std::vector<std::chrono::nanoseconds> waits;
  PacedBody body(bytes, [&](std::chrono::nanoseconds d) { waits.push_back(d); });
  std::vector<char> room(10000);
  std::vector<std::size_t> got;
  while (std::size_t n = body.read(room)) got.push_back(n);
  EXPECT_EQ(got, (std::vector<std::size_t>{10000, 6384, 3616}));
  EXPECT_EQ(waits.size(), 2U);
}

TEST_F(ClipUpload, AnUploadCutOffAtCompletionResumesThereAndLinks) {
  buf.add("clip-1", 500);
  cloud.service->push(Step::Complete, cut_off(R"({"upload_id":"up-1","status":"completed"})", 5));
  auto first = upload("clip-1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Kind::Transient);
  EXPECT_TRUE(first.error().message.starts_with("complete: ")) << first.error().message;
  auto c = clip("clip-1");
  EXPECT_EQ(c.upload_id, "up-1");
  EXPECT_FALSE(c.completed);

  cloud.handle.server().clear_requests();
  ASSERT_TRUE(upload("clip-1"));
  EXPECT_EQ(cloud.paths(), (std::vector<std::string>{"POST /api/v1/uploads/up-1/complete",
                                                     "POST /api/v1/uploads/up-1/link-sample"}));
  EXPECT_EQ(cloud.service->upload("up-1")->linked_sample, "clip-1");
  EXPECT_EQ(cloud.service->upload("up-1")->puts, 1U);
}

TEST_F(ClipUpload, ACompletedClipGoesStraightToTheLinkStep) {
  buf.add("clip-1", 500);
  cloud.service->push(Step::Link, reply(503));
  EXPECT_EQ(upload("clip-1").error(), (UploadError{Kind::Transient, "link-sample status 503 Service Unavailable", 0}));
  EXPECT_TRUE(clip("clip-1").completed);
  cloud.handle.server().clear_requests();
  ASSERT_TRUE(upload("clip-1"));
  EXPECT_EQ(cloud.paths(), std::vector<std::string>{"POST /api/v1/uploads/up-1/link-sample"});
}

TEST_F(ClipUpload, AStorageAnswerCutOffLeavesNothingRecordedSoTheNextTryStartsAfresh) {
  buf.add("clip-1", 500);
  cloud.service->push(Step::Storage, cut_off("stored-ok", 2), Effect::Apply);
  auto first = upload("clip-1");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message.starts_with("r2 put: ")) << first.error().message;
  EXPECT_EQ(clip("clip-1").upload_id, std::nullopt);
  ASSERT_TRUE(upload("clip-1"));
  EXPECT_EQ(cloud.service->uploads().size(), 2U);
  EXPECT_EQ(cloud.service->upload("up-2")->linked_sample, "clip-1");
}

TEST_F(ClipUpload, RefusalsAndFaultsBecomeTheirUploadErrors) {
  struct Row {
    const char* name;
    Step step;
    Response answer;
    UploadError expected;
  };
  const std::vector<Row> rows = {
      {"initiate conflict", Step::Initiate, reply(409), {Kind::Discard, "initiate status 409 Conflict", 0}},
      {"initiate too large", Step::Initiate, reply(413), {Kind::Discard, "initiate status 413 Payload Too Large", 0}},
      {"initiate unavailable", Step::Initiate, reply(503),
       {Kind::Transient, "initiate status 503 Service Unavailable", 0}},
      {"initiate forbidden", Step::Initiate, reply(403),
       {Kind::AuthConsent, "initiate status 403 Forbidden", 0}},
      {"initiate retired client", Step::Initiate, reply(426),
       {Kind::Discard, "initiate status 426 Upgrade Required", 0}},
      {"initiate rate limit without Retry-After", Step::Initiate, devcloud::upload_routes::rate_limited(std::nullopt),
       {Kind::RateLimit, "initiate status 429 Too Many Requests, Retry-After: <absent>", 60}},
      {"initiate rate limit with a date", Step::Initiate,
       devcloud::upload_routes::rate_limited("Wed, 21 Oct 2015 07:28:00 GMT"),
       {Kind::RateLimit, "initiate status 429 Too Many Requests, Retry-After: Wed, 21 Oct 2015 07:28:00 GMT", 60}},
      {"initiate unprocessable", Step::Initiate, reply(422),
       {Kind::Discard, "initiate status 422 Unprocessable Entity", 0}},
      {"malformed initiate answer", Step::Initiate, devcloud::json_response(200, R"({"upload_id": )"),
       {Kind::Transient, "initiate parse: the answer is not JSON", 0, true}},
      {"initiate answer without url", Step::Initiate, devcloud::json_response(200, R"({"upload_id":"x"})"),
       {Kind::Transient, "initiate parse: missing field `upload_url`", 0, true}},
      {"duplicate keys in the initiate answer", Step::Initiate,
       devcloud::json_response(200, R"({"upload_id":"a","upload_url":"https://storage.kavrel.test/a","upload_id":"b"})"),
       {Kind::Transient, "initiate parse: a key is given twice", 0, true}},
      {"upload id that is a path", Step::Initiate,
       devcloud::json_response(200, R"({"upload_id":"../../admin","upload_url":"https://storage.kavrel.test/a"})"),
       {Kind::Transient, "initiate parse: unusable upload id", 0, true}},
      {"plain http storage", Step::Initiate,
       devcloud::json_response(200, R"({"upload_id":"a","upload_url":"http://storage.kavrel.test/a"})"),
       {Kind::Transient, "initiate parse: storage URL refused (not https)", 0, true}},
      {"loopback storage while the API base is the service's", Step::Initiate,
       devcloud::json_response(200, R"({"upload_id":"a","upload_url":"http://127.0.0.1:9/storage/uploads/a"})"),
       {Kind::Transient, "initiate parse: storage URL refused (not https)", 0, true}},
      {"storage on another host", Step::Initiate,
       devcloud::json_response(200, R"({"upload_id":"a","upload_url":"https://elsewhere.example/a?sig=secret"})"),
       {Kind::Transient, "initiate parse: storage URL refused (host not allowed)", 0, true}},
      {"storage forbidden", Step::Storage, reply(403),
       {Kind::Transient, "r2 put status 403 Forbidden", 0}},
      {"storage redirect not followed", Step::Storage,
       redirect("https://elsewhere.example/x"),
       {Kind::Transient, "r2 put status 302 Found", 0}},
      {"completion of an unknown upload", Step::Complete, reply(404),
       {Kind::Discard, "complete status 404 Not Found", 0}},
      {"completion rate limited", Step::Complete, devcloud::upload_routes::rate_limited(" +30 "),
       {Kind::RateLimit, "complete status 429 Too Many Requests, Retry-After: +30", 30}},
      {"link to an unknown sample", Step::Link, reply(404),
       {Kind::LinkFailed, "link-sample status 404 Not Found", 0}},
      {"link unauthorized", Step::Link, reply(401),
       {Kind::AuthConsent, "link-sample status 401 Unauthorized", 0}},
      {"link rate limited", Step::Link, devcloud::upload_routes::rate_limited("100000"),
       {Kind::RateLimit, "link-sample status 429 Too Many Requests, Retry-After: 100000", 900}},
      {"link server error", Step::Link, reply(500),
       {Kind::Transient, "link-sample status 500 Internal Server Error", 0}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string ref = "clip-" + std::to_string(++n);
    buf.add(ref, 100);
    cloud.service->push(row.step, row.answer);
    auto r = upload(ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.expected);
    // Nothing the server said in its body, and no storage signature, shows in the message.
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
  }
  EXPECT_TRUE(cloud.requests("/x").empty());
}

TEST_F(ClipUpload, EveryStepHasATimeLimit) {
  struct Row {
    const char* name;
    Step step;
    Response answer;
    const char* prefix;
  };
  // A step that does not answer answers only after this, long after every limit.
  constexpr auto kNever = 120s;
  const std::vector<Row> rows = {
      {"initiate never answers", Step::Initiate, late(kNever), "initiate: "},
      {"storage hangs mid-answer", Step::Storage,
       cut_off("0123456789", 3, kNever), "r2 put: "},
      {"complete never answers", Step::Complete, late(kNever), "complete: "},
      {"link never answers", Step::Link, late(kNever), "link-sample: "},
  };
  // The limits hold for every step, also the ones that answer: on a loaded machine a healthy TLS
  // request to the stand-in took over 300 ms, so they leave those steps ten times that.
  auto settings = cloud.settings();
  settings.api_step_limit = 3s;
  settings.storage_step_limit = 3s;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string ref = "clip-" + std::to_string(++n);
    buf.add(ref, 100);
    cloud.service->push(row.step, row.answer);
    auto r = upload_one(settings, *buf.buffer, false, api, token, clip(ref));
    ASSERT_FALSE(r);
    // It gave up at the step's limit, while the stand-in still held that step's answer.
    EXPECT_FALSE(cloud.answered_last("/")) << cloud.paths().back();
    EXPECT_EQ(r.error().kind, Kind::Transient);
    EXPECT_TRUE(r.error().message.starts_with(row.prefix)) << r.error().message;
    // The storage URL's signed query never shows in a message.
    EXPECT_EQ(r.error().message.find("signature"), std::string::npos) << r.error().message;
  }
}

TEST_F(ClipUpload, ETagsAreTakenOnlyWhenPrintable) {
  buf.add("clip-1", 10);
  cloud.service->set_storage_etag("\"caf\xC3\xA9\"");
  ASSERT_TRUE(upload("clip-1"));
  EXPECT_EQ(json::parse(cloud.requests("/api/v1/uploads/up-1/complete").at(0).body)["etag"], nullptr);
  EXPECT_EQ(clip("clip-1").etag, std::nullopt);
}

TEST_F(ClipUpload, UnreadableClipsAreClassified) {
  buf.add("clip-1", 10);
  auto entry = clip("clip-1");
  std::filesystem::remove(buf.buffer_dir() / "clip-1.bin");
  auto r = upload_one(cloud.settings(), *buf.buffer, false, api, token, entry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Discard);
  EXPECT_TRUE(r.error().message.starts_with("read_clip clip-1: audio buffer io error: ")) << r.error().message;
  EXPECT_TRUE(cloud.requests().empty());

  using audio_uploader::classify_read_error;
  using EK = AudioBufferError::Kind;
  EXPECT_EQ(classify_read_error("r", {EK::Io, "denied", false}).kind, Kind::Transient);
  EXPECT_EQ(classify_read_error("r", {EK::Keyring, "locked", false}).kind, Kind::Transient);
  EXPECT_EQ(classify_read_error("r", {EK::Crypto, {}, false}),
            (UploadError{Kind::Discard, "read_clip r: audio buffer encryption/decryption failed", 0}));
  EXPECT_EQ(classify_read_error("r", {EK::KeyLength, {}, false}).kind, Kind::Discard);
  EXPECT_EQ(classify_read_error("r", {EK::Encoding, "x", false}).kind, Kind::Discard);
}

TEST(RetryAfter, EveryFormGivesAPauseWithinBounds) {
  using audio_uploader::retry_after_seconds;
  const std::pair<std::optional<std::string_view>, std::uint64_t> rows[] = {
      {std::nullopt, 60}, {"30", 30}, {" +30\t", 30}, {"0", 15}, {"5", 15}, {"3600", 900}, {"100000", 900},
      {"", 60}, {"+", 60}, {"-5", 60}, {"1.5", 60}, {"12abc", 60}, {"Wed, 21 Oct 2015 07:28:00 GMT", 60},
      {"99999999999999999999999", 60}, {"++3", 60},
  };
  for (const auto& [header, seconds] : rows) EXPECT_EQ(retry_after_seconds(header), seconds) << header.value_or("<none>");
  http::Response limited;
  limited.status = 429;
  limited.headers = {{"Retry-After", "1\x01"}};
  EXPECT_EQ(audio_uploader::classify_api_response("initiate", limited).message,
            "initiate status 429 Too Many Requests, Retry-After: <absent>");
  http::Response moved;
  moved.status = 302;
  EXPECT_EQ(audio_uploader::classify_api_response("initiate", moved).kind, Kind::Transient);
}

}  // namespace
}  // namespace kavrel::client::audio
