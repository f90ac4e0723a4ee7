#pragma once
// The input level monitor's pieces: the meter values the page shows, the
// per-stream meter that turns a block of samples into a smoothed level and
// peak (also used by the loopback's capture side), and the stop channel of the
// service's worker threads. The monitor thread itself lives in
// level_monitor.cpp behind AudioSettingsService::start_level_monitor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavrel::platform::audio {
class Device;
class Host;
}  // namespace kavrel::platform::audio

namespace kavrel::client::audio {

struct SharedSettings;

// The meter of the audio page: written by the audio callbacks, read by the
// emit task, without locks.
struct LevelState {
  std::atomic<float> level{0.0F};  // smoothed RMS × 3.3, capped at 1
  std::atomic<float> peak{0.0F};   // smoothed peak, capped at 1
  std::atomic<bool> running{false};
};

// Attack and release of the meter per block, and the level's scale.
inline constexpr float kMeterAttack = 0.3F;
inline constexpr float kMeterRelease = 0.1F;
inline constexpr float kLevelScale = 3.3F;
// "clipping" is reported above this peak.
inline constexpr float kClippingPeak = 0.95F;

// Smoothing state of one stream: starts from silence. Used by one audio
// thread at a time; allocates nothing and takes no lock.
class LevelMeter {
 public:
  // Mixes each whole frame of `samples` interleaved values down to mono
  // (mean of the channels × gain), then moves the smoothed level and peak and
  // stores them into `out`. A block without a whole frame changes nothing.
  void feed_f32(const float* samples, std::size_t count, std::uint16_t channels, float gain, LevelState& out) noexcept;
  // 16-bit samples count as value / 32768.
  void feed_i16(const std::int16_t* samples, std::size_t count, std::uint16_t channels, float gain,
                LevelState& out) noexcept;
  // Moves the smoothed values by one block's rms and peak and publishes them.
  void update(float rms, float peak, LevelState& out) noexcept;

  float smoothed_rms() const noexcept { return rms_; }
  float smoothed_peak() const noexcept { return peak_; }

 private:
  float rms_ = 0.0F;
  float peak_ = 0.0F;
};

// The one-way stop channel of a worker thread: one message, or closed when the
// sending side lets go.
class StopChannel {
 public:
  enum class Got : std::uint8_t { Message, Closed, TimedOut };
  void send();
  void close();
  // Waits at most `limit` for a message (a message wins over a close).
  Got wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool message_ = false;
  bool closed_ = false;
};

// The input device the monitor uses: the one named by the settings' input id
// among the devices that offer input, else the system's default input; none
// when there is neither. The settings lock is held only to copy the id.
std::shared_ptr<platform::audio::Device> resolve_input_device(platform::audio::Host& host,
                                                              const SharedSettings& settings);

// The device of `direction` named `id` among those that offer that direction,
// else the default one; none when neither exists or the list cannot be read.
std::shared_ptr<platform::audio::Device> find_device_or_default(platform::audio::Host& host,
                                                                const std::optional<std::string>& id, bool input);

}  // namespace kavrel::client::audio
