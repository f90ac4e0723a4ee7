#pragma once
// A queue of float samples for a real-time consumer: producers grow its
// storage while they push (under the owner's mutex), the consumer's pops
// never allocate or free.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kavrel::audio::voice_out {

class SampleQueue {
 public:
  void push(std::span<const float> samples);
  std::optional<float> pop() noexcept;
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept {
    head_ = 0;
    size_ = 0;
  }

 private:
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kavrel::audio::voice_out
