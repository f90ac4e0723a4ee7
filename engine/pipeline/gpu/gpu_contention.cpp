#include "engine/pipeline/gpu/gpu_contention.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/log/log.h"

namespace kavrel::pipeline::gpu {
namespace {

std::uint32_t add_saturating(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

std::uint32_t whole_mib(std::uint64_t bytes) {
  const std::uint64_t mib = bytes >> 20;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(mib, std::numeric_limits<std::uint32_t>::max()));
}

// The nearest whole percent, halves away from zero; none for a reading that is not a number.
std::optional<std::uint32_t> whole_percent(std::optional<float> percent) {
  if (!percent || !std::isfinite(*percent)) return std::nullopt;
  const float clamped = std::clamp(*percent, 0.0F, 4'294'967'295.0F);
  return static_cast<std::uint32_t>(std::llround(clamped));
}

}  // namespace

LastWarning& LastWarning::process() {
  static LastWarning slot;
  return slot;
}

GpuContention::GpuContention(std::optional<Instant> last_warning_at) : last_warning_at_(last_warning_at) {}

bool GpuContention::quiet_period_over(Instant now) const {
  return !last_warning_at_ || now - *last_warning_at_ >= kWarningSpacing;
}

std::uint32_t GpuContention::window_median() const {
  std::vector<std::uint64_t> times;
  times.reserve(window_.size());
  for (const auto& sample : window_) times.push_back(sample.second);
  const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*middle, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<GpuContentionVerdict> GpuContention::observe(std::uint64_t decode_ms, Instant now) {
  if (decode_ms == 0) return std::nullopt;
  sample_count_ = add_saturating(sample_count_);
  if (sample_count_ <= kIgnoredSamples) return std::nullopt;

  if (last_sample_at_ && now - *last_sample_at_ > kGapReset) {
    window_.clear();
    episode_.reset();
  }
  last_sample_at_ = now;
  window_.emplace_back(now, decode_ms);
  while (window_.size() > kWindowKeep && now - window_.front().first > kWindowAge) window_.pop_front();

  std::optional<double> share;
  if (window_.size() >= kWindowKeep) {
    const auto slow_samples = std::ranges::count_if(window_, [](const auto& s) { return s.second >= kSlowDecodeMs; });
    share = static_cast<double>(slow_samples) / static_cast<double>(window_.size());
  }
  const bool slow = share && *share >= kEnterShare;

  if (episode_) {
    if (share && *share < kLeaveShare) {
      episode_.reset();
      return std::nullopt;
    }
    if (decode_ms >= kSlowDecodeMs) episode_->slow_count = add_saturating(episode_->slow_count);
  } else {
    if (slow) {
      ContentionEpisode opened;
      opened.started_at = now;
      opened.slow_count = static_cast<std::uint32_t>(
          std::ranges::count_if(window_, [](const auto& s) { return s.second >= kSlowDecodeMs; }));
      episode_ = opened;
    }
    return std::nullopt;
  }

  if (warned_ || !quiet_period_over(now)) return std::nullopt;
  if (!slow) return std::nullopt;
  ContentionEpisode& e = *episode_;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - e.started_at) < kEpisodeAge) return std::nullopt;
  if (e.slow_count < kSlowCountNeeded) return std::nullopt;

  const bool mostly_idle =
      e.gpu_samples >= 3 && static_cast<double>(e.busy_samples) < static_cast<double>(e.gpu_samples) / 2.0;
  if (mostly_idle) {
    if (!e.idle_logged) {
      e.idle_logged = true;
      KLOG_INFO("[GPU-CONTENTION] recognizer stays slow but the GPU was mostly idle: not the game, no warning");
    }
    return std::nullopt;
  }
  return GpuContentionVerdict{whole_percent(e.gpu_util_max), e.vram_free_min_mb, e.vram_total_mb, window_median()};
}

void GpuContention::note_gpu_sample(Instant now, const GpuReadings& readings) {
  if (!quiet_period_over(now)) return;
  if (!episode_) return;
  if (episode_->last_gpu_sample_at && now - *episode_->last_gpu_sample_at < kSampleSpacing) return;

  const std::optional<VideoMemory> memory = readings.memory ? readings.memory() : std::nullopt;
  const std::optional<float> utilization = readings.utilization ? readings.utilization() : std::nullopt;
  if (!episode_) return;
  ContentionEpisode& e = *episode_;
  e.last_gpu_sample_at = now;
  if (utilization) {
    e.gpu_samples = add_saturating(e.gpu_samples);
    if (*utilization >= kBusyPercent) e.busy_samples = add_saturating(e.busy_samples);
    e.gpu_util_max = e.gpu_util_max ? std::max(*e.gpu_util_max, *utilization) : *utilization;
  }
  if (memory) {
    const std::uint32_t free_mb = whole_mib(memory->free);
    e.vram_free_min_mb = e.vram_free_min_mb ? std::min(*e.vram_free_min_mb, free_mb) : free_mb;
    e.vram_total_mb = whole_mib(memory->total);
  }
}

void GpuContention::mark_warned(Instant now, LastWarning& process) {
  warned_ = true;
  last_warning_at_ = now;
  process.set(now);
}

}  // namespace kavrel::pipeline::gpu
