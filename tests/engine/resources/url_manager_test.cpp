// Download addresses: the cache's freshness rules, signed addresses that are
// about to expire, addresses handed out by the service (its routes on the
// stand-in over TLS), and an address the download host refuses mid-road,
// which is asked for afresh instead of failing the download.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "devcloud/download_routes.h"
#include "engine/download/download_engine.h"
#include "engine/models/integrity.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "tests/engine/resources/fixture.h"
#include "tests/engine/resources/service_fixture.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::resources {
namespace {

using namespace std::chrono_literals;
using testing::run;
namespace rec = ops::records;

// Whole seconds since the epoch, widened to the nanosecond time point that Timestamp holds.
json::Timestamp at(std::int64_t seconds) { return json::Timestamp{std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(seconds))}; }

class Urls : public testing::ServiceFolder {
 protected:
  void SetUp() override {
    ServiceFolder::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    files_ = devcloud::downloads::DownloadFiles::install(cloud_->server());
    auto client = testing::loopback_builder(*cloud_).build();
    ASSERT_TRUE(client);
    urls_ = std::make_shared<UrlManager>(testing::rt(), std::move(*client), api(), 30);
    // The service hands out "served.bin" first and "served-again.bin" afterwards.
    cloud_->server().route("GET", "/api/v1/resources/url", [this](const devcloud::Request& r) {
      // Counting before choosing the name makes the first request number 1. Any later request gets
      // the other name, so the address itself shows whether the service was asked again.
      const int n = ++generated_;
      last_query_ = r.query;
      const std::string name = n == 1 ? "served.bin" : "served-again.bin";
      return devcloud::json_response(200, nlohmann::json{{"url", download(name)}, {"expires_at", nullptr}}.dump());
    });
    // The far expiry keeps the refreshed address fresh under the system clock, so the test can
    // find it in the cache afterwards.
    cloud_->server().route("POST", "/api/v1/resources/refresh", [this](const devcloud::Request& r) {
      last_body_ = r.body;
      return devcloud::json_response(
          200, nlohmann::json{{"url", download("fresh.bin")}, {"expires_at", "2099-01-01T00:00:00Z"}}.dump());
    });
    // Status 200 and valid JSON, so the failure comes from reading the answer and not from the
    // HTTP status.
    cloud_->server().route("GET", "/api/v1/resources/broken", [](const devcloud::Request&) {
      return devcloud::json_response(200, R"({"address": "no url member"})");
    });
  }
  std::string download(const std::string& name) const {
    return "https://dl.kavrel.test:" + std::to_string(cloud_->port()) + "/downloads/" + name;
  }

  std::shared_ptr<devcloud::downloads::DownloadFiles> files_;
  std::shared_ptr<UrlManager> urls_;
  // Requests to the url route so far; an unchanged count after a second lookup proves that the
  // cache answered.
  std::atomic<int> generated_{0};
  // Each holds the latest request only, so a test reads them right after the call it checks.
  std::string last_query_, last_body_;
};

// Both rules are tried just inside and just outside their limit. asr/b expires 600 s after it is
// stored: at 299 s it has 301 s left and is fresh, at 301 s it has 299 s left and is not. asr/a
// has no expiry, so only its age counts, with the change between 3599 s and 3601 s.
TEST_F(Urls, CachedAddressesAreFreshForAnHourAndUntilFiveMinutesBeforeExpiry) {
  std::int64_t now = 1'000'000;
  // The clock reads `now` by reference, so assigning to `now` in the loop moves the manager's time
  // without sleeping.
  urls_->set_clock([&] { return at(now); });
  urls_->store_url("asr/a", "https://dl.kavrel.test/a", std::nullopt);
  urls_->store_url("asr/b", "https://dl.kavrel.test/b", at(now + 600));
  const std::tuple<std::int64_t, bool, bool> rows[] = {
      // seconds later, asr/a fresh, asr/b fresh
      {0, true, true},
      {299, true, true},
      {301, true, false},  // b expires in 299 s
      {3599, true, false},
      {3601, false, false},
  };
  // The rows are offsets from the moment of storing, not from the row before, so that moment is
  // kept apart from the moving `now`.
  const std::int64_t stored = now;
  for (const auto& [later, a, b] : rows) {
    SCOPED_TRACE(later);
    now = stored + later;
    EXPECT_EQ(urls_->cached_url("asr/a").has_value(), a);
    EXPECT_EQ(urls_->cached_url("asr/b").has_value(), b);
  }
}

