// The pace of an automatic OCR run: the interval, backed off while the screen
// stays the same, denser once captures and reads are quick, and the change of
// pace logged at most every thirty seconds.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/ocr/auto/pacing.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::auto_ocr {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SamplingPace, FollowsTheIntervalTheScreenAndTheMeasures) {
  struct Case {
    const char* what;
    bool read;  // a frame of the run was read
    std::optional<float> sample_ms, read_ms;
    std::uint32_t unchanged;
    PaceInputs inputs;
    milliseconds pace;
  };
  const Case cases[] = {
      {"nothing measured", false, std::nullopt, std::nullopt, 0, {}, milliseconds(1000)},
      {"four unchanged", false, std::nullopt, std::nullopt, 4, {}, milliseconds(2000)},
      {"six unchanged", false, std::nullopt, std::nullopt, 6, {}, milliseconds(3000)},
      {"quick reads", true, 60.0F, 150.0F, 0, {}, milliseconds(500)},
      {"reads too slow", true, 60.0F, 250.0F, 4, {}, milliseconds(2000)},
      {"slow captures", true, 150.0F, 150.0F, 0, {}, milliseconds(750)},
      {"a typing hold", true, std::nullopt, std::nullopt, 9, {true, 0, false, false}, milliseconds(1000)},
      {"a frame queued", true, 60.0F, 150.0F, 0, {false, 1, false, false}, milliseconds(1000)},
      {"the CPU preferred", true, 60.0F, 150.0F, 0, {false, 0, true, false}, milliseconds(1000)},
      {"detection on the CPU", true, 60.0F, 150.0F, 0, {false, 0, false, true}, milliseconds(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunState state;
    state.first_frame_read = c.read;
    state.capture_ms = c.sample_ms;
    state.read_ms = c.read_ms;
    state.unchanged_frames = c.unchanged;
    EXPECT_EQ(sampling_pace(state, milliseconds(1000), c.inputs), c.pace);
  }
}

TEST(SamplingPace, LogsAChangeOfPaceAtMostEveryThirtySeconds) {
  kavrel::testing::CapturedLog log(log::Level::info);
  RunState state;
  state.session_id = "s9";
  const auto t0 = RunClock::now();
  const auto changes = [&] {
    std::size_t n = 0;
    for (const auto& line : log.snapshot()) n += line.find("sampling pace changed") != std::string::npos;
    return n;
  };
  // The first decision, not dense: kept, not logged.
  sampling_pace(state, milliseconds(1000), {}, t0);
  EXPECT_EQ(state.dense, false);
  EXPECT_EQ(changes(), 0u);
  // Dense: logged with the new pace.
  state.first_frame_read = true;
  state.capture_ms = 60.0F;
  state.read_ms = 150.0F;
  sampling_pace(state, milliseconds(1000), {}, t0 + seconds(1));
  EXPECT_EQ(state.dense, true);
  ASSERT_EQ(changes(), 1u);
  EXPECT_TRUE(log.contains("session_id=s9, dense=true, interval_ms=500, sample_ms=60, read_ms=150"));
  // Back within ten seconds: kept, not logged; again after thirty: logged.
  sampling_pace(state, milliseconds(1000), {false, 1, false, false}, t0 + seconds(11));
  EXPECT_EQ(state.dense, false);
  EXPECT_EQ(changes(), 1u);
  sampling_pace(state, milliseconds(1000), {}, t0 + seconds(31));
  EXPECT_EQ(changes(), 2u);
  // No change: nothing.
  sampling_pace(state, milliseconds(1000), {}, t0 + seconds(90));
  EXPECT_EQ(changes(), 2u);
}

}  // namespace
}  // namespace kavrel::auto_ocr
