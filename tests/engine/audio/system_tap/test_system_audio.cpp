// The system-audio bridge: buffer delivery, and the inert tap and probes of this platform.

#include "engine/audio/system_tap/system_audio.h"

#include <vector>

#include <gtest/gtest.h>

namespace kavrel::audio::systemaudio {
namespace {

// Keeps the pointer it was handed, not a copy of the samples, so a test can check that the buffer
// is passed on in place; the data must outlive the recorded calls.
struct Call {
  const float* samples;
  std::size_t count;
  std::int32_t channels;
  double rate;
};

// The context comes back as an untyped pointer, so whoever registers this callback must pass a
// std::vector<Call>*.
void record(void* context, const float* samples, std::size_t count, std::int32_t channels, double rate) {
  static_cast<std::vector<Call>*>(context)->push_back({samples, count, channels, rate});
}

TEST(SystemAudio, DeliversOnlyBuffersWithWholeSamples) {
  std::vector<float> data(1025, 0.5F);
  // The second number is a size in bytes. 3 bytes hold no whole float and are skipped, like the
  // empty and null buffers; 4099 bytes give 1024 samples with 3 bytes left over. The count covers
  // both channels together, not frames.
  const TapBuffer buffers[] = {
      {data.data(), 0, 2}, {data.data(), 3, 2}, {nullptr, 64, 2}, {data.data(), 4099, 2}, {data.data(), 4, 1}};
  std::vector<Call> calls;
  deliver_tap_buffers(buffers, &record, &calls);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].count, 1024u);
  EXPECT_EQ(calls[0].channels, 2);
  EXPECT_EQ(calls[0].samples, data.data());
  EXPECT_EQ(calls[0].rate, 48000.0);
  EXPECT_EQ(calls[1].count, 1u);
}

TEST(SystemAudio, NoTapAndNoPromptsHere) {
  std::vector<Call> calls;
  TapHandle h = start_tap(&record, &calls);
  EXPECT_EQ(h, nullptr);
  // The handle is null here, so stopping has to accept null.
  stop_tap(h);
  stop_tap(nullptr);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(screen_capture_preflight());
  EXPECT_TRUE(screen_capture_request());
  microphone_request();
  EXPECT_STREQ(microphone_status_word(microphone_status()), "authorized");
  EXPECT_STREQ(microphone_status_word(2), "not_determined");
  EXPECT_STREQ(microphone_status_word(0), "denied");
}

}  // namespace
}  // namespace kavrel::audio::systemaudio
