#include "engine/audio/capture_ring.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace kavrel::audio {

CaptureRing::CaptureRing(std::size_t max_len) : storage_(max_len, 0.0f) {}

void CaptureRing::copy_out(std::size_t offset, std::size_t n, float* out) const {
  const std::size_t cap = storage_.size();
  if (n == 0) return;
  const std::size_t from = (head_ + offset) % cap;
  const std::size_t first = std::min(n, cap - from);
  std::memcpy(out, storage_.data() + from, first * sizeof(float));
  if (n > first) std::memcpy(out + first, storage_.data(), (n - first) * sizeof(float));
}

void CaptureRing::Locked::push_samples(std::span<const float> block) {
  CaptureRing& r = *ring_;
  // A NaN compares false, so it never counts as signal.
  if (std::any_of(block.begin(), block.end(), [](float x) { return std::fabs(x) >= kSignalFloor; }))
    r.last_signal_ = Clock::now();

  const std::size_t cap = r.storage_.size();
  const std::size_t n = block.size();
  // Appending one sample at a time and dropping the oldest when full comes down
  // to: drop len + n - cap samples from the front, keep the last min(n, cap)
  // samples of the block.
  const std::size_t overflow = r.len_ + n > cap ? r.len_ + n - cap : 0;
  r.cursor_ = r.cursor_ > overflow ? r.cursor_ - overflow : 0;
  const std::size_t dropped_old = std::min(r.len_, overflow);
  if (cap != 0) r.head_ = (r.head_ + dropped_old) % cap;
  r.len_ -= dropped_old;

  const std::size_t keep = std::min(n, cap);
  if (keep != 0) {
    std::span<const float> tail = block.last(keep);
    const std::size_t at = (r.head_ + r.len_) % cap;
    const std::size_t first = std::min(keep, cap - at);
    std::memcpy(r.storage_.data() + at, tail.data(), first * sizeof(float));
    if (keep > first) std::memcpy(r.storage_.data(), tail.data() + first, (keep - first) * sizeof(float));
    r.len_ += keep;
  }
  r.total_ += n;
}

std::vector<float> CaptureRing::Locked::take_unread(std::size_t max) {
  CaptureRing& r = *ring_;
  const std::size_t unread = r.len_ - static_cast<std::size_t>(r.cursor_);
  const std::size_t n = std::min(max, unread);
  std::vector<float> out(n);
  r.copy_out(static_cast<std::size_t>(r.cursor_), n, out.data());
  r.cursor_ += n;
  return out;
}

CaptureRing::Span CaptureRing::Locked::read_from(std::uint64_t position, std::size_t max) const {
  Span out;
  out.start = read_into(position, max, out.samples);
  return out;
}

std::uint64_t CaptureRing::Locked::read_into(std::uint64_t position, std::size_t max, std::vector<float>& out) const {
  const CaptureRing& r = *ring_;
  const std::uint64_t oldest = r.total_ - r.len_;
  const std::uint64_t start = std::clamp(position, oldest, r.total_);
  const std::size_t index = static_cast<std::size_t>(start - oldest);
  const std::size_t end = std::min(r.len_, index + std::min(max, r.len_));
  // Shrinking or regrowing within the capacity neither allocates nor frees.
  out.resize(end - index);
  r.copy_out(index, end - index, out.data());
  return start;
}

const std::shared_ptr<CaptureRing>& StreamBuffers::stream(std::uint32_t id) const noexcept {
  static const std::shared_ptr<CaptureRing> none;
  if (id == std::to_underlying(ops::Lane::Mic)) return mic;
  if (id == std::to_underlying(ops::Lane::Desktop)) return desktop;
  return none;
}

bool StreamBuffers::push_host_block(std::uint32_t id, std::span<const float> block,
                                    const std::function<bool()>& accept) {
  const std::shared_ptr<CaptureRing>& ring = stream(id);
  if (!ring) return false;
  DcBlocker& dc = id == std::to_underlying(ops::Lane::Mic) ? mic_dc_ : desktop_dc_;
  std::vector<float> samples(block.begin(), block.end());
  for (float& x : samples) {
    if (!std::isfinite(x)) x = 0.0f;
  }
  auto held = ring->lock();
  if (accept && !accept()) return false;
  // The filter's state is the lane's: it runs under the ring's lock, in the order the blocks land.
  dc.process(samples);
  held.push_samples(samples);
  return true;
}

std::shared_ptr<StreamBuffers> new_stream_buffers() {
  auto b = std::make_shared<StreamBuffers>();
  b->mic = CaptureRing::create();
  b->desktop = CaptureRing::create();
  return b;
}

}  // namespace kavrel::audio
