/*
 * Checks that a capture sender puts audio blocks and control messages on one unbounded channel,
 * and that a vanished receiver is no error for the caller. The sender owns the sending end; the
 * tests read the other end without blocking and pick the expected message type out of the variant.
 */
#include "engine/audio/capture_sender.h"

#include <gtest/gtest.h>

namespace kavrel::audio {
namespace {

// Another message of the capture thread, for the test.
struct SwitchDevice {
  std::string name;
};
using Sender = CaptureSender<SwitchDevice>;

TEST(CaptureSender, ForwardsACopyFlaggedByStream) {
  auto [tx, rx] = runtime::unbounded_channel<Sender::Message>();
  Sender sender(std::move(tx));
  std::vector<float> block{0.1F, -0.2F, 0.3F};
  // Just the exact text "mic" clears the flag; "Mic" and the empty name count as streams.
  struct Case {
    const char* stream;
    bool is_stream;
  } cases[] = {{"mic", false}, {"desktop", true}, {"game", true}, {"Mic", true}, {"", true}};
  for (const auto& c : cases) sender.forward(c.stream, block);
  block[0] = 9.0F;  // the messages hold copies
  for (const auto& c : cases) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got) << c.stream;
    const auto& samples = std::get<CaptureSamples>(*got);
    EXPECT_EQ(samples.stream, c.stream);
    EXPECT_EQ(samples.is_stream, c.is_stream) << c.stream;
    EXPECT_EQ(samples.samples, (std::vector<float>{0.1F, -0.2F, 0.3F}));
  }
  sender.send(SwitchDevice{"USB headset"});
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<SwitchDevice>(*got).name, "USB headset");
}

TEST(CaptureSender, DropsSilentlyOnceTheCaptureThreadHasGone) {
  auto [tx, rx] = runtime::unbounded_channel<Sender::Message>();
  Sender sender(std::move(tx));
  { auto gone = std::move(rx); }
  // The receiver was moved into the inner scope and destroyed at its brace, so both sends below
  // meet a closed channel. Returning normally is the whole result.
  const std::vector<float> block(480, 0.5F);
  sender.forward("desktop", block);
  sender.send(SwitchDevice{"x"});
  SUCCEED();
}

}  // namespace
}  // namespace kavrel::audio
