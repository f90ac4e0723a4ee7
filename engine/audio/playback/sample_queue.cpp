#include "engine/audio/playback/sample_queue.h"

#include <algorithm>

namespace kavrel::audio::voice_out {

void SampleQueue::push(std::span<const float> samples) {
  if (size_ + samples.size() > ring_.size()) {
    std::vector<float> grown(std::max<std::size_t>({1024, ring_.size() * 2, size_ + samples.size()}));
    for (std::size_t i = 0; i < size_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(grown);
    head_ = 0;
  }
  for (float s : samples) {
    ring_[(head_ + size_) % ring_.size()] = s;
    ++size_;
  }
}

std::optional<float> SampleQueue::pop() noexcept {
  if (size_ == 0) return std::nullopt;
  const float s = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return s;
}

}  // namespace kavrel::audio::voice_out
