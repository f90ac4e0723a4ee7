// The cloud-first check against the stand-in speech gateway on 127.0.0.1: the verdict it stores,
// the session it keeps for the cloud route, the re-check and notice after a failure, and checks
// that a newer verdict made outdated.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/endpoints/endpoints.h"
#include "devcloud/asr_gateway.h"
#include "engine/asr/cloud/recheck.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/availability.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/auth/service_token.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/fixed_service_token.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::asr::qwen::cloud {
namespace {

using namespace std::chrono_literals;
namespace gw = devcloud::asr_gateway;
namespace av = asr::cloud::availability;
using testing::eventually;

class CloudFirstCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc) << dc.error();
    devcloud_.emplace(std::move(*dc));
    gateway_ = gw::install(devcloud_->server());
    auth::register_service_token_provider(provider_);
    ASSERT_EQ(host::set_endpoint_override(SdkEndpoints{devcloud_->base_url(), devcloud_->ws_base_url() + gw::kStreamPath}),
              std::nullopt);
    av::reset_and_wake();
    install_cloud_checks();
    asr::tier_hook::install([this] {
      ++decisions_;
      asr::tier_hook::add_tier_work(-1);
    });
    asr::tier_hook::set_query_state([this] { return running_.load(); });
    // Background tier work is held back: the wake-up of the tier task runs at once, anything else
    // (the re-check's long sleep) is only recorded.
    asr::tier_hook::set_spawner([this](std::function<void()> work) {
      std::lock_guard lock(spawned_lock_);
      spawned_.push_back(std::move(work));
    });
    notices_ = std::make_shared<const asr::cloud::notice::NoticeSink>(
        [this](asr::cloud::CloudNoticeKind kind) { shown_.push_back(kind); });
    asr::cloud::notice::install_host_sink(notices_);
    asr::cloud::notice::shown_notice() = 0;
  }
  void TearDown() override {
    av::reset_and_wake();  // drops a kept session
    av::set_check_starter(nullptr);
    asr::cloud::set_recognizer_present(false);
    EXPECT_TRUE(eventually([] { return live_session_threads() == 0; }));
    EXPECT_TRUE(eventually([] { return asr::tier_hook::tier_work() == 0; }));
    asr::tier_hook::install(nullptr);
    asr::tier_hook::set_query_state(nullptr);
    asr::tier_hook::set_spawner(nullptr);
    asr::cloud::notice::install_host_sink(nullptr);
    host::set_endpoint_override(std::nullopt);
    auth::clear_service_token_providers();
  }

  // Waits until the check has stored its verdict and woken the tier task (the last spawned work).
  void finish_check() {
    ASSERT_TRUE(eventually([this] {
      std::lock_guard lock(spawned_lock_);
      return av::cached_verdict_now().kind != av::Verdict::Kind::Checking && !spawned_.empty() &&
             asr::tier_hook::tier_work() == 1;
    }));
    std::function<void()> wake;
    {
      std::lock_guard lock(spawned_lock_);
      wake = std::move(spawned_.back());
      spawned_.pop_back();
    }
    wake();
  }
  std::size_t held_back() {
    std::lock_guard lock(spawned_lock_);
    return spawned_.size();
  }
  void refuse_next(int status) {
    gateway_->push(gw::ConnectionScript{devcloud::json_response(status, "{}"), {}, true, std::nullopt});
  }

  std::optional<devcloud::testing::DevcloudHandle> devcloud_;
  std::shared_ptr<gw::AsrGateway> gateway_;
  std::shared_ptr<testing::FixedProvider> provider_ = std::make_shared<testing::FixedProvider>("tok");
  std::atomic<int> decisions_{0};
  std::atomic<bool> running_{true};
  std::mutex spawned_lock_;
  std::vector<std::function<void()>> spawned_;
  std::shared_ptr<const asr::cloud::notice::NoticeSink> notices_;
  std::vector<asr::cloud::CloudNoticeKind> shown_;
};

