// The clip upload protocol of the stand-in: its default answers, its checks
// and a reply that the server cuts off mid-body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devcloud/upload_routes.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::devcloud {
namespace {

using namespace testing;
using json = nlohmann::json;

// Each test gets a fresh server from SetUp and talks to it over HTTP through post() or http_fetch.
// Because the server is new, the first default initiate answers with id up-1, and the tests write
// that id straight into their paths. The upload's progress is kept by the server: complete needs
// stored bytes and link-sample needs a completed upload, so the order of requests is part of what
// is checked. Calls to the API carry a bearer token unless a test leaves it out, while the upload
// to storage goes without one.
class UploadRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
  }
  std::expected<HttpReply, std::string> post(const std::string& target, const std::string& body, bool bearer = true) {
    Headers h = {{"Content-Type", "application/json"}};
    if (bearer) h.emplace_back("Authorization", "Bearer t");
    return http_fetch(cloud_->base_url(), "POST", target, h, body);
  }
  // The declared size of 4 matches the four bytes of "RIFF" that are uploaded later, and the
  // sample reference "c" is the id used when linking.
  std::string initiate() {
    auto r = post("/api/v1/uploads/initiate",
                  R"({"purpose":"audio_sample","filename":"c.wav","content_type":"audio/wav","size_bytes":4,"client_sample_ref":"c"})");
    EXPECT_EQ(r->status, 200);
    return r->body;
  }
  std::optional<DevcloudHandle> cloud_;
};

TEST_F(UploadRoutes, AnUploadGoesThroughItsFourSteps) {
  auto answer = json::parse(initiate());
  EXPECT_EQ(answer["upload_id"], "up-1");
  const std::string url = answer["upload_url"];
  EXPECT_EQ(url, cloud_->base_url() + "/storage/uploads/up-1?signature=stand-in");
  const std::string target = url.substr(cloud_->base_url().size());

  EXPECT_EQ(post("/api/v1/uploads/up-1/link-sample", R"({"sample_id":"c"})")->status, 409);  // not completed yet
  EXPECT_EQ(post("/api/v1/uploads/up-1/complete", R"({"etag":null,"actual_size_bytes":4})")->status, 409);  // no bytes
  auto put = http_fetch(cloud_->base_url(), "PUT", target, {{"Content-Type", "audio/wav"}}, "RIFF");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->header("ETag"), "\"up-1\"");
  // Five bytes are claimed but four were stored, hence 422. The next line succeeds on the same
  // upload, so a refused completion leaves it usable.
  EXPECT_EQ(post("/api/v1/uploads/up-1/complete", R"({"etag":"up-1","actual_size_bytes":5})")->status, 422);
  EXPECT_EQ(post("/api/v1/uploads/up-1/complete", R"({"etag":"up-1","actual_size_bytes":4})")->status, 200);
  EXPECT_EQ(post("/api/v1/uploads/up-1/link-sample", R"({"sample_id":"c"})")->status, 200);
}

TEST_F(UploadRoutes, RefusalsOfTheDefaultRoutes) {
  // Makes up-1 exist, so the rows naming it are refused for their token and not for an unknown id;
  // up-9 stays unknown.
  initiate();
  struct Row {
    const char* name;
    std::string method, target, body;
    Headers headers;
    int status;
  };
  const Headers bearer = {{"Authorization", "Bearer t"}};
  const std::vector<Row> rows = {
      {"initiate without a token", "POST", "/api/v1/uploads/initiate", "{}", {}, 401},
      {"initiate without fields", "POST", "/api/v1/uploads/initiate", R"({"purpose":"audio_sample"})", bearer, 422},
      {"initiate with text for a size", "POST", "/api/v1/uploads/initiate",
       R"({"purpose":"a","filename":"f","content_type":"c","size_bytes":"4","client_sample_ref":"c"})", bearer, 422},
      {"complete of an unknown upload", "POST", "/api/v1/uploads/up-9/complete",
       R"({"etag":null,"actual_size_bytes":4})", bearer, 404},
      {"link without a token", "POST", "/api/v1/uploads/up-1/link-sample", R"({"sample_id":"c"})", {}, 401},
      {"storage with the account's token", "PUT", "/storage/uploads/up-1", "RIFF", bearer, 400},
      {"storage of an unknown upload", "PUT", "/storage/uploads/up-9", "RIFF", {}, 404},
  };
  for (const auto& row : rows) {
    auto r = http_fetch(cloud_->base_url(), row.method, row.target, row.headers, row.body);
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(r->status, row.status) << row.name;
  }
}

TEST_F(UploadRoutes, ScriptedAnswersGoFirstAndCanBeCutOffMidBody) {
  auto service = upload_routes::UploadService::install(cloud_->server(), "https://storage.kavrel.test:1");
  service->push(upload_routes::Step::Initiate, upload_routes::rate_limited("7"));
  Response cut = json_response(200, R"({"upload_id":"x","upload_url":"y"})");
  // The body stops after its first four characters, {"up, so the client must report a failed fetch
  // instead of a short reply.
  cut.cut_body_after = 4;
  service->push(upload_routes::Step::Initiate, cut);
  auto limited = post("/api/v1/uploads/initiate", "{}");
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->header("Retry-After"), "7");
  auto broken = post("/api/v1/uploads/initiate", "{}");
  EXPECT_FALSE(broken) << "a reply cut off mid-body must not read as complete";
  // Both scripted answers are used up, so this one comes from the default route. Its id is still
  // up-1: the scripted answers took no number.
  auto normal = json::parse(initiate());
  EXPECT_EQ(normal["upload_url"], "https://storage.kavrel.test:1/storage/uploads/up-1?signature=stand-in");
  EXPECT_EQ(cloud_->server().requests().size(), 3U);
}

}  // namespace
}  // namespace kavrel::devcloud
