#pragma once
// Capture rings: every block of audio the engine hears ends in one. A ring is a
// bounded queue of 16 kHz mono f32 samples that keeps the newest max_len
// samples of one stream (30 s for every ring the engine creates) and drops the
// oldest silently. Writers (device callbacks, the host's pushes) and the
// router, which takes the unread samples, meet only under the ring's own
// short-held mutex; the storage is allocated in full at creation, so a push
// never allocates and never waits on anything but that mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/contract/enums.h"
#include "engine/audio/dc_blocker.h"
#include "engine/audio/signal_rule.h"

namespace kavrel::audio {

inline constexpr std::uint32_t kCaptureRate = 16'000;
inline constexpr std::uint32_t kCaptureSeconds = 30;

class CaptureRing {
 public:
  using Clock = std::chrono::steady_clock;

  // Samples returned by read_from, with the absolute position of the first one.
  struct Span {
    std::uint64_t start = 0;
    std::vector<float> samples;
  };

  // The ring with its mutex held; every access goes through one of these and
  // should last for one copy only.
  class Locked {
   public:
    // Appends the block, dropping the oldest samples beyond max_len; the cursor
    // moves back with dropped samples so it keeps pointing at the same unread
    // sample (never below 0). Stamps last_signal once when any sample reaches
    // kSignalFloor (NaN never does).
    void push_samples(std::span<const float> block);
    // Up to `max` samples from the cursor on, oldest first; the cursor moves past them.
    std::vector<float> take_unread(std::size_t max);
    // Up to `max` samples from the absolute position `position`, clamped into the
    // retained window; the cursor is not touched.
    Span read_from(std::uint64_t position, std::size_t max) const;
    // read_from into `out`, which is resized to the samples read and keeps its
    // capacity, so a caller that reuses it allocates only while it grows.
    // Returns the absolute position of out[0].
    std::uint64_t read_into(std::uint64_t position, std::size_t max, std::vector<float>& out) const;

    std::size_t len() const noexcept { return ring_->len_; }
    std::uint64_t cursor() const noexcept { return ring_->cursor_; }
    std::uint64_t total() const noexcept { return ring_->total_; }
    std::uint64_t generation() const noexcept { return ring_->generation_; }
    std::optional<Clock::time_point> last_signal() const noexcept { return ring_->last_signal_; }

   private:
    friend class CaptureRing;
    explicit Locked(CaptureRing& ring) : lock_(ring.mutex_), ring_(&ring) {}
    std::unique_lock<std::mutex> lock_;
    CaptureRing* ring_;
  };

  explicit CaptureRing(std::size_t max_len);
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  static std::shared_ptr<CaptureRing> create(std::size_t max_len = std::size_t{kCaptureSeconds} * kCaptureRate) {
    return std::make_shared<CaptureRing>(max_len);
  }

  Locked lock() { return Locked(*this); }
  std::size_t max_len() const noexcept { return storage_.size(); }

 private:
  // Copies `n` retained samples starting `offset` after the oldest into `out`.
  void copy_out(std::size_t offset, std::size_t n, float* out) const;

  std::mutex mutex_;
  std::vector<float> storage_;  // circular, max_len slots
  std::size_t head_ = 0;        // slot of the oldest retained sample
  std::size_t len_ = 0;
  std::optional<Clock::time_point> last_signal_;
  std::uint64_t cursor_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t generation_ = 0;
};

// The two rings of a session fed by the host, one per lane (ops::Lane), and
// the DC blocker of each lane's input.
struct StreamBuffers {
  StreamBuffers() = default;
  StreamBuffers(std::shared_ptr<CaptureRing> mic_ring, std::shared_ptr<CaptureRing> desktop_ring)
      : mic(std::move(mic_ring)), desktop(std::move(desktop_ring)) {}

  std::shared_ptr<CaptureRing> mic;
  std::shared_ptr<CaptureRing> desktop;

  // The ring of a host-fed lane by its number (std::to_underlying of an ops::Lane); null
  // for any other number.
  const std::shared_ptr<CaptureRing>& stream(std::uint32_t id) const noexcept;

  // Hands a block of the host's samples to the lane's ring: a sample that is not
  // a finite number counts as silence and the lane's DC offset is removed. Under
  // the ring's lock, `accept` decides whether the block lands (the session may
  // have stopped meanwhile); false when it does not, or for a lane number
  // without a ring.
  bool push_host_block(std::uint32_t id, std::span<const float> block, const std::function<bool()>& accept);

 private:
  DcBlocker mic_dc_{kCaptureRate};
  DcBlocker desktop_dc_{kCaptureRate};
};

// Two fresh 30 s rings.
std::shared_ptr<StreamBuffers> new_stream_buffers();

}  // namespace kavrel::audio
