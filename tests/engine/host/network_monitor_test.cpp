// Offline detection against the local stand-in, on scripted time.

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "devcloud/sdk_session.h"
#include "engine/host/network_monitor.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::host {
namespace {

runtime::RuntimeOptions options_named(const char* name) {
  runtime::RuntimeOptions options;
  options.name = name;
  return options;
}

using namespace std::chrono_literals;
namespace health = devcloud::health;

class NetworkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::move(*runtime::Runtime::create(options_named("netmon-test")));
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud.emplace(std::move(*started));
    route = health::install(cloud->server());
  }

  // The probe's own time limit: long enough for the stand-in to answer on a loaded machine, as only the
  // late-reply case below means to run into it.
  std::shared_ptr<NetworkMonitor> monitor(std::chrono::milliseconds timeout = 30s) {
    NetworkMonitorConfig config;
    config.health_url = cloud->base_url() + "/api/health";
    config.timeout = timeout;
    config.time = time;
    config.runtime = rt.get();
    return *NetworkMonitor::create(std::move(config));
  }

  // Runs a check, moving scripted time on while it waits between probes.
  std::uint8_t check(NetworkMonitor& m) {
    auto handle = rt->spawn(m.check());
    while (!handle.wait_for(5ms)) {
      if (!time->sleeping().empty()) time->advance(1s);
    }
    return *handle.join();
  }

  std::size_t probes() { return cloud->server().requests().size(); }

  std::unique_ptr<runtime::Runtime> rt;
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::shared_ptr<devcloud::ScriptedRoute> route;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(1'700'000'000);
};

TEST_F(NetworkMonitorTest, VerdictPerAnswer) {
  struct Case {
    int status;
    std::uint8_t verdict;
    std::size_t probes;
  } cases[] = {{200, NetworkMonitor::Online, 1}, {204, NetworkMonitor::Online, 1},
               {404, NetworkMonitor::Offline, 3}, {503, NetworkMonitor::Offline, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    route->set_default(health::answer(c.status));
    cloud->server().clear_requests();
    auto m = monitor();
    const auto started = time->monotonic();
    EXPECT_EQ(check(*m), c.verdict);
    EXPECT_EQ(m->online(), c.verdict == NetworkMonitor::Online);
    EXPECT_EQ(probes(), c.probes);
    // Two pauses of the retry delay between three probes.
    EXPECT_EQ(time->monotonic() - started, (c.probes - 1) * 1000ms);
  }
}

TEST_F(NetworkMonitorTest, FailedCheckIsLogged) {
  testing::CapturedLog log(log::Level::warn);
  route->set_default(health::answer(503));
  auto m = monitor();
  check(*m);
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Network status: Offline (health check failed after 3 attempts)"), std::string::npos);
}

TEST_F(NetworkMonitorTest, CachesItsVerdict) {
  auto m = monitor();
  EXPECT_EQ(check(*m), NetworkMonitor::Online);
  route->set_default(health::answer(503));
  time->advance(29s);
  EXPECT_EQ(check(*m), NetworkMonitor::Online);
  EXPECT_EQ(probes(), 1u);
  time->advance(1s);
  EXPECT_EQ(check(*m), NetworkMonitor::Offline);
  EXPECT_EQ(probes(), 4u);
}

TEST_F(NetworkMonitorTest, LateReplyAndServerGone) {
  route->set_default(devcloud::sdk_session::late(health::answer(200), 1500ms));
  auto m = monitor(300ms);
  EXPECT_EQ(check(*m), NetworkMonitor::Offline);

  route->set_default(health::answer(200));
  auto fresh = monitor();
  cloud->stop();
  EXPECT_EQ(check(*fresh), NetworkMonitor::Offline);
  EXPECT_FALSE(fresh->online());
}

TEST_F(NetworkMonitorTest, ACheckWhileAnotherProbesDoesNotProbeAgain) {
  route->set_default(devcloud::sdk_session::late(health::answer(200), 1500ms));
  auto m = monitor(30s);
  auto first = rt->spawn(m->check());
  ASSERT_TRUE(testing::eventually([&] { return probes() == 1; }));
  EXPECT_EQ(check(*m), NetworkMonitor::Checking);
  EXPECT_EQ(*first.join(), NetworkMonitor::Online);
  EXPECT_EQ(check(*m), NetworkMonitor::Online);
  EXPECT_EQ(probes(), 1u);
}

TEST_F(NetworkMonitorTest, ForceOfflineSwitch) {
  auto m = monitor();
  EXPECT_EQ(check(*m), NetworkMonitor::Online);
  network::set_force_offline(*m, true);
  EXPECT_FALSE(m->online());
  EXPECT_EQ(m->status(), NetworkMonitor::Offline);
  // A check after the cache time probes and finds the service, switch or not.
  time->advance(30s);
  EXPECT_EQ(check(*m), NetworkMonitor::Online);
  EXPECT_TRUE(m->online());
  EXPECT_TRUE(m->force_offline());
  // Switching off forgets the cached verdict: the next check probes at once.
  route->set_default(health::answer(503));
  network::set_force_offline(*m, false);
  EXPECT_EQ(check(*m), NetworkMonitor::Offline);
  EXPECT_EQ(probes(), 5u);
}

}  // namespace
}  // namespace kavrel::host
