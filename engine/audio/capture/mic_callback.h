#pragma once
// The microphone stream's callbacks. on_block runs on the device layer's
// real-time thread: it converts the block to f32 in slices of at most
// kSliceFrames frames into buffers sized at creation, hands each slice to the
// tap, converts it to 16 kHz mono, removes the device's DC offset and pushes
// the result into the ring under the ring's lock. It never allocates, logs or
// takes another lock.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "engine/audio/capture/capture.h"
#include "engine/audio/capture/mic_processor.h"
#include "engine/audio/dc_blocker.h"

namespace kavrel::audio::capture {

class MicCallback {
 public:
  static constexpr std::size_t kSliceFrames = 1024;

  // 16-bit signed, 16-bit unsigned and 32-bit float.
  static bool accepts(platform::audio::SampleFormat format) noexcept;

  MicCallback(MicProcessor processor, std::shared_ptr<CaptureRing> ring, MicTap tap);
  void on_block(const platform::audio::InputBlock& block);

 private:
  MicProcessor processor_;
  std::shared_ptr<CaptureRing> ring_;
  MicTap tap_;
  DcBlocker dc_{MicProcessor::kOutputRate};
  std::vector<float> converted_;
  std::vector<float> out_;
};

// The stream's error callback: logs, raises the handle's error flag and
// announces the reconnection left to capture health.
void on_stream_error(std::atomic<bool>& stream_error, const platform::audio::LayerError& error);

}  // namespace kavrel::audio::capture