// With an encoder installed (the 1.7B one's files here) the check says the encoder alone is loaded.
TEST_F(CloudFirstCheck, TheSuccessLineNamesTheEncoderWhereOneIsInstalled) {
  ASSERT_TRUE(asr::cloud::is_configured());
  const testing::TempDir dir = testing::TempDir::create().value();
  const std::filesystem::path encoder = dir.path() / "content" / "speech" / "large" / "encoder";
  std::filesystem::create_directories(encoder / "tokenizer");
  for (const char* file : {"mmproj.gguf", "vocab.gguf", "tokenizer/tokenizer.json", "qwen-encoder.json"})
    std::ofstream(encoder / file) << "{}";
  model_select::set_storage_dirs(storage::storage_dirs(dir.path()));
  const bool installed = model_select::any_encoder_installed();
  testing::CapturedLog log(log::Level::info);
  const bool spawned = installed && av::spawn_cloud_first_check(false, 8, true);
  if (spawned) finish_check();
  model_select::set_storage_dirs(std::nullopt);
  ASSERT_TRUE(installed);
  ASSERT_TRUE(spawned);
  EXPECT_TRUE(log.contains("[ASR] cloud-first: the cloud can decode for this machine ("));
  EXPECT_TRUE(log.contains(" ms); loading the encoder only"));
}

TEST_F(CloudFirstCheck, AGatewayThatGreetsMakesTheCloudAvailableWithItsSessionKept) {
  ASSERT_TRUE(asr::cloud::is_configured());
  testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(av::spawn_cloud_first_check(false, 8, true));
  EXPECT_EQ(av::cached_verdict_now().kind, av::Verdict::Kind::Checking);
  EXPECT_FALSE(av::spawn_cloud_first_check(false, 8, true)) << "one check at a time";
  finish_check();
  EXPECT_EQ(decisions_.load(), 1);
  EXPECT_EQ(av::cached_verdict_now().kind, av::Verdict::Kind::Available);
  // No Qwen3-ASR encoder is installed here: the line says what the cloud can do and names no
  // encoder to load (a session running another recognizer loads none).
  EXPECT_TRUE(log.contains("[ASR] the cloud can decode for this machine ("));
  EXPECT_FALSE(log.contains("loading the encoder only"));
  EXPECT_EQ(held_back(), 0U) << "no re-check after a success";
  EXPECT_TRUE(shown_.empty());

  // The cloud route starts on the session the check opened: no second connection.
  auto session = take_live_session();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->status().connected.load());
  EXPECT_FALSE(take_live_session());
  EXPECT_EQ(gateway_->connections(), 1U);
  EXPECT_EQ(av::cached_verdict_now().kind, av::Verdict::Kind::Available);
}

TEST_F(CloudFirstCheck, RefusalsBecomeFailedVerdictsWithTheirReCheckAndNotice) {
  struct Row {
    int status;
    std::string reason;
    bool running;
    bool recheck;
    bool notice;
    bool account;
  };
  const Row rows[] = {
      {503, "capacity", true, true, true, false},
      {503, "capacity", false, false, false, false},  // no session running: nothing follows
      {429, "quota", true, true, false, true},        // an account failure never raises the notice
      {429, "quota", true, false, false, true},       // ... and re-checks only the first time
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason + (r.running ? " running" : " idle"));
    av::forget_verdict();
    shown_.clear();
    asr::cloud::notice::shown_notice() = 0;
    running_ = r.running;
    refuse_next(r.status);
    ASSERT_TRUE(av::spawn_cloud_first_check(false, 8, true));
    finish_check();
    const av::Verdict v = av::cached_verdict_now();
    EXPECT_EQ(v.kind, av::Verdict::Kind::Failed);
    EXPECT_EQ(v.reason, r.reason);
    EXPECT_EQ(av::account_failure().load(), r.account);
    EXPECT_EQ(held_back(), r.recheck ? 1U : 0U) << "the re-check";
    EXPECT_EQ(shown_.size(), r.notice ? 1U : 0U);
    EXPECT_FALSE(take_live_session()) << "a failed check keeps no session";
    std::lock_guard lock(spawned_lock_);
    spawned_.clear();  // the re-check never runs here
  }
}

