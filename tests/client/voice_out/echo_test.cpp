// The echo guard's windows: what each played block and each stop announces to
// the engine, the bed's gate, and the hook that carries the request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/voice_out/echo.h"
#include "client/voice_out/forward.h"
#include "core/log/filter.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::voice_out::echo {
namespace {

using testing::CapturedLog;

// One played block: the time in ms, how much audio is still queued after it in ms, and the request
// it should cause, if any.
struct Block {
  std::uint64_t now;
  std::uint64_t queued;
  std::optional<Suppress> expected;
};

// The windows and the bed's gate run on different clocks: `now` counts from 0, while the wall
// clock passed for the gate is the same moment plus 1'000'000.
void play(EchoWindows& w, PassthroughBed& bed, const std::vector<Block>& blocks, bool desktop, bool named,
          const char* what) {
  for (const auto& b : blocks) {
    EXPECT_EQ(w.after_block(b.now, b.queued, desktop, named, bed, 1'000'000 + b.now), b.expected)
        << what << " at t=" << b.now << " queued " << b.queued;
  }
}

TEST(EchoGuard, PlayedBlocksAnnounceTheWindowsOnlyWhenTheyMoveFarEnough) {
  struct Case {
    const char* what;
    bool desktop_active;
    bool sidetone_named;
    std::vector<Block> blocks;
  };
  // A window ends at now + queued + 250 for the microphone and + 600 for the desktop, and requests
  // carry the time left, not the end. At t=40 the end is 2290, 40 past the announced 2250, and
  // nothing is sent; at t=55 in the second case it is 2305, and 55 is enough.
  const std::vector<Case> cases = {
      {"microphone only",
       false,
       false,
       {{0, 2000, Suppress{2250, std::nullopt}},
        {20, 2000, std::nullopt},  // the end moved by 20 ms
        {40, 2000, std::nullopt},
        {60, 2000, Suppress{2250, std::nullopt}},  // 60 ms beyond what was sent
        {2400, 0, Suppress{250, std::nullopt}},    // past mic_sent: announced even though the end is near
        {2410, 0, std::nullopt}}},
      {"desktop capture active",
       true,
       false,
       {{0, 2000, Suppress{2250, 2600}}, {30, 2000, std::nullopt}, {55, 2000, Suppress{2250, 2600}}}},
      {"sidetone on a named device: never the desktop",
       true,
       true,
       {{0, 2000, Suppress{2250, std::nullopt}}, {60, 2000, Suppress{2250, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    EchoWindows w;
    PassthroughBed bed;
    play(w, bed, c.blocks, c.desktop_active, c.sidetone_named, c.what);
  }
}

TEST(EchoGuard, EveryBlockRaisesTheBedsGateToTheMicrophoneWindow) {
  EchoWindows w;
  PassthroughBed bed;
  (void)w.after_block(0, 2000, false, false, bed, 1'000'000);
  EXPECT_EQ(bed.gate_until(), 1'002'250U);
  (void)w.after_block(100, 500, false, false, bed, 1'000'100);  // nothing announced, the window still reaches 2250
  // The second block alone would end at 100 + 500 + 250 = 850. The window keeps its later end,
  // 2250, so the gate is 1'000'100 + (2250 - 100), the same moment as before.
  EXPECT_EQ(bed.gate_until(), 1'002'250U);
  (void)w.after_block(3000, 1000, false, false, bed, 1'003'000);
  EXPECT_EQ(bed.gate_until(), 1'004'250U);
}

TEST(EchoGuard, StopCutsFarWindowsBackToTheTailsAndAnnouncesOnlyThose) {
  struct Case {
    const char* what;
    EchoWindows before;
    std::optional<Suppress> expected;
    EchoWindows after;
  };
  // The fields are the microphone's end and sent end, then the desktop's. Stopping at 1000 puts
  // the tails at 1250 and 1600. Later ends are cut to them, while an earlier one such as 1200 is
  // not extended. In the last case 3000 is cut without a request, because the 1250 already sent is
  // not beyond the tail.
  const std::vector<Case> cases = {
      {"both far ahead", {2250, 2250, 2600, 2600}, Suppress{250, 600}, {1250, 1250, 1600, 1600}},
      {"microphone near, desktop far", {1200, 1200, 2600, 2600}, Suppress{std::nullopt, 600}, {1200, 1200, 1600, 1600}},
      {"both near: nothing sent", {1200, 1200, 1500, 1500}, std::nullopt, {1200, 1200, 1500, 1500}},
      {"wanted beyond sent, sent near", {3000, 1250, 0, 0}, std::nullopt, {1250, 1250, 0, 0}},
  };
  for (const auto& c : cases) {
    EchoWindows w = c.before;
    EXPECT_EQ(w.on_stop(1000), c.expected) << c.what;
    EXPECT_EQ(w.mic_end, c.after.mic_end) << c.what;
    EXPECT_EQ(w.mic_sent, c.after.mic_sent) << c.what;
    EXPECT_EQ(w.desktop_end, c.after.desktop_end) << c.what;
    EXPECT_EQ(w.desktop_sent, c.after.desktop_sent) << c.what;
  }
}

TEST(EchoGuard, StopLeavesTheGateUp) {
  EchoWindows w;
  PassthroughBed bed;
  (void)w.after_block(0, 2000, false, false, bed, 1'000'000);
  (void)w.on_stop(1000);
  // on_stop() is not given the bed, so cutting the microphone window to 1250 cannot lower a gate
  // already raised for 2250.
  EXPECT_EQ(bed.gate_until(), 1'002'250U);
}

TEST(EchoGuard, RequestsCarryOnlyTheAnnouncedFields) {
  EXPECT_EQ(args(Suppress{2250, 2600}).dump(), R"({"desktop_device_ms":2600,"mic_ms":2250})");
  EXPECT_EQ(args(Suppress{250, std::nullopt}).dump(), R"({"mic_ms":250})");
  // Zero is a value and is sent; only an empty field is left out.
  EXPECT_EQ(args(Suppress{std::nullopt, 0}).dump(), R"({"desktop_device_ms":0})");
}

TEST(EchoGuard, TheHookSendsNonEmptyRequestsAndSwallowsFailures) {
  CapturedLog log(log::Level::debug);
  log::set_filter(*log::parse_filter("debug"));
  std::vector<std::string> sent;
  auto hook = make_suppress_hook([&](const json::Value& a) -> std::expected<json::Value, std::string> {
    sent.push_back(a.dump());
    // The request is recorded before it fails, so the failing second one is in `sent` too. The
    // last two announcements, an empty Suppress and none at all, must not reach this function.
    if (sent.size() == 2) return std::unexpected(std::string("engine not ready"));
    return json::Value::object();
  });
  announce(hook, Suppress{250, std::nullopt});
  announce(hook, Suppress{std::nullopt, 600});
  announce(hook, Suppress{});
  announce(hook, std::nullopt);
  // The filter is not tied to this test's log object, so it is set back to info here for whatever
  // runs next.
  log::set_filter(*log::parse_filter("info"));
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"mic_ms":250})", R"({"desktop_device_ms":600})"}));
  EXPECT_TRUE(log.contains("[TTS] audio.suppress_input failed: engine not ready"));
  // Without an engine client the request is dropped.
  announce(make_suppress_hook({}), Suppress{250, std::nullopt});
}

}  // namespace
}  // namespace kavrel::client::voice_out::echo
