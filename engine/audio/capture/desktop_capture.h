#pragma once
// Desktop audio: what the default output plays, taken from its monitor as an
// input stream of 48 kHz f32 and turned into 16 kHz mono samples in the desktop
// ring. Our own devices are never captured: when the default output is our
// virtual cable or the voice-out sink, the start is refused, so the engine
// never hears its own voice output.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/audio/capture/capture.h"
#include "engine/audio/dc_blocker.h"

namespace kavrel::audio::capture {

// 48 kHz to 16 kHz: each group of three samples becomes their mean. An
// incomplete group waits for the next block, so groups stay aligned across
// blocks.
class DesktopDecimator {
 public:
  static constexpr std::size_t kFactor = 3;
  // Appends one output sample to `out` for every completed group.
  void feed(std::span<const float> mono, std::vector<float>& out);
  std::size_t pending() const noexcept { return count_; }

 private:
  float pending_[kFactor] = {};
  std::size_t count_ = 0;
};

// The state of one desktop stream's callback.
class DesktopAudioOutput {
 public:
  // Blocks larger than this many frames are handled in slices.
  static constexpr std::size_t kSliceFrames = 4096;

  DesktopAudioOutput(std::shared_ptr<CaptureRing> ring, std::shared_ptr<std::atomic<bool>> running);
  // The stream's block: f32 interleaved; every frame is first averaged to mono,
  // then decimated to 16 kHz, and its DC offset removed.
  void on_block(const platform::audio::InputBlock& block);

 private:
  std::shared_ptr<CaptureRing> ring_;
  std::shared_ptr<std::atomic<bool>> running_;
  DesktopDecimator decimator_;
  DcBlocker dc_{kCaptureRate};
  std::vector<float> mono_;
  std::vector<float> out_;
};

class DesktopCapture {
 public:
  static constexpr std::uint32_t kInputRate = 48'000;
  static constexpr std::uint16_t kInputChannels = 2;

  DesktopCapture(std::shared_ptr<platform::audio::Host> device_layer, std::shared_ptr<CaptureRing> ring,
                 SharedFlag stream_error);
  ~DesktopCapture();
  DesktopCapture(const DesktopCapture&) = delete;
  DesktopCapture& operator=(const DesktopCapture&) = delete;

  // Opens the default output's monitor; a second start while running only warns.
  std::expected<void, CaptureError> start();
  // Stops and releases the stream; nothing when not running.
  void stop();

  bool running() const noexcept { return running_->load(); }
  // The monitor's name while running.
  const std::string& device_name() const noexcept { return device_name_; }

 private:
  std::shared_ptr<platform::audio::Host> device_layer_;
  std::shared_ptr<CaptureRing> ring_;
  SharedFlag stream_error_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<platform::audio::Stream> stream_;
  std::string device_name_;
};

// Whether a device is one of ours that desktop capture must never record: the
// cable's sink or microphone, the voice-out sink, or their monitors.
bool is_own_output_device(const platform::audio::Device& device);

}  // namespace kavrel::audio::capture
