#include "engine/pipeline/intake/analysis_audio.h"

#include <string>

#include "engine/pipeline/intake/audio_router.h"

namespace kavrel::pipeline::intake {

// The intake reads the audio domain's rings, sources and devices throughout.
using namespace kavrel::audio;

void AnalysisRing::append(std::span<const float> chunk) {
  if (chunk.size() >= kAnalysisRingSamples) {
    samples_.assign(chunk.end() - static_cast<std::ptrdiff_t>(kAnalysisRingSamples), chunk.end());
    return;
  }
  samples_.insert(samples_.end(), chunk.begin(), chunk.end());
  if (samples_.size() > kAnalysisRingSamples)
    samples_.erase(samples_.begin(),
                   samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - kAnalysisRingSamples));
}

void AnalysisRing::clear() {
  samples_.clear();
  last_given_.reset();
}

std::optional<AnalysisAudio> AnalysisRing::take_for(bool is_final, const std::optional<std::vector<float>>& own,
                                                    std::chrono::milliseconds min_interval, Clock::time_point now) {
  if (!is_final && last_given_ && now - *last_given_ < min_interval) return std::nullopt;
  AnalysisAudio out;
  if (is_final && own) {
    out.samples = cap_final_segment(*own);
    out.label = "segment(" + std::to_string(out.samples.size()) + ")";
  } else {
    out.samples = copy();
    out.label = "rolling(" + std::to_string(out.samples.size()) + ")";
  }
  last_given_ = now;
  return out;
}

}  // namespace kavrel::pipeline::intake