TEST_F(Urls, AddressesFromTheEntryOrTheService) {
  // A signed address about to expire without a refresh endpoint.
  PresignedUrl soon{download("x.bin"), json::Timestamp{json::Timestamp::now().time + 299s}, std::nullopt};
  // With 299 s left the address is still valid, but it is inside the five-minute margin and so
  // counts as expired.
  auto expired = run(urls_->download_url("asr/soon", soon));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "Download URL expired for asr/soon");
  // With one, the service is asked for a fresh address.
  soon.refresh_endpoint = "/api/v1/resources/refresh";
  auto refreshed = run(urls_->download_url("asr/soon", soon));
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(*refreshed, download("fresh.bin"));
  EXPECT_EQ(last_body_, R"({"resource_id":"asr/soon"})");
  // The refreshed address was also stored under the resource's id.
  EXPECT_EQ(urls_->cached_url("asr/soon"), download("fresh.bin"));
  // Handed out by the service, at the API base, once while it is fresh.
  auto generated = run(urls_->download_url("asr/gen", ServerGeneratedUrl{"/api/v1/resources/url"}));
  ASSERT_TRUE(generated) << generated.error().text();
  EXPECT_EQ(*generated, download("served.bin"));
  // The slash of the id is percent-encoded in the query.
  EXPECT_EQ(last_query_, "resource_id=asr%2Fgen");
  // The second lookup is answered from the cache: the service gave no expiry, so the address is
  // fresh for the hour, and the count below stays at 1.
  ASSERT_TRUE(run(urls_->download_url("asr/gen", ServerGeneratedUrl{"/api/v1/resources/url"})));
  EXPECT_EQ(generated_.load(), 1);
  // Errors of the service.
  auto missing = run(urls_->download_url("asr/none", ServerGeneratedUrl{api() + "/api/v1/resources/absent"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ResourceError::Kind::Server);
  auto broken = run(urls_->download_url("asr/broken", ServerGeneratedUrl{"/api/v1/resources/broken"}));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("Invalid URL response: "), std::string::npos) << broken.error().text();
}

// The refused rows differ from an accepted address in one respect each: plain http, a user and
// password, the service's name as a mere prefix of another domain, an IP address, and text that is
// no URL.
TEST(DownloadUrlCheck, OnlyHttpsOnTheServiceDomain) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::pair<const char*, bool> rows[] = {
      {"https://dl.kavrel.test/a.zip", true},
      {"https://kavrel.test:8443/a.zip?sig=1", true},
      {"http://dl.kavrel.test/a.zip", false},
      {"https://user:pw@dl.kavrel.test/a.zip", false},
      {"https://dl.kavrel.test.example.org/a.zip", false},
      {"https://127.0.0.1/a.zip", false},
      {"not a url", false},
  };
  for (const auto& [address, ok] : rows) EXPECT_EQ(check_download_url("asr/a", address).has_value(), ok) << address;
  // The query is not part of the name. A path ending in a slash has no name, and "%2e%2e" is an
  // encoded "..", which must not become a file name.
  EXPECT_EQ(file_name_from_url("https://dl.kavrel.test/p/model.zip?sig=x"), "model.zip");
  EXPECT_EQ(file_name_from_url("https://dl.kavrel.test/p/"), std::nullopt);
  EXPECT_EQ(file_name_from_url("https://dl.kavrel.test/p/%2e%2e"), std::nullopt);
}

// The download host refuses the address it handed out (403): the downloader
// asks the manager, which asks the service again, and the download completes.
TEST_F(Urls, RefusedAddressIsAskedForAgainAndTheDownloadCompletes) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  ResourceManagerCore core(ResourceManagerConfig{dir_ / "base", api(), 30, true},
                           ManagerFolders{dir_ / "share" / "kavrel", false}, testing::rt());
  ASSERT_TRUE(core.store().load());
  const std::string bytes(20000, 'm');
  // The first address stays refused.
  files_->put("served.bin", bytes);
  for (int i = 0; i < 10; ++i) files_->push("served.bin", devcloud::downloads::Step{.status = 403});
  files_->put("served-again.bin", bytes);
  ResourceMetadata e;
  e.id = "asr/handed-out";
  e.category = ResourceCategory::Asr;
  e.version = "1";
  e.size_bytes = bytes.size();
  // The entry's digest is computed from a scratch copy of the same bytes the host serves, so the
  // finished download can match it.
  testing::put(dir_ / "b", bytes);
  e.sha256 = *models::integrity::hash_file(dir_ / "b");
  e.url_config = ServerGeneratedUrl{"/api/v1/resources/url"};
  auto m = ResourceManifest::empty();
  m.resources[e.id] = e;
  // The manifest goes in before the download starts, because download_resource is given only the
  // id and finds the entry through the core.
  core.set_manifest(m);
  // The handler shares urls_ with the download_resource call below, so the new request after a
  // refusal goes to the manager that handed out the refused address, and generated_ counts both.
  auto handler = std::make_shared<ResourceDownloadHandler>(core, testing::rt(), urls_, std::nullopt);
  auto config = download::DownloadConfig::with_defaults(dir_ / "downloads");
  // Short backoffs keep any retry pauses well inside the deadline.
  config.initial_backoff_ms = 10;
  config.max_backoff_ms = 50;
  auto engine = download::DownloadEngine::create(testing::rt(), std::move(config), handler, testing::loopback_builder(*cloud_));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(run((*engine)->start()));
  ASSERT_TRUE(run(download_resource(core, *urls_, engine->get(), e.id)));
  // One deadline bounds both waits: this one for the resource's state and the last one for the
  // engine to have no active download before the test's locals are destroyed.
  const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait * 3;
  // Stops on an error state too, so a failed download is reported at once instead of at the
  // deadline.
  while (!std::holds_alternative<rec::StateReady>(core.get_resource(e.id)) &&
         !std::holds_alternative<rec::StateError>(core.get_resource(e.id)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::holds_alternative<rec::StateReady>(core.get_resource(e.id)));
  // One request for the first address and one after the refusal. Ready alone would not show which
  // address served the bytes.
  EXPECT_EQ(generated_.load(), 2);
  while ((*engine)->active_count() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

}  // namespace
}  // namespace kavrel::resources
