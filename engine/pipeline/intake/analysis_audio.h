#pragma once
// The audio a lane offers the NPC check of its results: the lane keeps its
// last 3 s while an utterance filter is attached, and a result the filter
// wants judged carries either its utterance's own audio (a final) or the
// lane's recent audio (an interim, at most once per analysis interval).

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavrel::pipeline::intake {

inline constexpr std::size_t kAnalysisRingSamples = 48'000;  // 3 s at 16 kHz

// The audio attached to one result, with its log label ("segment(N)" or "rolling(N)").
struct AnalysisAudio {
  std::vector<float> samples;
  std::string label;
};

class AnalysisRing {
 public:
  using Clock = std::chrono::steady_clock;

  // Appends a chunk, keeping at most the last kAnalysisRingSamples samples.
  void append(std::span<const float> chunk);
  // Empties the ring and forgets the last analysis.
  void clear();
  std::size_t size() const noexcept { return samples_.size(); }
  std::vector<float> copy() const { return {samples_.begin(), samples_.end()}; }

  // The analysis audio of a result the filter wants judged, or none: a final
  // with its own audio uses that audio (capped to the last 30 s); any other
  // result the ring's audio, an interim only once `min_interval` has passed
  // since the last audio this ring gave. Stamps `now` when it gives audio.
  std::optional<AnalysisAudio> take_for(bool is_final, const std::optional<std::vector<float>>& own,
                                        std::chrono::milliseconds min_interval, Clock::time_point now);

 private:
  std::deque<float> samples_;
  std::optional<Clock::time_point> last_given_;
};

}  // namespace kavrel::pipeline::intake
