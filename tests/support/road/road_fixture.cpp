#include "tests/support/road/road_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "tests/support/common/user_token.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {

using namespace std::chrono_literals;

void RoadTest::TearDown() {
  if ((HasFailure() || std::getenv("KAVREL_ROAD_DUMP")) && host) {
    for (const auto& line : host->logs()) std::printf("log %u %s\n", line.level, line.message.c_str());
    for (const auto& e : host->events()) std::printf("event %s %s\n", e.name.c_str(), e.payload.c_str());
    if (pulse) std::printf("%s\n", pulse->log().c_str());
    std::fflush(stdout);
  }
  if (host && session_running) {
    host->invoke("session.stop", "{}");
    host->wait_for_events("translation-stopped", 1, 10s);
  }
  host.reset();
  cloud.reset();
  pulse.reset();
}

void RoadTest::open_host() {
  sdk = real_sdk();
  ASSERT_TRUE(sdk);
  host = std::make_unique<TestHost>(sdk);
}

void RoadTest::sign_in_player() {
  ASSERT_TRUE(host) << "open_host() first";
  auto started = start_cloud_signed_in(*host, user_token("player-1"));
  ASSERT_TRUE(started) << started.error();
  cloud.emplace(std::move(*started));
}

void RoadTest::start_pulse(bool headset) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  pulse = std::move(*daemon);
  if (headset) {
    const auto added = add_headset(*pulse);
    ASSERT_TRUE(added) << added.error();
  }
}

std::vector<float> RoadTest::spoken(const std::string& text, std::chrono::milliseconds after) {
  constexpr std::size_t kLead = 330 * 16;  // a third of a second at 16 kHz
  std::vector<float> out(kLead, 0.0F);
  if (!speech_dir_) {
    auto made = TempDir::create("kavrel-road-speech-");
    EXPECT_TRUE(made) << made.error();
    if (!made) return out;
    speech_dir_.emplace(std::move(*made));
  }
  const std::filesystem::path dir = speech_dir_->path() / ("speech-" + std::to_string(speech_made_++));
  std::filesystem::create_directories(dir);
  auto speech = speech_then_silence(text, dir, after);
  EXPECT_TRUE(speech) << speech.error();
  if (speech) {
    out.insert(out.end(), speech->begin(), speech->end());
  } else {
    out.resize(out.size() + static_cast<std::size_t>(after.count()) * 16, 0.0F);
  }
  return out;
}

}  // namespace kavrel::testing