// An encoder the route only holds.
class IdleEncoder final : public SharedEncoder {
 public:
  std::expected<EncodedAudio, QwenError> encode(std::span<const float>) override {
    return std::unexpected(QwenError::runtime("not used"));
  }
  bool is_onnx() const override { return false; }
  std::uint32_t width() const override { return 1024; }
};

TEST_F(CloudFirstCheck, TheCloudRouteStartsOnTheKeptSessionAndClosesOnRequest) {
  ASSERT_TRUE(av::spawn_cloud_first_check(false, 8, false));
  finish_check();
  auto session = take_live_session();
  ASSERT_TRUE(session);
  auto route = route_with_session(std::make_shared<IdleEncoder>(), std::move(*session));
  EXPECT_TRUE(route->session().status().connected.load());
  EXPECT_EQ(gateway_->connections(), 1U);

  // A second route on the same URL shares the session; it is not connected anew.
  auto shared = connect_route(std::make_shared<IdleEncoder>(), devcloud_->ws_base_url() + gw::kStreamPath, false);
  EXPECT_TRUE(shared->session().status().connected.load());

  request_close(*route);
  EXPECT_TRUE(eventually([&] { return !route->session().status().connected.load(); }));
  request_close(*shared);  // no longer connected: nothing is sent
  EXPECT_EQ(gateway_->connections(), 1U);
}

TEST_F(CloudFirstCheck, AGatewayThatNeverGreetsTimesOut) {
  gateway_->push(gw::ConnectionScript{std::nullopt, {}, false, std::nullopt});
  ASSERT_TRUE(av::spawn_cloud_first_check(false, 1, false));
  finish_check();
  const av::Verdict v = av::cached_verdict_now();
  EXPECT_EQ(v.kind, av::Verdict::Kind::Failed);
  EXPECT_EQ(v.reason, "timeout");
  gateway_->drop();  // the session need not wait out its own ready deadline
}

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ADD_FAILURE() << "no loopback port";
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(CloudFirstCheck, AnUnreachableGatewayIsANetworkFailureReCheckedSooner) {
  const std::string port = std::to_string(closed_port());
  ASSERT_EQ(host::set_endpoint_override(
                SdkEndpoints{"http://127.0.0.1:" + port, "ws://127.0.0.1:" + port + gw::kStreamPath}),
            std::nullopt);
  ASSERT_TRUE(av::spawn_cloud_first_check(false, 1, true));
  finish_check();
  const av::Verdict v = av::cached_verdict_now();
  EXPECT_EQ(v.kind, av::Verdict::Kind::Failed);
  EXPECT_EQ(v.reason, "network");
  EXPECT_EQ(av::recheck_delay(v), std::chrono::seconds(15));
  EXPECT_EQ(held_back(), 1U) << "the re-check";
  EXPECT_EQ(shown_.size(), 1U) << "a network failure is no account failure: the local-fallback notice";
  EXPECT_FALSE(av::account_failure().load());
}

TEST_F(CloudFirstCheck, AnOutdatedCheckStoresNothingAndWakesNoOne) {
  gateway_->push(gw::ConnectionScript{std::nullopt, {}, false, std::nullopt});
  ASSERT_TRUE(av::spawn_cloud_first_check(false, 8, false));
  ASSERT_TRUE(eventually([this] { return gateway_->connections() == 1; }));
  av::record_failed("encoder", asr::cloud::Clock::now());  // the loader's verdict replaces the check's
  EXPECT_TRUE(eventually([] { return asr::tier_hook::tier_work() == 0; }));
  EXPECT_EQ(decisions_.load(), 0);
  EXPECT_EQ(held_back(), 0U);
  EXPECT_EQ(av::cached_verdict_now().reason, "encoder");
  gateway_->drop();
}

}  // namespace
}  // namespace kavrel::asr::qwen::cloud
