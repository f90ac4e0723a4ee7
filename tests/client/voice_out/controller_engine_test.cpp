// The controller against the real engine in host voice output: its pushes and
// its cancel are operations the engine takes, and the cancel's epoch becomes
// the playback state's floor; on a private sound server, turning voice out off
// while it speaks silences the cable at once and nothing more plays.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "client/engine_client/engine_client.h"
#include "client/voice_out/mod.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/pulse/tape.h"
#include "platform/audio/pulse_host.h"
#include "platform/audio/virtual_cable.h"

namespace kavrel::client::voice_out {
namespace {

namespace ec = engine_client;
namespace eb = engine_binding;

// The seam the engine client holds: the controller holds the engine client, so
// the seam reaches the controller weakly and the test can let both go.
class WeakSeam final : public ec::VoiceOutSeam {
 public:
  explicit WeakSeam(std::weak_ptr<VoiceOut> vo) : vo_(std::move(vo)) {}
  // Locking keeps the controller alive for the length of the call. Once it is gone the answer is a
  // stop, the same reply a live controller gives for speech it refuses, so the caller needs no
  // separate case.
  json::Value accept(const json::Value& args, std::span<const std::uint8_t> bytes) override {
    if (auto vo = vo_.lock()) return vo->accept(args, bytes);
    return json::Value{{"stop", true}};
  }
  bool route_event(std::string_view name, const json::Value& payload) override {
    // A vanished controller reports the event as not routed.
    auto vo = vo_.lock();
    return vo && vo->route_event(name, payload);
  }

