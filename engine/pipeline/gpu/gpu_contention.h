#pragma once
// The GPU contention detector: when speech recognition runs on the GPU while a
// game is played, the game can starve the recognizer. The detector watches the
// decode times of recognition results, recognises a sustained slow episode,
// samples the GPU while the episode lasts, and tells the result loop when a
// warning is due. It stays silent when the GPU was mostly idle during the
// episode (the slowness then has another cause), and allows at most one
// warning per run of the result loop and one every 30 minutes in the process.
//
// One detector per run of the result loop, owned by that task and not locked.
// Times are monotonic readings passed in by the caller; only differences count.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace kavrel::pipeline::gpu {

using Instant = std::chrono::milliseconds;

inline constexpr std::uint64_t kSlowDecodeMs = 900;
inline constexpr std::chrono::seconds kWindowAge{10};
inline constexpr std::size_t kWindowKeep = 6;
inline constexpr double kEnterShare = 0.7;
inline constexpr double kLeaveShare = 0.4;
inline constexpr std::uint32_t kIgnoredSamples = 8;
inline constexpr std::chrono::seconds kGapReset{120};
inline constexpr std::chrono::seconds kEpisodeAge{30};
inline constexpr std::uint32_t kSlowCountNeeded = 15;
inline constexpr float kBusyPercent = 60.0F;
inline constexpr std::chrono::seconds kSampleSpacing{1};
inline constexpr std::chrono::seconds kWarningSpacing{1800};

// The process-wide time of the last warning: it outlives a result loop and
// seeds the next detector, so the 30-minute spacing spans pipeline restarts.
class LastWarning {
 public:
  std::optional<Instant> get() const {
    std::lock_guard lock(m_);
    return at_;
  }
  void set(Instant at) {
    std::lock_guard lock(m_);
    at_ = at;
  }
  // The slot of this process.
  static LastWarning& process();

 private:
  mutable std::mutex m_;
  std::optional<Instant> at_;
};

// Video memory of GPU 0 in bytes.
struct VideoMemory {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

// The GPU readings a sample takes; each answers none when the management
// library or the device is absent.
struct GpuReadings {
  std::function<std::optional<VideoMemory>()> memory;
  std::function<std::optional<float>()> utilization;  // percent
};

struct ContentionEpisode {
  std::optional<float> gpu_util_max;
  std::optional<std::uint32_t> vram_free_min_mb;
  std::optional<std::uint32_t> vram_total_mb;
  Instant started_at{0};
  std::optional<Instant> last_gpu_sample_at;
  std::uint32_t slow_count = 0;
  std::uint32_t gpu_samples = 0;
  std::uint32_t busy_samples = 0;
  bool idle_logged = false;
};

// What observe returns when a warning is due.
struct GpuContentionVerdict {
  std::optional<std::uint32_t> gpu_utilization_pct;
  std::optional<std::uint32_t> vram_free_mb;
  std::optional<std::uint32_t> vram_total_mb;
  std::uint32_t decode_median_ms = 0;
  friend bool operator==(const GpuContentionVerdict&, const GpuContentionVerdict&) = default;
};

class GpuContention {
 public:
  // `last_warning_at`: the process-wide last warning time when the run starts.
  explicit GpuContention(std::optional<Instant> last_warning_at);

  // One recognition result's decode time (0: none reported, ignored).
  std::optional<GpuContentionVerdict> observe(std::uint64_t decode_ms, Instant now);
  // Samples the GPU while an episode lasts, at most once a second and not
  // within 30 minutes of the last warning.
  void note_gpu_sample(Instant now, const GpuReadings& readings);
  // A warning was given: silent for the rest of the run; `process` (the
  // process-wide slot) learns the time too.
  void mark_warned(Instant now, LastWarning& process);

  bool warned() const noexcept { return warned_; }
  const std::optional<ContentionEpisode>& episode() const noexcept { return episode_; }
  std::size_t window_size() const noexcept { return window_.size(); }
  std::optional<Instant> last_warning_at() const noexcept { return last_warning_at_; }

 private:
  // No warning within the last 30 minutes (a clock that ran backwards counts as recent).
  bool quiet_period_over(Instant now) const;
  std::uint32_t window_median() const;

  std::deque<std::pair<Instant, std::uint64_t>> window_;
  std::uint32_t sample_count_ = 0;
  std::optional<Instant> last_sample_at_;
  std::optional<ContentionEpisode> episode_;
  bool warned_ = false;
  std::optional<Instant> last_warning_at_;
};

}  // namespace kavrel::pipeline::gpu