 private:
  std::weak_ptr<VoiceOut> vo_;
};

TEST(VoiceOutWithTheEngine, PushesAndTheCancelAreTakenByTheEngine) {
  // The client options take a plain pointer to this object, so it is declared before the engine
  // and outlives it.
  auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
  ASSERT_TRUE(sdk.has_value());
  ec::testing::FakeSeams fakes;
  // The controller and the engine need each other: the seam must exist before the engine is
  // created, and the controller receives the engine afterwards through init. Until then the
  // controller has no engine to call.
  auto vo = std::make_shared<VoiceOut>();
  ec::SeamServices services;
  services.voice_out = std::make_shared<WeakSeam>(vo);
  auto seams = ec::HostSeams::create(fakes.tokens, fakes.clips, nullptr, fakes.runtime, std::move(services));
  ec::ClientOptions options;
  options.sdk = &*sdk;
  auto engine = ec::EngineClient::create(eb::EngineOptions{}, ec::HostSettings{.frame_source = false, .voice_output = true},
                                         seams, std::move(options));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  ASSERT_TRUE((*engine)->host_settings().voice_output) << "the engine took the host voice-output seam";
  auto dir = kavrel::testing::TempDir::create("voice-out-");
  ASSERT_TRUE(dir.has_value());
  vo->init(true, *engine, fakes.runtime, dir->path());

  // Capture starts after the setup, so only warnings from switching on and off are collected. Each
  // collected line then fails the test, which is how an operation the engine rejects with no more
  // than a warning shows up.
  kavrel::testing::CapturedLog log(log::Level::warn);
  ASSERT_TRUE(fakes.runtime->block_on(vo->apply_enabled(true)).has_value());
  ASSERT_TRUE(fakes.runtime->block_on(vo->apply_enabled(false)).has_value());
  for (const auto& line : log.snapshot()) ADD_FAILURE() << line;
  EXPECT_GT(vo->shared()->min_epoch.load(), 0U) << "the engine's cancel epoch is the floor";
  // Switching off has to be finished by the time block_on returns, with no stop still pending.
  EXPECT_EQ(vo->shared()->stopping.load(), 0U);

  auto status = fakes.runtime->block_on(vo->invoke_engine("tts.status", json::Value::object()));
  // Two layers must both hold a value before the document inside can be read.
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE((*status)->is_object());
  // The controller holds the engine client, so it is released first; the weak seam does not keep
  // it alive.
  vo.reset();
  engine->reset();
}

// Builds n mono samples of a 440 Hz sine with a peak of 0.4 as 32-bit floats, 4 bytes each. For n
// = 12000 that is 48000 bytes.
std::vector<std::uint8_t> tone_bytes(std::size_t n, std::uint32_t rate) {
  std::vector<std::uint8_t> out;
  out.reserve(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    const float s = 0.4F * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(i) / rate));
    const auto w = std::bit_cast<std::uint32_t>(s);
    // Shifting out the lowest byte first gives little-endian data whatever the byte order of the
    // machine, matching the "f32le" format named in the payload.
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

TEST(VoiceOutOnTheSoundServer, TurningVoiceOutOffWhileSpeakingSilencesTheCableAndRefusesTheRest) {
  using kavrel::testing::Tape;
  auto daemon = kavrel::testing::PulseDaemon::start();
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  // The server is passed explicitly, so playback and recording go to the private daemon.
  auto host = platform::audio::make_pulse_host((*daemon)->server());
  auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
  ASSERT_TRUE(sdk.has_value());
  ec::testing::FakeSeams fakes;
  auto vo = std::make_shared<VoiceOut>();
  ec::SeamServices services;
  services.voice_out = std::make_shared<WeakSeam>(vo);
  auto seams = ec::HostSeams::create(fakes.tokens, fakes.clips, nullptr, fakes.runtime, std::move(services));
  ec::ClientOptions options;
  options.sdk = &*sdk;
  auto engine = ec::EngineClient::create(eb::EngineOptions{}, ec::HostSettings{.frame_source = false, .voice_output = true},
                                         seams, std::move(options));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  auto dir = kavrel::testing::TempDir::create("voice-out-");
  ASSERT_TRUE(dir.has_value());
  vo->init(true, *engine, fakes.runtime, dir->path());

  std::mutex m;
  std::vector<std::string> events;
  // Shared with the playback thread, so the test can still wait for its end after the controller
  // has been released.
  auto ended = std::make_shared<playback::ThreadEnd>();
  vo->attach(
      [&](std::string_view name, std::string_view) {
        // The callback runs while the test thread goes on, so the list needs the lock. It captures
        // the mutex and the list by reference, so both must live until playback has ended.
        std::lock_guard held(m);
        events.emplace_back(name);
      },
      std::nullopt, playback::SpawnOptions{host, nullptr, ended});
  ASSERT_TRUE(fakes.runtime->block_on(vo->apply_enabled(true)).has_value());

  // Recording starts before the first chunk is pushed, so the tape holds the speech from its
  // beginning.
  auto cable = Tape::record(*host, "kavrel_cable.monitor");
  ASSERT_TRUE(cable.has_value()) << cable.error();
  constexpr std::uint32_t kRate = 24000;
  // Half a second of sound: 24000 / 2 = 12000 samples.
  const auto chunk = tone_bytes(kRate / 2, kRate);
  // "last" stays false, so the request is still open when voice out is turned off.
  const json::Value payload{{"id", "r1"},      {"seq", 0},        {"epoch", 0},           {"sample_rate", kRate},
                            {"channels", 1},   {"format", "f32le"}, {"samples", kRate / 2}, {"piece", 0},
                            {"last_in_piece", false}, {"last", false}, {"origin", "session"}};
  // Eight chunks of half a second queue 4 seconds of speech, far more than is played before the
  // stop. An empty object means the chunk was taken.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(vo->accept(payload, chunk), json::Value::object()) << "chunk " << i;
  // Waiting for audible sound matters: turning off before anything played would make the later
  // silence prove nothing.
  ASSERT_TRUE(kavrel::testing::wait_until([&] { return Tape::window_from((*cable)->copy(), 0, 0.05).has_value(); }))
      << "the speech reaches the cable";

  // Taken before switching off, so the time the switch itself needs counts against the silence
  // checked below.
  const std::size_t stopped_at = (*cable)->size();
  ASSERT_TRUE(fakes.runtime->block_on(vo->apply_enabled(false)).has_value());
  EXPECT_EQ(vo->accept(payload, chunk), (json::Value{{"stop", true}})) << "the rest of the request is refused";
  // Two seconds of what the cable carries after the stop (the request had three more).
  ASSERT_TRUE(kavrel::testing::wait_until([&] { return (*cable)->size() >= stopped_at + 2 * Tape::kRate; }));
  const auto heard = (*cable)->copy();
  const std::size_t latency = Tape::kRate * 3 / 10;  // what the server had buffered already
  // The level is 0.01 here against 0.05 for detecting speech, so even a faint remainder counts as
  // sound. The search starts 0.3 seconds after the mark.
  EXPECT_EQ(Tape::window_from(heard, stopped_at + latency, 0.01), std::nullopt) << "nothing plays after the stop";
  {
    // The playback thread has not been waited for yet, so the list is still shared.
    std::lock_guard held(m);
    EXPECT_NE(std::ranges::find(events, "voice-out-stopped"), events.end());
  }
  // The recorder goes first, then the controller, the engine and the seams. Only when these
  // holders have let go can the wait below see the playback thread finish.
  cable->reset();
  vo.reset();  // the playback thread's last sender goes with the controller
  engine->reset();
  seams.reset();
  EXPECT_TRUE(ended->wait(std::chrono::seconds(60))) << "the playback thread ended";
}

TEST(VoiceOutOnTheSoundServer, TheOutputDevicesDocumentFollowsTheCable) {
  auto daemon = kavrel::testing::PulseDaemon::start();
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  // Neither init nor attach is called: listing the devices needs no engine and no playback.
  VoiceOut vo;
  auto devices = vo.output_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error();
  // The dumped text is compared, so the order of the members counts as well as their values.
  EXPECT_EQ(devices->dump(), R"([{"is_default":false,"kind":"kavrel","mic_name":"Kavrel Virtual Audio Cable",)"
                             R"("mic_present":true,"name":"Kavrel Virtual Audio Cable"}])");
  // The counter is read after the listing, and has to agree with the list just returned.
  EXPECT_TRUE(vo.counters().cable_present);

  ASSERT_TRUE(platform::audio::cable::remove((*daemon)->server()).has_value());
  // The earlier document is a snapshot, so the list is asked for again. A missing cable is a
  // successful answer with an empty array, not an error.
  devices = vo.output_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error();
  EXPECT_EQ(*devices, json::Value::array()) << "no cable, no target";
  EXPECT_FALSE(vo.counters().cable_present);
}

}  // namespace
}  // namespace kavrel::client::voice_out
